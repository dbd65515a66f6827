/*
 * Seeds classic project rows, their data views and per-project databases straight through SQL,
 * then asks GET /api/projects for the list and compares the reply with exact JSON text. The
 * helpers write raw column values, so a test can store tags or times that do not parse. The two
 * tests draw a line between kinds of bad data: tags that cannot be read cost a project its tags
 * and leave one log message, while a time that cannot be read turns the whole reply into a 500.
 */
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "db/registry.hpp"
#include "fixture.hpp"
#include "migrations/startup.hpp"

namespace kestrin::test {
namespace {

class ClassicProjectsTest : public ProjectsTest {
 protected:
  // Tags and the update time go in as given, valid or not. The creation time is the same for each
  // row, so it cannot explain the order of a list, and its microseconds show that the reply cuts
  // times to whole seconds. Optional arguments left out come back as null.
  void add_classic(const std::string& id, const std::string& updated, const std::string& tags,
                   const std::optional<std::string>& file = std::nullopt,
                   const std::optional<std::string>& team = std::nullopt,
                   const std::optional<std::string>& creator = std::nullopt) {
    exec(
        "INSERT INTO project (id, name, description, original_data_filename, tags, created_at, "
        "updated_at, team_id, created_by) VALUES (?, ?, ?, ?, ?, '2024-05-01 13:07:42.123456', "
        "?, ?, ?)",
        {id, "Name " + id, "About " + id, opt(file), tags, updated, opt(team), opt(creator)});
  }
  // The view row is inserted only if it is not there yet, while the link row is always added under
  // an id built from both names, such as "old-v1".
  void add_view(const std::string& project, const std::string& view) {
    exec(
        "INSERT INTO dataviews (id, \"key\", conversation_id, name, created_at, updated_at, spec, "
        "code, working_code) VALUES (?, ?, 'c', 'v', '2024-01-01 00:00:00', "
        "'2024-01-01 00:00:00', '', '', '') ON CONFLICT DO NOTHING",
        {view, view});
    exec(
        "INSERT INTO project_data_views (id, project_id, data_view_id, created_at) "
        "VALUES (?, ?, ?, '2024-01-01 00:00:00')",
        {project + "-" + view, project, view});
  }
  // A migrated project database, with or without its schema component.
  void add_project_db(const std::string& id, bool with_schema) {
    // The migrations must run first: they create the component_metadata table that the inserts
    // below fill.
    ASSERT_OK(db::run_project_migrations(id));
    auto conn = open_db(app_data() / "databases" / "projects" / id / "project.db");
    ASSERT_OK(conn.execute(
        "INSERT INTO component_metadata (id, \"key\", type) VALUES ('c1', 'overview', 'text')"));
    // Only this row makes a project count as finished: with the 'overview' component alone it is
    // still listed with "draft":true.
    if (with_schema) {
      ASSERT_OK(conn.execute(
          "INSERT INTO component_metadata (id, \"key\", type) VALUES ('c2', 'schema', 'json')"));
    }
  }
};

TEST_F(ClassicProjectsTest, ListsEveryClassicProjectNewestFirst) {
  EXPECT_EQ(call("GET", "/api/projects").body, "[]");

  add_classic("old", "2024-06-01 00:00:00", R"(["b","a"])", "sales.csv", "team-9", "user-3");
  // The half second is dropped, not rounded, in the expected "updated" value.
  add_classic("new", "2024-07-01 00:00:00.5", "[]");
  add_classic("badtags", "2024-05-01 00:00:00", "not json");
  // Valid JSON, but one element is no string: the reply then has an empty tag list, so the good
  // "x" is lost too.
  add_classic("numtags", "2024-04-01 00:00:00", R"(["x",1])");
  for (const char* v : {"v1", "v2", "v3"}) add_view("old", v);
  add_project_db("old", true);
  add_project_db("new", false);
  // Opened after the seeding, just before the request whose messages are counted.
  log::CaptureSink logs;

  auto r = call("GET", "/api/projects");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // "new" has a database without a schema component, "badtags" and "numtags" none at all.
  EXPECT_EQ(
      r.body,
      R"([{"project_id":"new","name":"Name new","description":"About new",)"
      R"("created":"2024-05-01 13:07:42","updated":"2024-07-01 00:00:00",)"
      R"("original_data_filename":null,"data_views":[],"draft":true,"tags":[],"team_id":null,)"
      R"("created_by":null},)"
      R"({"project_id":"old","name":"Name old","description":"About old",)"
      R"("created":"2024-05-01 13:07:42","updated":"2024-06-01 00:00:00",)"
      R"("original_data_filename":"sales.csv","data_views":["v1","v2","v3"],"draft":false,)"
      R"("tags":["b","a"],"team_id":"team-9","created_by":"user-3"},)"
      R"({"project_id":"badtags","name":"Name badtags","description":"About badtags",)"
      R"("created":"2024-05-01 13:07:42","updated":"2024-05-01 00:00:00",)"
      R"("original_data_filename":null,"data_views":[],"draft":true,"tags":[],"team_id":null,)"
      R"("created_by":null},)"
      R"({"project_id":"numtags","name":"Name numtags","description":"About numtags",)"
      R"("created":"2024-05-01 13:07:42","updated":"2024-04-01 00:00:00",)"
      R"("original_data_filename":null,"data_views":[],"draft":true,"tags":[],"team_id":null,)"
      R"("created_by":null}])");
  // The text stops before the parser's own reason, so its wording may change without breaking the
  // test.
  EXPECT_EQ(logs.count("Failed to parse tags for project badtags: "), 1u);
  EXPECT_EQ(logs.count("Failed to parse tags for project numtags: "), 1u);
  // Every listed project has its pool now.
  EXPECT_EQ(state().project_pools.size(), 4u);
}

// One unreadable row fails the whole list: it is the global database that is at fault.
TEST_F(ClassicProjectsTest, AnUnreadableRowAnswersTheDatabaseError) {
  // Only the update time is unreadable here; the tags are valid, so they cannot be the cause of
  // the failure.
  add_classic("p", "not a time", "[]");
  auto r = call("GET", "/api/projects");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Connection error: )")) << r.body;
}

}  // namespace
}  // namespace kestrin::test
