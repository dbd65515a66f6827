// The artifact methods of the environment-manager service, as their bodies answer them.
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "fixture.hpp"
#include "handlers/artifacts/create_artifact.hpp"
#include "handlers/artifacts/create_artifact_output.hpp"
#include "handlers/artifacts/promote_artifact.hpp"
#include "handlers/artifacts/update_artifact_output_notes.hpp"

namespace kestrin::handlers::artifacts {
namespace {

using create_artifact::create_artifact;
using create_artifact::CreateArtifactRequest;
using create_artifact_output::create_artifact_output;
using create_artifact_output::CreateArtifactOutputRequest;
using test::ArtifactsFixture;
using update_artifact_output_notes::update_artifact_output_notes;
using update_artifact_output_notes::UpdateArtifactOutputNotesRequest;

// The methods under test work through pool_, while the checks read the same database through the
// fixture's own connection, so they see what was really stored.
class Methods : public ArtifactsFixture {
 protected:
  void SetUp() override {
    ArtifactsFixture::SetUp();
    // The pool is opened after the base setup, because the database has to exist and be migrated
    // first. The member is optional for that reason: it stays empty until then.
    pool_.emplace(pool());
  }
  std::optional<db::DbPool> pool_;
};

// In a session with a project, creating an artifact writes a file in the project's artifacts
// folder as well as an artifact row and a version row.
TEST_F(Methods, CreateArtifactInAProject) {
  // The sink has to exist before the call, or the line that the method logs would be missed.
  log::CaptureSink sink;
  auto r = create_artifact(*pool_, {"s1", "etl/load.py", "import pandas"});
  ASSERT_OK(r);
  EXPECT_EQ(r->file_path, (artifacts_dir() / "etl/load.py").string());
  ASSERT_TRUE(r->artifact_id && r->version_id);
  EXPECT_EQ(r->spare_text, std::nullopt);
  EXPECT_EQ(read_file(artifacts_dir() / "etl/load.py"), "import pandas");
  // Both columns are joined into one value because text() returns just the first column of a row.
  EXPECT_EQ(text("SELECT session_id || ' ' || change_type FROM project_artifact_versions "
                 "WHERE id = ?",
                 {*r->version_id}),
            "s1 agent_generated");
  EXPECT_TRUE(
      sink.contains(fmt::format("[create_artifact] project=p1 path=etl/load.py artifact={} "
                                "version=1",
                                *r->artifact_id)));

  // The first artifact still holds the path, so the second call is refused, and the count below
  // stays at 1.
  auto again = create_artifact(*pool_, {"s1", "etl/load.py", "x"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (MethodStatus{StatusCode::AlreadyExists,
                          "Artifact 'etl/load.py' already exists in project 'p1'."}));
  EXPECT_EQ(count("project_artifacts"), 1);
  // The path text is compared exactly.
  EXPECT_OK(create_artifact(*pool_, {"s1", "etl\\load.py", "x"}));
  // Archived: the path is free again.
  exec("UPDATE project_artifacts SET archived_at = '2026-01-02 00:00:00'");
  // The update above archived the artifacts stored so far. An archived row no longer holds its
  // path, so etl/load.py can be created again beside the old row, which makes two.
  EXPECT_OK(create_artifact(*pool_, {"s1", "etl/load.py", "y"}));
  EXPECT_EQ(count("project_artifacts", "path = 'etl/load.py'"), 2);

  auto unsafe = create_artifact(*pool_, {"s1", "../x.py", "x"});
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), (MethodStatus{StatusCode::InvalidArgument,
                                          "Artifact path '../x.py' contains invalid path "
                                          "components."}));
  // Two rows for etl/load.py and one for the backslash spelling make three, so the refused path
  // added none.
  EXPECT_EQ(count("project_artifacts"), 3);
}

TEST_F(Methods, CreateArtifactFileFailureKeepsTheRows) {
  // A folder that is not empty stands where the file should go, so writing the file must fail
  // while the database still works.
  std::filesystem::create_directories(artifacts_dir() / "busy.py" / "x");
  auto r = create_artifact(*pool_, {"s1", "busy.py", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::Internal);
  EXPECT_TRUE(r.error().message.starts_with("Failed to write artifact file: "))
      << r.error().message;
  // The same request now gets AlreadyExists instead of the write error. This proves that the rows
  // of the failed call were kept and hold the path.
  EXPECT_EQ(create_artifact(*pool_, {"s1", "busy.py", "x"}).error().code,
            StatusCode::AlreadyExists);
}

// Without a project there are no artifact rows. The file goes straight into the session's folder
// under its last name, so reports/q1/summary.py is written as sessions/s0/summary.py.
TEST_F(Methods, CreateArtifactForASessionWithoutProject) {
  auto r = create_artifact(*pool_, {"s0", "reports/q1/summary.py", ""});
  ASSERT_OK(r);
  const auto file = app_ / "sessions" / "s0" / "summary.py";
  EXPECT_EQ(r->file_path, file.string());
  EXPECT_EQ(r->artifact_id, std::nullopt);
  EXPECT_EQ(read_file(file), "");
  // An unknown session id is a session folder of that name.
  ASSERT_OK(create_artifact(*pool_, {"fresh", "a/x.py", "1"}));
  ASSERT_OK(create_artifact(*pool_, {"fresh", "b/x.py", "2"}));
  // a/x.py and b/x.py both shrink to x.py, so the second call replaces the text of the first.
  EXPECT_EQ(read_file(app_ / "sessions" / "fresh" / "x.py"), "2");
  EXPECT_EQ(count("project_artifacts"), 0);

  // The refused inputs are a session id with a slash, the id "..", a path whose last part is ".."
  // and an empty path. Each is turned down as an invalid argument.
  for (CreateArtifactRequest bad :
       {CreateArtifactRequest{"a/b", "x.py", ""}, CreateArtifactRequest{"..", "x.py", ""},
        CreateArtifactRequest{"s0", "x/..", ""}, CreateArtifactRequest{"s0", "", ""}}) {
    auto refused = create_artifact(*pool_, bad);
    ASSERT_FALSE(refused) << bad.session_id << " " << bad.path;
    EXPECT_EQ(refused.error().code, StatusCode::InvalidArgument);
  }
  // The session id a/b must be refused before folders are made, or a would be left behind.
  EXPECT_FALSE(std::filesystem::exists(app_ / "sessions" / "a"));

  // A session folder planted as a link is not written through.
  const auto outside = app_.parent_path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, app_ / "sessions" / "linked");
  auto linked = create_artifact(*pool_, {"linked", "x.py", "1"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(
      linked.error(),
      (MethodStatus{StatusCode::Internal,
                    "Failed to create session directory: Too many levels of symbolic links"}));
  // The error alone would not show that nothing was written, so the link's target is checked as
  // well.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// The two JSON texts are parsed before they are stored. A text that does not parse is refused with
// the name of its field, and no row is written.
TEST_F(Methods, CreateArtifactOutputStoresCheckedJson) {
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('a', 'p1', 'a.py', '2026-01-01 00:00:00')");
  exec(
      "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) VALUES "
      "('v', 'a', 'x', '2026-01-01 00:00:00')");
  auto stored = [&](const std::string& id, const char* column) {
    return text(std::string("SELECT ") + column + " FROM project_artifact_outputs WHERE id = ?",
                {id});
  };
  auto ok =
      create_artifact_output(*pool_, {"v", std::string(R"({"b": 1.50, "a": "\u00e9\n"})"),
                                      std::string("{}"), "success", std::string("result_writeup")});
  ASSERT_OK(ok);
  EXPECT_EQ(stored(ok->output_id, "output_snapshot"), "{\"a\":\"\u00e9\\n\",\"b\":1.5}");
  EXPECT_EQ(stored(ok->output_id, "thumbnails_json"), "{}");
  auto bare = create_artifact_output(
      *pool_, {"v", std::nullopt, std::string("null"), "error", std::nullopt});
  ASSERT_OK(bare);
  EXPECT_EQ(stored(bare->output_id, "output_snapshot"), "<NULL>");
  // The text null is valid JSON and is stored as those four letters. An argument that was not
  // given is stored as a database NULL, as the snapshot above shows.
  EXPECT_EQ(stored(bare->output_id, "thumbnails_json"), "null");
  EXPECT_EQ(stored(bare->output_id, "content_type"), "<NULL>");

  // Arrays nested 127 deep are accepted and 128 deep are refused, although both texts are well
  // formed.
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_OK(create_artifact_output(*pool_, {"v", deep127, std::nullopt, "success", std::nullopt}));
  struct Case {
    std::optional<std::string> snapshot, thumbnails;
    const char* prefix;
  };
  // Text after a complete value is refused too. In the last row both fields are broken and the
  // message names output_snapshot, so that field is checked first.
  const Case refused[] = {
      {std::string(R"({"a": 1} x)"), std::nullopt, "output_snapshot is not valid JSON: "},
      {deep128, std::nullopt, "output_snapshot is not valid JSON: "},
      {std::nullopt, std::string("[1,"), "thumbnails_json is not valid JSON: "},
      {std::string("{"), std::string("["), "output_snapshot is not valid JSON: "},
  };
  // Taken after the accepted calls, so that the same count at the end proves that none of the
  // refused ones left a row.
  const auto before = count("project_artifact_outputs");
  for (const auto& c : refused) {
    auto r =
        create_artifact_output(*pool_, {"v", c.snapshot, c.thumbnails, "success", std::nullopt});
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().code, StatusCode::InvalidArgument);
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
  // The status "running" is not refused as an argument. The insert fails instead, so the answer is
  // Internal with the database's message after the prefix.
  auto running =
      create_artifact_output(*pool_, {"v", std::nullopt, std::nullopt, "running", std::nullopt});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().code, StatusCode::Internal);
  EXPECT_TRUE(running.error().message.starts_with("DB insert failed: "));
  EXPECT_EQ(count("project_artifact_outputs"), before);
}

// An absent field leaves its column alone, while an empty string is a value and is stored.
TEST_F(Methods, UpdateNotesSetsOnlyTheColumnsGiven) {
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('a', 'p1', 'a.py', '2026-01-01 00:00:00')");
  exec(
      "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) VALUES "
      "('v', 'a', 'x', '2026-01-01 00:00:00')");
  exec(
      "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, created_at, summary) "
      "VALUES ('o', 'v', 'success', '2026-01-01 00:00:00', 'old')");
  // In SQL, joining text with NULL gives NULL, so each column is first replaced by a marker.
  // Otherwise one empty column would hide the other.
  auto both = [&] {
    return text(
        "SELECT coalesce(summary, '<NULL>') || '|' || coalesce(notes_json, '<NULL>') "
        "FROM project_artifact_outputs WHERE id = 'o'");
  };
  ASSERT_OK(update_artifact_output_notes(*pool_, {"o", std::nullopt, std::string("[n]")}));
  EXPECT_EQ(both(), "old|[n]");
  ASSERT_OK(update_artifact_output_notes(*pool_, {"o", std::string(""), std::nullopt}));
  // The summary was overwritten with an empty string, and the notes from the call before are still
  // there.
  EXPECT_EQ(both(), "|[n]");
  // Neither is nothing to set: refused, and the row stays as it is.
  auto neither = update_artifact_output_notes(*pool_, {"o", std::nullopt, std::nullopt});
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(),
            (MethodStatus{StatusCode::Internal,
                          "DB update failed: There are no changes to save. This query cannot be "
                          "built"}));
  EXPECT_EQ(both(), "|[n]");
  // An id without a row is reported as NotFound, although there was something to set.
  auto missing = update_artifact_output_notes(*pool_, {"nope", std::string("s"), std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (MethodStatus{StatusCode::NotFound, "artifact output not found: nope"}));
}

TEST_F(Methods, PromoteArtifactAnswersWithThePromotionsResult) {
  // Session s1 has no steps at first, so the step that the promotion names must be added before
  // the call.
  add_step("st1", 1);
  auto r = promote_artifact::promote_artifact(
      *pool_, {"s1", "st1", R"({"code":"x = 1","filename":"p.py"})", "flarn_app", std::nullopt});
  ASSERT_OK(r);
  ASSERT_TRUE(r->output_id);
  // The stored content type is the requested one with result_ in front: flarn_app becomes
  // result_flarn_app.
  EXPECT_EQ(text("SELECT content_type FROM project_artifact_outputs WHERE id = ?", {*r->output_id}),
            "result_flarn_app");
  auto none = promote_artifact::promote_artifact(*pool_, {"s0", "st1", "{}", "x", std::nullopt});
  ASSERT_OK(none);
  // A promotion that stores nothing is not an error: the call for s0 succeeds and simply has no
  // output id, so callers must check the id before using it.
  EXPECT_EQ(none->output_id, std::nullopt);
}

}  // namespace
}  // namespace kestrin::handlers::artifacts
