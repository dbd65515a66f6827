/*
 * Lays out sessions that have no project, starts a backend over them and checks that each session
 * gets its own project, with files, run outputs and credentials moved along. Rows go in through
 * exec(), files through write_file() and credentials through store(), and all of it must be in
 * place before start(), because the conversion happens during that call. Afterwards the tests
 * compare the database, the folders, the metadata file and the HTTP API. The log is captured too,
 * since a failed conversion shows there and does not stop the start.
 */
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "credentials/credentials.hpp"
#include "credentials/scope.hpp"
#include "fixture.hpp"
#include "metadata/env_data.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;

// The schema exists before a test body runs, so sessions can be inserted as rows that the backend
// then finds at its first start.
class MigrationTest : public StartupSessionsTest {
 protected:
  void SetUp() override { migrate_database(); }

  // Leaves project_id out of the insert, so it reads NULL; that marks a session as still to be
  // converted. A missing name or team is bound as NULL, while an empty string is stored as it is,
  // and the two lead to different project names.
  void add_session(const std::string& id, std::optional<std::string> name,
                   std::optional<std::string> team = std::nullopt) {
    auto opt = [](const std::optional<std::string>& v) {
      return v ? db::Value(*v) : db::Value(db::Null{});
    };
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, name, "
        "team_id) VALUES (?, 'q', 'done', '2025-01-01 00:00:00', '2025-01-01 00:00:00', ?, ?)",
        {id, opt(name), opt(team)});
  }
  void add_result(const std::string& session, int seq, const std::string& content) {
    exec(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, ?, ?, 'result', ?, '2025-01-01 00:00:00')",
        {session + "-" + std::to_string(seq), session, int64_t{seq}, content});
  }
  // Gives the text "<null>" while the session has no project, so a test can compare with it
  // directly; an unknown id fails the test inside value().
  std::string project_of(const std::string& session) {
    return value("SELECT project_id FROM research_sessions WHERE id = ?", {session});
  }
  fs::path session_dir(const std::string& id) const { return app() / "sessions" / id; }
  credentials::CredentialStore store() const {
    return credentials::CredentialStore(credentials::EntryStore(keyring()));
  }
};

// Both lines depend on where the script lies: one imports a sibling module, the other builds a
// path from the script's own folder. Moving the file into artifacts/ would break them unless the
// code is rewritten.
constexpr std::string_view kAnalysis =
    "from helpers import load\n"
    "data = load(Path(__file__).parent / 'uploads' / 'data.csv')\n";
// helpers.py ends up in artifacts/, so its import gains that package name. The uploads folder ends
// up beside artifacts/, so the path drops Path(__file__).parent and becomes relative to the
// working directory.
constexpr std::string_view kPatchedAnalysis =
    "from artifacts.helpers import load\n"
    "data = load(Path('uploads') / 'data.csv')\n";

TEST_F(MigrationTest, SessionsOfTheEarlierBackendBecomeProjectsOnce) {
  // Three kinds of name: given, NULL and empty. They become "Legacy", "Untitled Project" and the
  // empty string, so the default replaces NULL alone.
  add_session("s-legacy", "Legacy", "t1");
  add_session("s-bare", std::nullopt);
  add_session("s-blank", "");
  exec(
      "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
      "('p-own', 'Own', '2025-01-01 00:00:00', '2025-01-01 00:00:00')");
  // This session already has a project and must be passed over, which keeps the count in the log
  // at 3 although the table holds four sessions.
  exec(
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
      "VALUES ('s-owned', 'q', 'done', '2025-01-01 00:00:00', '2025-01-01 00:00:00', 'p-own')");
  // Two runs of the same file, first failed, then successful. The higher sequence number supplies
  // the output of analysis.py. The field output is itself JSON kept in a string, hence the escaped
  // quotes.
  add_result("s-legacy", 1,
             R"({"content_type":"result_execute_python","filename":"analysis.py",)"
             R"("status":"error","output":"{\"old\":true}","summary":"first try"})");
  add_result("s-legacy", 2,
             R"({"content_type":"result_execute_python","filename":"analysis.py",)"
             R"("status":"success","output":"[{\"type\":\"figure\",\"thumbnail\":\"T\"}]",)"
             R"("summary":"second try","notes":[{"type":"finding","text":"up"}]})");
  // A run of a file that is not in the session folder yields neither an artifact nor an output.
  add_result("s-legacy", 3,
             R"({"content_type":"result_execute_python","filename":"gone.py","status":"success"})");
  const fs::path dir = session_dir("s-legacy");
  write_file(dir / "analysis.py", std::string(kAnalysis));
  write_file(dir / "helpers.py", "def load(p): return p\n");
  const std::string png("\x89PNG\r\n\x1a\n\xff\xfe", 10);
  write_file(dir / "chart.png", png);
  write_file(dir / "uploads" / "data.csv", "a,b\n1,2\n");
  write_file(dir / "sub" / "inner.txt", "inner\n");
  for (const char* kept_back :
       {"utils/u.py", "app.py", "uv.lock", "logger.py", "preview_utils.py", "_pictrel_warmup.py"}) {
    write_file(dir / kept_back, "x\n");
  }
  ASSERT_OK(store().set_credential(credentials::kSessionService,
                                   credentials::session_credential_scope("s-legacy"),
                                   {{"API_KEY", "k1"}, {"TOKEN", "k2"}}));

  // Created before start() so that the records of the start itself are captured.
  log::CaptureSink logs;
  start();

  constexpr std::string_view kTarget = "kestrin::migrations::session_to_project";
  EXPECT_TRUE(logs.contains("Migrating 3 session(s) to projects...", kTarget));
  const std::string project = project_of("s-legacy");
  // The two artifacts are analysis.py and helpers.py; chart.png and sub/inner.txt move too but are
  // not counted. One output remains from three recorded runs, because the older run of analysis.py
  // and the run of gone.py drop out.
  EXPECT_TRUE(logs.contains(
      "Created project " + project + " for session s-legacy (2 artifact(s), 1 output(s))",
      kTarget));
  EXPECT_TRUE(logs.contains("Moved files for session s-legacy into project " + project, kTarget));
  EXPECT_TRUE(logs.contains("Migrated 2 credential(s) from session s-legacy to project " + project,
                            kTarget));
  EXPECT_TRUE(logs.contains("Created project " + project_of("s-bare") +
                                " for session s-bare (0 artifact(s), 0 output(s))",
                            kTarget));

  EXPECT_EQ(rows("SELECT name, team_id, archived_at, created_at = updated_at FROM "
                 "research_projects WHERE id = ?",
                 {project}),
            (std::vector<std::vector<std::string>>{{"Legacy", "t1", "<null>", "1"}}));
  EXPECT_EQ(value("SELECT name FROM research_projects WHERE id = ?", {project_of("s-bare")}),
            "Untitled Project");
  EXPECT_EQ(value("SELECT name FROM research_projects WHERE id = ?", {project_of("s-blank")}), "");
  EXPECT_EQ(project_of("s-owned"), "p-own");

  // The converted files with their patched code, the latest run of analysis.py as its output.
  auto artifacts = rows(
      "SELECT a.path, v.code, v.session_id, e.version_number FROM project_artifacts a JOIN "
      "project_artifact_versions v ON v.artifact_id = a.id JOIN artifact_version_events e ON "
      "e.version_id = v.id WHERE a.project_id = ? ORDER BY a.path",
      {project});
  EXPECT_EQ(artifacts, (std::vector<std::vector<std::string>>{
                           {"analysis.py", std::string(kPatchedAnalysis), "s-legacy", "1"},
                           {"helpers.py", "def load(p): return p\n", "s-legacy", "1"}}));
  auto listed = get_json("/api/research-projects/" + project + "/artifacts")["artifacts"];
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& a : listed) {
    if (a["path"] != "analysis.py") continue;
    EXPECT_EQ(a["last_run_status"], "success");
    auto latest = get("/api/research-projects/" + project + "/artifacts/" +
                      a["id"].get<std::string>() + "/latest-output");
    EXPECT_EQ(latest.status, 200);
    EXPECT_NE(latest.body.find("second try"), std::string::npos) << latest.body;
  }
  // There is no WHERE, so this also shows that the database holds no other output. The figure's
  // thumbnail "T" becomes the dark variant with light null, whereas notes and snapshot keep their
  // content with keys in ascending order.
  EXPECT_EQ(
      rows("SELECT o.status, o.summary, o.thumbnails_json, o.notes_json, o.output_snapshot "
           "FROM project_artifact_outputs o"),
      (std::vector<std::vector<std::string>>{
          {"success", "second try", R"([{"type":"figure","dark":"T","light":null}])",
           R"([{"text":"up","type":"finding"}])", R"([{"thumbnail":"T","type":"figure"}])"}}));

  // The session folder emptied into the project folder and gone.
  const fs::path proj = app() / "projects" / project;
  EXPECT_EQ(read_file(proj / "artifacts" / "analysis.py"), kPatchedAnalysis);
  EXPECT_EQ(read_file(proj / "artifacts" / "helpers.py"), "def load(p): return p\n");
  EXPECT_EQ(read_file(proj / "artifacts" / "chart.png"), png);
  EXPECT_EQ(read_file(proj / "artifacts" / "sub" / "inner.txt"), "inner\n");
  EXPECT_EQ(read_file(proj / "uploads" / "data.csv"), "a,b\n1,2\n");
  for (const char* kept_back : {"utils", "app.py", "uv.lock", "logger.py", "preview_utils.py",
                                "_pictrel_warmup.py", "uploads"}) {
    EXPECT_FALSE(fs::exists(proj / "artifacts" / kept_back)) << kept_back;
  }
  EXPECT_FALSE(fs::exists(dir));
  auto envs = metadata_environments();
  EXPECT_EQ(envs[project]["path"], proj.string());
  EXPECT_EQ(envs[project]["env_type"], metadata::to_text(metadata::EnvType::ResearchSession));
  // No folder, no environment.
  EXPECT_FALSE(envs.contains(project_of("s-bare")));

  // The credentials now belong to the project.
  auto creds = store();
  // The entries must be gone from the old scope, which tells a move from a copy.
  EXPECT_TRUE(creds
                  .list_credential_names(credentials::kSessionService,
                                         credentials::session_credential_scope("s-legacy"))
                  .empty());
  const std::string account = credentials::project_credential_scope(project);
  EXPECT_EQ(creds.list_credential_names(credentials::kProjectService, account),
            (std::vector<std::string>{"API_KEY", "TOKEN"}));
  EXPECT_EQ(creds.get_credential(credentials::kProjectService, account, "TOKEN"), "k2");

  // A second start finds nothing left to migrate.
  const auto before = rows(
      "SELECT (SELECT COUNT(*) FROM research_projects), (SELECT COUNT(*) FROM project_artifacts), "
      "(SELECT COUNT(*) FROM project_artifact_versions), (SELECT COUNT(*) FROM "
      "project_artifact_outputs)");
  // Without clearing, the message of the first start would still match "Migrating".
  logs.clear();
  restart();
  EXPECT_FALSE(logs.contains("Migrating"));
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM research_projects), (SELECT COUNT(*) FROM "
                 "project_artifacts), (SELECT COUNT(*) FROM project_artifact_versions), (SELECT "
                 "COUNT(*) FROM project_artifact_outputs)"),
            before);
  EXPECT_EQ(read_file(proj / "artifacts" / "analysis.py"), kPatchedAnalysis);
}

// A session whose transaction fails keeps no part of its migration and is tried again at the next
// start; the start goes on.
TEST_F(MigrationTest, AFailedSessionLeavesNoPartOfItAndIsTriedAgain) {
  for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) {
    add_session(id, id);
    write_file(session_dir(id) / "main.py", "x = 1\n");
  }
  // Fires when s3 is given its project. RAISE(ABORT) makes that UPDATE fail with the quoted text,
  // which must come back at the end of the warning.
  exec(
      "CREATE TRIGGER refuse_s3 BEFORE UPDATE OF project_id ON research_sessions "
      "WHEN NEW.id = 's3' BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  log::CaptureSink logs;
  start();
  // The new project's id stands in the middle of the message and is not known here, so the text is
  // matched at both ends.
  bool reported = false;
  for (const auto& r : logs.records()) {
    reported = reported || (r.level == log::Level::Warn &&
                            r.target == "kestrin::migrations::session_to_project" &&
                            r.message.starts_with("Session-to-project migration failed "
                                                  "(non-fatal): Failed to migrate session s3 "
                                                  "to project ") &&
                            r.message.ends_with(": refused for the test"));
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
  EXPECT_EQ(project_of("s3"), "<null>");
  EXPECT_TRUE(fs::exists(session_dir("s3") / "main.py"));
  // Only the projects of the sessions that committed exist, each with its artifact.
  const int64_t migrated =
      count("SELECT COUNT(*) FROM research_sessions WHERE project_id IS NOT NULL");
  // At most four can have committed. The exact number is left open, and the equalities below show
  // that s3 left behind neither a project row nor an artifact row.
  EXPECT_LT(migrated, 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), migrated);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifacts"), migrated);

  // Has to go before the restart, because the second attempt runs during start() and would be
  // refused again.
  exec("DROP TRIGGER refuse_s3");
  restart();
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions WHERE project_id IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 5);
  EXPECT_EQ(read_file(app() / "projects" / project_of("s3") / "artifacts" / "main.py"), "x = 1\n");
  EXPECT_FALSE(fs::exists(session_dir("s3")));
}

// An id that is not one folder name still gets its project, but never names a folder.
TEST_F(MigrationTest, ASessionIdThatCannotNameAFolderKeepsItsFilesWhereTheyAre) {
  // The slash makes this id a path of two folders. The file below lies exactly where that path
  // leads, so a conversion that simply joined the id to the sessions folder would find and move
  // it.
  add_session("nested/s1", "Nested");
  write_file(app() / "sessions" / "nested" / "s1" / "main.py", "x = 1\n");
  log::CaptureSink logs;
  start();
  EXPECT_NE(project_of("nested/s1"), "<null>");
  EXPECT_TRUE(logs.contains("Session id nested/s1 cannot name a folder; no files of it were moved",
                            "kestrin::migrations::session_to_project"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifacts"), 0);
  EXPECT_TRUE(fs::exists(app() / "sessions" / "nested" / "s1" / "main.py"));
  EXPECT_FALSE(fs::exists(app() / "projects" / project_of("nested/s1")));
}

}  // namespace
}  // namespace kestrin::test
