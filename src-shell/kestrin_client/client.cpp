#include "kestrin_client/client.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "grpc/call_token.hpp"

namespace vexora_studio::kestrin_client {
namespace log = kestrin::log;

namespace {

constexpr std::string_view kModule = "vexora_studio_lib::kestrin_client";
constexpr std::string_view kScheme = "http://";

std::string target(std::string_view function) { return fmt::format("{}::{}", kModule, function); }

std::string_view code_name(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
      return "Ok";
    case ::grpc::StatusCode::CANCELLED:
      return "Cancelled";
    case ::grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED:
      return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL:
      return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// The address part of an endpoint text, or the parse failure.
Result<std::string> grpc_target(const std::string& endpoint) {
  std::string_view text = endpoint;
  if (!text.starts_with(kScheme) || text.size() == kScheme.size() ||
      text.substr(kScheme.size()).find('/') != std::string_view::npos) {
    return std::unexpected(ClientError{std::nullopt, fmt::format("invalid URI: {}", endpoint)});
  }
  return std::string(text.substr(kScheme.size()));
}

std::string debug_response(const google::protobuf::Message& message) {
  return fmt::format("Response {{ message: {} {{ {} }} }}", message.GetDescriptor()->name(),
                     message.ShortDebugString());
}

}  // namespace

ClientError ClientError::from_status(const ::grpc::Status& status) {
  return ClientError{status.error_code(), status.error_message()};
}

std::string ClientError::display() const {
  if (!code) return message;
  return fmt::format("status: {}, message: {}", code_name(*code), kestrin::debug_quoted(message));
}

std::string debug_status(const ::grpc::Status& status) {
  return fmt::format("Status {{ code: {}, message: {} }}", code_name(status.error_code()),
                     kestrin::debug_quoted(status.error_message()));
}

std::string read_token_file(const std::filesystem::path& app_data) {
  std::ifstream in(app_data / kestrin::grpc::kCallTokenFileName, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  std::string token = s.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

EnvManagerClient::EnvManagerClient(std::shared_ptr<::grpc::Channel> channel,
                                   std::function<std::string()> token,
                                   std::chrono::milliseconds deadline)
    : channel_(std::move(channel)),
      stub_(::kestrin::EnvManager::NewStub(channel_)),
      token_(std::move(token)),
      deadline_(deadline) {}

std::unique_ptr<::grpc::ClientContext> EnvManagerClient::context(
    std::optional<std::chrono::milliseconds> deadline) const {
  auto context = std::make_unique<::grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + deadline.value_or(deadline_));
  if (token_) {
    if (auto token = token_(); !token.empty())
      context->AddMetadata("authorization", "Bearer " + token);
  }
  return context;
}

KestrinClient::KestrinClient(ClientSettings settings) : settings_(std::move(settings)) {}

void KestrinClient::set_backend_grpc_port(uint16_t port) {
  std::lock_guard lock(port_mutex_);
  port_ = port;
}

std::string KestrinClient::get_kestrin_endpoint() const {
  uint16_t port = 0;
  {
    std::lock_guard lock(port_mutex_);
    port = port_;
  }
  log::debug(target("get_kestrin_endpoint"), "Getting Kestrin endpoint for port: {}", port);
  return fmt::format("{}127.0.0.1:{}", kScheme, port);
}

Result<std::shared_ptr<::grpc::Channel>> KestrinClient::connect(
    const std::string& endpoint, bool shared, std::chrono::milliseconds timeout) const {
  auto address = grpc_target(endpoint);
  if (!address) return std::unexpected(address.error());
  ::grpc::ChannelArguments args;
  if (shared) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings_.keepalive_interval.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(settings_.keepalive_timeout.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  }
  // A channel of its own, never one the framework would share between our clients: the shared
  // client must be the only connection that lasts.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The backend is in this process, on loopback: gRPC would otherwise take http_proxy,
  // https_proxy or grpc_proxy from the environment and ask a proxy, which cannot reach this
  // machine's loopback, to CONNECT to it.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = ::grpc::CreateCustomChannel(*address, ::grpc::InsecureChannelCredentials(), args);
  auto deadline = std::chrono::system_clock::now() + timeout;
  for (;;) {
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return channel;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(ClientError{
          std::nullopt, fmt::format("transport error: cannot connect to {}", endpoint)});
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return std::unexpected(
          ClientError{std::nullopt, fmt::format("transport error: no connection to {} within {} ms",
                                                endpoint, timeout.count())});
    }
  }
}

Result<EnvManagerClient> KestrinClient::get_client() {
  return get_client(settings_.connect_timeout);
}

Result<EnvManagerClient> KestrinClient::get_client(std::chrono::milliseconds connect_timeout) {
  {
    std::lock_guard lock(client_mutex_);
    if (client_) return *client_;
  }
  auto t = target("get_client");
  auto endpoint = get_kestrin_endpoint();
  log::debug(t, "Creating new persistent connection to Kestrin at: {}", endpoint);
  if (!grpc_target(endpoint)) return std::unexpected(grpc_target(endpoint).error());
  auto channel = connect(endpoint, true, connect_timeout);
  if (!channel) {
    log::debug(t, "Failed to connect to Kestrin: {}", channel.error().display());
    return std::unexpected(channel.error());
  }
  EnvManagerClient client(*channel, settings_.token, settings_.call_deadline);
  // Nobody waits for another caller's connection: whoever stores first wins, the others keep
  // their own channel for their own call.
  if (std::unique_lock lock(client_mutex_, std::try_to_lock); lock.owns_lock() && !client_) {
    client_ = client;
  }
  return client;
}

bool KestrinClient::is_kestrin_running() {
  auto t = target("is_kestrin_running");
  auto endpoint = get_kestrin_endpoint();
  log::debug(t, "Attempting to connect to Kestrin at: {}", endpoint);
  auto started = std::chrono::steady_clock::now();
  auto client = get_client(settings_.health_attempt_deadline);
  if (!client) {
    log::debug(t, "Failed to connect to Kestrin at {}: {}", endpoint, client.error().display());
    return false;
  }
  auto left =
      settings_.health_attempt_deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started);
  auto context = client->context(std::max(left, std::chrono::milliseconds(1)));
  ::kestrin::HealthCheckResponse response;
  auto status = client->stub().HealthCheck(context.get(), ::kestrin::Empty{}, &response);
  if (!status.ok()) {
    log::debug(t, "Health check failed at {}: {}", endpoint, debug_status(status));
    return false;
  }
  log::debug(t, "Successfully connected to Kestrin at: {} (status: {})", endpoint,
             response.status());
  return true;
}

Result<std::string> KestrinClient::ensure_python() {
  auto t = target("ensure_python");
  log::debug(t, "Ensuring Python binary is extracted");
  auto endpoint = get_kestrin_endpoint();
  log::debug(t, "Connecting to Kestrin at: {}", endpoint);
  auto channel = connect(endpoint, false, settings_.connect_timeout);
  if (!channel) {
    log::debug(t, "Failed to connect to Kestrin for ensure_python: {}", channel.error().display());
    return std::unexpected(channel.error());
  }
  EnvManagerClient client(*channel, settings_.token, settings_.call_deadline);
  auto context = client.context();
  ::kestrin::EnsurePythonResponse response;
  auto status = client.stub().EnsurePython(context.get(), ::kestrin::Empty{}, &response);
  if (!status.ok()) return std::unexpected(ClientError::from_status(status));
  log::debug(t, "ensure_python => {}", debug_response(response));
  if (response.has_error()) {
    log::debug(t, "Python extraction error: {}", response.error());
    return std::unexpected(ClientError{std::nullopt, response.error()});
  }
  log::debug(t, "Python binary ready at: {}", response.python_path());
  return response.python_path();
}

Result<::kestrin::EnvironmentConnectionInformation> KestrinClient::activate_project(
    const ::kestrin::EnvironmentConfig& config) {
  auto t = target("activate_project");
  log::debug(t, "Activating project environment: {}", kestrin::debug_quoted(config.name()));
  log::debug(t, "Connecting to Kestrin at: {}", get_kestrin_endpoint());
  auto client = get_client();
  if (!client) return std::unexpected(client.error());
  auto context = client->context();
  ::kestrin::EnvironmentConnectionInformation response;
  auto status = client->stub().ActivateProject(context.get(), config, &response);
  if (!status.ok()) {
    log::debug(t, "activate_project failed: {}", debug_status(status));
    return std::unexpected(ClientError::from_status(status));
  }
  log::debug(t, "activate_project => {}", debug_response(response));
  return response;
}

Result<std::vector<std::string>> KestrinClient::list_dependencies(const std::string& env_name) {
  auto t = target("list_dependencies");
  log::debug(t, "Listing dependencies for environment: {}", env_name);
  auto client = get_client();
  if (!client) return std::unexpected(client.error());
  ::kestrin::ListDependenciesArg request;
  request.set_env_name(env_name);
  ::kestrin::ListDependenciesResponse response;
  auto context = client->context();
  auto status = client->stub().ListDependencies(context.get(), request, &response);
  if (!status.ok()) {
    auto error = ClientError::from_status(status);
    log::debug(t, "list_dependencies failed: {}", error.display());
    return std::unexpected(error);
  }
  log::debug(t, "list_dependencies => {}", debug_response(response));
  std::vector<std::string> entries;
  std::string_view rest = response.dependencies();
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = kestrin::utf8::trim(rest.substr(0, end));
    if (!line.empty()) entries.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return entries;
}

Result<void> KestrinClient::update_dependencies_no_sync(
    const std::string& env_name, const std::vector<std::string>& dependencies) {
  auto t = target("update_dependencies_no_sync");
  log::debug(t, "Updating dependencies for environment: {} with {} dependencies (no sync)",
             env_name, dependencies.size());
  auto client = get_client();
  if (!client) return std::unexpected(client.error());
  ::kestrin::UpdateDependenciesArg request;
  request.set_env_name(env_name);
  request.set_dependencies(fmt::format("{}", fmt::join(dependencies, "\n")));
  ::kestrin::UpdateDependenciesResponse response;
  auto context = client->context();
  auto status = client->stub().UpdateDependenciesNoSync(context.get(), request, &response);
  if (!status.ok()) {
    auto error = ClientError::from_status(status);
    log::debug(t, "update_dependencies_no_sync failed: {}", error.display());
    return std::unexpected(error);
  }
  log::debug(t, "update_dependencies_no_sync => {}", debug_response(response));
  if (response.has_error()) {
    log::debug(t, "Update dependencies (no sync) failed: {}", response.error());
    return std::unexpected(ClientError{
        std::nullopt, fmt::format("Update dependencies (no sync) failed: {}", response.error())});
  }
  return {};
}

Result<void> KestrinClient::update_env_vars(const std::string& env_name,
                                            const std::string& env_vars) {
  auto t = target("update_env_vars");
  log::debug(t, "Updating environment variables for `{}`", kestrin::debug_quoted(env_name));
  log::debug(t, "Connecting to Kestrin at: {}", get_kestrin_endpoint());
  auto client = get_client();
  if (!client) return std::unexpected(client.error());
  ::kestrin::EnvVarsUpdate request;
  request.set_env_name(env_name);
  request.set_env_vars(env_vars);
  ::kestrin::Environment response;
  auto context = client->context();
  auto status = client->stub().UpdateEnvVars(context.get(), request, &response);
  if (!status.ok()) return std::unexpected(ClientError::from_status(status));
  log::debug(t, "update_env_vars {}", debug_response(response));
  return {};
}

}  // namespace vexora_studio::kestrin_client
