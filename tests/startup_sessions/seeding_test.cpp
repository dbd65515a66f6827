/*
 * Starts a backend with a list of example documents and checks that the readable ones become
 * sessions with a project, steps, artifacts and files. The documents are built as JSON, handed
 * over through use() and read during start(), so use() has to come first. A flag in the settings
 * table decides whether seeding runs at all; the tests follow it through a first start, a restart,
 * a preset value and a refused write. Failures do not stop the start, so they are looked for in
 * the captured log, while rows and folders show what was kept.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "fixture.hpp"
#include "metadata/env_data.hpp"
#include "sample_data/sample_file.hpp"

namespace kestrin::test {
namespace {

using ojson = nlohmann::ordered_json;

struct TestDocument {
  std::string file_name;
  std::string text;
};

ojson step(int seq, const char* type, ojson content) {
  return {{"sequence_number", seq}, {"step_type", type}, {"content", std::move(content)}};
}

// The output a run records: one figure and one table.
std::string run_output(const std::string& file) {
  // Returned as a string because a result step keeps its output as JSON inside JSON. One-element
  // lists are written with ojson::array so that they stay arrays. The file name goes into the
  // thumbnail, which lets a test tell whose output it reads.
  ojson out = {{"type", "list"},
               {"items",
                {{{"type", "figure"}, {"thumbnail", "dark-" + file}, {"thumbnail_light", "light"}},
                 {{"type", "dataframe"},
                  {"columns", ojson::array({"x"})},
                  {"data", ojson::array({ojson{{"x", 1}}})}}}}};
  return out.dump();
}

// An example in the documents' pattern: the prompt, a plan, a hidden "continue", an assistant
// and a result step per file, the closing reply and the done event.
ojson example(const std::optional<std::string>& name, const std::string& prompt,
              const std::vector<std::string>& files) {
  // Numbers run from 0 without gaps: three opening steps, two per file and two closing ones, so
  // three files give 11 steps numbered 0 to 10.
  ojson steps = ojson::array();
  int seq = 0;
  steps.push_back(step(seq++, "human", {{"content_type", "human"}, {"text", prompt}}));
  steps.push_back(step(seq++, "assistant", {{"content_type", "assistant"}, {"text", "1. Plan"}}));
  steps.push_back(
      step(seq++, "human", {{"content_type", "human"}, {"text", "continue"}, {"hidden", true}}));
  ojson entries = ojson::array();
  for (const auto& f : files) {
    steps.push_back(step(
        seq++, "assistant",
        {{"content_type", "assistant"}, {"text", "Running " + f}, {"parsed", ojson::array()}}));
    // The code of the run and the content of the file entry below are the same text, so the stored
    // version and the file on disk can be compared with one string.
    steps.push_back(
        step(seq++, "result",
             {{"content_type", "result_execute_python"},
              {"status", "success"},
              {"filename", f},
              {"code", "print('" + f + "')\n"},
              {"output", run_output(f)},
              {"summary", "Summary of " + f},
              {"notes", ojson::array({ojson{{"type", "finding"}, {"text", "A finding"}}})}}));
    entries.push_back({{"filename", f}, {"content", "print('" + f + "')\n"}});
  }
  steps.push_back(step(seq++, "assistant", {{"content_type", "assistant"}, {"text", "Done."}}));
  steps.push_back(
      step(seq++, "system",
           {{"content_type", "system"}, {"event", "done"}, {"title", "Analysis complete"}}));
  ojson session = {{"prompt", prompt},
                   {"status", "done"},
                   {"thumbnails",
                    {{{"type", "figure"}, {"dark", "D"}, {"light", "L"}},
                     {{"type", "table"},
                      {"columns", ojson::array({"x"})},
                      {"data", ojson::array({ojson{{"x", 1}}})}}}}};
  if (name) session["name"] = *name;
  return {{"session", session}, {"steps", steps}, {"files", entries}};
}

class SeedingTest : public StartupSessionsTest {
 protected:
  // Call before start(), which puts in an empty list if none is set. docs_ is filled first and the
  // entries are built from its elements, not from the argument, so the strings behind them last as
  // long as the fixture.
  void use(std::vector<TestDocument> docs) {
    docs_ = std::move(docs);
    std::vector<sample_data::SampleDocument> views;
    for (const auto& d : docs_) views.push_back({d.file_name, d.text});
    config_.sample_documents = std::move(views);
  }
  std::string session_of(const std::string& name) {
    return value("SELECT id FROM research_sessions WHERE name = ?", {name});
  }

  std::vector<TestDocument> docs_;
};

const std::string kCarshare = "Sample Analysis: Carshare";
const std::string kStocks = "Sample Analysis: Stocks";

TEST_F(SeedingTest, AFirstStartSeedsEachReadableDocumentOnce) {
  const std::vector<std::string> three = {"inspect.py", "analysis.py", "peaks.py"};
  const std::vector<std::string> five = {"load.py", "metrics.py", "trends.py", "vol.py",
                                         "vol_charts.py"};
  // The unreadable document stands between two good ones, so the second good one shows that a
  // failure does not end the seeding.
  use({{"carshare.json", example(kCarshare, "[Sample dataset: a] Where?", three).dump()},
       // A record key missing: the document cannot be read.
       {"broken.json", R"({"session":{"status":"done"},"steps":[]})"},
       {"stocks.json", example(kStocks, "[Sample dataset: b] Trends?", five).dump()}});
  log::CaptureSink logs;
  start();

  EXPECT_TRUE(
      logs.contains("Failed to seed 'broken.json' (non-fatal): Failed to parse "
                    "broken.json: missing field `prompt` at line 1 column",
                    "kestrin::sample_data"));
  EXPECT_TRUE(logs.contains("Seeding sample session 'carshare.json'...", "kestrin::sample_data"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 2);
  // The flag is set although one document failed, so that document is not tried again at a later
  // start.
  EXPECT_EQ(value("SELECT sample_session_seeded FROM settings"), "1");

  struct Expected {
    const std::string& name;
    std::string prompt;
    const std::vector<std::string>& files;
  };
  for (const Expected& e : {Expected{kCarshare, "[Sample dataset: a] Where?", three},
                            Expected{kStocks, "[Sample dataset: b] Trends?", five}}) {
    SCOPED_TRACE(e.name);
    auto session = rows(
        "SELECT s.id, s.prompt, s.status, s.is_example, s.project_id, p.name, s.created_at, "
        "s.updated_at, s.thumbnails_json, p.team_id FROM research_sessions s "
        "JOIN research_projects p ON p.id = s.project_id WHERE s.name = ?",
        {e.name});
    ASSERT_EQ(session.size(), 1u);
    const auto& s = session[0];
    const std::string id = s[0], project = s[4];
    EXPECT_EQ(s[1], e.prompt);
    EXPECT_EQ(s[2], "done");
    EXPECT_EQ(s[3], "1");
    EXPECT_EQ(s[5], e.name);
    EXPECT_EQ(s[6], s[7]);
    // The document lists "type" first, yet the stored text has its keys in ascending order, so
    // "dark" comes first. The thumbnails of an output, checked further down, keep "type" first
    // instead.
    EXPECT_EQ(s[8],
              R"([{"dark":"D","light":"L","type":"figure"},{"columns":["x"],"data":[{"x":1}],)"
              R"("type":"table"}])");
    EXPECT_EQ(s[9], "<null>");
    // Two steps per file plus the five fixed ones from example(): 11 for three files, 15 for five.
    const size_t steps = e.files.size() * 2 + 5;
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps WHERE session_id = ? AND "
                    "created_at = ?",
                    {id, s[6]}),
              int64_t(steps));
    EXPECT_EQ(value("SELECT MAX(sequence_number) FROM research_steps WHERE session_id = ?", {id}),
              std::to_string(steps - 1));
    // Stored compact, keys in ascending order.
    EXPECT_EQ(value("SELECT content_json FROM research_steps WHERE session_id = ? AND "
                    "sequence_number = 2",
                    {id}),
              R"({"content_type":"human","hidden":true,"text":"continue"})");

    auto answered = get_json("/api/research-sessions/" + id + "/steps");
    ASSERT_EQ(answered.size(), steps);
    for (const auto& st : answered) {
      // A step whose content has no message gives null here, which differs from the text, so the
      // check fails just for a step reported as malformed.
      EXPECT_NE(st["content"].value("message", nlohmann::json()), "Malformed step content")
          << st.dump();
    }

    // Every file: an artifact with its first version, its event and the run's output.
    auto artifacts = get_json("/api/research-projects/" + project + "/artifacts")["artifacts"];
    ASSERT_EQ(artifacts.size(), e.files.size());
    for (const auto& file : e.files) {
      SCOPED_TRACE(file);
      // Inner joins drop a file that lacks a version, an event or an output and repeat one that
      // has two, so a single row proves exactly one of each.
      auto a = rows(
          "SELECT a.id, v.id, v.code, v.session_id, ev.version_number, ev.change_type, "
          "ev.step_id, o.id, o.status, o.summary, o.thumbnails_json, o.notes_json, "
          "o.content_type FROM project_artifacts a JOIN project_artifact_versions v ON "
          "v.artifact_id = a.id JOIN artifact_version_events ev ON ev.version_id = v.id JOIN "
          "project_artifact_outputs o ON o.artifact_version_id = v.id "
          "WHERE a.project_id = ? AND a.path = ?",
          {project, file});
      ASSERT_EQ(a.size(), 1u);
      const auto& r = a[0];
      EXPECT_EQ(r[2], "print('" + file + "')\n");
      EXPECT_EQ(r[3], id);
      EXPECT_EQ(r[4], "1");
      EXPECT_EQ(r[5], "agent_generated");
      EXPECT_EQ(r[6], "<null>");
      // The output's id is a name-based UUID made from the version's id, so the same version gives
      // the same id each time and the test can compute it.
      EXPECT_EQ(r[7], uuid_v5(kUuidOidNamespace, r[1]));
      EXPECT_EQ(r[8], "success");
      EXPECT_EQ(r[9], "Summary of " + file);
      // The figure's thumbnail becomes dark and thumbnail_light becomes light; the dataframe
      // becomes a table. For load.py the first entry holds "dark":"dark-load.py".
      EXPECT_EQ(r[10],
                R"([{"type":"figure","dark":"dark-)" + file +
                    R"(","light":"light"},{"type":"table","columns":["x"],"data":[{"x":1}]}])");
      EXPECT_EQ(r[11], R"([{"text":"A finding","type":"finding"}])");
      EXPECT_EQ(r[12], "result_execute_python");
      EXPECT_EQ(read_file(app() / "projects" / project / "artifacts" / file),
                "print('" + file + "')\n");
      auto latest =
          get("/api/research-projects/" + project + "/artifacts/" + r[0] + "/latest-output");
      EXPECT_EQ(latest.status, 200);
      EXPECT_NE(latest.body.find("dark-" + file), std::string::npos) << latest.body;
    }
    auto env = metadata_environments()[project];
    EXPECT_EQ(env["path"], (app() / "projects" / project).string());
    EXPECT_EQ(env["env_type"], metadata::to_text(metadata::EnvType::ResearchSession));
  }

  // Later starts seed nothing, and a deleted example does not come back.
  const std::string deleted = session_of(kCarshare);
  // Deleted through the API while the first backend still runs. The flag stays set, which is why
  // the restart does not bring the session back.
  auto removed = request(port(), "DELETE", "/api/research-sessions/" + deleted);
  EXPECT_EQ(removed.status, 204) << removed.body;
  logs.clear();
  restart();
  EXPECT_TRUE(logs.contains("Sample sessions already seeded, skipping", "kestrin::sample_data"));
  EXPECT_FALSE(logs.contains("Seeding sample session"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions WHERE is_example"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions WHERE id = ?", {deleted}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(SeedingTest, ADocumentWithoutNameThumbnailsOrFilesStillSeedsItsSession) {
  ojson bare = example(std::nullopt, "q", {});
  // The keys are removed rather than set to null, because null thumbnails make a document
  // unreadable, as DocumentsAreReadStrictly shows.
  bare["session"].erase("thumbnails");
  bare.erase("files");
  use({{"bare.json", bare.dump()}});
  // An existing settings row keeps its id and gets the flag.
  migrate_database();
  // Needs the tables, so the database is migrated first. The seeding then finds a row to update
  // instead of having to create one, and the values s and f have to survive.
  exec("INSERT INTO settings (id, fx_client_url, custom_ai_provider_url) VALUES ('s', 'f', 'c')");
  start();
  auto s = rows(
      "SELECT s.name, s.thumbnails_json, p.name, p.id FROM research_sessions s JOIN "
      "research_projects p ON p.id = s.project_id");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][0], "<null>");
  EXPECT_EQ(s[0][1], "<null>");
  EXPECT_EQ(s[0][2], "Untitled Project");
  EXPECT_TRUE(std::filesystem::is_directory(app() / "projects" / s[0][3] / "artifacts"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifacts"), 0);
  EXPECT_EQ(rows("SELECT id, fx_client_url, sample_session_seeded FROM settings"),
            (std::vector<std::vector<std::string>>{{"s", "f", "1"}}));
}

// A document that fails after some of its rows were written leaves none of them, and its files
// are never written; the flag is still set.
TEST_F(SeedingTest, ADocumentThatFailsMidwayLeavesNoHalfSession) {
  ojson doc = example(kCarshare, "q", {"a.py", "b.py"});
  // Two files of one name: the second artifact cannot be stored.
  doc["files"].push_back({{"filename", "a.py"}, {"content", "x"}});
  use({{"twice.json", doc.dump()}, {"good.json", example(kStocks, "q", {"c.py"}).dump()}});
  log::CaptureSink logs;
  start();
  EXPECT_TRUE(
      logs.contains("Failed to seed 'twice.json' (non-fatal): Failed to create sample "
                    "artifacts: ",
                    "kestrin::sample_data"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 1);
  // One file gives 2 + 5 = 7 steps; any more would be left over from twice.json.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifacts"), 1);
  // Project folders are named by generated ids, so they are told apart by content: each must hold
  // c.py, and a total of one means that twice.json left none.
  size_t folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(app() / "projects")) {
    ++folders;
    EXPECT_TRUE(std::filesystem::exists(e.path() / "artifacts" / "c.py")) << e.path();
  }
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(value("SELECT sample_session_seeded FROM settings"), "1");
}

// Record rules of the documents, each case one document.
TEST_F(SeedingTest, DocumentsAreReadStrictly) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: seeded
  };
  // A minimal list that reads without error. The content is null but present, unlike in
  // no_content, where the key is missing and the document is refused.
  const std::string steps = R"("steps":[{"sequence_number":0,"step_type":"human","content":null}])";
  // Several cases mark the two sides of a limit. A null name is accepted, null thumbnails are not.
  // A repeated key is refused in a record but allowed inside content. 2147483647, the largest
  // signed 32-bit number, is accepted as a sequence number; 2147483648 is not, nor is 3.0,
  // although its value is whole. Unknown keys are ignored.
  const std::vector<Case> cases = {
      {"null_name", R"({"session":{"name":null,"prompt":"p","status":"done"},)" + steps + "}", ""},
      {"unknown_keys", R"({"id":1,"session":{"prompt":"p","status":"done","x":[1]},)" + steps + "}",
       ""},
      {"repeat_in_content",
       R"({"session":{"prompt":"p","status":"done"},"steps":[{"sequence_number":2147483647,)"
       R"("step_type":"system","content":{"a":1,"a":2}}]})",
       ""},
      {"null_thumbnails",
       R"({"session":{"prompt":"p","status":"done","thumbnails":null},)" + steps + "}",
       "field `thumbnails`: expected an array"},
      {"repeated_key", R"({"session":{"prompt":"p","prompt":"q","status":"done"},)" + steps + "}",
       "duplicate key"},
      {"float_number",
       R"({"session":{"prompt":"p","status":"done"},"steps":[{"sequence_number":3.0,)"
       R"("step_type":"s","content":1}]})",
       "sequence_number"},
      {"too_large",
       R"({"session":{"prompt":"p","status":"done"},"steps":[{"sequence_number":2147483648,)"
       R"("step_type":"s","content":1}]})",
       "sequence_number"},
      {"no_content",
       R"({"session":{"prompt":"p","status":"done"},"steps":[{"sequence_number":1,)"
       R"("step_type":"s"}]})",
       "missing field `content`"},
      {"not_json", "{", "Failed to parse not_json:"},
  };
  std::vector<TestDocument> docs;
  for (const auto& c : cases) docs.push_back({c.name, c.text});
  use(docs);
  log::CaptureSink logs;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failed = "Failed to seed '" + c.name + "' (non-fatal): ";
    if (c.error.empty()) {
      EXPECT_FALSE(logs.contains(failed));
    } else {
      // Both parts must be in the same record. The error text alone could come from another case,
      // since float_number and too_large both expect "sequence_number".
      bool found = false;
      for (const auto& r : logs.records()) {
        found = found ||
                (r.message.starts_with(failed) && r.message.find(c.error) != std::string::npos);
      }
      EXPECT_TRUE(found);
    }
  }
  // Three cases have an empty error: null_name, unknown_keys and repeat_in_content.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 3);
  // That number is stored by one case, so one row is found. Of the two values given for a, the
  // last one wins.
  EXPECT_EQ(value("SELECT content_json FROM research_steps WHERE sequence_number = 2147483647"),
            R"({"a":2})");
}

TEST_F(SeedingTest, ASetFlagSkipsEverything) {
  use({{"carshare.json", example(kCarshare, "q", {"a.py"}).dump()}});
  migrate_database();
  // The flag is already 1 although no example exists, so the decision rests on the flag and not on
  // the sessions found.
  exec(
      "INSERT INTO settings (id, fx_client_url, custom_ai_provider_url, sample_session_seeded) "
      "VALUES ('s', '', '', 1)");
  log::CaptureSink logs;
  start();
  EXPECT_TRUE(logs.contains("Sample sessions already seeded, skipping", "kestrin::sample_data"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  EXPECT_FALSE(std::filesystem::exists(app() / "projects"));
}

// A flag that cannot be written is the database's connection error, with what was being done.
TEST_F(SeedingTest, AFlagThatCannotBeWrittenIsToldAsAConnectionError) {
  use({{"carshare.json", example(kCarshare, "q", {"a.py"}).dump()}});
  migrate_database();
  // A row with the flag at 0 lets the seeding run and makes it end in an UPDATE, which the trigger
  // below refuses; an INSERT would not fire it.
  exec(
      "INSERT INTO settings (id, fx_client_url, custom_ai_provider_url, sample_session_seeded) "
      "VALUES ('s', '', '', 0)");
  // Acts on updates of settings alone, so the example's own rows can still be stored.
  exec(
      "CREATE TRIGGER refuse_flag BEFORE UPDATE ON settings BEGIN "
      "SELECT RAISE(ABORT, 'refused by the test'); END");
  log::CaptureSink logs;
  start();
  const std::string warned =
      "Sample session seeding failed (non-fatal): Connection error: Failed to update settings "
      "row: ";
  bool found = false;
  for (const auto& r : logs.records()) {
    if (!r.message.starts_with(warned)) continue;
    found = true;
    EXPECT_EQ(r.target, "kestrin::sample_data");
    EXPECT_NE(r.message.find("refused by the test"), std::string::npos) << r.message;
  }
  EXPECT_TRUE(found);
  // The example is kept; the seeding runs again at the next start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions WHERE is_example"), 1);
  EXPECT_EQ(value("SELECT sample_session_seeded FROM settings"), "0");
}

// Whatever documents the program carries: each becomes its example session with every step and
// file, and every step reads back through the steps route.
TEST_F(SeedingTest, AStartSeedsTheDocumentsTheProgramCarries) {
  // No list at all differs from an empty one. The fixture's start() would put in an empty list, so
  // the configuration is completed here with the same values and the backend is started directly.
  config_.sample_documents.reset();
  api::KestrinConfig config = config_;
  config.app_data_path = app();
  config.http_port = 0;
  config.keyring_path = keyring();
  config.agent_python = false;
  log::CaptureSink logs;
  auto started = api::start_kestrin(config);
  ASSERT_OK(started);
  backend_ = std::move(*started);
  EXPECT_FALSE(logs.contains("Failed to seed"));
  EXPECT_EQ(value("SELECT sample_session_seeded FROM settings"), "1");
  const auto carried = sample_data::sample_documents();
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions WHERE is_example"),
            int64_t(carried.size()));
  for (const auto& doc : carried) {
    SCOPED_TRACE(doc.file_name);
    // The expected values come from the reader itself, so the test holds for whatever documents
    // are carried and needs no fixed texts or counts.
    auto read = sample_data::read_sample_file(doc.text);
    ASSERT_OK(read);
    // Looked up by prompt, since a document may have no name. This needs prompts that differ
    // between the carried documents.
    auto session =
        rows("SELECT id, project_id FROM research_sessions WHERE prompt = ? AND is_example",
             {read->session.prompt});
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(get_json("/api/research-sessions/" + session[0][0] + "/steps").size(),
              read->steps.size());
    for (const auto& file : read->files) {
      EXPECT_EQ(read_file(app() / "projects" / session[0][1] / "artifacts" / file.filename),
                file.content);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifacts WHERE project_id = ?", {session[0][1]}),
              int64_t(read->files.size()));
  }
}

}  // namespace
}  // namespace kestrin::test
