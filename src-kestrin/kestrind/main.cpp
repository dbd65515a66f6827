// kestrind: the backend's main job. Prepares the application data folder (metadata, databases,
// recovery of sessions an earlier process left running), then serves the HTTP API on 127.0.0.1
// until SIGINT, SIGTERM or SIGHUP ends it, saying which on standard error. Once listening it
// prints one line with the address to open. On a data folder that another process uses it says
// which one and exits 1, having touched nothing; when its data folder is replaced while it runs
// (moved aside, another put in its place), it says so and exits 1 at once.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/process.hpp"
#include "api/start.hpp"
#include "common/logging.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: kestrind [options]\n"
    "\n"
    "Prepares the application data folder's metadata and databases, then serves the HTTP API\n"
    "on 127.0.0.1 until interrupted (SIGINT, SIGTERM or SIGHUP).\n"
    "\n"
    "Options:\n"
    "  --app-data DIR          the application data folder (default:\n"
    "                          $XDG_DATA_HOME/com.vexora.studio, or\n"
    "                          $HOME/.local/share/com.vexora.studio when XDG_DATA_HOME is unset,\n"
    "                          empty or not absolute)\n"
    "  --http-port N           the HTTP port (default 8080; 0 picks a free port)\n"
    "  --grpc-port N           serve the gRPC service on this port too (0 picks a free port);\n"
    "                          each call needs the token the backend writes to\n"
    "                          <app data>/.grpc-token\n"
    "  --install-kind KIND     fresh, upgrade or repeat (default upgrade); project databases\n"
    "                          are migrated on fresh and upgrade\n"
    "  --allowed-origin ORIGIN an origin the user interface is served from (repeatable)\n"
    "  --parent-pid PID        end when this process is gone (1 to 2147483647)\n"
    "  --sidecar-path DIR      the folder that holds the uv program; when given, the Python\n"
    "                          runtime is unpacked and the shared session environment prepared\n"
    "                          in the background once serving. Without it uv is taken from\n"
    "                          beside kestrind, then from the pinned tools folder of the source\n"
    "                          tree it was built from, then from PATH\n"
    "  --resources-path DIR    the resources folder: the Python runtime archive, and the\n"
    "                          studio's own wheels in its \"resources\" subfolder\n"
    "  -h, --help              show this text\n"
    "\n"
    "Environment: TELEMETRY_COLLECTOR_URL and TELEMETRY_COLLECTOR_TOKEN enable trace export and\n"
    "the telemetry proxy; KESTRIN_LOG sets the log level; HOSTED_SERVICE_BASE_URL sets the\n"
    "hosted account service's address; SELF_HOSTED_PLATFORM_BASE_URL the address under which\n"
    "the self-hosted deployment platform is reached; BUILD_ENVIRONMENT is sent with every LLM\n"
    "request; E2E_KEYRING_PATH names a keyring file that keeps credentials and sign-in tokens in\n"
    "files instead of the Secret Service.\n";

int fail(std::string_view text) {
  fmt::print(stderr, "kestrind: {}\n", text);
  kestrin::log::flush();
  return 1;
}

constexpr std::string_view kMainTarget = "kestrin::kestrind";

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  using std::filesystem::perms;
  return !ec && std::filesystem::is_regular_file(st) &&
         (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
             perms::none;
}

// Without --sidecar-path, uv is taken from beside this executable (an installed layout), then
// from the pinned release in the tools folder of the source tree this executable was built from
// (a fresh clone has no uv on PATH), then from PATH. Says which one it took, or how to name one.
void choose_uv(kestrin::api::KestrinConfig& config) {
  namespace fs = std::filesystem;
  const std::string name = kestrin::platform::executable_file_name("uv");
  if (!config.sidecar_path.empty()) {
    fs::path uv = config.sidecar_path / name;
    if (is_executable_file(uv)) {
      kestrin::log::info(kMainTarget, "Using uv at {} (--sidecar-path)", uv.string());
    } else {
      kestrin::log::warn(kMainTarget, "--sidecar-path {} holds no uv program",
                         config.sidecar_path.string());
    }
    return;
  }
  std::optional<fs::path> beside;
  if (auto exe = kestrin::platform::own_executable_path()) beside = exe->parent_path();
  const fs::path pinned = KESTRIN_PINNED_UV_DIR;
  const std::pair<std::optional<fs::path>, std::string_view> folders[] = {
      {beside, "beside kestrind"}, {pinned, "pinned tools folder"}};
  for (const auto& [folder, origin] : folders) {
    if (folder && is_executable_file(*folder / name)) {
      config.sidecar_path = *folder;
      kestrin::log::info(kMainTarget, "Using uv at {} ({})", (*folder / name).string(), origin);
      return;
    }
  }
  if (auto on_path =
          kestrin::platform::locate_program(name, kestrin::platform::Environment::inherited())) {
    kestrin::log::info(kMainTarget, "Using uv at {} (PATH)", *on_path);
    return;
  }
  kestrin::log::error(kMainTarget,
                      "uv was found neither beside kestrind ({}), nor in the pinned tools folder "
                      "({}), nor on PATH: Python steps fail until kestrind is started with "
                      "--sidecar-path DIR (the folder that holds uv) or scripts/install-uv.sh "
                      "has installed the pinned one",
                      beside ? beside->string() : std::string("unknown"), pinned.string());
}

template <class T>
std::optional<T> parse_number(std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

}  // namespace

int main(int argc, char** argv) {
  namespace api = kestrin::api;
  // Signals and the environment, before any thread exists.
  const api::ProcessEnvironment environment = api::prepare_process();
  api::KestrinConfig config;
  environment.apply(config);
  std::optional<std::filesystem::path> app_data;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    static constexpr std::string_view kWithValue[] = {
        "--app-data",       "--http-port",  "--grpc-port",    "--install-kind",
        "--allowed-origin", "--parent-pid", "--sidecar-path", "--resources-path"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), name) == std::end(kWithValue)) {
      fmt::print(stderr, "{}", kUsage);
      return fail(fmt::format("unknown argument: {}", arg));
    }
    if (!value) {
      if (i + 1 >= argc) return fail(fmt::format("{} needs a value", name));
      value = argv[++i];
    }
    if (value->empty()) return fail(fmt::format("{} needs a value", name));
    if (name == "--app-data") {
      app_data = std::filesystem::path(*value);
    } else if (name == "--http-port" || name == "--grpc-port") {
      auto port = parse_number<uint16_t>(*value, 0, 65535);
      if (!port) return fail(fmt::format("{} must be a port number (0 to 65535)", name));
      (name == "--http-port" ? config.http_port : config.grpc_port) = *port;
    } else if (name == "--install-kind") {
      auto kind = api::parse_install_kind(*value);
      if (!kind) return fail("--install-kind must be fresh, upgrade or repeat");
      config.install_kind = *kind;
    } else if (name == "--allowed-origin") {
      config.allowed_origins.emplace_back(*value);
    } else if (name == "--sidecar-path") {
      config.sidecar_path = std::filesystem::absolute(std::filesystem::path(*value));
      config.prepare_python = true;
    } else if (name == "--resources-path") {
      config.resources_path = std::filesystem::absolute(std::filesystem::path(*value));
    } else if (name == "--parent-pid") {
      auto pid = parse_number<uint32_t>(*value, 1, INT_MAX);
      if (!pid) return fail("--parent-pid must be a process id from 1 to 2147483647");
      config.parent_pid = *pid;
    }
  }
  if (!app_data) app_data = environment.default_app_data;
  if (!app_data) return fail("no application data folder: pass --app-data or set HOME");
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*app_data, ec);
  config.app_data_path = ec ? *app_data : absolute;
  config.data_folder_replaced = [](const std::string& sentence) {
    fmt::print(stderr, "kestrind: {}\n", sentence);
  };
  choose_uv(config);
  // Damage met while serving is said as plainly as the start's, each sentence on its own line.
  config.on_database_notice = [](const std::string& sentence) {
    fmt::print(stderr, "{}\n", sentence);
    std::fflush(stderr);
  };

  std::unique_ptr<api::Backend> backend;
  try {
    auto started = api::start_kestrin(config);
    if (!started) {
      // The one sentence that names the process using the folder says all there is to say.
      const bool in_use = started.error().kind == api::StartError::Kind::FolderInUse;
      return fail(in_use ? started.error().message : started.error().display());
    }
    backend = std::move(*started);
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to initialize Kestrin: {}", e.what()));
  }
  // Said plainly on its own line, not only among the log's records.
  if (const auto& notice = backend->database_notice()) {
    fmt::print(stderr, "{}\n", *notice);
    std::fflush(stderr);
  }
  fmt::print("listening on http://127.0.0.1:{}\n", backend->http_port());
  if (backend->grpc_port() != 0)
    fmt::print("grpc listening on 127.0.0.1:{}\n", backend->grpc_port());
  std::fflush(stdout);

  const int sig = api::wait_for_stop_signal();
  // Said plainly, whatever the log's level: a closing terminal's SIGHUP would otherwise end the
  // backend without a word.
  // A reader of standard error that has gone makes the write fail, not the stop.
  std::fputs((api::stop_signal_sentence("kestrind", sig) + "\n").c_str(), stderr);
  std::fflush(stderr);
  kestrin::log::info("kestrin::api", "Received {}, shutting down", api::signal_name(sig));
  backend->stop();
  backend.reset();
  kestrin::log::flush();
  return 0;
}
