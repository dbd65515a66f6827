/*
 * Starts the built program headless in a temporary data folder and checks what it tells its front
 * end, prints on standard error and leaves on disk, for fresh, repeated, upgraded, blocked and
 * failing starts. The fixture's start() launches the child with its start-up events kept,
 * read_until() consumes its lines up to an awaited event, and command() sends a request and reads
 * on to the reply. The two readers share one stream, so a line that one has passed over is gone
 * for the other: wait for the event first, then send commands. Starts within a test share the data
 * folder, so what one writes decides how the next begins.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_collector.hpp"
#include "fakes/fake_http_server.hpp"
#include "kestrin_client/client.hpp"
#include "shell_desktop/headless_child.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/http_client.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& p) { return ShellStartFolders::read_file(p); }

// One data folder (XDG_DATA_HOME) and one sidecar folder shared by the starts of a test.
class ShellStartupTest : public ::testing::Test {
 protected:
  fs::path app_data() const { return folders_.app_data(); }

  // Starts the program; the system checks' addresses point at a closed loopback port unless
  // `extra_env` replaces them (an entry of the same name replaces the folders' own).
  std::unique_ptr<HeadlessChild> start(const fs::path& sidecar,
                                       std::vector<std::string> extra_env = {},
                                       const fs::path& resources = fs::path(KESTRIN_BUILD_DIR) /
                                                                   "resources") {
    std::vector<std::string> env = folders_.env();
    for (const auto& entry : extra_env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      // Removed before the new one is added, so the child gets one value per name; of two extra
      // entries with the same name the later one stands.
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    auto child = std::make_unique<HeadlessChild>(
        std::vector<std::string>{"--headless", "--sidecar-path", sidecar.string(),
                                 "--resources-path", resources.string()},
        std::move(env), folders_.stderr_log().string());
    // The tests wait for start-up events, so the reader has to hand them over; this is set before
    // the first line is read.
    child->skip_startup_events = false;
    return child;
  }

  // Sends one command and reads on until a line carries its id. Lines in between, events included,
  // are dropped, so an event a test still needs must be read before this call. Gives null when no
  // line comes within 10 seconds or 2000 lines pass without the reply; ["result"] on that null is
  // null again, so a caller's comparison fails without an exception. Ids must not be negative, as
  // -1 stands for a line without one.
  static json command(HeadlessChild& child, int id, std::string_view name,
                      json args = json::object()) {
    child.send_line(json{{"id", id}, {"command", name}, {"args", args}}.dump());
    for (int i = 0; i < 2000; ++i) {
      json line = child.json_line(std::chrono::seconds(10));
      if (line.is_null()) break;
      if (line.is_object() && line.value("id", -1) == id) return line;
    }
    return nullptr;
  }

  // Takes the first log line holding the prefix, wherever in the line it stands, and reads the
  // digits after it: "... on port 50123" gives 50123. `seen` has the log lines up to the awaited
  // event only, so the wait must reach past the server's start; otherwise the answer is nullopt.
  static std::optional<uint16_t> grpc_port_from(const Seen& seen) {
    // The port it bound, which another program may have made another than the one it found.
    static constexpr std::string_view kPrefix = "→ Starting Kestrin gRPC server on port ";
    for (const auto& l : seen.log_lines) {
      if (auto at = l.find(kPrefix); at != std::string::npos) {
        return static_cast<uint16_t>(std::stoi(l.substr(at + kPrefix.size())));
      }
    }
    return std::nullopt;
  }

  // Must stay declared before the two references below, which are bound to paths inside it while
  // the fixture is being constructed.
  ShellStartFolders folders_;
  const fs::path& sidecar_ = folders_.sidecar();
  const fs::path& dir_path_ = folders_.root();
};

// Two starts on one data folder: the first finds no record and writes .studio, the second finds
// that record and skips the system checks. The blocks make sure that the first child is done with
// before the second is started.
TEST_F(ShellStartupTest, FreshStartReachesBackendReadyThenASecondStartIsSubsequent) {
  {
    auto child = start(sidecar_);
    ASSERT_TRUE(child->started());
    Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
    ASSERT_TRUE(seen.found) << read_file(dir_path_ / "stderr.log").substr(0, 20000);
    EXPECT_TRUE(
        in_order(steps(seen), {"Fresh install", "Checking for updates", "Ensuring Python runtime",
                               "Python runtime ready", "Running system checks", "Backend ready"}))
        << json(steps(seen)).dump();
    // in_order lets other steps stand before and between the expected ones, so the first step is
    // pinned separately. front() is valid here because a found "Backend ready" is itself in the
    // list.
    EXPECT_EQ(steps(seen).front(), "Fresh install");
    // The gRPC server and uv print on their standard output, which is not the front end's.
    EXPECT_EQ(seen.unparsable, 0);
    EXPECT_TRUE(std::find(seen.log_lines.begin(), seen.log_lines.end(),
                          "Initializing Kestrin...") != seen.log_lines.end());

    // "Backend ready" goes out just before the record is written.
    auto studio = kestrin::json::parse_strict(read_file(app_data() / ".studio"));
    // A file that is missing or half written does not parse, so it is read again, up to 100 times
    // at 50 ms, about 5 seconds in all.
    for (int i = 0; i < 100 && !studio; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      studio = kestrin::json::parse_strict(read_file(app_data() / ".studio"));
    }
    ASSERT_TRUE(studio) << read_file(app_data() / ".studio");
    EXPECT_EQ((*studio)["version"], "0.0.97");
    EXPECT_EQ((*studio)["setup_completed"], true);
    EXPECT_EQ((*studio)["pending_update"], false);

    // The commands through the bridge.
    int id = 100;
    // Each question takes a fresh id from 101 up, so a late reply to one is not taken for the
    // answer to another, nor for those to the fixed ids 4 to 8 below.
    auto [latest, events] = latest_event_and_list(
        [&](std::string_view name) { return command(*child, ++id, name)["result"]; });
    ASSERT_TRUE(events.is_array()) << events.dump();
    EXPECT_EQ(events.front(), json({"backend:step-complete", "Fresh install"}));
    auto later = after_backend_ready(events);
    ASSERT_TRUE(later) << events.dump();
    for (const auto& e : *later) EXPECT_TRUE(is_dependency_step(e)) << e.dump();
    for (const auto& e : events) EXPECT_NE(e[0], "backend:log-line");
    // Holds only because latest_event_and_list asked for the latest event between two equal lists;
    // asked separately, a background install step could come in between.
    EXPECT_EQ(latest, events.back());
    EXPECT_EQ(command(*child, 4, "get_device_id")["result"], read_file(app_data() / ".device_id"));
    json session = command(*child, 5, "get_backend_session_id");
    EXPECT_TRUE(session["result"].is_string() && session["result"].get<std::string>().size() == 36)
        << session.dump();
    json http = command(*child, 6, "get_kestrin_http_port");
    EXPECT_TRUE(http["result"].is_number_integer()) << http.dump();
    json env =
        command(*child, 7, "update_env_vars", {{"envName", "no-such-env"}, {"envVars", "A=1"}});
    // Either outcome will do for an environment that does not exist; what is tested is that an
    // answer comes, since a null reply contains neither key.
    EXPECT_TRUE(env.contains("result") || env.contains("error")) << env.dump();
    json unknown = command(*child, 8, "no_such_command");
    EXPECT_TRUE(unknown.contains("error")) << unknown.dump();

    // HealthCheck over gRPC with the per-start token; refused without it.
    auto port = grpc_port_from(seen);
    ASSERT_TRUE(port);
    const fs::path data = app_data();
    kestrin_client::KestrinClient with_token(
        {.token = [data] { return kestrin_client::read_token_file(data); }});
    with_token.set_backend_grpc_port(*port);
    EXPECT_TRUE(with_token.is_kestrin_running());
    // Same port and same call as above with an empty token, so the differing answer comes from the
    // token and not from a server that cannot be reached.
    kestrin_client::KestrinClient without_token({.token = [] { return std::string(); }});
    without_token.set_backend_grpc_port(*port);
    EXPECT_FALSE(without_token.is_kestrin_running());

    // The first program must have exited before the second starts: they share a runtime folder,
    // and a copy still running there would take the second start over.
    child->close_input();
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
  }
  {
    auto child = start(sidecar_);
    Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
    ASSERT_TRUE(seen.found) << read_file(dir_path_ / "stderr.log").substr(0, 20000);
    const auto second_steps = steps(seen);
    EXPECT_EQ(second_steps.front(), "Subsequent startup");
    EXPECT_EQ(std::count(second_steps.begin(), second_steps.end(), "Running system checks"), 0);
    child->close_input();
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
  }
}

// Without a window nobody can acknowledge failed system checks: a headless start tells them on
// standard error in one sentence and goes on to "Backend ready" without waiting for an answer.
TEST_F(ShellStartupTest, AHeadlessStartTellsFailedChecksOnStandardErrorAndGoesOn) {
  // Answers any request with 200 and an empty body. That satisfies the index's connectivity check
  // but not the OpenSSL check's fetch, unless the case leaves the index on the closed port too.
  kestrin::fakes::FakeHttpServer index;
  index.set_default_reply(kestrin::fakes::FakeReply::with_body(200, ""));
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* failures;  // the failed checks as the sentence lists them
  };
  const Case cases[] = {
      {"the file host alone",
       {"PREFLIGHT_INDEX_URL=" + index.base_url() + "/"},
       "pythonhosted_connectivity: Unable to reach 127.0.0.1"},
      // The OpenSSL check fetches from the index too.
      {"both hosts",
       {},
       "pypi_connectivity: Unable to reach PyPI, pythonhosted_connectivity: Unable to reach "
       "127.0.0.1, openssl_support: Python SSL module loads but HTTPS connections fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without its record the next start is a fresh one again; a subsequent start would skip the
    // system checks and the second case would have nothing to tell.
    fs::remove_all(dir_path_ / "data");
    auto child = start(sidecar_, c.env);
    ASSERT_TRUE(child->started());
    Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
    ASSERT_TRUE(seen.found) << json(steps(seen)).dump() << "\n"
                            << read_file(folders_.stderr_log()).substr(0, 20000);
    // The whole event text, compared character by character by in_order, so the order of the
    // failed checks in `failures` counts as well as their wording.
    const std::string summary = fmt::format(
        "System checks failed: System checks failed: {}. The application will continue, but you "
        "may experience issues.",
        c.failures);
    EXPECT_TRUE(in_order(steps(seen), {"Running system checks", summary, "Preflight checks failed",
                                       "Backend ready"}))
        << json(steps(seen)).dump();
    for (const auto& line : seen.log_lines) {
      EXPECT_EQ(line.find("Waiting for user to acknowledge"), std::string::npos) << line;
    }
    child->close_input();
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
    // Read after the exit, when the program can add nothing more to it.
    const std::string said = read_file(folders_.stderr_log());
    const std::string sentence = fmt::format(
        "vexora-studio: system checks failed ({}); with no window to acknowledge them the start "
        "goes on, but you may experience issues\n",
        c.failures);
    EXPECT_NE(said.find(sentence), std::string::npos) << said.substr(0, 20000);
    // First and last occurrence at the same place means the sentence was told once. This counts on
    // the log holding this start's output alone, and on the search minding case: the event's
    // "System checks failed" would not match.
    EXPECT_EQ(said.find("system checks failed"), said.rfind("system checks failed")) << said;
  }
}

// A regular file stands where the log folder belongs, so the file logger cannot be set up. The
// start must still reach "Backend ready", say so on standard error, and send its log records to
// the collector with the token from the environment.
TEST_F(ShellStartupTest, LogsReachTheCollectorWhenTheLogFolderCannotBeMade) {
  kestrin::fakes::FakeCollector collector;
  fs::create_directories(app_data());
  std::ofstream(app_data() / "logs") << "a file where the folder should be";
  auto child = start(sidecar_, {"TELEMETRY_COLLECTOR_URL=" + collector.base_url(),
                                "TELEMETRY_COLLECTOR_TOKEN=collector-token"});
  Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
  ASSERT_TRUE(seen.found) << read_file(dir_path_ / "stderr.log").substr(0, 20000);
  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);

  EXPECT_NE(read_file(dir_path_ / "stderr.log").find("Failed to setup file logger: "),
            std::string::npos);
  // The file in the way is left as it was, not replaced by a folder.
  EXPECT_TRUE(fs::is_regular_file(app_data() / "logs"));
  // The exit flushes the export; the records are the shell's and the backend's.
  size_t records = 0;
  // Stays true when there are no records at all, so the check means something only together with
  // the count of more than 10.
  bool scoped = true;
  for (const auto& e : collector.log_exports()) {
    for (const auto& rl : e.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        scoped = scoped && sl.scope().name() == "vexora-studio";
        records += sl.log_records_size();
      }
    }
  }
  EXPECT_GT(records, 10u);
  EXPECT_TRUE(scoped);
  for (const auto& r : collector.requests()) {
    if (r.target == "/v1/logs") {
      EXPECT_EQ(r.header("authorization"), "Bearer collector-token");
    }
  }
}

// A record of the older version 0.0.96 makes this an upgrade, where one of the running version, as
// in the second start of the first test, makes a subsequent startup. Unlike that one, an upgrade
// runs the system checks again.
TEST_F(ShellStartupTest, AnUpgradeRunsTheChecksAndKeepsADeferredUpdate) {
  fs::create_directories(app_data());
  std::ofstream(app_data() / ".studio")
      << R"({"version":"0.0.96","setup_completed":true,"last_startup":"2026-01-01T00:00:00+00:00",)"
      << R"("pending_update":true})";
  auto child = start(sidecar_);
  Seen seen = read_until(*child, "backend:step-complete", "Backend ready");
  ASSERT_TRUE(seen.found) << read_file(dir_path_ / "stderr.log").substr(0, 20000);
  EXPECT_TRUE(in_order(steps(seen), {"Upgrade startup", "Checking for updates",
                                     "Running system checks", "Backend ready"}))
      << json(steps(seen)).dump();
  // This build has no update endpoints, so the deferral stands and is written again.
  std::optional<json> studio;
  // The record written above parses from the start, so the loop waits for its version to change
  // and not for the file to appear. A read that does not parse keeps the previous document; after
  // about 5 seconds the old version is still there and the check below fails.
  for (int i = 0; i < 100; ++i) {
    if (auto doc = kestrin::json::parse_strict(read_file(app_data() / ".studio"))) studio = *doc;
    if (studio && (*studio)["version"] == "0.0.97") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(studio);
  EXPECT_EQ((*studio)["version"], "0.0.97");
  EXPECT_EQ((*studio)["pending_update"], true);
  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(ShellStartupTest, MissingUvBlocksTheStartBeforeTheBackend) {
  // The folder exists but is empty, which separates a missing uv from a sidecar folder that cannot
  // be found; the log lines checked below differ for the two.
  const fs::path empty = dir_path_ / "no-sidecars";
  fs::create_directories(empty);
  auto child = start(empty);
  // An empty payload accepts any text, so a changed sentence shows up in the comparison below and
  // not as a wait of 60 seconds.
  Seen seen = read_until(*child, "backend:installation-incomplete", "", std::chrono::seconds(60));
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.events.back().second,
            "Vexora Studio was not properly installed. Please run the installer (.msi file) "
            "instead of running the executable directly. You can download the installer from the "
            "Vexora Studio website.");
  // Compared as a whole list, not with in_order: no further step may have been reported before the
  // start was blocked.
  EXPECT_EQ(steps(seen), std::vector<std::string>{"Fresh install"});
  // The folder is known; what it lacks is uv.
  const std::string missing = "Sidecar missing at " + empty.string() + " - uv: true";
  EXPECT_TRUE(std::find(seen.log_lines.begin(), seen.log_lines.end(), missing) !=
              seen.log_lines.end())
      << json(seen.log_lines).dump();
  for (const std::string& line : seen.log_lines) {
    EXPECT_FALSE(line.starts_with("Failed to get sidecar directory")) << line;
  }
  EXPECT_FALSE(fs::exists(app_data() / ".studio"));
  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
}

// Each failure is told as two events of the same name: first the cause, then the cause behind
// "Kestrin task failed: ". The second text also ends up on standard error, and the program exits
// with 1 without its input being closed.
TEST_F(ShellStartupTest, FailedBackendStartIsReportedTwiceAndLeavesNoRecord) {
  // The same resources under a folder name that is not UTF-8.
  const fs::path odd_resources = dir_path_ / "resources-\xff";
  fs::create_directory_symlink(fs::path(KESTRIN_BUILD_DIR) / "resources", odd_resources);
  struct Case {
    const char* name;
    const char* blocked;  // a folder, with a file in it, where the backend writes a file
    fs::path resources;
    const char* first_text;  // the first event's text, or its beginning when it ends in ": "
  };
  const fs::path resources = fs::path(KESTRIN_BUILD_DIR) / "resources";
  const Case cases[] = {
      // The metadata file cannot be read: the library's initialisation fails.
      {"metadata", ".kestrin-metadata", resources, "Failed to initialize Kestrin: "},
      // The gRPC server cannot write its call token: the servers fail after the initialisation.
      {"servers", ".grpc-token", resources, "Kestrin servers error: "},
      {"resources", nullptr, odd_resources, "Resource path contains invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the previous case's obstacle, so that only this case's own can make the start
    // fail.
    fs::remove_all(dir_path_ / "data");
    fs::create_directories(app_data());
    if (c.blocked != nullptr) {
      fs::create_directories(app_data() / c.blocked);
      // With a file inside, the folder can be neither removed as an empty one nor replaced by
      // renaming a file over it.
      std::ofstream(app_data() / c.blocked / "keep") << "x";
    }
    auto child = start(sidecar_, {}, c.resources);
    Seen first = read_until(*child, "backend:initialization-failed", "", std::chrono::seconds(60));
    ASSERT_TRUE(first.found);
    const std::string text = first.events.back().second;
    const std::string_view expected = c.first_text;
    // A text ending in ": " is followed by a cause that is not spelled out here, so only its
    // beginning is compared; "Resource path contains invalid UTF-8" has to match in full.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(expected)) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
    // Reads on from where the first call stopped, so the same event name now finds the second
    // event. For the odd folder name its text is "Kestrin task failed: Resource path contains
    // invalid UTF-8".
    Seen second = read_until(*child, "backend:initialization-failed", "", std::chrono::seconds(60));
    ASSERT_TRUE(second.found);
    EXPECT_EQ(second.events.back().second, "Kestrin task failed: " + text);
    EXPECT_FALSE(fs::exists(app_data() / ".studio"));
    // Without a window nothing would show the failure: the program ends by itself, says what
    // failed, and never reports the backend ready.
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 1);
    // Goes through what the ended program left unread on its standard output; the events before
    // the failure were consumed by the two reads above.
    Seen rest =
        read_until(*child, "backend:step-complete", "Backend ready", std::chrono::seconds(1));
    EXPECT_FALSE(rest.found);
    EXPECT_NE(read_file(folders_.stderr_log())
                  .find("vexora-studio: the start failed: Kestrin task failed: " + text + "\n"),
              std::string::npos);
  }
}

// A damaged database is told where the user looks: a start-up event the window shows (and can
// read back when it loads later) and a line of the program's standard error, not only the log.
TEST_F(ShellStartupTest, ADamagedDatabaseIsAStartUpEventAndALineOfStandardError) {
  const fs::path database = app_data() / "databases" / "vexora_studio.db";
  fs::create_directories(database.parent_path());
  // The file has to be complete before the program starts: the stream is a temporary, closed at
  // the end of this statement.
  std::ofstream(database, std::ios::binary) << std::string(8192, '\xff');
  auto child = start(sidecar_);
  Seen seen = read_until(*child, "backend:database-damaged", "", std::chrono::seconds(120));
  ASSERT_TRUE(seen.found) << read_file(folders_.stderr_log()).substr(0, 20000);
  const std::string sentence = seen.events.back().second;
  EXPECT_TRUE(sentence.starts_with("The database " + database.string() + " was damaged"))
      << sentence;
  EXPECT_NE(sentence.find((database.parent_path() / "damaged").string()), std::string::npos)
      << sentence;
  // A null reply is an empty range for std::find, so a missing answer fails the check below
  // without an exception.
  json events = command(*child, 1, "get_startup_events")["result"];
  const json recorded = json::array({"backend:database-damaged", sentence});
  EXPECT_NE(std::find(events.begin(), events.end(), recorded), events.end())
      << events.dump();
  EXPECT_NE(read_file(folders_.stderr_log()).find("[KESTRIN STARTUP] " + sentence + "\n"),
            std::string::npos);
}

TEST_F(ShellStartupTest, AFailedSharedEnvironmentIsAStartStepAndTheNextSessionsError) {
  // The built resources without the studio's own packages: the runtime is there, the find-links
  // folder the shared environment installs from is not.
  const fs::path resources = dir_path_ / "resources-without-packages";
  fs::create_directories(resources);
  for (const auto& entry : fs::directory_iterator(fs::path(KESTRIN_BUILD_DIR) / "resources")) {
    // Only the files are linked. The subfolders stay out, among them the inner `resources` folder
    // that the expected cause names as missing.
    if (entry.is_regular_file())
      fs::create_symlink(entry.path(), resources / entry.path().filename());
  }
  // read_until compares the payload as a whole, so this must be the program's sentence to the
  // letter, uv's part included. A difference in wording shows as a wait that runs out, not as a
  // failed comparison.
  const std::string cause =
      "Failed to create the shared session environment: uv could not read the find-links folder " +
      (resources / "resources").string() + ": No such file or directory (os error 2)";

  auto child = start(sidecar_, {}, resources);
  Seen seen = read_until(*child, "backend:step-complete", cause);
  ASSERT_TRUE(seen.found) << json(steps(seen)).dump() << "\n"
                          << read_file(folders_.stderr_log()).substr(0, 20000);
  // The start itself went on: the failure comes after "Backend ready" as a step of its own.
  EXPECT_TRUE(in_order(steps(seen), {"Backend ready", cause})) << json(steps(seen)).dump();
  EXPECT_EQ(command(*child, 2, "get_latest_app_event")["result"],
            json({"backend:step-complete", cause}));

  // The next session tries again and ends with the same sentence.
  json port = command(*child, 3, "get_kestrin_http_port");
  ASSERT_TRUE(port["result"].is_number_integer()) << port.dump();
  const auto http = static_cast<uint16_t>(port["result"].get<int>());
  const std::string boundary = "startup-test-boundary";
  // In the body the boundary is preceded by "--", and the closing one is also followed by "--";
  // the header below names it without either. The empty line between the part's header and "Chart
  // the sales" is needed, as it ends the headers.
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nChart the "
                           "sales\r\n--" +
                           boundary + "--\r\n";
  auto created =
      kestrin::test::request(http, "POST", "/api/research-sessions",
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  // Creating the session succeeds even though its environment cannot be made; the failure shows
  // only later, in the session's status and steps.
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["id"];
  // Begins as "running" so that the session is asked for at least once. Any other status ends the
  // loop, a missing one too, which reads as "" and then fails the check for "error".
  std::string status = "running";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (status == "running" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto session = kestrin::test::request(http, "GET", "/api/research-sessions/" + id);
    ASSERT_EQ(session.status, 200) << session.body;
    status = json::parse(session.body).value("status", "");
  }
  EXPECT_EQ(status, "error");
  auto steps_reply = kestrin::test::request(http, "GET", "/api/research-sessions/" + id + "/steps");
  ASSERT_EQ(steps_reply.status, 200) << steps_reply.body;
  const json last = json::parse(steps_reply.body).back()["content"];
  EXPECT_EQ(last["event"], "error");
  // The session's message is the start step's sentence behind a prefix of its own: "Failed to
  // start session: Failed to create the shared session environment: ...".
  EXPECT_EQ(last["message"], "Failed to start session: " + cause) << steps_reply.body;

  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace vexora_studio::test
