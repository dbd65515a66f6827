// App blocks (the preview's stand-in), and the read-before-write rule and version writes of the
// agent's file actions.
#include <gtest/gtest.h>

#include "agent/actions/artifact_write/artifact_write.hpp"
#include "agent/actions/execute_flarn_app/execute_flarn_app.hpp"
#include "artifacts/version_writer.hpp"
#include "fixture.hpp"
#include "support/assert_ok.hpp"
#include "support/python_env.hpp"

namespace kestrin::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The helpers act as the fixture's own session and project, which is what makes "this session" in
// the tests mean `session_`.
class FilesTest : public test::CodeStepsTest {
 protected:
  code_steps::code_execution::CodeBlock block(std::string code, std::string filename) {
    return {session_,
            project_,
            "execute_python",
            "T",
            std::move(code),
            std::move(filename),
            test::code_app_data().string(),
            "",
            ""};
  }
  // Expects the path to exist: the result holds an optional row, and both layers are unwrapped.
  db::ProjectArtifactRow artifact(const std::string& path) {
    auto conn = pool_->get();
    auto row = actions::artifact_write::find_artifact_by_path(conn->get(), project_, path);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return **row;
  }
  // An empty return means refused, and the reason is found in the step that the check adds to the
  // session, which the tests read with `last_step()`. A failure of the check itself is reported by
  // the expectation and then also returned as empty.
  std::optional<actions::artifact_write::Readable> check(const std::string& path) {
    auto conn = pool_->get();
    auto r = actions::artifact_write::check_artifact_read_state(conn->get(), session_, project_,
                                                                path, "Edit");
    EXPECT_OK(r);
    return r.value_or(std::nullopt);
  }
};

TEST_F(FilesTest, AppBlocksAreWrittenAndSayPreviewsAreNotAvailable) {
  auto s = services();
  actions::execute_flarn_app::AppBlock app{session_,
                                           project_,
                                           "Dashboard",
                                           "import flarn\n",
                                           "Sales Overview.py",
                                           test::code_app_data().string(),
                                           ""};
  // A preview that cannot be shown is no failure of the call: it succeeds with port 0, the file is
  // still written, and the error is told in the step.
  auto port = actions::execute_flarn_app::execute_flarn_app_block(s, *pool_, app);
  ASSERT_OK(port);
  EXPECT_EQ(*port, 0);
  // The given name `Sales Overview.py` is stored in lower case with an underscore for the space.
  EXPECT_EQ(test::read_text(project_dir_ / "artifacts" / "sales_overview.py"), "import flarn\n");
  json step = last_step();
  EXPECT_EQ(step["content_type"], "result_flarn_app");
  EXPECT_EQ(step["status"], "error");
  EXPECT_EQ(step["output"],
            actions::execute_flarn_app::previews_unavailable_message("sales_overview.py"));
  // Indexing a non-const JSON object adds a null for a missing key, so these two lines accept null
  // and absent alike. `exit_code` must really be absent, which only `contains` can show.
  EXPECT_EQ(step["port"], nullptr);
  EXPECT_EQ(step["summary"], nullptr);
  EXPECT_FALSE(step.contains("exit_code"));

  // With `..` as the project, the target would be `artifacts` directly in the app data folder,
  // outside `projects`. The call still succeeds and reports the refusal in its step, and the last
  // check shows that nothing was written there.
  app.project_id = "..";
  ASSERT_OK(actions::execute_flarn_app::execute_flarn_app_block(s, *pool_, app));
  EXPECT_TRUE(last_step()["output"].get<std::string>().starts_with(
      "Execution failed: Invalid project_id: .."));
  EXPECT_FALSE(
      fs::exists(test::code_app_data() / "projects" / ".." / "artifacts" / "sales_overview.py"));
}

TEST_F(FilesTest, AnArtifactMayBeChangedOnlyAtAVersionThisSessionHasSeen) {
  auto s = services();
  // Creates `calc.py` at version 1 with this session as its writer, the starting point for the
  // version counts below.
  ASSERT_OK(code_steps::code_execution::execute_code_block(
      s, *pool_, block("def display():\n    return 1\n", "calc.py")));
  // This session wrote the current version: it may change it without reading it.
  auto own = check("calc.py");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->version.version_number, 1);

  // Another session writes version 2: the read is stale now.
  exec(
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
      "VALUES ('other', 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
      {project_});
  {
    // The inner scope gives the connection back before the next check asks for one. Within it,
    // `artifact()` asks the pool again while this connection is held, so the pool must be able to
    // hand out two.
    auto conn = pool_->get();
    ASSERT_OK(artifacts::version_writer::write_artifact_version(
        conn->get(), project_, artifact("calc.py").id, "def display():\n    return 2\n",
        std::string("other"), "agent_generated"));
  }
  // This session wrote version 1, but the current version is 2 and belongs to `other`, so its own
  // earlier write no longer counts.
  EXPECT_FALSE(check("calc.py").has_value());
  EXPECT_EQ(last_step()["output"],
            "'calc.py' hasn't been read at its current version this session. Use <read_file "
            "path=\"calc.py\" /> first.");

  // A read of an older version, or of another path, or a failed read, does not count.
  auto read_step = [&](const std::string& path, int version, const std::string& status) {
    // The next sequence number is worked out inside the insert, because each refused check adds a
    // step in between. The id joins path, version and status, which keeps the four calls below
    // apart.
    exec(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, ?, (SELECT MAX(sequence_number) + 1 FROM research_steps WHERE "
        "session_id = ?), 'result', ?, '2026-01-01 00:00:00')",
        {"r-" + path + std::to_string(version) + status, session_, session_,
         json({{"content_type", "result_read_file"},
               {"path", path},
               {"status", status},
               {"code", "x"},
               {"version", version},
               {"error", nullptr}})
             .dump()});
  };
  // Each of these three steps misses a valid read by one field: the version, the path, then the
  // status. The later step with all three right opens the file for editing.
  read_step("calc.py", 1, "success");
  read_step("other.py", 2, "success");
  read_step("calc.py", 2, "error");
  EXPECT_FALSE(check("calc.py").has_value());
  read_step("calc.py", 2, "success");
  auto readable = check("calc.py");
  ASSERT_TRUE(readable.has_value());

  // The write makes version 3 and runs it; the session may edit again without a read.
  actions::artifact_write::AgentWrite write{
      readable->artifact, "def display():\n    return 30\n", "Edit", session_,
      project_,           test::code_app_data().string(),    "",     ""};
  // Uses the artifact that the successful check returned. The write both stores the version and
  // runs it, so the step carries the result 30 together with version 3.
  ASSERT_OK(actions::artifact_write::write_agent_artifact_version(s, *pool_, write));
  json step = last_step();
  EXPECT_EQ(step["output"], R"({"type":"primitive","value":30})");
  EXPECT_EQ(step["version"], 3);
  // The latest version is this session's own again, so no new read step is needed.
  EXPECT_EQ(check("calc.py")->version.version_number, 3);

  // Refusals of unsafe and unknown paths.
  EXPECT_FALSE(check("../calc.py").has_value());
  EXPECT_EQ(last_step()["output"], "Invalid path: '../calc.py'");
  EXPECT_FALSE(check("nope.py").has_value());
  EXPECT_EQ(last_step()["output"],
            "No artifact found at path 'nope.py' in this project. Use <execute_python>, <writeup>, "
            "or <flarn_app> to create a new file.");
  // Work started by these runs must end before the fixture takes away the gateway and the project
  // folder.
  ASSERT_TRUE(background_->wait_for(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kestrin::agent
