/*
 * Runs the conversion of one session's steps and migrated files against a migrated database and
 * reads the stored artifact, version, event and output rows back with SQL. The fixture seeds one
 * project and one session; each test then adds steps, calls the conversion with a file list and
 * compares both the returned counts and the rows. Steps must be added before converting, since the
 * conversion reads them from the database. A separate test pins the name-based UUID function that
 * output ids are derived from.
 */
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "fixture.hpp"
#include "migrations/session_to_project/convert_step.hpp"

namespace kestrin::test {
namespace {

using migrations::session_to_project::ConversionCounts;
using migrations::session_to_project::convert_session_step;
using migrations::session_to_project::MigratedFile;

class ConvertTest : public StartupSessionsTest {
 protected:
  void SetUp() override {
    migrate_database();
    // These ids, 'p' and 's', are the ones that add_step and convert use, so both rows must exist
    // before either runs.
    exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "('p', 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES ('s', 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'p')");
  }
  // Each step gets the same created_at, so only the sequence number tells which is later. The
  // number also forms the id, as 3 gives "st3", so a test uses each number once.
  void add_step(int seq, const std::string& type, const std::string& content) {
    exec(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, 's', ?, ?, ?, '2026-01-01 00:00:00')",
        {"st" + std::to_string(seq), int64_t{seq}, type, content});
  }
  // A failed conversion is reported by EXPECT_OK, and the default counts then let the test go on.
  ConversionCounts convert(const std::vector<MigratedFile>& files) {
    auto conn = open_db(db_file());
    auto counts = convert_session_step(conn, "p", "s", files);
    EXPECT_OK(counts);
    return counts.value_or(ConversionCounts{});
  }
  // status, output_snapshot, thumbnails_json, summary, notes_json, content_type of the output of
  // the file's version; empty when it has none.
  std::vector<std::string> output_of(const std::string& path) {
    // The inner joins drop a file that has a version but no output, which is how such a file comes
    // back empty.
    auto r = rows(
        "SELECT o.status, o.output_snapshot, o.thumbnails_json, o.summary, o.notes_json, "
        "o.content_type FROM project_artifacts a JOIN project_artifact_versions v ON "
        "v.artifact_id = a.id JOIN project_artifact_outputs o ON o.artifact_version_id = v.id "
        "WHERE a.path = ?",
        {path});
    // A second version or output for the same path would show up here as an extra row.
    EXPECT_LE(r.size(), 1u);
    return r.empty() ? std::vector<std::string>{} : r[0];
  }
};

TEST_F(ConvertTest, TheLatestResultStepThatRanAFileBecomesItsOutput) {
  add_step(1, "result",
           R"({"content_type":"result_execute_python","filename":"a.py","status":"success",)"
           R"("output":"{\"v\":1}","summary":"first"})");
  // This later run replaces step 1 for a.py: the Windows path is matched by its last part,
  // "failed" is stored as "error", and the thumbnail in the output goes to its own column.
  add_step(2, "result",
           R"({"content_type":"result_execute_python","filename":"C:\\work\\s\\a.py",)"
           R"("status":"failed","output":"[{\"type\":\"figure\",\"thumbnail\":\"T\"},)"
           R"({\"b\":1,\"a\":2}]","summary":"second","notes":[{"type":"finding","text":"n"}]})");
  add_step(3, "result",
           R"({"content_type":"result_flarn_app","filename":"apps/app_main.py",)"
           R"("status":"success","output":"not used"})");
  // With no status the output counts as "error"; the unparsable output, numeric summary and empty
  // notes all end up null.
  add_step(4, "result",
           R"({"content_type":"result_writeup","filename":"w.md","output":"not json",)"
           R"("summary":7,"notes":[]})");
  // From here on no step yields an output: an unknown file, a content type that does not run a
  // file, a numeric filename, malformed JSON, and a step that is not a result.
  add_step(5, "result", R"({"content_type":"result_execute_python","filename":"absent.py"})");
  add_step(6, "result", R"({"content_type":"result_ask_user","filename":"plain.txt"})");
  add_step(7, "result", R"({"content_type":"result_execute_python","filename":3})");
  add_step(8, "result", "not json");
  add_step(9, "assistant", R"({"content_type":"result_execute_python","filename":"plain.txt"})");

  const std::vector<MigratedFile> files = {
      {"a.py", "print(1)\n"}, {"app_main.py", "app\n"}, {"w.md", "# W\n"}, {"plain.txt", "text\n"}};
  // Four files are converted, but only three get an output, as plain.txt has no usable result
  // step.
  EXPECT_EQ(convert(files), (ConversionCounts{4, 3}));

  EXPECT_EQ(output_of("a.py"), (std::vector<std::string>{
                                   "error", R"([{"thumbnail":"T","type":"figure"},{"a":2,"b":1}])",
                                   R"([{"type":"figure","dark":"T","light":null}])", "second",
                                   R"([{"text":"n","type":"finding"}])", "result_execute_python"}));
  // For this content type the snapshot is the step's own content, without its output and with the
  // filename cut from apps/app_main.py to app_main.py.
  EXPECT_EQ(
      output_of("app_main.py"),
      (std::vector<std::string>{
          "success",
          R"({"content_type":"result_flarn_app","filename":"app_main.py","status":"success"})",
          "<null>", "<null>", "<null>", "result_flarn_app"}));
  EXPECT_EQ(output_of("w.md"), (std::vector<std::string>{"error", "<null>", "<null>", "<null>",
                                                         "<null>", "result_writeup"}));
  EXPECT_TRUE(output_of("plain.txt").empty());

  // The left join keeps the version even without an output. One row shows that two runs of a.py
  // made one version with one event.
  auto versions = rows(
      "SELECT a.project_id, a.archived_at, v.code, v.session_id, v.change_type, "
      "e.version_number, e.session_id, e.step_id, e.change_type, o.id, v.id "
      "FROM project_artifacts a JOIN project_artifact_versions v ON v.artifact_id = a.id "
      "JOIN artifact_version_events e ON e.version_id = v.id AND e.artifact_id = a.id "
      "LEFT JOIN project_artifact_outputs o ON o.artifact_version_id = v.id WHERE a.path = 'a.py'");
  ASSERT_EQ(versions.size(), 1u);
  const auto& v = versions[0];
  EXPECT_EQ((std::vector<std::string>(v.begin(), v.begin() + 9)),
            (std::vector<std::string>{"p", "<null>", "print(1)\n", "s", "agent_generated", "1", "s",
                                      "<null>", "agent_generated"}));
  // Named after its version: the same version always gives the same output id.
  EXPECT_EQ(v[9], uuid_v5(kUuidOidNamespace, v[10]));
  // All three outputs of one conversion share a single timestamp.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM project_artifact_outputs"), 1);
}

TEST_F(ConvertTest, AnEmptyFileListWritesNothing) {
  // This step would give a.py an output if the file were in the list.
  add_step(1, "result",
           R"({"content_type":"result_execute_python","filename":"a.py","output":"{}"})");
  EXPECT_EQ(convert({}), (ConversionCounts{0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifacts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifact_outputs"), 0);
}

TEST(UuidV5, MatchesTheNameBasedUuidsOfTheStandard) {
  EXPECT_EQ(uuid_v5(kUuidOidNamespace, "abc"), "7697a46f-b283-5da3-8e7c-62c11c03dd9e");
  EXPECT_EQ(uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

}  // namespace
}  // namespace kestrin::test
