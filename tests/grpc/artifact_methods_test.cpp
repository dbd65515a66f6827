// The artifact, artifact-output, research-project and promotion methods, seen through the HTTP
// routes, the files and the global database of the backend that serves them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "grpc/backend_fixture.hpp"
#include "support/db.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"

namespace kestrin::grpc {
namespace {

using nlohmann::json;
using Stub = ::kestrin::EnvManager::Stub;

// Drives the artifact, output, project and promotion calls over a real gRPC channel, then reads
// their effect back by other means: the HTTP routes, the files under the data folder, and SQL on a
// second connection to the backend's database. The fixture opens that connection only once the
// backend has started and lets go of it before the backend is torn down. Tests that need a project
// usually create it by gRPC and add a session row by SQL, because the artifact methods find the
// project through the session. The derived promotion fixture adds a ready-made step request to
// these helpers.
class ArtifactMethodsTest : public GrpcBackendTest {
 protected:
  void SetUp() override {
    start_grpc();
    // A fatal failure inside start_grpc() only returns from that function, so the flag has to be
    // tested here; without it open_db would run although no backend had started.
    if (HasFatalFailure()) return;
    conn_ = kestrin::test::open_db(app_data() / "databases" / "vexora_studio.db");
  }
  void TearDown() override {
    // The order matters: the test's own handle on the database goes first, and only then does the
    // base class take down the backend and what belongs to it.
    conn_ = db::Connection();
    GrpcBackendTest::TearDown();
  }

  // Must name the same folder the backend was configured with, since the database handle and the
  // file checks start from it. The space in the name runs through every path built here.
  std::filesystem::path app_data() const { return dir_.path() / "app data"; }

  // A wrong status is reported together with the body, but the test goes on. Parsing runs with
  // exceptions off, so a body that is not JSON becomes a discarded value instead of a throw from
  // this helper.
  json get(const std::string& target, int want = 200) {
    auto reply = kestrin::test::request(port(), "GET", target);
    EXPECT_EQ(reply.status, want) << target << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  // One value of the first row, "<NULL>" for NULL, "<none>" without a row.
  std::string text(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto st = conn_.prepare(sql);
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all(binds));
    auto more = st->step();
    if (!more || !*more) return "<none>";
    return st->is_null(0) ? "<NULL>" : st->get_text(0);
  }

  std::string create_project(const std::string& name) {
    ::kestrin::CreateResearchProjectRequest request;
    request.set_name(name);
    ::kestrin::CreateResearchProjectResponse response;
    // Checked with EXPECT because the ASSERT macros cannot be used in a function that returns a
    // value; after a failure the caller gets whatever id the response holds, normally an empty
    // one.
    auto status = client().unary(&Stub::CreateResearchProject, request, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.project_id();
  }

  // A session of `project_id` (none when empty) with one step "st1".
  void add_session(const std::string& id, const std::string& project_id) {
    // Written straight into the database the running backend uses, so the backend meets a session
    // that no call of its own has made. An empty `project_id` is bound as NULL, not as empty text.
    ASSERT_OK(conn_.execute(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES (?, 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
        {id, project_id.empty() ? db::Value(db::Null{}) : db::Value(project_id)}));
    // The step id carries the session id in front, "s1" giving "s1-st1", so two sessions in one
    // test do not clash. PromoteArtifactTest::step() builds the same id and has to change along
    // with this.
    ASSERT_OK(conn_.execute(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, ?, 1, 'result', '{}', '2026-01-01 00:00:00')",
        {id + "-st1", id}));
  }

  ::grpc::Status create_artifact(const std::string& session_id, const std::string& path,
                                 const std::string& code,
                                 ::kestrin::CreateArtifactResponse& response) {
    ::kestrin::CreateArtifactRequest request;
    request.set_session_id(session_id);
    request.set_path(path);
    request.set_code(code);
    // The status is handed back unchecked, as many callers expect a refusal.
    return client().unary(&Stub::CreateArtifact, request, response);
  }

  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty
  // text, so a missing file fails the comparison with the expected code.
  static std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  db::Connection conn_;
};

TEST_F(ArtifactMethodsTest, ResearchProjectsAreCreatedAndRenamedAsTheRoutesShowThem) {
  const std::string plain = create_project("Sales");
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(plain.size(), 36u);

  ::kestrin::CreateResearchProjectRequest teamed;
  teamed.set_name("Team work");
  teamed.set_team_id("t1");
  ::kestrin::CreateResearchProjectResponse teamed_id;
  ASSERT_TRUE(client().unary(&Stub::CreateResearchProject, teamed, teamed_id).ok());
  ::kestrin::CreateResearchProjectRequest empty_team;
  // Setting the field to empty text still marks it as present, which is what separates this
  // project from "Sales", whose team was never set. The name is left out here.
  empty_team.set_team_id("");
  ::kestrin::CreateResearchProjectResponse empty_team_id;
  ASSERT_TRUE(client().unary(&Stub::CreateResearchProject, empty_team, empty_team_id).ok());

  // A caller of no team lists the projects of no team only.
  json listed = get("/api/research-projects");
  ASSERT_TRUE(listed.is_array()) << listed;
  // Three projects exist by now, yet one is listed: "t1" and the empty text both count as a team,
  // and only "Sales" has none.
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], plain);
  EXPECT_EQ(listed[0]["name"], "Sales");
  EXPECT_EQ(listed[0]["team_id"], nullptr);
  EXPECT_EQ(get("/api/research-projects/" + teamed_id.project_id())["team_id"], "t1");
  // A team given as the empty text is that text, not the absence of a team.
  EXPECT_EQ(get("/api/research-projects/" + empty_team_id.project_id())["team_id"], "");

  struct Case {
    std::optional<std::string> name;
    std::string want;
  };
  // The cases build on each other and must stay in this order: the first stores "Revenue", the
  // second sends no name and must find "Revenue" still there, the third sends an empty name, which
  // does replace it.
  for (const Case& c : {Case{"Revenue", "Revenue"}, Case{std::nullopt, "Revenue"}, Case{"", ""}}) {
    ::kestrin::UpdateResearchProjectRequest rename;
    rename.set_project_id(plain);
    if (c.name) rename.set_name(*c.name);
    ::kestrin::Empty done;
    auto status = client().unary(&Stub::UpdateResearchProject, rename, done);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(get("/api/research-projects/" + plain)["name"], c.want) << c.name.value_or("-");
  }

  ::kestrin::UpdateResearchProjectRequest unknown;
  unknown.set_project_id("nope");
  // A name is given so that the unknown id is the only thing left to refuse.
  unknown.set_name("x");
  ::kestrin::Empty done;
  auto status = client().unary(&Stub::UpdateResearchProject, unknown, done);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "Research project nope not found");
}

TEST_F(ArtifactMethodsTest, CreateArtifactMakesAProjectArtifactTheRoutesServe) {
  const std::string project = create_project("P");
  add_session("s1", project);
  ::kestrin::CreateArtifactResponse created;
  auto status = create_artifact("s1", "etl/load.py", "import pandas\n", created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The subfolder in the requested path is kept: "etl/load.py" lands below the project's artifacts
  // folder with its "etl" part. Compare the session folder case in the next test, where it is
  // dropped.
  EXPECT_EQ(created.file_path(),
            (app_data() / "projects" / project / "artifacts" / "etl/load.py").string());
  ASSERT_TRUE(created.has_artifact_id() && created.has_version_id());
  EXPECT_NE(created.artifact_id(), created.version_id());
  EXPECT_FALSE(created.has_spare());
  EXPECT_EQ(read_file(created.file_path()), "import pandas\n");

  const std::string base = "/api/research-projects/" + project + "/artifacts";
  json listed = get(base)["artifacts"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], created.artifact_id());
  EXPECT_EQ(listed[0]["path"], "etl/load.py");
  EXPECT_EQ(listed[0]["version"], 1);
  EXPECT_EQ(listed[0]["session_id"], "s1");
  EXPECT_EQ(get(base + "/content?path=etl/load.py")["content"], "import pandas\n");

  struct Refusal {
    std::string path;
    ::grpc::StatusCode code;
    std::string message;
  };
  // The first entry repeats the path created above. The other two would leave the artifacts
  // folder, one by climbing with "..", the other by being absolute, and are refused for their form
  // with a different code.
  const Refusal refusals[] = {
      {"etl/load.py", ::grpc::StatusCode::ALREADY_EXISTS,
       "Artifact 'etl/load.py' already exists in project '" + project + "'."},
      {"../escape.py", ::grpc::StatusCode::INVALID_ARGUMENT,
       "Artifact path '../escape.py' contains invalid path components."},
      {"/etc/escape.py", ::grpc::StatusCode::INVALID_ARGUMENT,
       "Artifact path '/etc/escape.py' contains invalid path components."},
  };
  for (const auto& r : refusals) {
    ::kestrin::CreateArtifactResponse response;
    // The code sent is "x", unlike the stored text, so a refused duplicate that still overwrote
    // the file would show in the content check after the loop.
    auto refused = create_artifact("s1", r.path, "x", response);
    EXPECT_EQ(refused.error_code(), r.code) << r.path;
    EXPECT_EQ(refused.error_message(), r.message);
  }
  // Still one artifact with its first content: a refusal neither adds a row nor touches the file.
  EXPECT_EQ(get(base)["artifacts"].size(), 1u);
  EXPECT_EQ(get(base + "/content?path=etl/load.py")["content"], "import pandas\n");
}

TEST_F(ArtifactMethodsTest, CreateArtifactWithoutAProjectWritesIntoTheSessionFolder) {
  add_session("s0", "");
  // "s0" has a row whose project is NULL, "unknown" has no row at all; both must take the same way
  // into the session folder.
  for (const std::string session : {"s0", "unknown"}) {
    ::kestrin::CreateArtifactResponse created;
    auto status = create_artifact(session, "reports/q1/summary.py", "print(1)", created);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Only the last component of the path survives here: "reports/q1/summary.py" becomes
    // "summary.py" directly in the session's folder.
    const auto file = app_data() / "sessions" / session / "summary.py";
    EXPECT_EQ(created.file_path(), file.string());
    // With no project there is no artifact or version to identify, so the response carries the
    // file path alone.
    EXPECT_FALSE(created.has_artifact_id() || created.has_version_id() || created.has_spare());
    EXPECT_EQ(read_file(file), "print(1)");
  }
  EXPECT_EQ(text("SELECT count(*) FROM project_artifacts"), "0");
  ::kestrin::CreateArtifactResponse response;
  // The session id becomes a folder name in this case, so an id that would climb out of the
  // sessions folder has to be refused before anything is written.
  EXPECT_EQ(create_artifact("../s0", "x.py", "x", response).error_code(),
            ::grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(ArtifactMethodsTest, OutputsAndTheirNotesShowInTheLatestOutputRoute) {
  const std::string project = create_project("P");
  add_session("s1", project);
  ::kestrin::CreateArtifactResponse artifact;
  ASSERT_TRUE(create_artifact("s1", "a.py", "x = 1", artifact).ok());
  // The route always answers for the artifact's latest output, so the same address is read again
  // after each change below.
  const std::string latest = "/api/research-projects/" + project + "/artifacts/" +
                             artifact.artifact_id() + "/latest-output";

  ::kestrin::CreateArtifactOutputRequest run;
  run.set_artifact_version_id(artifact.version_id());
  run.set_output_snapshot(R"({"b": 1, "a": [true]})");
  run.set_thumbnails_json("[]");
  run.set_status("success");
  run.set_content_type("result_writeup");
  ::kestrin::CreateArtifactOutputResponse output;
  auto status = client().unary(&Stub::CreateArtifactOutput, run, output);
  ASSERT_TRUE(status.ok()) << status.error_message();
  json shown = get(latest);
  // The snapshot comes back as text, but not byte for byte as sent: `{"b": 1, "a": [true]}`
  // returns without spaces and with its keys sorted, so the expected value has to be the
  // re-serialised form.
  EXPECT_EQ(shown["output_snapshot"], R"({"a":[true],"b":1})");
  EXPECT_EQ(shown["status"], "success");
  EXPECT_EQ(shown["content_type"], "result_writeup");
  EXPECT_EQ(shown["summary"], nullptr);

  ::kestrin::UpdateArtifactOutputNotesRequest notes;
  notes.set_output_id(output.output_id());
  // An empty summary is a value of its own: it turns the null seen above into "", where leaving
  // the field out would have kept the null.
  notes.set_summary("");
  notes.set_notes_json(R"([{"type":"finding","text":"Up"}])");
  ::kestrin::Empty done;
  status = client().unary(&Stub::UpdateArtifactOutputNotes, notes, done);
  ASSERT_TRUE(status.ok()) << status.error_message();
  shown = get(latest);
  EXPECT_EQ(shown["summary"], "");
  EXPECT_EQ(shown["notes"], json::parse(R"([{"type":"finding","text":"Up"}])"));

  // A field left out keeps what is stored; neither field is refused and changes nothing.
  ::kestrin::UpdateArtifactOutputNotesRequest summary_only;
  summary_only.set_output_id(output.output_id());
  summary_only.set_summary("Sales rose");
  ASSERT_TRUE(client().unary(&Stub::UpdateArtifactOutputNotes, summary_only, done).ok());
  shown = get(latest);
  EXPECT_EQ(shown["summary"], "Sales rose");
  EXPECT_EQ(shown["notes"], json::parse(R"([{"type":"finding","text":"Up"}])"));
  ::kestrin::UpdateArtifactOutputNotesRequest neither;
  neither.set_output_id(output.output_id());
  status = client().unary(&Stub::UpdateArtifactOutputNotes, neither, done);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "DB update failed: There are no changes to save. This query cannot be built");
  shown = get(latest);
  EXPECT_EQ(shown["summary"], "Sales rose");
  EXPECT_EQ(shown["notes"], json::parse(R"([{"type":"finding","text":"Up"}])"));

  // Absent optional fields are NULL, not empty texts.
  ::kestrin::CreateArtifactOutputRequest bare;
  bare.set_artifact_version_id(artifact.version_id());
  bare.set_status("error");
  ::kestrin::CreateArtifactOutputResponse bare_output;
  ASSERT_TRUE(client().unary(&Stub::CreateArtifactOutput, bare, bare_output).ok());
  // In SQL, joining text with NULL gives NULL for the whole expression, so each column is
  // coalesced to a marker first. Three markers in a row prove all three are NULL; an empty text
  // would leave a gap.
  EXPECT_EQ(text("SELECT coalesce(output_snapshot, '<NULL>') || coalesce(thumbnails_json, "
                 "'<NULL>') || coalesce(content_type, '<NULL>') FROM project_artifact_outputs "
                 "WHERE id = ?",
                 {bare_output.output_id()}),
            "<NULL><NULL><NULL>");

  // Each case starts from a copy of the accepted request `run` and spoils one field, so the
  // refusal can only come from that field.
  struct Refusal {
    std::function<void(::kestrin::CreateArtifactOutputRequest&)> change;
    ::grpc::StatusCode code;
    std::string prefix;
  };
  // Broken JSON is answered as an invalid argument that names the field, while a status or version
  // id that cannot be stored surfaces as a failed insert. Only the start of the message is
  // compared, since the rest is the wording of the parser or the database.
  const Refusal refusals[] = {
      {[](auto& r) { r.set_output_snapshot("{"); }, ::grpc::StatusCode::INVALID_ARGUMENT,
       "output_snapshot is not valid JSON: "},
      {[](auto& r) { r.set_thumbnails_json("[1,"); }, ::grpc::StatusCode::INVALID_ARGUMENT,
       "thumbnails_json is not valid JSON: "},
      {[](auto& r) { r.set_status("running"); }, ::grpc::StatusCode::INTERNAL,
       "DB insert failed: "},
      {[](auto& r) { r.set_artifact_version_id("nope"); }, ::grpc::StatusCode::INTERNAL,
       "DB insert failed: "},
  };
  for (const auto& r : refusals) {
    ::kestrin::CreateArtifactOutputRequest request = run;
    r.change(request);
    ::kestrin::CreateArtifactOutputResponse response;
    auto refused = client().unary(&Stub::CreateArtifactOutput, request, response);
    EXPECT_EQ(refused.error_code(), r.code) << r.prefix;
    EXPECT_TRUE(refused.error_message().starts_with(r.prefix)) << refused.error_message();
  }
  // The two rows are `run` and `bare`; the four refused requests left none behind.
  EXPECT_EQ(text("SELECT count(*) FROM project_artifact_outputs"), "2");

  // `notes` still holds a summary and a notes list, so there is something to save and the unknown
  // id is what fails.
  notes.set_output_id("nope");
  status = client().unary(&Stub::UpdateArtifactOutputNotes, notes, done);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "artifact output not found: nope");
}

TEST_F(ArtifactMethodsTest, ARequestOfZeroBytesIsAMessageOfDefaults) {
  struct Case {
    std::string method;
    ::grpc::StatusCode code;
    std::string message;  // a prefix
  };
  // The order counts for the check after the loop: the first call makes a project, and the second
  // must not alter it. Its message shows two spaces because the empty id stands between them.
  const Case cases[] = {
      {"CreateResearchProject", ::grpc::StatusCode::OK, ""},
      {"UpdateResearchProject", ::grpc::StatusCode::NOT_FOUND, "Research project  not found"},
      // No session has the empty id, and the empty id names no session folder.
      {"CreateArtifact", ::grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"CreateArtifactOutput", ::grpc::StatusCode::INTERNAL, "DB insert failed: "},
      // Neither field is present: there is nothing to set, whatever the id.
      {"UpdateArtifactOutputNotes", ::grpc::StatusCode::INTERNAL,
       "DB update failed: There are no changes to save. This query cannot be built"},
      {"PromoteArtifact", ::grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    // Sent as raw bytes by method name, so that the request really is zero bytes long and not
    // something a message class has serialised.
    auto reply = client().call("/kestrin.EnvManager/" + c.method, {""});
    EXPECT_EQ(reply.code, c.code) << c.method << ": " << reply.message;
    // Every text starts with the empty prefix, so the cases with an empty message check the code
    // alone.
    EXPECT_TRUE(reply.message.starts_with(c.message)) << c.method << ": " << reply.message;
  }
  // One text holds the count, name and team: "1", then an empty name, then the marker for a NULL
  // team. An absent name is thus stored as empty text, an absent team as NULL.
  EXPECT_EQ(text("SELECT count(*) || name || coalesce(team_id, '<NULL>') FROM research_projects"),
            "1<NULL>");
  // A promotion that gives no id answers a message of zero bytes.
  EXPECT_EQ(client().call("/kestrin.EnvManager/PromoteArtifact", {""}).body, "");
}

class PromoteArtifactTest : public ArtifactMethodsTest {
 protected:
  // A complete request for the step that add_session() made for this session, so add_session() has
  // to run first with the same id. Tests change single fields on the returned copy.
  static ::kestrin::PromoteArtifactRequest step(const std::string& session_id) {
    ::kestrin::PromoteArtifactRequest request;
    request.set_session_id(session_id);
    request.set_step_id(session_id + "-st1");
    // The "output" value is JSON text held inside a JSON string, so it is encoded twice once the
    // whole object is dumped.
    request.set_content_json(json{
        {"code", "total = 2\n"},
        {"filename", "calc/total.py"},
        {"output", R"({"type":"text","value":"2"})"},
        {"status", "success"}}.dump());
    request.set_step_type("writeup");
    return request;
  }
  // Follows the "filename" that step() puts into the content, "calc/total.py", with its subfolder
  // kept.
  std::filesystem::path artifact_file(const std::string& project) const {
    return app_data() / "projects" / project / "artifacts" / "calc" / "total.py";
  }
};

TEST_F(PromoteArtifactTest, PromotesTheStepIntoItsProject) {
  const std::string project = create_project("P");
  add_session("s1", project);
  ::kestrin::PromoteArtifactResponse promoted;
  auto status = client().unary(&Stub::PromoteArtifact, step("s1"), promoted);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(promoted.has_output_id());
  // The request said "writeup" as the step type; the stored output carries the content type
  // "result_writeup".
  EXPECT_EQ(text("SELECT content_type FROM project_artifact_outputs WHERE id = ?",
                 {promoted.output_id()}),
            "result_writeup");
  EXPECT_EQ(read_file(artifact_file(project)), "total = 2\n");

  // Nothing to promote is no failure: the answer carries no id.
  add_session("s0", "");
  // Two separate reasons for having nothing to promote: a good step in a session without a
  // project, and content that does not parse in a session that has one.
  for (auto request : {step("s0"), [] {
                         auto r = step("s1");
                         r.set_content_json("not json");
                         return r;
                       }()}) {
    ::kestrin::PromoteArtifactResponse none;
    status = client().unary(&Stub::PromoteArtifact, request, none);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(none.has_output_id()) << request.session_id();
  }
  // The one row is the promotion at the top; neither of the empty answers stored anything.
  EXPECT_EQ(text("SELECT count(*) FROM project_artifact_outputs"), "1");
}

TEST_F(PromoteArtifactTest, FinishesItsWritesWhenTheCallerGivesUp) {
  const std::string project = create_project("P");
  add_session("s1", project);
  // The promotion waits for the database's write lock until the caller has gone.
  ASSERT_OK(conn_.execute("BEGIN IMMEDIATE"));
  auto context = client().context();
  // The deadline has to pass while the lock is still held; otherwise the promotion could finish in
  // time and the test would show nothing about an absent caller.
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  ::kestrin::PromoteArtifactResponse response;
  // Goes to the stub directly because the call needs this context with its deadline.
  auto status = client().stub().PromoteArtifact(context.get(), step("s1"), &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The transaction wrote nothing; committing it just gives up the lock, and only then can the
  // promotion's writes proceed.
  ASSERT_OK(conn_.execute("COMMIT"));

  // With the call already over, no answer will tell when the work is done, so the file is polled
  // for.
  EXPECT_TRUE(
      kestrin::test::eventually([&] { return std::filesystem::exists(artifact_file(project)); }));
  EXPECT_EQ(read_file(artifact_file(project)), "total = 2\n");
  // The join goes through the version id, so the result shows that the output and the event naming
  // the step belong to the same version.
  EXPECT_EQ(text("SELECT o.content_type || ' ' || e.step_id FROM project_artifact_outputs o "
                 "JOIN artifact_version_events e ON e.version_id = o.artifact_version_id"),
            "result_writeup s1-st1");
}

}  // namespace
}  // namespace kestrin::grpc
