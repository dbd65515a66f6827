// The reads of classic data and what the migration derives from them.
#include <gtest/gtest.h>

#include <algorithm>

#include "classic_migration/context.hpp"
#include "common/logging.hpp"
#include "db/classic_project_db.hpp"
#include "db/classic_projects.hpp"
#include "fixture.hpp"

namespace kestrin::classic_migration {
namespace {

using test::ClassicDataTest;

TEST_F(ClassicDataTest, ComponentPathsAreCutAfterTheProjectsUploadsFolder) {
  auto p = classic("c1");
  const std::string uploads = "uploads/c1/";
  p.component("a1", "APP", "", "D:\\work\\uploads\\c1\\app.py")
      .component("a2", "APP", "", "uploads/c1/second_app.py")
      .component("ch1", "CHART", "", "D:\\work\\uploads\\c1\\pages\\chart.py")
      .component("ch2", "CHART", "", "/home/u/uploads/other/pages/chart.py")
      .component("ch3", "CHART", "", "/x/uploads/c1/uploads/c1/twice.py")
      .component("ch4", "CHART", "", "/x/uploads/c1/")
      .component("ch5", "CHART", "", "/x/uploads/c1/../../escape.py")
      .component("ch6", "CHART", "", "/x/uploads/c1//etc/passwd")
      .component("low", "app", "", "/x/uploads/c1/lower.py")
      .component("t1", "DATA_TABLE", "", "/x/uploads/c1/tables/t.py")
      .component("f1", "FILTER", "", "/x/uploads/c1/pages/filters.py")
      .component("f2", "FILTER", "", "/x/uploads/c1/other_filter.py");
  log::CaptureSink logs;
  EXPECT_EQ(list_component_paths_by_type(pools(), "c1", "CHART"),
            (std::vector<std::string>{"pages/chart.py", "uploads/c1/twice.py", ""}));
  // A path that climbs out of the project's folder is never handed on.
  EXPECT_TRUE(logs.contains("../../escape.py", "kestrin::classic_migration::utils"));
  EXPECT_TRUE(logs.contains("/etc/passwd", "kestrin::classic_migration::utils"));
  EXPECT_EQ(list_component_paths_by_type(pools(), "c1", "APP"),
            (std::vector<std::string>{"app.py", "second_app.py"}));
  EXPECT_EQ(find_app_entry_path(pools(), "c1"), "app.py");
  EXPECT_EQ(list_component_paths_by_type(pools(), "c1", "FILTER").front(), "pages/filters.py");
  EXPECT_EQ(component_path_set(list_component_paths_by_type(pools(), "c1", "DATA_TABLE")),
            (std::unordered_set<std::string>{"tables/t.py"}));
}

TEST_F(ClassicDataTest, AProjectDatabaseWithoutComponentsOrTablesGivesEmptyLists) {
  auto p = classic("c1");
  p.deployment("d0", "app-0", "vexora_cloud");  // migrated, but no components
  EXPECT_TRUE(list_component_paths_by_type(pools(), "c1", "APP").empty());
  EXPECT_EQ(find_app_entry_path(pools(), "c1"), std::nullopt);
  // "c2" has an empty database without tables: every read fails, every list is empty.
  EXPECT_TRUE(list_component_paths_by_type(pools(), "c2", "CHART").empty());
  auto conn = db::get_project_pool(pools(), "c2");
  ASSERT_OK(conn);
  EXPECT_FALSE(db::load_classic_deployments(conn->get()).has_value());
}

TEST(FilterModuleName, StripsEveryPySuffixAndDotsTheFolders) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"pages/filters.py", "pages.filters"},
      {"components/filter.py.py", "components.filter"},
      {"filters", "filters"},
  };
  for (const auto& [path, module] : cases) EXPECT_EQ(filter_module_name(path), module);
}

TEST_F(ClassicDataTest, ClassicRowsDecodeEveryColumn) {
  auto p = classic("c1");
  p.deployment("d1", "app-1", "flarn_enterprise", "my-slug")
      .deployment("d2", "app-2", "vexora_cloud");
  p.component("k1", "CHART", "chart.py").version("k1", 1, "Chart", "draw it");
  auto conn = db::get_project_pool(pools(), "c1");
  ASSERT_OK(conn);
  auto deployments = db::load_classic_deployments(conn->get());
  ASSERT_OK(deployments);
  ASSERT_EQ(deployments->size(), 2u);
  EXPECT_EQ((*deployments)[0].slug, "my-slug");
  EXPECT_EQ((*deployments)[1].slug, std::nullopt);
  EXPECT_EQ((*deployments)[1].host, std::nullopt);
  auto versions = db::load_component_versions(conn->get());
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].order_number, 1);
  EXPECT_EQ((*versions)[0].label, std::nullopt);
  EXPECT_EQ((*versions)[0].code_updated_at, std::nullopt);
  // A version whose time does not parse fails the whole read.
  p.project("UPDATE component_version SET updated_at = 'yesterday'");
  EXPECT_FALSE(db::load_component_versions(conn->get()).has_value());
}

TEST_F(ClassicDataTest, ClassicProjectRecordLoadsByExactId) {
  auto p = classic("Proj-1");
  p.global("INSERT INTO project (id) VALUES ('Proj-1')");
  auto conn = pool().get();
  ASSERT_OK(conn);
  auto loaded = db::load_classic_project(conn->get(), "Proj-1");
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  const auto& row = **loaded;
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.description, "");
  EXPECT_FALSE(row.outline_components_created);
  EXPECT_EQ(row.tags, "[]");
  EXPECT_EQ(row.original_data_filename, std::nullopt);
  EXPECT_EQ(row.team_id, std::nullopt);
  EXPECT_EQ(row.created_by, std::nullopt);
  auto other_case = db::load_classic_project(conn->get(), "proj-1");
  ASSERT_OK(other_case);
  EXPECT_FALSE(other_case->has_value());
  p.global("UPDATE project SET created_at = 'not a time'");
  EXPECT_FALSE(db::load_classic_project(conn->get(), "Proj-1").has_value());
}

TEST_F(ClassicDataTest, SnapshotRegroupingSeesEveryVersionOfTheProjectOnly) {
  auto exec = [&](const std::string& sql) { ASSERT_OK(conn_.execute(sql)) << sql; };
  exec(
      "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
      "('r1', 'R', '2026-01-01 00:00:00', '2026-01-01 00:00:00'), "
      "('r2', 'S', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('a1', 'r1', 'a.py', '2026-01-01 00:00:00'), ('a2', 'r2', 'b.py', '2026-01-01 00:00:00')");
  exec(
      "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) VALUES "
      "('v1', 'a1', 'import b', '2026-01-01 00:00:00'), ('v2', 'a1', NULL, "
      "'2026-01-02 00:00:00'), ('v3', 'a2', 'x', '2026-01-01 00:00:00')");
  exec(
      "INSERT INTO artifact_version_snapshot_members (id, parent_version_id, member_artifact_id, "
      "member_version_id) VALUES ('m1', 'v1', 'a2', 'v3'), ('m2', 'v3', 'a1', 'v1')");
  auto conn = pool().get();
  ASSERT_OK(conn);
  auto codes = db::load_project_version_codes(conn->get(), "r1");
  ASSERT_OK(codes);
  std::ranges::sort(*codes, {}, &db::ProjectVersionCode::version_id);
  EXPECT_EQ(*codes, (std::vector<db::ProjectVersionCode>{{"a1", "v1", "import b"},
                                                         {"a1", "v2", std::nullopt}}));
  EXPECT_EQ(db::delete_snapshot_members(conn->get(), "v1"), 1);
  EXPECT_EQ(row("SELECT COUNT(*) FROM artifact_version_snapshot_members"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kestrin::classic_migration
