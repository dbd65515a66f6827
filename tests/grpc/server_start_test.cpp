// The gRPC server's start as the backend runs it: its log lines in their order, the request log
// line of every call, the end of serving, its database pool apart from the HTTP server's, and the
// background prune of uv's cache that the start begins, against the real uv and a stand-in that
// never answers.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "grpc/backend_fixture.hpp"
#include "platform/file.hpp"
#include "platform/ports.hpp"
#include "sample_data/sample_documents.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/port_range.hpp"

namespace kestrin::grpc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestrin::server";

class ServerStartTest : public GrpcBackendTest {
 protected:
  // The messages of the service's log target from the start's first line on, less those of the
  // prune's task, which it writes while the start goes on.
  std::vector<std::string> start_lines() const {
    std::vector<std::string> out;
    bool started = false;
    for (const auto& r : logs_.records()) {
      if (r.target != kTarget) continue;
      started = started || r.message == "Starting Kestrin gRPC server...";
      const bool from_task = r.message.find("UV cache") != std::string::npos &&
                             r.message != "Starting UV cache prune in background...";
      if (started && !from_task) out.push_back(r.message);
    }
    return out;
  }
  size_t count(std::string_view message) const {
    auto records = logs_.records();
    return std::count_if(records.begin(), records.end(),
                         [&](const log::Record& r) { return r.message == message; });
  }
  // A sidecar folder whose uv is `program`.
  fs::path sidecar_with(const fs::path& program) {
    fs::path dir = dir_.path() / "sidecar";
    fs::create_directories(dir);
    fs::create_symlink(program, dir / "uv");
    return dir;
  }

  log::CaptureSink logs_;
};

TEST_F(ServerStartTest, TheStartLogsItsStepsInOrderAndEveryCallOnce) {
  const uint16_t supplied = kestrin::test::own_port_range(5000);
  const std::string pid = std::to_string(::getpid());
  const struct {
    std::string name;
    uint16_t port;
    std::optional<uint32_t> parent;
    std::vector<std::string> lines;
  } cases[] = {
      {"port from the kernel, no parent",
       0,
       std::nullopt,
       {"Starting Kestrin gRPC server...", "Starting UV cache prune in background...",
        "No parent PID provided, skipping parent monitoring", "Port from global state: 0",
        "No gRPC port specified, finding an available port...", "Parsing address: 127.0.0.1:0",
        "Successfully parsed address: 127.0.0.1:0", "Creating PythonEnvManager...",
        "Building gRPC server...", "✓ Attempting to bind and serve on: 127.0.0.1:0",
        "Found available port: {port}", "Kestrin gRPC server listening on 127.0.0.1:{port}"}},
      {"supplied port, with a parent",
       supplied,
       static_cast<uint32_t>(::getpid()),
       {"Starting Kestrin gRPC server...", "Starting UV cache prune in background...",
        "Starting parent process monitoring for PID " + pid, "Port from global state: {port}",
        "Using supplied gRPC port: {port}", "Parsing address: 127.0.0.1:{port}",
        "Successfully parsed address: 127.0.0.1:{port}", "Creating PythonEnvManager...",
        "Building gRPC server...", "✓ Attempting to bind and serve on: 127.0.0.1:{port}",
        "Kestrin gRPC server listening on 127.0.0.1:{port}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    config_ = {};
    config_.prune_uv_cache = true;
    config_.sidecar_path = dir_.path() / "no uv here";
    config_.parent_pid = c.parent;
    config_.grpc_port = c.port;
    start();
    ASSERT_FALSE(HasFatalFailure());
    client_.emplace(backend_->grpc_port(), backend_->grpc_token()->value());
    const std::string port = std::to_string(backend_->grpc_port());
    if (c.port != 0) {
      EXPECT_EQ(backend_->grpc_port(), c.port);
    }
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      if (auto at = line.find("{port}"); at != std::string::npos) line.replace(at, 6, port);
      expected.push_back(line);
    }
    EXPECT_EQ(start_lines(), expected);

    // Each call once, before anything else looks at it: refused, unknown and served alike.
    const std::string base = "gRPC: Incoming request POST http://127.0.0.1:" + port;
    EXPECT_EQ(client().call("/kestrin.EnvManager/HealthCheck", {""}).code, ::grpc::StatusCode::OK);
    EXPECT_EQ(client().call("/other.Service/Call", {""}).code, ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(client().call("/kestrin.EnvManager/HealthCheck", {""}, "Bearer no").code,
              ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(count(base + "/kestrin.EnvManager/HealthCheck"), 2u);
    EXPECT_EQ(count(base + "/other.Service/Call"), 1u);

    client_.reset();
    backend_->stop();
    EXPECT_EQ(count("Server at 127.0.0.1:" + port + " has shut down gracefully"), 1u);
    backend_.reset();
  }
}

TEST_F(ServerStartTest, AGrpcPortThatCannotBeBoundEndsTheStartAndTheHttpServer) {
  auto taken = GrpcServer::start({.port = 0, .app_data = dir_.path()});
  ASSERT_TRUE(taken) << taken.error().display();
  const uint16_t http_port = kestrin::test::own_port_range(5000) + 1;
  config_.app_data_path = dir_.path() / "app data";
  config_.keyring_path = dir_.path() / "keyring.json";
  config_.http_port = http_port;
  config_.grpc_port = (*taken)->port();
  auto started = api::start_kestrin(config_);
  ASSERT_FALSE(started);
  const std::string address = "127.0.0.1:" + std::to_string((*taken)->port());
  EXPECT_EQ(started.error().display(),
            "Failed to initialize Kestrin: Failed to start gRPC server on " + address +
                ": Address already in use");
  EXPECT_TRUE(logs_.contains(
      "✗ ERROR: Failed to start gRPC server on " + address + ": Address already in use", kTarget));
  // The gRPC server starts first: the HTTP server never listened.
  EXPECT_FALSE(logs_.contains("Kestrin HTTP server listening"));
  EXPECT_TRUE(platform::loopback_port_free(http_port));
}

// A host that searched both ports before the start lets it search on: another program took the
// port the host found free before the server could bind it, and the server binds the next free
// port after it instead.
TEST_F(ServerStartTest, APortTakenAfterTheHostsSearchGivesWayToTheNextFreeOne) {
  // The other program, on 127.0.0.1 as the servers bind, on a port of this process's own range
  // above the ones the tests above use.
  platform::UniqueFd other;
  uint16_t found = 0;
  for (uint16_t p = kestrin::test::own_port_range(5000) + 4; found == 0 && p % 20 < 12; ++p) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(p);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
        ::listen(fd.get(), 16) == 0) {
      other = std::move(fd);
      found = p;
    }
  }
  ASSERT_NE(found, 0) << "no port of this process's range is free";
  const api::PortSearch search{.last = static_cast<uint16_t>(found + 8), .attempts = 3};

  struct Case {
    const char* server;
    bool grpc;
  };
  for (const Case c : {Case{"gRPC", true}, Case{"HTTP", false}}) {
    SCOPED_TRACE(c.server);
    backend_.reset();
    fs::remove_all(dir_.path() / "app data");
    config_ = api::KestrinConfig{};
    config_.prune_uv_cache = false;
    config_.grpc_port = c.grpc ? found : 0;
    config_.grpc_port_search = search;
    config_.http_port_search = search;
    config_.app_data_path = dir_.path() / "app data";
    config_.http_port = c.grpc ? 0 : found;
    config_.keyring_path = dir_.path() / "keyring.json";
    config_.sample_documents.emplace();
    auto started = api::start_kestrin(config_);
    ASSERT_TRUE(started) << started.error().display();
    backend_ = std::move(*started);
    const uint16_t bound = c.grpc ? backend_->grpc_port() : backend_->http_port();
    EXPECT_GT(bound, found);
    EXPECT_LE(bound, search.last);
    EXPECT_TRUE(
        logs_.contains(fmt::format("Port {} was taken by another program before the {} "
                                   "server could bind it; binding port {} instead",
                                   found, c.server, bound)));
    if (c.grpc) {
      EXPECT_EQ(test::GrpcClient(bound, backend_->grpc_token()->value())
                    .call("/kestrin.EnvManager/HealthCheck", {""})
                    .code,
                ::grpc::StatusCode::OK);
    } else {
      EXPECT_EQ(kestrin::test::request(bound, "GET", "/api/settings").status, 200);
    }
  }
}

// The service answers the desktop's readiness check as soon as it listens: before the start works
// on the stored sessions (the examples here) and before the HTTP server, whatever that work costs.
TEST_F(ServerStartTest, TheServiceAnswersBeforeTheStoredSessionsAreWorkedOn) {
  config_.sample_documents.emplace(sample_data::sample_documents().begin(),
                                   sample_data::sample_documents().begin() + 1);
  int called = 0;
  config_.on_grpc_listening = [&](uint16_t port, const std::string& token) {
    ++called;
    test::GrpcClient early(port, token);
    EXPECT_EQ(early.call("/kestrin.EnvManager/HealthCheck", {""}).code, ::grpc::StatusCode::OK);
    EXPECT_FALSE(logs_.contains("Seeding sample session"));
    EXPECT_FALSE(logs_.contains("Kestrin HTTP server listening"));
  };
  start_grpc();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(logs_.contains("Seeding sample session"));
  EXPECT_TRUE(logs_.contains("Kestrin HTTP server listening"));
  EXPECT_EQ(client().call("/kestrin.EnvManager/HealthCheck", {""}).code, ::grpc::StatusCode::OK);
}

// Each server has a global database pool of its own, of three connections: with every connection
// of one server's pool in use, the other server still reads and writes the database.
TEST_F(ServerStartTest, EachServerHasADatabasePoolOfItsOwn) {
  start_grpc();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(backend_->grpc_state());
  const db::DbPool& http_pool = backend_->state()->global_pool;
  const db::DbPool& grpc_pool = backend_->grpc_state()->global_pool;
  EXPECT_EQ(http_pool.settings().max_size, 3u);
  EXPECT_EQ(grpc_pool.settings().max_size, 3u);
  EXPECT_EQ(http_pool.uri(), grpc_pool.uri());

  auto hold_all = [](const db::DbPool& pool) {
    std::vector<db::PooledConnection> held;
    for (size_t i = 0; i < pool.settings().max_size; ++i) {
      auto conn = pool.get();
      EXPECT_TRUE(conn) << conn.error().display();
      if (conn) held.push_back(std::move(*conn));
    }
    return held;
  };
  std::string project_id;
  {
    auto held = hold_all(http_pool);
    ::kestrin::CreateResearchProjectRequest request;
    request.set_name("Own pool");
    ::kestrin::CreateResearchProjectResponse response;
    auto status =
        client().unary(&::kestrin::EnvManager::Stub::CreateResearchProject, request, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    project_id = response.project_id();
    EXPECT_EQ(http_pool.state().connections, 3u);
  }
  {
    auto held = hold_all(grpc_pool);
    auto reply = kestrin::test::request(port(), "GET", "/api/research-projects/" + project_id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("Own pool"), std::string::npos) << reply.body;
    EXPECT_EQ(grpc_pool.state().connections, 3u);
  }
}

TEST_F(ServerStartTest, TheStartPrunesTheBackendsOwnCacheWithTheRealUv) {
  config_.prune_uv_cache = true;
  config_.sidecar_path = sidecar_with(KESTRIN_UV_PROGRAM);
  // A bucket of a cache layout uv no longer reads: the prune removes it.
  const fs::path stale = dir_.path() / "app data" / "uv-cache" / "wheels-v0" / "old";
  fs::create_directories(stale);
  std::ofstream(stale / "entry") << "left by an older uv";
  start_grpc();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(kestrin::test::eventually([&] {
    return logs_.contains("UV cache prune completed successfully", kTarget) ||
           logs_.contains("UV cache prune failed", kTarget);
  }));
  EXPECT_TRUE(logs_.contains("UV cache prune completed successfully", kTarget));
  bool sized = false;
  for (const auto& r : logs_.records()) {
    if (r.target != kTarget) continue;
    if (r.message.starts_with("UV cache size before prune: ")) {
      sized = r.message.find(" MB (") != std::string::npos && r.message.ends_with(" bytes)");
      EXPECT_EQ(r.level, log::Level::Info);
    }
    EXPECT_NE(r.level, log::Level::Error) << r.message;
  }
  EXPECT_TRUE(sized);
  EXPECT_FALSE(fs::exists(stale.parent_path()));
}

TEST_F(ServerStartTest, APruneThatHangsNeitherHoldsTheStartNorOutlivesTheBackend) {
  const fs::path fake = dir_.path() / "sidecar";
  fs::create_directories(fake);
  fs::copy_file(fs::path(KESTRIN_BUILD_DIR) / "test-resources" / "fake-uv" / "uv", fake / "uv");
  // The size command waits for a file that never comes (up to the fake's minute).
  std::ofstream(fake / "plan.json")
      << R"([{"wait_for": ")" << (fake / "never").string() << R"("}])";
  config_.prune_uv_cache = true;
  config_.sidecar_path = fake;
  start_grpc();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(kestrin::test::eventually([&] { return fs::exists(fake / "calls.jsonl"); }));
  ::kestrin::HealthCheckResponse response;
  EXPECT_TRUE(
      client().unary(&::kestrin::EnvManager::Stub::HealthCheck, ::kestrin::Empty(), response).ok());

  backend_->stop();
  // The stop ended the size command: no overrun of the process tasks, no prune, no failure.
  EXPECT_FALSE(logs_.contains("still running after the stop limit"));
  std::ifstream calls(fake / "calls.jsonl");
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(calls), {}, '\n'), 1);
  for (const auto& r : logs_.records()) {
    EXPECT_FALSE(r.target == kTarget && r.level == log::Level::Error) << r.message;
  }
}

}  // namespace
}  // namespace kestrin::grpc
