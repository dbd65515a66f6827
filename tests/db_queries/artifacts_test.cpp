#include "db/artifacts.hpp"

#include <gtest/gtest.h>

#include "db/artifact_outputs.hpp"
#include "db_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

using test::GlobalDb;
using test::must;

const Timestamp kT = *Timestamp::from_civil(2026, 4, 1, 9, 30, 0);

ProjectArtifactRow artifact(const std::string& id, const std::string& path,
                            const std::string& project = "p1") {
  return ProjectArtifactRow{id, project, path, kT, std::nullopt};
}

class ArtifactQueries : public GlobalDb {
 protected:
  void SetUp() override {
    GlobalDb::SetUp();
    add_project("p1");
    add_project("p2");
    add_session("s1", "done", "p1");
  }
  int64_t count(const std::string& table) {
    auto st = conn_.prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st.has_value() && st->step().value());
    return st->get_int64(0);
  }
  std::vector<std::string> live_paths(const std::string& project) {
    auto rows = load_live_project_artifacts(conn_, project);
    EXPECT_OK(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.path);
    return out;
  }
};

TEST(ArtifactStatements, UnsetValuesLeaveTheirColumnsOut) {
  struct Case {
    Query q;
    const char* sql;
    size_t binds;
  };
  ProjectArtifactVersionRow bare_version{"v",          "a", std::nullopt,
                                         std::nullopt, kT,  "agent_generated"};
  ProjectArtifactVersionRow full_version{"v", "a", "s", "print(1)", kT, "revert"};
  ArtifactVersionEventRow bare_event{
      "e", "a", 1, "v", std::nullopt, std::nullopt, "agent_generated", kT};
  ArtifactVersionEventRow full_event{"e", "a", 1, "v", "s", "st", "agent_generated", kT};
  ProjectArtifactOutputRow bare_output{"o",          "v",          std::nullopt,
                                       std::nullopt, "success",    std::nullopt,
                                       std::nullopt, std::nullopt, kT};
  ProjectArtifactOutputRow full_output{"o", "v", "{}", "[]", "error", "s", "[]", "result_writeup",
                                       kT};
  const Case cases[] = {
      {insert_project_artifacts_sql(artifact("a", "x.py")),
       "INSERT INTO `project_artifacts` (`id`, `project_id`, `path`, `created_at`) "
       "VALUES (?, ?, ?, ?)",
       4},
      {insert_or_ignore_project_artifacts_sql({"a", "p", "x.py", kT, kT}),
       "INSERT OR IGNORE INTO `project_artifacts` (`id`, `project_id`, `path`, `created_at`, "
       "`archived_at`) VALUES (?, ?, ?, ?, ?)",
       5},
      {insert_artifact_versions_sql(bare_version),
       "INSERT INTO `project_artifact_versions` (`id`, `artifact_id`, `created_at`, "
       "`change_type`) VALUES (?, ?, ?, ?)",
       4},
      {insert_or_ignore_artifact_versions_sql(full_version),
       "INSERT OR IGNORE INTO `project_artifact_versions` (`id`, `artifact_id`, `session_id`, "
       "`code`, `created_at`, `change_type`) VALUES (?, ?, ?, ?, ?, ?)",
       6},
      {insert_version_events_sql(bare_event),
       "INSERT INTO `artifact_version_events` (`id`, `artifact_id`, `version_number`, "
       "`version_id`, `change_type`, `created_at`) VALUES (?, ?, ?, ?, ?, ?)",
       6},
      {insert_version_events_sql(full_event),
       "INSERT INTO `artifact_version_events` (`id`, `artifact_id`, `version_number`, "
       "`version_id`, `session_id`, `step_id`, `change_type`, `created_at`) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
       8},
      {insert_artifact_outputs_sql(bare_output),
       "INSERT INTO `project_artifact_outputs` (`id`, `artifact_version_id`, `status`, "
       "`created_at`) VALUES (?, ?, ?, ?)",
       4},
      {insert_or_ignore_artifact_outputs_sql(full_output),
       "INSERT OR IGNORE INTO `project_artifact_outputs` (`id`, `artifact_version_id`, "
       "`output_snapshot`, `thumbnails_json`, `status`, `summary`, `notes_json`, "
       "`content_type`, `created_at`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
       9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.q.sql, c.sql);
    EXPECT_EQ(c.q.binds.size(), c.binds) << c.sql;
  }
  // Binds follow the written columns; the time on a whole second has no fraction.
  EXPECT_EQ(insert_version_events_sql(full_event).binds,
            (std::vector<Value>{std::string("e"), std::string("a"), int64_t{1}, std::string("v"),
                                std::string("s"), std::string("st"), std::string("agent_generated"),
                                std::string("2026-04-01 09:30:00")}));
  EXPECT_EQ(select_latest_event_version_sql("a").sql,
            "SELECT `artifact_version_events`.`version_number` FROM `artifact_version_events` "
            "WHERE (`artifact_version_events`.`artifact_id` = ?) "
            "ORDER BY `artifact_version_events`.`version_number` DESC LIMIT ?");
  EXPECT_EQ(select_project_artifacts_by_path_sql("p").sql,
            "SELECT `project_artifacts`.`id`, `project_artifacts`.`project_id`, "
            "`project_artifacts`.`path`, `project_artifacts`.`created_at`, "
            "`project_artifacts`.`archived_at` FROM `project_artifacts` "
            "WHERE ((`project_artifacts`.`project_id` = ?) AND "
            "(`project_artifacts`.`archived_at` IS NULL)) ORDER BY `project_artifacts`.`path` ASC");
}

TEST_F(ArtifactQueries, RowsReadBackAsWritten) {
  must(execute(conn_, insert_project_artifacts_sql(artifact("a1", "x.py"))));
  auto rows = load_live_project_artifacts(conn_, "p1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], artifact("a1", "x.py"));
  EXPECT_EQ(stored_text("SELECT created_at FROM project_artifacts", {}), "2026-04-01 09:30:00");

  ProjectArtifactVersionRow v{"v1", "a1", std::nullopt, std::nullopt, kT, "agent_generated"};
  must(execute(conn_, insert_artifact_versions_sql(v)));
  ArtifactVersionEventRow e{"e1", "a1", 1, "v1", "s1", std::nullopt, "agent_generated", kT};
  must(execute(conn_, insert_version_events_sql(e)));
  ProjectArtifactOutputRow o{"o1",         "v1",         std::nullopt,
                             std::nullopt, "success",    std::nullopt,
                             std::nullopt, std::nullopt, kT};
  must(execute(conn_, insert_artifact_outputs_sql(o)));

  auto vst = prepare(conn_, Query{"SELECT * FROM project_artifact_versions", {}});
  EXPECT_EQ(fetch_one<ProjectArtifactVersionRow>(*vst, read_artifact_version_row).value(), v);
  auto est = prepare(conn_, Query{"SELECT * FROM artifact_version_events", {}});
  EXPECT_EQ(fetch_one<ArtifactVersionEventRow>(*est, read_version_event_row).value(), e);
  auto ost = prepare(conn_, Query{"SELECT * FROM project_artifact_outputs", {}});
  EXPECT_EQ(fetch_one<ProjectArtifactOutputRow>(*ost, read_artifact_output_row).value(), o);
}

TEST_F(ArtifactQueries, LivePathIsUniqueUntilArchived) {
  must(execute(conn_, insert_project_artifacts_sql(artifact("a1", "x.py"))));
  auto dup = execute(conn_, insert_project_artifacts_sql(artifact("a2", "x.py")));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(is_unique_violation(dup.error())) << dup.error().message;
  EXPECT_EQ(execute(conn_, insert_or_ignore_project_artifacts_sql(artifact("a2", "x.py"))).value(),
            0);
  // The same path in another project is another artifact.
  must(execute(conn_, insert_project_artifacts_sql(artifact("b1", "x.py", "p2"))));

  must(
      conn_.execute("UPDATE project_artifacts SET archived_at = '2026-04-02 00:00:00' "
                    "WHERE id = 'a1'"));
  EXPECT_EQ(execute(conn_, insert_project_artifacts_sql(artifact("a2", "x.py"))).value(), 1);
  auto rows = load_live_project_artifacts(conn_, "p1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "a2");
}

TEST_F(ArtifactQueries, OrIgnoreInsertsTwiceChangeNothing) {
  ProjectArtifactVersionRow v{"v1", "a1", "s1", "code", kT, "agent_generated"};
  ArtifactVersionEventRow e{"e1", "a1", 1, "v1", "s1", std::nullopt, "agent_generated", kT};
  ProjectArtifactOutputRow o{"o1",      "v1",         "{}",         std::nullopt,
                             "success", std::nullopt, std::nullopt, "result_execute_python",
                             kT};
  for (int run = 0; run < 2; ++run) {
    const int64_t expect = run == 0 ? 1 : 0;
    EXPECT_EQ(
        execute(conn_, insert_or_ignore_project_artifacts_sql(artifact("a1", "f.py"))).value(),
        expect);
    EXPECT_EQ(execute(conn_, insert_or_ignore_artifact_versions_sql(v)).value(), expect);
    EXPECT_EQ(execute(conn_, insert_or_ignore_version_events_sql(e)).value(), expect);
    EXPECT_EQ(execute(conn_, insert_or_ignore_artifact_outputs_sql(o)).value(), expect);
  }
  for (const char* t : {"project_artifacts", "project_artifact_versions", "artifact_version_events",
                        "project_artifact_outputs"}) {
    EXPECT_EQ(count(t), 1) << t;
  }
}

TEST_F(ArtifactQueries, ConstraintsRefusePlainInsertsAndOrIgnoreSkips) {
  must(execute(conn_, insert_project_artifacts_sql(artifact("a1", "f.py"))));
  ProjectArtifactVersionRow v{"v1", "a1", std::nullopt, std::nullopt, kT, "agent_generated"};
  must(execute(conn_, insert_artifact_versions_sql(v)));
  EXPECT_TRUE(is_unique_violation(execute(conn_, insert_artifact_versions_sql(v)).error()));

  ArtifactVersionEventRow e{"e1", "a1", 1, "v1", std::nullopt, std::nullopt, "agent_generated", kT};
  must(execute(conn_, insert_version_events_sql(e)));
  e.id = "e2";  // another writer that took the same number
  EXPECT_TRUE(is_unique_violation(execute(conn_, insert_version_events_sql(e)).error()));

  ProjectArtifactOutputRow o{"o1",         "v1",         std::nullopt,
                             std::nullopt, "pending",    std::nullopt,
                             std::nullopt, std::nullopt, kT};
  auto bad = execute(conn_, insert_artifact_outputs_sql(o));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("CHECK"), std::string::npos);
  EXPECT_EQ(execute(conn_, insert_or_ignore_artifact_outputs_sql(o)).value(), 0);
  EXPECT_EQ(count("project_artifact_outputs"), 0);
}

TEST_F(ArtifactQueries, ListingIsLiveOnlyInByteOrder) {
  EXPECT_TRUE(live_paths("p1").empty());
  EXPECT_TRUE(live_paths("no-such-project").empty());
  int n = 0;
  for (const char* path : {"alpha.py", "a_b.py", "Zeta.py", "a/b.py", "old.py"}) {
    must(execute(conn_, insert_project_artifacts_sql(artifact("a" + std::to_string(n++), path))));
  }
  must(conn_.execute("UPDATE project_artifacts SET archived_at = ? WHERE path = 'old.py'",
                     {std::string("2026-04-02 00:00:00")}));
  must(execute(conn_, insert_project_artifacts_sql(artifact("other", "b.py", "p2"))));
  EXPECT_EQ(live_paths("p1"),
            (std::vector<std::string>{"Zeta.py", "a/b.py", "a_b.py", "alpha.py"}));
}

TEST_F(ArtifactQueries, LatestVersionIsTheHighestEventNumber) {
  must(execute(conn_, insert_project_artifacts_sql(artifact("a1", "f.py"))));
  EXPECT_EQ(load_latest_event_version(conn_, "a1").value(), std::nullopt);
  must(execute(conn_, insert_artifact_versions_sql(
                          {"v1", "a1", std::nullopt, std::nullopt, kT, "agent_generated"})));
  for (int32_t n : {2, 5, 1}) {
    must(execute(conn_, insert_version_events_sql({"e" + std::to_string(n), "a1", n, "v1",
                                                   std::nullopt, std::nullopt, "revert", kT})));
  }
  EXPECT_EQ(load_latest_event_version(conn_, "a1").value(), 5);
}

TEST_F(ArtifactQueries, UnreadableTimeFailsTheListing) {
  must(
      conn_.execute("INSERT INTO project_artifacts (id, project_id, path, created_at) "
                    "VALUES ('a', 'p1', 'f.py', 'soon')"));
  auto rows = load_live_project_artifacts(conn_, "p1");
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().message.find("Invalid datetime soon"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::db
