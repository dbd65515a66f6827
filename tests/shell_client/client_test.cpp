// The shell's client over the loopback against the real backend, and against sockets that stand
// for a backend that is absent or wedged.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/logging.hpp"
#include "fakes/fake_proxy.hpp"
#include "shell_client/shell_backend_fixture.hpp"
#include "shell_client/silent_socket.hpp"
#include "support/proxy_environment.hpp"

namespace vexora_studio::test {
namespace {

using kestrin::log::CaptureSink;
using kestrin_client::ClientSettings;
using kestrin_client::KestrinClient;
using namespace std::chrono_literals;

constexpr std::string_view kGetClient = "vexora_studio_lib::kestrin_client::get_client";

TEST(KestrinEndpoint, DefaultPortUntilTheBackendStoresItsOwn) {
  KestrinClient client;
  CaptureSink logs;
  EXPECT_EQ(client.get_kestrin_endpoint(), "http://127.0.0.1:50051");
  client.set_backend_grpc_port(50123);
  EXPECT_EQ(client.get_kestrin_endpoint(), "http://127.0.0.1:50123");
  EXPECT_TRUE(logs.contains("Getting Kestrin endpoint for port: 50123",
                            "vexora_studio_lib::kestrin_client::get_kestrin_endpoint"));
}

// A backend that accepts the connection and never answers must not hold one attempt of the
// health wait for longer than the attempt's deadline, whatever the long connect and call limits.
TEST(KestrinHealthWait, AttemptEndsAtItsDeadlineAgainstASilentServer) {
  LoopbackSocket silent(/*listening=*/true);
  ClientSettings settings;
  settings.connect_timeout = 60s;
  settings.call_deadline = 600s;
  settings.health_attempt_deadline = 300ms;
  KestrinClient client(settings);
  client.set_backend_grpc_port(silent.port());
  CaptureSink logs;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.is_kestrin_running());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(logs.contains("Failed to connect to Kestrin at http://127.0.0.1:"));
}

class KestrinClientTest : public ShellBackendTest {};

TEST_F(KestrinClientTest, HealthCheckWithTheTokenKeepsOneConnection) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  CaptureSink logs;
  EXPECT_TRUE(shell().is_kestrin_running());
  EXPECT_TRUE(
      logs.contains("(status: OK)", "vexora_studio_lib::kestrin_client::is_kestrin_running"));
  EXPECT_EQ(logs.count("Creating new persistent connection to Kestrin at: "), 1u);
  auto first = shell().get_client();
  ASSERT_TRUE(first);
  EXPECT_TRUE(shell().is_kestrin_running());
  auto again = shell().get_client();
  ASSERT_TRUE(again);
  EXPECT_EQ(first->channel(), again->channel());
  EXPECT_EQ(logs.count("Creating new persistent connection to Kestrin at: "), 1u);
}

// A client in another process reads the token from the file the backend keeps beside its data.
TEST_F(KestrinClientTest, TheTokenFileServesAClientOutsideTheBackendsProcess) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(kestrin_client::read_token_file(app_data()), token_);
  EXPECT_EQ(kestrin_client::read_token_file(dir_.path() / "nowhere"), "");
  ClientSettings s;
  s.token = [this] { return kestrin_client::read_token_file(app_data()); };
  KestrinClient client(s);
  client.set_backend_grpc_port(backend_->grpc_port());
  EXPECT_TRUE(client.is_kestrin_running());
}

TEST_F(KestrinClientTest, CallsWithoutTheTokenAreRefused) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  for (std::string token : {"", "0123456789abcdef"}) {
    SCOPED_TRACE(token);
    ClientSettings s;
    s.token = [token] { return token; };
    KestrinClient stranger(s);
    stranger.set_backend_grpc_port(backend_->grpc_port());
    CaptureSink logs;
    EXPECT_FALSE(stranger.is_kestrin_running());
    EXPECT_TRUE(logs.contains("Health check failed at "));
    auto listed = stranger.list_dependencies("anything");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, ::grpc::StatusCode::UNAUTHENTICATED);
  }
}

// gRPC would take a proxy from the environment and ask it to CONNECT to the backend, which it
// cannot reach; the shell's channels go straight whatever the variables hold.
TEST_F(KestrinClientTest, TheBackendIsReachedStraightWithEveryProxyVariableSet) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  kestrin::fakes::FakeProxy proxy;
  auto values = kestrin::test::every_proxy(proxy.url());
  values["grpc_proxy"] = proxy.url();
  values["no_proxy"] = "localhost";
  kestrin::test::ProxyEnvironment env(values);
  EXPECT_TRUE(shell().is_kestrin_running());
  // ensure_python opens a channel of its own.
  auto python = shell().ensure_python();
  if (!python) {
    EXPECT_FALSE(python.error().display().starts_with("transport error"))
        << python.error().display();
  }
  EXPECT_EQ(proxy.heard_count(), 0u);
}

TEST_F(KestrinClientTest, NothingIsKeptUntilTheBackendListens) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  LoopbackSocket refusing(/*listening=*/false);
  KestrinClient client(settings());
  client.set_backend_grpc_port(refusing.port());
  CaptureSink logs;
  auto failed = client.get_client();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().code);
  EXPECT_TRUE(logs.contains("Failed to connect to Kestrin: transport error", kGetClient));
  client.set_backend_grpc_port(backend_->grpc_port());
  ASSERT_TRUE(client.get_client());
  EXPECT_EQ(logs.count("Creating new persistent connection to Kestrin at: "), 2u);
  logs.clear();
  ASSERT_TRUE(client.get_client());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(KestrinClientTest, ConcurrentFirstConnectionsBothSucceed) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  bool a = false;
  bool b = false;
  std::thread ta([&] { a = shell().is_kestrin_running(); });
  std::thread tb([&] { b = shell().is_kestrin_running(); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  CaptureSink logs;
  ASSERT_TRUE(shell().get_client());
  EXPECT_EQ(logs.count("Creating new persistent connection"), 0u);
}

// Without a runtime archive the backend answers EnsurePython with its error field; that text is
// the whole error. The call's own connection never becomes the shared one.
TEST_F(KestrinClientTest, EnsurePythonReportsTheBackendsErrorTextOnItsOwnConnection) {
  config_.resources_path = dir_.path() / "no resources";
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  CaptureSink logs;
  auto python = shell().ensure_python();
  ASSERT_FALSE(python);
  EXPECT_FALSE(python.error().code);
  EXPECT_FALSE(python.error().message.empty());
  EXPECT_TRUE(logs.contains(fmt::format("Python extraction error: {}", python.error().message)));
  EXPECT_EQ(logs.count("Creating new persistent connection"), 0u);
  ASSERT_TRUE(shell().get_client());
  EXPECT_EQ(logs.count("Creating new persistent connection"), 1u);
}

TEST_F(KestrinClientTest, ProjectEnvironmentRoundTrip) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  ::kestrin::EnvironmentConfig config;
  config.set_name("sales");
  config.set_env_type(1);
  ASSERT_TRUE(shell().activate_project(config));
  EXPECT_TRUE(fs::exists(app_data() / "uploads" / "sales" / "pyproject.toml"));

  ASSERT_TRUE(shell().update_dependencies_no_sync("sales", {"pandas>=2", "  ", "numpy"}));
  auto listed = shell().list_dependencies("sales");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<std::string>{"pandas>=2", "numpy"}));

  auto unknown = shell().list_dependencies("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().code);
  auto bad_kind = shell().activate_project([] {
    ::kestrin::EnvironmentConfig c;
    c.set_name("sales");
    return c;
  }());
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().code, ::grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace vexora_studio::test
