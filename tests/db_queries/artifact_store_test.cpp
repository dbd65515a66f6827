// The statements of the artifact store and its readers, on a migrated database.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "db/artifact_outputs.hpp"
#include "db/artifacts.hpp"
#include "db/research_sessions.hpp"
#include "db_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

using test::GlobalDb;
using test::must;

class ArtifactStore : public GlobalDb {
 protected:
  void SetUp() override {
    GlobalDb::SetUp();
    add_project("p1");
    add_project("p2");
    add_session("s1", "done", "p1");
  }
  ProjectArtifactRow artifact(const std::string& id, const std::string& path,
                              const std::string& project = "p1") {
    ProjectArtifactRow row{id, project, path, Timestamp::now(), std::nullopt};
    must(insert_project_artifact(conn_, row));
    return row;
  }
  void version(const std::string& id, const std::string& artifact_id,
               std::optional<std::string> code) {
    ProjectArtifactVersionRow row{
        id, artifact_id, std::nullopt, std::move(code), Timestamp::now(), "agent_generated"};
    must(insert_artifact_version_row(conn_, row));
  }
  void event(const std::string& artifact_id, int32_t number, const std::string& version_id,
             std::optional<std::string> step_id = std::nullopt) {
    must(insert_version_event(conn_,
                              new_version_event_row(artifact_id, number, version_id, std::nullopt,
                                                    std::move(step_id), "agent_generated")));
  }
  void step(const std::string& id, int seq) {
    must(conn_.execute(
        "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
        "created_at) VALUES (?, 's1', ?, 'result', '{}', '2026-01-01 00:00:00')",
        {id, int64_t{seq}}));
  }
  void output(const std::string& id, const std::string& version_id,
              std::optional<std::string> content_type, const std::string& created_at) {
    must(conn_.execute(
        "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, created_at, "
        "content_type) VALUES (?, ?, 'success', ?, ?)",
        {id, version_id, created_at, content_type ? Value(*content_type) : Value(Null{})}));
  }
};

TEST_F(ArtifactStore, CurrentVersionFollowsTheHighestEventAlsoAfterARevert) {
  artifact("a1", "x.py");
  EXPECT_EQ(query_max_event_version(conn_, "a1").value(), std::nullopt);
  EXPECT_TRUE(is_not_found(query_latest_version_id(conn_, "a1").error()));
  EXPECT_TRUE(is_not_found(query_latest_artifact_event(conn_, "a1").error()));

  version("v1", "a1", "one");
  version("v2", "a1", std::nullopt);
  event("a1", 1, "v1");
  event("a1", 2, "v2");
  event("a1", 3, "v1");  // a revert points at an older content row
  EXPECT_EQ(query_max_event_version(conn_, "a1").value(), 3);
  EXPECT_EQ(query_latest_version_id(conn_, "a1").value(), "v1");
  auto latest = query_latest_artifact_event(conn_, "a1").value();
  EXPECT_EQ(latest.version_number, 3);
  EXPECT_EQ(query_artifact_version_by_id(conn_, latest.version_id)->code, "one");

  // A NULL code is none; an unknown version is not found.
  EXPECT_EQ(query_version_code(conn_, "v2").value(), std::nullopt);
  EXPECT_EQ(query_artifact_version_by_id(conn_, "v2")->code, std::nullopt);
  EXPECT_TRUE(is_not_found(query_version_code(conn_, "nope").error()));
}

TEST_F(ArtifactStore, ArtifactLookupsByIdAndPath) {
  artifact("a1", "pkg/x.py");
  artifact("a2", "y.py");
  artifact("b1", "pkg/x.py", "p2");
  must(
      conn_.execute("UPDATE project_artifacts SET archived_at = '2026-02-01 00:00:00' "
                    "WHERE id = 'a2'"));

  EXPECT_EQ(find_artifact_by_id(conn_, "a2")->path, "y.py");  // archived ones too
  EXPECT_EQ(find_project_artifact_by_id(conn_, "p1", "a2")->id, "a2");
  EXPECT_TRUE(is_not_found(find_project_artifact_by_id(conn_, "p2", "a1").error()));

  EXPECT_EQ(query_artifact_by_project_and_path(conn_, "p2", "pkg/x.py")->id, "b1");
  EXPECT_EQ(query_artifact_by_project_and_path(conn_, "p1", "y.py")->id, "a2");
  for (const char* other : {"PKG/x.py", "pkg\\x.py"}) {
    EXPECT_TRUE(is_not_found(query_artifact_by_project_and_path(conn_, "p1", other).error()))
        << other;
  }
  EXPECT_TRUE(is_not_found(find_active_artifact_by_path(conn_, "p1", "y.py").error()));
  EXPECT_EQ(find_active_artifact_by_path(conn_, "p1", "pkg/x.py")->id, "a1");

  // Neither the archived artifact nor the one named is listed.
  auto others = list_other_live_artifacts(conn_, "p1", "a1").value();
  EXPECT_TRUE(others.empty());
  artifact("a3", "z.py");
  others = list_other_live_artifacts(conn_, "p1", "a1").value();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].id, "a3");
}

TEST_F(ArtifactStore, SnapshotMembersAreStoredAllOrNone) {
  artifact("a1", "x.py");
  artifact("a2", "y.py");
  version("v1", "a1", "x");
  version("w1", "a2", "y");
  EXPECT_FALSE(snapshot_members_exist(conn_, "v1").value());

  // The second row repeats the member artifact: the whole call is rolled back.
  auto dup = insert_snapshot_members(conn_, {new_snapshot_member_row("v1", "a1", "v1"),
                                             new_snapshot_member_row("v1", "a1", "v1")});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(is_unique_violation(dup.error()));
  EXPECT_FALSE(snapshot_members_exist(conn_, "v1").value());

  // Inside a caller's transaction the rows go with that transaction.
  {
    auto outer = Transaction::begin(conn_);
    ASSERT_OK(outer);
    EXPECT_EQ(insert_snapshot_members(conn_, {new_snapshot_member_row("v1", "a1", "v1"),
                                              new_snapshot_member_row("v1", "a2", "w1")})
                  .value(),
              2);
    EXPECT_TRUE(in_transaction(conn_));
    ASSERT_OK(outer->rollback());
  }
  EXPECT_FALSE(snapshot_members_exist(conn_, "v1").value());
  EXPECT_EQ(insert_snapshot_members(conn_, {new_snapshot_member_row("v1", "a1", "v1")}).value(), 1);
  EXPECT_TRUE(snapshot_members_exist(conn_, "v1").value());
}

TEST_F(ArtifactStore, FailedSavepointKeepsTheOuterTransaction) {
  auto outer = Transaction::begin(conn_);
  ASSERT_OK(outer);
  artifact("a1", "x.py");
  {
    auto inner = Transaction::begin(conn_);
    ASSERT_OK(inner);
    EXPECT_TRUE(inner->is_savepoint());
    artifact("a2", "y.py");
  }  // dropped: back to the savepoint
  ASSERT_OK(outer->commit());
  EXPECT_OK(find_artifact_by_id(conn_, "a1"));
  EXPECT_TRUE(is_not_found(find_artifact_by_id(conn_, "a2").error()));
}

TEST_F(ArtifactStore, StepBackfillReachesOnlyTheNewestEventWithoutStep) {
  artifact("a1", "x.py");
  version("v1", "a1", "x");
  version("v2", "a1", "y");
  step("st1", 1);
  step("st2", 2);
  event("a1", 1, "v1");
  event("a1", 2, "v2");
  event("a1", 3, "v1");
  ASSERT_OK(backfill_version_event_step_id(conn_, "a1", "v1", "st1"));
  auto step_of = [&](int n) {
    return stored_text("SELECT step_id FROM artifact_version_events WHERE version_number = ?",
                       {int64_t{n}});
  };
  EXPECT_EQ(step_of(3), "st1");
  EXPECT_EQ(step_of(1), "<NULL>");
  ASSERT_OK(backfill_version_event_step_id(conn_, "a1", "v1", "st2"));
  EXPECT_EQ(step_of(1), "st2");
  // Every event of the version has a step now: nothing changes, and that is no error.
  ASSERT_OK(backfill_version_event_step_id(conn_, "a1", "v1", "st2"));
  EXPECT_EQ(step_of(3), "st1");
}

TEST_F(ArtifactStore, StepBackfillWaitsForAnotherWriterInsteadOfLosingTheLink) {
  artifact("a1", "x.py");
  version("v1", "a1", "x");
  step("st1", 1);
  event("a1", 1, "v1");
  db::Connection other = kestrin::test::open_db(file_);
  ASSERT_OK(other.exec("BEGIN IMMEDIATE;"));
  ASSERT_EQ(touch_project_updated_at(other, "p1").value(), 1);
  auto linked = std::async(
      std::launch::async, [&] { return backfill_version_event_step_id(conn_, "a1", "v1", "st1"); });
  // It waits for the other writer's lock, and once that writer has committed, still links.
  EXPECT_EQ(linked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_OK(other.exec("COMMIT;"));
  auto done = linked.get();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(stored_text("SELECT step_id FROM artifact_version_events WHERE version_number = 1", {}),
            "st1");
}

TEST_F(ArtifactStore, KindFollowsTheNewestOutputOfAnyVersion) {
  artifact("a1", "app.py");
  EXPECT_EQ(query_artifact_kind(conn_, "a1").value(), ArtifactKind::Python);  // no version
  version("v1", "a1", "x");
  version("v2", "a1", "y");
  EXPECT_TRUE(is_not_found(query_latest_output(conn_, {"v1", "v2"}).error()));
  EXPECT_TRUE(is_not_found(query_latest_output(conn_, {}).error()));
  EXPECT_EQ(query_artifact_kind(conn_, "a1").value(), ArtifactKind::Python);  // no output

  output("o2", "v2", "result_writeup", "2026-03-01 10:00:00");
  output("o1", "v1", "result_flarn_app", "2026-03-01 11:00:00");  // older version, newer run
  EXPECT_EQ(query_latest_output(conn_, {"v1", "v2"}).value(), "result_flarn_app");
  EXPECT_EQ(query_artifact_kind(conn_, "a1").value(), ArtifactKind::App);
  output("o3", "v2", std::nullopt, "2026-03-01 12:00:00");
  EXPECT_EQ(query_latest_output(conn_, {"v1", "v2"}).value(), "");
  EXPECT_EQ(query_artifact_kind(conn_, "a1").value(), ArtifactKind::Python);

  auto ids = query_version_ids(conn_, "a1").value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_TRUE(query_version_ids(conn_, "nope").value().empty());
}

TEST_F(ArtifactStore, KindOfAnArtifactWithMoreVersionsThanSqliteBindsValues) {
  artifact("a1", "app.py");
  // One more version than this SQLite binds values in one statement.
  const int64_t versions = sqlite3_limit(conn_.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1) + 1;
  must(conn_.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) "
      "SELECT 'v' || i, 'a1', '', '2026-01-01 00:00:00' FROM n",
      {versions}));
  output("o1", "v0", "result_writeup", "2026-03-01 10:00:00");
  output("o2", "v" + std::to_string(versions - 1), "result_flarn_app", "2026-03-01 11:00:00");
  EXPECT_EQ(query_version_ids(conn_, "a1").value().size(), static_cast<size_t>(versions));
  EXPECT_EQ(query_artifact_kind(conn_, "a1").value(), ArtifactKind::App);
}

TEST_F(ArtifactStore, SnapshotFilesOfAVersionStayInsideTheProject) {
  artifact("a1", "main.py");
  artifact("a2", "lib/h.py");
  artifact("b1", "other.py", "p2");
  version("v1", "a1", "import lib.h");
  version("w1", "a2", std::nullopt);
  version("x1", "b1", "x");
  must(insert_snapshot_members(
      conn_, {new_snapshot_member_row("v1", "a1", "v1"), new_snapshot_member_row("v1", "a2", "w1"),
              new_snapshot_member_row("v1", "b1", "x1")}));
  auto files = load_snapshot_member_files(conn_, "p1", "v1").value();
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(files, (std::vector<SnapshotFileRow>{{"lib/h.py", std::nullopt},
                                                 {"main.py", "import lib.h"}}));
  EXPECT_TRUE(load_snapshot_member_files(conn_, "p2", "v1").value().size() == 1);

  EXPECT_EQ(load_version_own_file(conn_, "p1", "w1").value(),
            (SnapshotFileRow{"lib/h.py", std::nullopt}));
  EXPECT_EQ(load_version_own_file(conn_, "p2", "w1").value(), std::nullopt);
}

TEST_F(ArtifactStore, ProjectTouchAndOutputNotes) {
  EXPECT_EQ(touch_project_updated_at(conn_, "p1").value(), 1);
  EXPECT_NE(stored_text("SELECT updated_at FROM research_projects WHERE id = 'p1'", {}),
            "2026-01-01 00:00:00");
  EXPECT_EQ(touch_project_updated_at(conn_, "gone").value(), 0);

  artifact("a1", "x.py");
  version("v1", "a1", "x");
  auto row = new_artifact_output("v1", std::nullopt, std::nullopt, "success", "result_writeup");
  must(insert_artifact_output(conn_, row));
  EXPECT_EQ(update_artifact_output_notes(conn_, row.id, "sum", "[1]").value(), 1);
  EXPECT_EQ(update_artifact_output_notes(conn_, row.id, std::nullopt, "[2]").value(), 1);
  // A value left out keeps what is stored.
  EXPECT_EQ(stored_text("SELECT summary FROM project_artifact_outputs", {}), "sum");
  EXPECT_EQ(stored_text("SELECT notes_json FROM project_artifact_outputs", {}), "[2]");
  EXPECT_EQ(update_artifact_output_notes(conn_, "nope", "s", std::nullopt).value(), 0);

  auto bad = new_artifact_output("v1", std::nullopt, std::nullopt, "running", std::nullopt);
  EXPECT_FALSE(insert_artifact_output(conn_, bad).has_value());
}

TEST_F(ArtifactStore, SessionProjectAndThumbnailColumns) {
  add_session("s2");
  EXPECT_EQ(load_session_project_id(conn_, "s1").value(), "p1");
  EXPECT_EQ(load_session_project_id(conn_, "s2").value(), std::nullopt);
  EXPECT_TRUE(is_not_found(load_session_project_id(conn_, "nope").error()));

  EXPECT_EQ(load_session_thumbnails_json(conn_, "s2").value(), std::nullopt);
  EXPECT_EQ(update_session_thumbnails_json(conn_, "s2", "[]").value(), 1);
  EXPECT_EQ(load_session_thumbnails_json(conn_, "s2").value(), "[]");
  EXPECT_TRUE(is_not_found(load_session_thumbnails_json(conn_, "nope").error()));
}

}  // namespace
}  // namespace kestrin::db
