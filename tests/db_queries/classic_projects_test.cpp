/*
 * Checks the project list queries at two levels: the exact SQL text and binds that the statement
 * builders return, and the rows that the loaders read from a real migrated database. The fixture
 * tests insert through raw SQL on conn_ and read back through the loaders, so a mistake in a
 * loader cannot be hidden by a matching mistake in a writer. The component count works on
 * databases the test opens itself, since its table comes from the project migrations and not from
 * the fixture's global ones.
 */
#include "db/classic_projects.hpp"

#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "migrations/project_migrations.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

using test::GlobalDb;
using test::must;

class ClassicQueries : public GlobalDb {
 protected:
  void add_classic(const std::string& id, const std::string& updated_at) {
    must(conn_.execute("INSERT INTO project (id, name, updated_at) VALUES (?, ?, ?)",
                       {id, "Project " + id, updated_at}));
  }
  // Writes the data view before the link row that names it. The view's id is derived from the
  // link's: add_view("v1", "p1") links v1 to project p1 and data view dv-v1, the form the expected
  // ids below rely on.
  void add_view(const std::string& id, const std::string& project) {
    must(conn_.execute(
        "INSERT OR IGNORE INTO dataviews (id, key, conversation_id, name, created_at, "
        "updated_at, spec, code, working_code) VALUES (?, ?, 'c', 'n', '2026-01-01 00:00:00', "
        "'2026-01-01 00:00:00', '', '', '')",
        {"dv-" + id, "key-" + id}));
    must(
        conn_.execute("INSERT INTO project_data_views (id, project_id, data_view_id, created_at) "
                      "VALUES (?, ?, ?, '2026-01-02 03:04:05')",
                      {id, project, "dv-" + id}));
  }
};

TEST(ClassicStatements, Texts) {
  EXPECT_EQ(select_classic_projects_sql().sql,
            "SELECT `project`.`id`, `project`.`name`, `project`.`description`, "
            "`project`.`original_data_filename`, `project`.`outline_components_created`, "
            "`project`.`tags`, `project`.`created_at`, `project`.`updated_at`, "
            "`project`.`team_id`, `project`.`created_by` FROM `project` "
            "ORDER BY `project`.`updated_at` DESC");
  const std::string views =
      "SELECT `project_data_views`.`id`, `project_data_views`.`project_id`, "
      "`project_data_views`.`data_view_id`, `project_data_views`.`created_at` "
      "FROM `project_data_views` WHERE ";
  // An empty id list turns into a constant false condition with no binds, so the statement stays
  // valid and matches no row.
  EXPECT_EQ(select_project_data_views_sql({}).sql, views + "(1=0)");
  EXPECT_TRUE(select_project_data_views_sql({}).binds.empty());
  Query two = select_project_data_views_sql({"a", "b"});
  // One placeholder per id, with the binds in the order of the list.
  EXPECT_EQ(two.sql, views + "(`project_data_views`.`project_id` IN (?, ?))");
  EXPECT_EQ(two.binds, (std::vector<Value>{std::string("a"), std::string("b")}));
  EXPECT_EQ(count_components_by_key_sql("schema").sql,
            "SELECT COUNT(*) FROM `component_metadata` WHERE (`component_metadata`.`key` = ?)");
}

TEST_F(ClassicQueries, ListingIsNewestFirstWithDefaults) {
  EXPECT_TRUE(load_classic_projects(conn_).value().empty());
  add_classic("old", "2026-01-01 00:00:00");
  add_classic("new", "2026-03-01 00:00:00");
  // The ISO form with T and Z has to be readable as well. Month 02 already places it between the
  // other two, before the differing separator could affect the order.
  add_classic("mid", "2026-02-01T00:00:00Z");
  auto rows = load_classic_projects(conn_);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "new");
  EXPECT_EQ((*rows)[1].id, "mid");
  EXPECT_EQ((*rows)[2].id, "old");
  // The insert names only id, name and updated_at, so these values come from column defaults, and
  // the nullable columns read as nullopt.
  const auto& p = (*rows)[0];
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.tags, "[]");
  EXPECT_FALSE(p.outline_components_created);
  EXPECT_EQ(p.original_data_filename, std::nullopt);
  EXPECT_EQ(p.team_id, std::nullopt);
  EXPECT_EQ(p.created_by, std::nullopt);
}

TEST_F(ClassicQueries, DataViewsOfTheListedProjects) {
  add_classic("p1", "2026-01-01 00:00:00");
  add_classic("p2", "2026-01-01 00:00:00");
  add_classic("p3", "2026-01-01 00:00:00");
  add_view("v1", "p1");
  add_view("v2", "p1");
  add_view("v3", "p2");
  add_view("v4", "p3");
  EXPECT_TRUE(load_project_data_views(conn_, {}).value().empty());
  EXPECT_TRUE(load_project_data_views(conn_, {"nobody"}).value().empty());
  // The unknown id adds nothing and is no error, and v4 has to stay out because p3 was not asked
  // for.
  auto rows = load_project_data_views(conn_, {"p1", "p2", "nobody"});
  ASSERT_OK(rows);
  std::vector<std::string> ids;
  // Joining the three ids lets one comparison catch a link paired with the wrong project or view.
  // Sorting is needed because the statement has no ORDER BY.
  for (const auto& r : *rows) ids.push_back(r.id + ":" + r.project_id + ":" + r.data_view_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"v1:p1:dv-v1", "v2:p1:dv-v2", "v3:p2:dv-v3"}));
  EXPECT_EQ(format_timestamp(rows->front().created_at), "2026-01-02 03:04:05");
}

TEST(ClassicComponents, CountsByKeyOnTheProjectDatabase) {
  test::TempDir dir("dbq-project");
  // Without migrations the table is missing, and that has to surface as an error instead of a
  // count of 0.
  Connection empty = test::open_db(dir / "empty.db");
  auto none = count_components_by_key(empty, "schema");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message.find("no such table"), std::string::npos);

  Connection conn = test::open_db(dir / "project.db");
  ASSERT_OK(migrations::run_embedded_migrations(conn, migrations::project_migrations()));
  EXPECT_EQ(count_components_by_key(conn, "schema").value(), 0);
  must(
      conn.execute("INSERT INTO component_metadata (id, key, type) VALUES ('c1', 'schema', "
                   "'SCHEMA'), ('c2', 'layout', 'LAYOUT')"));
  // The layout row makes this a test of the key filter: an unfiltered count would give 2.
  EXPECT_EQ(count_components_by_key(conn, "schema").value(), 1);
  EXPECT_EQ(count_components_by_key(conn, "other").value(), 0);
}

}  // namespace
}  // namespace kestrin::db
