/*
 * Runs a real backend and drives its preview routes over HTTP with small Python apps stored as
 * artifact versions. Setup builds the Python environment, starts the backend and inserts the rows;
 * each test then posts a start request and compares the reply with what the start left behind: a
 * metadata record, a snapshot folder and a process group. Stops are checked the same way, by
 * session, by project, by deleting the project and by ending the backend. Process ids and folder
 * paths must be read before a stop, because the record holding them disappears with it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/start.hpp"
#include "db/sqlite.hpp"
#include "metadata/store.hpp"
#include "platform/process_info.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/port_range.hpp"
#include "support/python_env.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The app of one stored version: it shows which version it is.
std::string board_code(const std::string& label) {
  // The label ends up in the layout the app serves, which is how a test tells which version
  // answers. The same text is later compared with the snapshot's board.py, so both must come from
  // this function.
  return "import flarn\nfrom flarn import html\n\napp = flarn.Flarn(__name__)\n"
         "app.layout = html.Div(\"" +
         label + "\")\n";
}

// A started backend whose project p1 has a real Python environment with the app framework and
// an app artifact A (board.py) with two versions, v1 and v2; session s1 asked for v1.
class VersionPreviewTest : public PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Real);
    env_ = app_ / "projects" / "p1";
    // A fatal assertion inside a helper ends just that helper. The wrapper makes its failure end
    // the setup as well, so nothing is installed into an environment that was not made.
    ASSERT_NO_FATAL_FAILURE(make_empty_env(env_, "p1"));
    ASSERT_NO_FATAL_FAILURE(pip_install(
        env_,
        {"--find-links", (test_resources() / "resources").string(), "flarn", "flarn_embedded"}));

    api::KestrinConfig config;
    config.app_data_path = app_;
    // Port 0 lets the system pick a free port, so requests must take the real one from port().
    config.http_port = 0;
    config.keyring_path = root_ / "keyring.json";
    config.sidecar_path = sidecar_;
    config.resources_path = test_resources();
    config.previews.first_port = test::own_port_range(20000);
    // Both ends belong to the range if it is read as first to last, so a first port of 20000 gives
    // 20019, twenty ports in all. The sum is an int, hence the cast back to 16 bits.
    config.previews.last_port = static_cast<uint16_t>(config.previews.first_port + 19);
    config.previews.stop_grace = 500ms;
    config.previews.run_tick = 100ms;
    config.previews.run_wait_limit = 20s;
    config.previews.health_pause = 100ms;
    // 200 attempts with pauses of 100 ms add up to 20 s, the same as run_wait_limit above. Change
    // these values together, or one limit cuts in well before the other.
    config.previews.health_attempts = 200;
    config.artifact_previews.stop_poll = 50ms;
    // Its uv cache is the machine's shared one, which other runs install from meanwhile.
    config.prune_uv_cache = false;
    auto started = api::start_kestrin(config);
    ASSERT_OK(started);
    // The result is checked first because taking the value out of a failed one is not allowed. The
    // fixture then owns the backend.
    backend_ = std::move(*started);

    // This registers the project's environment under the name p1, the name that a version
    // preview's record later gives in borrow_venv_from.
    metadata::add_environment_to_metadata("p1", {.path = env_.string(),
                                                 .env_type = metadata::EnvType::Project,
                                                 .services = std::nullopt,
                                                 .borrow_venv_from = std::nullopt});
    auto conn = open_db(app_ / "databases" / "vexora_studio.db");
    // Values are bound rather than pasted into the SQL, which matters for the version code with
    // its quotes and line breaks. The SQL text is printed when a statement fails.
    auto exec = [&](const std::string& sql, const std::vector<db::Value>& binds) {
      ASSERT_OK(conn.execute(sql, binds)) << sql;
    };
    exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "('p1', 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {});
    exec(
        "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
        "('A', 'p1', 'board.py', '2026-01-01 00:00:00')",
        {});
    // The number in the route and the version's id are different things. For n = 1 the rows are
    // version v1 with the text "version 1", and event ev1 that ties number 1 to v1; the preview's
    // environment is then called preview-v1, after the id. The versions carry no session, so a
    // preview gets one just from its start request.
    for (int n : {1, 2}) {
      const std::string v = "v" + std::to_string(n);
      exec(
          "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, created_at) "
          "VALUES (?, 'A', NULL, ?, '2026-01-01 00:00:00')",
          {v, board_code("version " + std::to_string(n))});
      exec(
          "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
          "change_type, created_at) VALUES (?, 'A', ?, ?, 'agent_generated', "
          "'2026-01-01 00:00:00')",
          {"e" + v, int64_t{n}, v});
    }
  }
  void TearDown() override {
    // The backend goes first, while the folders and the Python environment it works with are still
    // in place. Resetting it again after a test has already done so does nothing.
    backend_.reset();
    PythonEnvTest::TearDown();
  }

  uint16_t port() const { return backend_->http_port(); }

  HttpReply start_preview(const std::string& version, const json& body,
                          const std::string& project = "p1", const std::string& artifact = "A") {
    // The names go into the path unescaped, so a test can send ".." as a project. The body may be
    // a JSON object or an array, as the route takes both forms.
    return request(port(), "POST",
                   "/api/research-projects/" + project + "/artifacts/" + artifact + "/versions/" +
                       version + "/preview",
                   {{"Content-Type", "application/json"}}, body.dump());
  }

  // The layout the app on `port` serves; empty when nothing answers.
  static std::string layout(uint16_t app_port) {
    // A refused connection arrives as an exception and another status as a reply; both become an
    // empty string. A test can therefore expect "" once an app has been stopped.
    try {
      auto reply = request(app_port, "GET", "/_flarn-layout");
      return reply.status == 200 ? reply.body : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }

  std::optional<metadata::EnvDetails> env_record(const std::string& name) {
    // The metadata is read afresh on each call, so a change made by the backend is seen at once.
    // The record is returned by value because the map it comes from is local. Nothing here goes
    // through the backend, so it also works after the backend has ended.
    auto envs = metadata::read_env_metadata().environments;
    auto it = envs.find(name);
    if (it == envs.end()) return std::nullopt;
    return it->second;
  }

  // The process group of the preview recorded for `name`.
  std::optional<uint32_t> preview_pid(const std::string& name) {
    // A record may exist without a running preview, for example after a failed start. No record,
    // no services and no preview service with a pid all give nullopt.
    auto record = env_record(name);
    if (!record || !record->services) return std::nullopt;
    for (const auto& s : *record->services) {
      if (s.service_type == metadata::ServiceType::Preview && s.pid) return *s.pid;
    }
    return std::nullopt;
  }

  // Signal 0 delivers nothing and just asks whether the target exists; the minus sign addresses
  // the whole group, so a child that outlives its leader still counts. The id must be above 1: 0
  // would mean the caller's own group, and -1 all processes it may signal.
  static bool group_alive(uint32_t pgid) { return ::kill(-static_cast<pid_t>(pgid), 0) == 0; }

  fs::path env_;
  // Owns the running backend. Once a test has reset it, port() and the helpers that send requests
  // through it must not be called.
  std::unique_ptr<api::Backend> backend_;
};

// The steps build on each other: two previews side by side, reuse of a running one, a stop by
// session, a stop by project, then a new start that is ended by deleting the project.
TEST_F(VersionPreviewTest, AnEarlierVersionRunsBesideTheLatestAndItsStopClearsIt) {
  auto latest = start_preview("latest", {{"filename", "board.py"}});
  ASSERT_EQ(latest.status, 200) << latest.body;
  auto latest_body = json::parse(latest.body);
  ASSERT_TRUE(latest_body["port"].is_number()) << latest.body;
  // The session_id in this body is what later lets the session's route find and stop this preview.
  // The start of the latest version above gave none.
  auto earlier = start_preview("1", {{"filename", "board.py"}, {"session_id", "s1"}});
  ASSERT_EQ(earlier.status, 200) << earlier.body;
  auto earlier_body = json::parse(earlier.body);
  ASSERT_TRUE(earlier_body["port"].is_number()) << earlier.body;
  EXPECT_TRUE(earlier_body["error"].is_null());

  const auto latest_port = latest_body["port"].get<uint16_t>();
  const auto earlier_port = earlier_body["port"].get<uint16_t>();
  // The layouts are told apart by port alone, so the checks below would mean nothing if both
  // previews shared one.
  ASSERT_NE(latest_port, earlier_port);
  EXPECT_NE(layout(latest_port).find("version 2"), std::string::npos);
  EXPECT_NE(layout(earlier_port).find("version 1"), std::string::npos);
  EXPECT_EQ(layout(earlier_port).find("version 2"), std::string::npos);

  // The environment of v1's preview is its snapshot folder, borrowing the project's Python.
  auto record = env_record("preview-v1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->borrow_venv_from, std::optional<std::string>("p1"));
  // Copied now, because the record is gone once the preview has stopped, while the test still has
  // to look for the folder.
  const fs::path snapshot = record->path;
  EXPECT_EQ(read_text(snapshot / "artifacts" / "board.py"), board_code("version 1"));
  EXPECT_TRUE(fs::exists(snapshot / "utils"));
  // Kept for the same reason: after the stop there is no record left to read the process group
  // from.
  auto pgid = preview_pid("preview-v1");
  ASSERT_TRUE(pgid.has_value());

  // A second start of the running version reuses it, whatever its body says.
  auto again = start_preview("1", {{"filename", "missing.py"}});
  ASSERT_EQ(again.status, 200);
  // The same port, and no error over missing.py, shows that the running preview answered and that
  // the file name was not used.
  EXPECT_EQ(json::parse(again.body)["port"], earlier_port);

  auto stopped = request(port(), "DELETE", "/api/research-sessions/s1/artifact-previews");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"status":"stopped"})");
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_FALSE(env_record("preview-v1").has_value());
  EXPECT_FALSE(group_alive(*pgid));
  EXPECT_EQ(layout(earlier_port), "");
  // Only the session's preview stopped.
  EXPECT_NE(layout(latest_port).find("version 2"), std::string::npos);

  // The latest version's preview has no session: only its project's route stops it.
  auto latest_snapshot = fs::path(env_record("preview-v2")->path);
  // Session s1 has no preview left by now. Its stop still answers 200, and the snapshot of v2 must
  // survive it.
  EXPECT_EQ(request(port(), "DELETE", "/api/research-sessions/s1/artifact-previews").status, 200);
  EXPECT_TRUE(fs::exists(latest_snapshot));
  EXPECT_EQ(request(port(), "DELETE", "/api/research-projects/p1/artifact-previews").status, 200);
  EXPECT_FALSE(fs::exists(latest_snapshot));
  EXPECT_EQ(layout(latest_port), "");

  // Deleting the project ends its version previews and clears what they left.
  auto restarted = json::parse(start_preview("1", {{"filename", "board.py"}}).body);
  ASSERT_TRUE(restarted["port"].is_number()) << restarted.dump();
  // The new start has its own process group, so the id read earlier must be replaced before the
  // check that the group has ended.
  pgid = preview_pid("preview-v1");
  ASSERT_TRUE(pgid.has_value());
  const fs::path restarted_snapshot = env_record("preview-v1")->path;
  // The log folder must be seen to exist first, or its absence after the deletion would prove
  // nothing.
  ASSERT_TRUE(fs::exists(app_ / "preview_logs" / "preview-v1"));
  EXPECT_EQ(request(port(), "DELETE", "/api/research-projects/p1").status, 204);
  EXPECT_FALSE(group_alive(*pgid));
  EXPECT_FALSE(fs::exists(restarted_snapshot));
  EXPECT_FALSE(env_record("preview-v1").has_value());
  EXPECT_FALSE(fs::exists(app_ / "preview_logs" / "preview-v1"));
  // With both versions' previews ended, the list of ports in use must be exactly empty.
  EXPECT_EQ(request(port(), "GET", "/api/preview/active-ports").body, "[]");
}

// The kinds of failure are answered differently: unknown names get 404, a body of the wrong shape
// 422, and a file that cannot be run 200 with the reason in the error field.
TEST_F(VersionPreviewTest, UnknownOrUnsafeNamesGetTheirErrors) {
  struct Case {
    std::string project, artifact, version;
    json body;
    int status;
    std::string answer;
  };
  const json file = {{"filename", "board.py"}};
  const std::string no_artifact = R"({"error":"Artifact not found"})";
  const std::string no_version = R"({"error":"Version not found"})";
  // LATEST shows that the word is matched by case, as "latest" works in the test above. 2147483648
  // is one more than the largest signed 32-bit number, and must be answered as an unknown version
  // rather than wrap round or fail differently.
  for (const Case& c : std::vector<Case>{
           {"p2", "A", "1", file, 404, no_artifact},
           {"p1", "B", "1", file, 404, no_artifact},
           {"..", "A", "1", file, 404, no_artifact},
           {"p1", "A", "3", file, 404, no_version},
           {"p1", "A", "abc", file, 404, no_version},
           {"p1", "A", "LATEST", file, 404, no_version},
           {"p1", "A", "2147483648", file, 404, no_version},
       }) {
    SCOPED_TRACE(c.project + "/" + c.artifact + "/" + c.version);
    auto reply = start_preview(c.version, c.body, c.project, c.artifact);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // These bodies are refused for their shape: an object without filename, an empty array, and an
  // array of three items with values that are not text.
  EXPECT_EQ(start_preview("1", json::object()).status, 422);
  EXPECT_EQ(start_preview("1", json::array()).status, 422);
  EXPECT_EQ(start_preview("1", json::array({"a.py", nullptr, 1})).status, 422);
  // The array form names the file first; the session may be left out.
  auto positional = start_preview("1", json::array({"gone.py"}));
  ASSERT_EQ(positional.status, 200) << positional.body;
  // The file name was read from the array, as the message repeats it, so the request passed the
  // shape check and failed at the start itself.
  EXPECT_EQ(json::parse(positional.body)["error"], "File not found: gone.py");

  // A file name that is not a module of the snapshot is the restart's error and nothing runs;
  // the failed start's folder stays until the next start of the version replaces it.
  std::optional<fs::path> previous;
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"../../../evil.py", "App file name is not an importable module: ../../../evil.py"},
           {"nope.py", "File not found: nope.py"}}) {
    SCOPED_TRACE(name);
    auto reply = start_preview("1", {{"filename", name}});
    ASSERT_EQ(reply.status, 200);
    auto body = json::parse(reply.body);
    EXPECT_TRUE(body["port"].is_null());
    EXPECT_EQ(body["error"], error);
    // The failed start leaves a record and its folder, but no process id is recorded in it.
    EXPECT_FALSE(preview_pid("preview-v1").has_value());
    auto record = env_record("preview-v1");
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(fs::exists(record->path));
    // On the first pass there is nothing to compare. On the second, the start with nope.py must
    // have removed the folder left by the evil.py start, and its own folder has another path.
    if (previous) {
      EXPECT_FALSE(fs::exists(*previous));
    }
    previous = record->path;
  }
}

// Here the snapshot itself fails, before an app could be started. Unlike a start that fails over
// its file name, this answers 500 and leaves no environment record behind.
TEST_F(VersionPreviewTest, ASnapshotThatCannotBeBuiltRegistersNothing) {
  // A link planted as the project's uploads folder would lead the snapshot outside.
  fs::create_directory_symlink(root_, app_ / "projects" / "p1" / "uploads");
  auto reply = start_preview("1", {{"filename", "board.py"}});
  EXPECT_EQ(reply.status, 500);
  // Just the beginning is compared, since the rest of the message depends on the I/O error.
  EXPECT_TRUE(json::parse(reply.body)["error"].get<std::string>().starts_with(
      "Failed to materialize preview: I/O error: "))
      << reply.body;
  EXPECT_FALSE(env_record("preview-v1").has_value());
}

TEST_F(VersionPreviewTest, TheBackendsStopEndsVersionPreviewsAndClearsWhatTheyLeft) {
  // Version 2 is asked for by number here, not as "latest", and gets the same environment name
  // preview-v2.
  auto reply = start_preview("2", {{"filename", "board.py"}});
  ASSERT_EQ(reply.status, 200);
  ASSERT_TRUE(json::parse(reply.body)["port"].is_number()) << reply.body;
  auto pgid = preview_pid("preview-v2");
  ASSERT_TRUE(pgid.has_value());
  const fs::path snapshot = env_record("preview-v2")->path;

  // Destroying the backend must end the preview before it returns, because the checks follow at
  // once without waiting. They look at the process group, the disk and the metadata, none of which
  // needs a live backend.
  backend_.reset();
  EXPECT_FALSE(group_alive(*pgid));
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_FALSE(env_record("preview-v2").has_value());
}

}  // namespace
}  // namespace kestrin::test
