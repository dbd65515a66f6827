#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <fstream>
#include <set>

#include "api/process.hpp"
#include "backend_fixture.hpp"
#include "common/logging.hpp"
#include "db/registry.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/assert_ok.hpp"
#include "support/http_client.hpp"

namespace kestrin::api {
namespace {

struct SessionState {
  std::string status;
  std::string updated_at;
};

SessionState session(const std::filesystem::path& db_file, const std::string& id) {
  auto conn = db::Connection::open(db::file_uri(db_file.string()));
  auto st = conn->prepare("SELECT status, updated_at FROM research_sessions WHERE id = ?");
  EXPECT_TRUE(st->bind_all({id}));
  EXPECT_TRUE(st->step().value());
  return {st->get_text(0), st->get_text(1)};
}

TEST_F(BackendTest, StartMarksSessionsLeftRunningAsInterrupted) {
  auto app = dir_.path() / "app data";
  auto db_file = app / "databases" / "vexora_studio.db";
  ASSERT_TRUE(db::run_global_migrations(db_file));
  {
    auto conn = db::Connection::open(db::file_uri(db_file.string()));
    ASSERT_TRUE(conn);
    for (const char* status : {"running", "waiting_for_answer", "stopped"}) {
      ASSERT_TRUE(conn->execute(
          "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) "
          "VALUES (?, 'p', ?, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          {std::string("s-") + status, std::string(status)}));
    }
  }
  log::CaptureSink logs;
  start();
  EXPECT_TRUE(logs.contains("Marked 1 running session(s) as interrupted on startup",
                            "kestrin::startup_recovery"));
  auto recovered = session(db_file, "s-running");
  EXPECT_EQ(recovered.status, "interrupted");
  EXPECT_GT(recovered.updated_at, "2026-01-01 00:00:00");
  EXPECT_EQ(recovered.updated_at[10], ' ');  // database time text, not RFC 3339
  for (const char* status : {"waiting_for_answer", "stopped"}) {
    auto s = session(db_file, std::string("s-") + status);
    EXPECT_EQ(s.status, status);
    EXPECT_EQ(s.updated_at, "2026-01-01 00:00:00");
  }
  EXPECT_EQ(kestrin::test::request(port(), "GET", "/health").status, 200);
}

TEST_F(BackendTest, ProjectMigrationsRunOnlyOnFreshOrUpgradeAndNeverStopTheStart) {
  auto projects = dir_.path() / "app data" / "databases" / "projects";
  std::filesystem::create_directories(projects / "broken");
  std::ofstream(projects / "broken" / "project.db") << std::string(2048, 'z');
  {
    log::CaptureSink logs;
    config_.install_kind = InstallKind::Repeat;
    start();
    EXPECT_TRUE(logs.contains("Global database migrations completed", "kestrin::api"));
    EXPECT_TRUE(logs.contains("Subsequent startup — skipping project migrations", "kestrin::api"));
    EXPECT_FALSE(logs.contains("running project migrations"));
    EXPECT_TRUE(logs.contains("Database initialized successfully", "kestrin::api"));
  }
  backend_.reset();
  log::CaptureSink logs;
  config_.install_kind = InstallKind::Upgrade;
  start();
  EXPECT_TRUE(logs.contains("Upgrade or fresh install detected — running project migrations...",
                            "kestrin::api"));
  bool failure_logged = false;
  for (const auto& r : logs.records()) {
    failure_logged =
        failure_logged || (r.level == log::Level::Error && r.target == "kestrin::api" &&
                           r.message.starts_with("Failed to migrate project databases: "));
  }
  EXPECT_TRUE(failure_logged);
  EXPECT_TRUE(logs.contains("Some project database migrations failed, but continuing with startup",
                            "kestrin::api"));
  EXPECT_TRUE(logs.contains("Database initialized successfully", "kestrin::api"));
  EXPECT_EQ(kestrin::test::request(port(), "GET", "/health").status, 200);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The umask of the process for one test.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Every session and credential lies in the application data folder: it and what the backend
// creates in it belong to the user alone, even under a umask that would share them with everyone.
TEST_F(BackendTest, TheDataFolderAndWhatTheBackendCreatesInItArePrivate) {
  auto app = dir_.path() / "app data";
  std::filesystem::create_directories(app / "environments");
  ASSERT_EQ(::chmod(app.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((app / "environments").c_str(), 0755), 0);
  {
    Umask open_to_all(0);
    start();
    auto project = db::get_project_pool(backend_->state()->project_pools, "p1");
    ASSERT_OK(project);
    auto global = backend_->state()->global_pool.get();
    ASSERT_OK(global);
    // A write keeps the write-ahead log and its index open beside the database.
    ASSERT_OK(global->get().exec("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1);"));
    auto db_dir = app / "databases";
    const std::pair<std::filesystem::path, mode_t> expected[] = {
        {app, 0700},                   // an existing folder made private
        {app / "environments", 0755},  // an existing folder inside keeps its mode
        {app / ".kestrin-metadata", 0600},
        {db_dir, 0700},
        {db_dir / "vexora_studio.db", 0600},
        {db_dir / "vexora_studio.db-wal", 0600},
        {db_dir / "vexora_studio.db-shm", 0600},
        {db_dir / "projects", 0700},
        {db_dir / "projects" / "p1", 0700},
        {db_dir / "projects" / "p1" / "project.db", 0600},
        {app / "spool", 0700},
    };
    for (const auto& [path, mode] : expected) {
      EXPECT_EQ(mode_of(path), mode) << path;
    }
  }
}

TEST_F(BackendTest, FailedGlobalMigrationsEndTheStart) {
  auto app = dir_.path() / "app data";
  // A folder where the database's log belongs: the log cannot be made. (A damaged file would be
  // set aside instead.)
  std::filesystem::create_directories(app / "databases" / "vexora_studio.db-wal");
  std::ofstream(app / "databases" / "vexora_studio.db").flush();
  config_.app_data_path = app;
  log::CaptureSink logs;
  auto failed = start_kestrin(config_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StartError::Kind::Migrations);
  EXPECT_TRUE(
      failed.error().message.starts_with("Failed to run global migrations: Connection error: "))
      << failed.error().message;
  EXPECT_TRUE(logs.contains(failed.error().message, "kestrin::api"));
  EXPECT_FALSE(logs.contains("Marked "));
}

TEST_F(BackendTest, StartOrderStopsAtTheFirstFatalStep) {
  // A registry that cannot be read ends the start before any database exists.
  auto app = dir_.path() / "app data";
  std::filesystem::create_directories(app / ".kestrin-metadata");
  config_.app_data_path = app;
  log::CaptureSink logs;
  auto failed = start_kestrin(config_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StartError::Kind::Metadata);
  EXPECT_TRUE(failed.error().display().starts_with("Failed to initialize Kestrin: "));
  EXPECT_TRUE(logs.contains("Failed to initialize Kestrin metadata file: ", "kestrin::api"));
  EXPECT_FALSE(std::filesystem::exists(app / "databases"));
}

TEST_F(BackendTest, BindFailureIsAServerError) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  config_.app_data_path = dir_.path() / "app data";
  config_.http_port = taken.local_endpoint().port();
  auto failed = start_kestrin(config_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StartError::Kind::Server);
}

// How the servers ended stands in the log: a stop of both while they serve is their normal end;
// a server that cannot start says why before the start answers, and the other one then never
// counts as completed.
TEST_F(BackendTest, TheLogSaysHowTheServersEnded) {
  {
    log::CaptureSink logs;
    config_.grpc_port = 0;
    start();
    backend_->stop();
    EXPECT_TRUE(logs.contains("Both servers completed successfully", "kestrin::api"));
    EXPECT_FALSE(logs.contains("Server error: "));
    backend_.reset();
  }
  for (const bool grpc_taken : {false, true}) {
    SCOPED_TRACE(grpc_taken ? "the gRPC port taken" : "the HTTP port taken");
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t held = taken.local_endpoint().port();
    config_.http_port = grpc_taken ? 0 : held;
    config_.grpc_port = grpc_taken ? held : 0;
    log::CaptureSink logs;
    auto failed = start_kestrin(config_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StartError::Kind::Server);
    EXPECT_TRUE(logs.contains("Server error: " + failed.error().message, "kestrin::api"))
        << failed.error().message;
    EXPECT_FALSE(logs.contains("Both servers completed successfully"));
    // The one record of the failure is the join's, at info level.
    std::vector<std::pair<log::Level, std::string>> told;
    for (const log::Record& r : logs.records()) {
      if (r.message.find("erver error") != std::string::npos) told.emplace_back(r.level, r.message);
    }
    EXPECT_EQ(told, (std::vector<std::pair<log::Level, std::string>>{
                        {log::Level::Info, "Server error: " + failed.error().message}}));
  }
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The HMAC-SHA256 of `message` under the key of hex digits `key_hex`, in hex, as a script of the
// user's computes it.
std::string hmac_sha256_hex(const std::string& key_hex, std::string_view message) {
  std::string key;
  for (size_t i = 0; i + 1 < key_hex.size(); i += 2) {
    key.push_back(static_cast<char>(std::stoi(key_hex.substr(i, 2), nullptr, 16)));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

// The port is the first free one, so a script reads the address of the backend it means from
// the data folder, with this process and a key of this start; /health proves the key for a
// challenge without ever sending it. A stop takes the file away, but not one a later backend has
// written since.
TEST_F(BackendTest, WhileServingTheDataFolderNamesTheHttpAddressAndTheKeyItProves) {
  const auto file = dir_.path() / "app data" / ".http-address";
  std::string earlier_key;
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "overwritten by another backend" : "its own");
    start();
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], fmt::format("http://127.0.0.1:{}", port()));
    const auto self = platform::read_process_stat(platform::current_pid());
    ASSERT_TRUE(self);
    EXPECT_EQ(lines[1], fmt::format("pid {} {}", platform::current_pid(), self->start_time));
    ASSERT_TRUE(lines[2].starts_with("key ")) << lines[2];
    const std::string key = lines[2].substr(4);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_NE(key, earlier_key) << "a key is made anew at each start";
    earlier_key = key;
    EXPECT_EQ(mode_of(file), 0600);

    for (const std::string challenge : {"3f1c9a0b7d2e4f6a8b0c1d2e3f4a5b6c", "x"}) {
      auto health =
          kestrin::test::request(port(), "GET", "/health", {{"Kestrin-Address-Challenge", challenge}});
      EXPECT_EQ(health.status, 200);
      EXPECT_EQ(health.header("kestrin-address-proof"), hmac_sha256_hex(key, challenge));
      EXPECT_EQ(health.body.find(key), std::string::npos);
    }
    // Without a challenge, or with one too long to be a script's, nothing is proved.
    EXPECT_FALSE(kestrin::test::request(port(), "GET", "/health").header("kestrin-address-proof"));
    EXPECT_FALSE(kestrin::test::request(port(), "GET", "/health",
                                        {{"Kestrin-Address-Challenge", std::string(257, 'a')}})
                     .header("kestrin-address-proof"));

    if (overwritten) {
      std::ofstream(file, std::ios::trunc) << "http://127.0.0.1:1\n";
    }
    backend_->stop();
    EXPECT_EQ(std::filesystem::exists(file), overwritten);
    backend_.reset();
  }
}

// A crash leaves the file, and another program may hold its port by now: a start removes it at
// once, before the start can fail or take long, unless the process it names still runs (another
// backend of the folder). This start fails at the bind, so the file is never rewritten.
TEST_F(BackendTest, AStartRemovesTheAddressFileOfABackendThatNoLongerRuns) {
  platform::ChildRegistry children;
  auto child = platform::spawn_process({.argv = {"/bin/true"}}, children);
  ASSERT_OK(child);
  const uint32_t ended_pid = child->pid();
  child->wait();
  const uint32_t self = platform::current_pid();
  const auto self_start = platform::read_process_stat(self).value().start_time;
  struct Case {
    const char* what;
    std::string writer;
    bool stays;
  };
  const Case cases[] = {
      {"writer ended", fmt::format("pid {} 1", ended_pid), false},
      {"its id given to a later process", fmt::format("pid {} {}", self, self_start + 1), false},
      {"no writer named, as an earlier build wrote it", "", false},
      {"writer still runs", fmt::format("pid {} {}", self, self_start), true},
      {"writer still runs, its start time unknown", fmt::format("pid {}", self), true},
  };
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto app = dir_.path() / "app data";
  std::filesystem::create_directories(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text =
        fmt::format("http://127.0.0.1:{}\n{}{}key {}\n", taken.local_endpoint().port(), c.writer,
                    c.writer.empty() ? "" : "\n", std::string(64, 'a'));
    std::ofstream(app / ".http-address", std::ios::trunc) << text;
    config_.app_data_path = app;
    config_.http_port = taken.local_endpoint().port();
    config_.keyring_path = dir_.path() / "keyring.json";
    ASSERT_FALSE(start_kestrin(config_));
    EXPECT_EQ(std::filesystem::exists(app / ".http-address"), c.stays);
  }
}

TEST_F(BackendTest, StopEndsTheChildProcessesStillRunning) {
  config_.child_stop_grace = std::chrono::milliseconds(100);
  start();
  platform::ProcessSpec spec{.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 1000 & wait"},
                             .stdout_mode = platform::Output::Discard,
                             .stderr_mode = platform::Output::Discard};
  auto pid = platform::spawn_detached(spec, backend_->children());
  ASSERT_OK(pid);
  backend_->stop();
  EXPECT_FALSE(platform::process_exists(*pid));
  EXPECT_EQ(backend_->children().live_count(), 0u);
  auto late = platform::spawn_detached(spec, backend_->children());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, platform::ProcessError::Kind::ShuttingDown);
}

// The program's version and the session and device a child runs for reach every child, as the
// backend was told them rather than as the process's environment had them; the collector's
// headers, which carry its token, stay withheld.
TEST_F(BackendTest, ChildrenAreGivenTheVersionAndTheIdsButNoSecret) {
  ::setenv("SESSION_ID", "from-outside", 1);
  ::setenv("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer collector-secret", 1);
  platform::Environment::withhold({"VEXORA_STUDIO_VERSION", "SESSION_ID", "DEVICE_ID", "OTEL_*"});
  config_.telemetry.service_version = "1.2.3";
  config_.telemetry.session_id = "session-1";
  config_.telemetry.device_id = "device-1";
  start();
  auto ran = platform::run_process({.argv = {"/bin/sh", "-c",
                                             "echo \"$VEXORA_STUDIO_VERSION|$SESSION_ID|$DEVICE_ID|"
                                             "${OTEL_EXPORTER_OTLP_HEADERS-withheld}\""}},
                                   backend_->children());
  ASSERT_OK(ran);
  EXPECT_EQ(ran->out.bytes, "1.2.3|session-1|device-1|withheld\n");
}

// Nothing the backend holds open (its listeners, the connections it accepted, its files and
// databases) is inherited across an exec: the program that replaces this one after an update
// must find the ports free.
TEST_F(BackendTest, EveryDescriptorTheBackendOpensIsClosedOnExec) {
  namespace fs = std::filesystem;
  auto open_fds = [] {
    std::set<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      fds.insert(std::stoi(e.path().filename().string()));
    }
    return fds;
  };
  const std::set<int> before = open_fds();
  config_.grpc_port = 0;
  config_.prune_uv_cache = false;
  start();
  // One connection accepted by each server and still open.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket http(ioc);
  http.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  boost::asio::write(http, boost::asio::buffer(std::string_view(
                               "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string head;
  boost::asio::read_until(http, boost::asio::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  boost::asio::ip::tcp::socket grpc(ioc);
  grpc.connect({boost::asio::ip::make_address("127.0.0.1"), backend_->grpc_port()});
  boost::asio::write(grpc,
                     boost::asio::buffer(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
  char settings_frame[9];
  boost::asio::read(grpc, boost::asio::buffer(settings_frame));

  std::vector<std::string> inherited;
  for (int fd : open_fds()) {
    if (before.contains(fd) || fd == http.native_handle() || fd == grpc.native_handle()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code ec;
    inherited.push_back(
        fmt::format("{} -> {}", fd,
                    fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec).string()));
  }
  EXPECT_TRUE(inherited.empty()) << fmt::format("{}", fmt::join(inherited, ", "));
}

TEST_F(BackendTest, TheSelfHostedPlatformBaseIsReadOnceAndReachesTheRuntime) {
  ::setenv("SELF_HOSTED_PLATFORM_BASE_URL", "https://fx-proxy.example.org", 1);
  read_process_environment().apply(config_);
  ::unsetenv("SELF_HOSTED_PLATFORM_BASE_URL");
  EXPECT_EQ(read_process_environment().self_hosted_platform_base_url, "");
  start();
  EXPECT_EQ(backend_->runtime().fx_platform.base_url, "https://fx-proxy.example.org");
}

TEST_F(BackendTest, TheKeyringFileOfTheEnvironmentSelectsTheFileStores) {
  for (const char* unset : {"", "\xFF"}) {
    ::setenv("E2E_KEYRING_PATH", unset, 1);
    EXPECT_EQ(read_process_environment().keyring_path, std::nullopt) << unset;
  }
  const auto keyring = dir_.path() / "e2e" / "keyring.json";
  std::filesystem::create_directories(keyring.parent_path());
  ::setenv("E2E_KEYRING_PATH", keyring.c_str(), 1);
  read_process_environment().apply(config_);
  ::unsetenv("E2E_KEYRING_PATH");  // read once: later changes do not matter
  ASSERT_EQ(config_.keyring_path, keyring);
  start();

  ASSERT_OK(backend_->runtime().tokens->store_access_token("from-the-route"));
  EXPECT_TRUE(std::filesystem::exists(keyring));
  ASSERT_OK(backend_->runtime().credentials->set_credential("svc", "ACC", {{"K", "v"}}));
  EXPECT_TRUE(std::filesystem::exists(keyring.parent_path() / "credentials" / "svc" / "ACC"));
  // The access-token cache reads the same store, until the backend stops.
  auto token = backend_->runtime().access_tokens->get();
  ASSERT_OK(token);
  EXPECT_EQ(token->token->expose(), "from-the-route");
  backend_->stop();
  EXPECT_FALSE(backend_->runtime().access_tokens->get());
}

}  // namespace
}  // namespace kestrin::api
