/*
 * Exercises reading, renaming and creating single projects, both over HTTP and by calling the
 * handler functions directly on a connection pool. Tests on a running backend seed rows, make a
 * call and check the answer, often together with the stored row, since a refused request must
 * leave it alone. Seeded rows carry a fixed update time, which is how a test tells whether a call
 * touched them. One test needs no backend and uses a pool whose database can't be opened; the last
 * covers the route that restarts a project's app.
 */
#include "handlers/research_projects/research_projects.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "fixture.hpp"

namespace kestrin::test {
namespace {

using handlers::StatusCode;
namespace rp = handlers::research_projects;

// Two valid thumbnails that differ only in the image, so an answer shows which session it was
// taken from.
constexpr std::string_view kShot = R"([{"type":"screenshot","image":"NEW"}])";
constexpr std::string_view kOldShot = R"([{"type":"screenshot","image":"OLD"}])";

TEST_F(ProjectsTest, ReadAnswersTheStoredProject) {
  // The times after the name are updated, archived and created. Their fractions are cut off rather
  // than rounded: 04:05:06.999 is answered as 04:05:06Z.
  add_project("p1", "Sales", std::nullopt, "2024-01-03 00:00:00.5", "2024-02-03 04:05:06.999",
              "2024-01-02 03:04:05.678");
  // Archived as well: unlike the default listing, reading by id still answers such a project.
  add_project("p2", "Archived", "team-1", "2024-01-03 00:00:00", "2024-01-04 00:00:00");
  add_session("s-old", "p1", "2024-01-01 00:00:00", std::string(kOldShot));
  add_session("s-new", "p1", "2024-01-02 00:00:00");  // newest, no thumbnails text
  // Has the newest thumbnails but no project, so p1 must still count two sessions and show the old
  // image.
  add_session("s-other", std::nullopt, "2024-01-05 00:00:00", std::string(kShot));

  auto r = call("GET", "/api/research-projects/p1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"id":"p1","name":"Sales","team_id":null,"created_at":"2024-01-02T03:04:05Z",)"
            R"("updated_at":"2024-01-03T00:00:00Z","archived_at":"2024-02-03T04:05:06Z",)"
            R"("session_count":2,"thumbnails":[{"type":"screenshot","image":"OLD"}]})");

  r = call("GET", "/api/research-projects/p2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"id":"p2","name":"Archived","team_id":"team-1","created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2024-01-03T00:00:00Z","archived_at":"2024-01-04T00:00:00Z",)"
      R"("session_count":0,"thumbnails":[]})");
}

// The newest session with a thumbnails text decides, even when that text gives nothing.
TEST_F(ProjectsTest, ReadTakesTheThumbnailsOfTheNewestSessionWithAText) {
  struct Case {
    const char* name;
    std::optional<std::string> newest;
    const char* thumbnails;
  };
  // A null text falls back to the older session, while an empty array or broken JSON doesn't. In
  // the last case the screenshot without an image is dropped, but a figure with a null light
  // variant is kept.
  const Case cases[] = {
      {"newest has thumbnails", std::string(kShot), R"([{"type":"screenshot","image":"NEW"}])"},
      {"newest null", std::nullopt, R"([{"type":"screenshot","image":"OLD"}])"},
      {"newest empty array", "[]", "[]"},
      {"newest not JSON", "not json", "[]"},
      {"newest one valid element of two",
       R"([{"type":"screenshot"},{"type":"figure","dark":"D","light":null}])",
       R"([{"type":"figure","dark":"D","light":null}])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case, so sessions of earlier cases can't affect its count of two.
    std::string id = "p" + std::to_string(n++);
    add_project(id, "P");
    add_session(id + "-old", id, "2024-01-01 00:00:00", std::string(kOldShot));
    add_session(id + "-new", id, "2024-01-02 00:00:00", c.newest);
    auto r = call("GET", "/api/research-projects/" + id);
    ASSERT_EQ(r.status, 200);
    // Thumbnails are the last field, so the closing brace pins their end; without it, a longer
    // object with the same start could match too.
    EXPECT_NE(r.body.find(std::string(R"("session_count":2,"thumbnails":)") + c.thumbnails + "}"),
              std::string::npos)
        << r.body;
  }
}

TEST_F(ProjectsTest, UnknownIdsAreNotFound) {
  add_project("p1", "Sales");
  // The encoded ids decode to ".." and "a/b", so they show that such text is handled as an
  // ordinary unknown id. "P1" shows that ids are compared with regard to case.
  for (std::string id : {"missing", "%2E%2E", "a%2Fb", "P1"}) {
    SCOPED_TRACE(id);
    auto r = call("GET", "/api/research-projects/" + id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Project not found"})");
    r = call("PATCH", "/api/research-projects/" + id, R"({"name":"x"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Project not found"})");
    // An empty object asks for no change, yet the project is still looked up, so the answer is 404
    // and not a success.
    r = call("PATCH", "/api/research-projects/" + id, "{}");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Project not found"})");
  }
  // Renaming "P1" must not have reached "p1".
  EXPECT_EQ(text("SELECT name FROM research_projects WHERE id = 'p1'"), "Sales");
}

// A body whose text is not UTF-8 is refused as unreadable JSON, whichever route reads it;
// nothing of it is stored, not even a repaired form.
TEST_F(ProjectsTest, BodiesWithInvalidUtf8AreRefusedAndNothingIsStored) {
  add_project("p", "Old");
  // In order: a byte that UTF-8 never uses, a lead byte without its continuation, an encoded
  // surrogate, an overlong form of "/", and a value above U+10FFFF.
  const std::string sequences[] = {"\xFF", "\xC3(", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  struct Route {
    const char* method;
    const char* target;
    std::string before;  // the body up to the ill-formed bytes
  };
  const Route routes[] = {
      {"PATCH", "/api/research-projects/p", R"({"name":"a)"},
      {"POST", "/api/credentials/project/p", R"({"name":"K","value":"a)"},
      {"PATCH", "/api/settings", R"({"fx_client_url":"a)"},
  };
  for (const auto& route : routes) {
    for (const auto& bytes : sequences) {
      SCOPED_TRACE(std::string(route.target) + " " + testing::PrintToString(bytes));
      // The tail closes the string and the object, so the ill-formed bytes are the only thing
      // wrong with the body.
      auto r = call(route.method, route.target, route.before + bytes + "b\"}");
      EXPECT_EQ(r.status, 400);
      // The column is that of the first ill-formed byte.
      EXPECT_EQ(r.body, fmt::format("Failed to parse the request body as JSON: invalid UTF-8 at "
                                    "line 1 column {}",
                                    route.before.size() + 1));
    }
  }
  EXPECT_EQ(text("SELECT name FROM research_projects WHERE id = 'p'"), "Old");
  EXPECT_EQ(call("GET", "/api/credentials/project/p").body, R"({"secrets":[]})");
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/settings").body)["fx_client_url"], "");

  // Well-formed text beyond ASCII is taken as sent.
  auto r = call("PATCH", "/api/research-projects/p", "{\"name\":\"\xC3\xA9t\xC3\xA9\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text("SELECT name FROM research_projects WHERE id = 'p'"), "\xC3\xA9t\xC3\xA9");
}

TEST_F(ProjectsTest, RenameStoresTheNameAsSent) {
  struct Case {
    std::string sent;  // as written in the body
    std::string stored;
  };
  // Empty names and outer blanks are kept without trimming. The last case is sent as JSON escapes
  // and must be stored decoded, with real quotes and the real letter.
  const Case cases[] = {
      {"", ""}, {"  spaced  ", "  spaced  "}, {R"(\u00dc \"q\")", "\u00dc \"q\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    add_project("p", "Old");
    // The extra key "x" shows that unknown fields don't get in the way of a rename.
    auto r = call("PATCH", "/api/research-projects/p", R"({"name":")" + c.sent + R"(","x":1})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text("SELECT name FROM research_projects WHERE id = 'p'"), c.stored);
    // The expected text is encoded again by the JSON library, because quotes in the name are
    // escaped in the answer.
    EXPECT_NE(r.body.find(R"("name":)" + nlohmann::json(c.stored).dump() + ","), std::string::npos)
        << r.body;
    // A rename moves the update time away from the seeded value, while the creation time stays.
    EXPECT_NE(text("SELECT updated_at FROM research_projects WHERE id = 'p'"),
              "2026-01-01 00:00:00");
    EXPECT_EQ(text("SELECT created_at FROM research_projects WHERE id = 'p'"),
              "2026-01-01 00:00:00");
    // Clears the table so that the next case can insert the same id again, with the seeded times.
    exec("DELETE FROM research_projects");
  }
}

// A body without a usable "name" changes nothing and answers the project as it is.
TEST_F(ProjectsTest, RenameWithoutAStringNameChangesNothing) {
  add_project("p", "Old");
  // Includes the seeded update time, so a request without a usable name must not even count as a
  // touch.
  const std::string unchanged =
      R"({"id":"p","name":"Old","team_id":null,"created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00Z","archived_at":null,"session_count":0,)"
      R"("thumbnails":[]})";
  // Covers a missing name, names of the wrong type and bodies that aren't objects. They are all
  // valid JSON, which is why they get 200 and not a refusal.
  for (std::string body : {"{}", R"({"title":"x"})", R"({"name":5})", R"({"name":null})",
                           R"(["name"])", R"("name")", "7", "null"}) {
    SCOPED_TRACE(body);
    auto r = call("PATCH", "/api/research-projects/p", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, unchanged);
  }
  // Refused before anything runs.
  EXPECT_EQ(call("PATCH", "/api/research-projects/p", R"({"name":"x"})", {}).status, 415);
  // The JSON breaks off after the colon, so it fails at parsing, unlike the bodies above.
  EXPECT_EQ(call("PATCH", "/api/research-projects/p", R"({"name":)").status, 400);
  // Joins both columns so that one comparison covers name and update time. No WHERE is needed, as
  // the table holds a single row.
  EXPECT_EQ(text("SELECT name || updated_at FROM research_projects"), "Old2026-01-01 00:00:00");
}

TEST_F(ProjectsTest, CreateMethodInsertsAnActiveProject) {
  // An empty name is accepted, and no team is stored as null, as the read below confirms.
  auto created = rp::create_research_project_rpc(state().global_pool, {"", std::nullopt});
  ASSERT_OK(created);
  EXPECT_TRUE(is_uuid_text(created->id));
  // Compares the id with a lower-cased copy of itself, so a single capital letter fails the test.
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  EXPECT_EQ(created->id, [&] {
    std::string lower = created->id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  auto r = call("GET", "/api/research-projects/" + created->id);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("name":"","team_id":null,)"), std::string::npos) << r.body;
  // Only matches if both times are equal, so the insert has to use one time stamp for the two
  // columns.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects WHERE id = ? AND created_at = "
                  "updated_at AND archived_at IS NULL",
                  {created->id}),
            1);

  auto teamed = rp::create_research_project_rpc(state().global_pool, {"Named", "team-7"});
  ASSERT_OK(teamed);
  // In SQL, joining with a null gives null, so a lost team would show up as "<NULL>" and not just
  // as a shorter text.
  EXPECT_EQ(text("SELECT team_id || name FROM research_projects WHERE id = ?", {teamed->id}),
            "team-7Named");
}

TEST_F(ProjectsTest, UpdateMethodChangesTheNameOnlyWhenSent) {
  add_project("p", "Old");
  // Without a name the method still renews the update time. The PATCH route differs here: without
  // a usable name it leaves the row untouched.
  ASSERT_OK(rp::update_research_project_rpc(state().global_pool, {"p", std::nullopt}));
  EXPECT_EQ(text("SELECT name FROM research_projects"), "Old");
  EXPECT_NE(text("SELECT updated_at FROM research_projects"), "2026-01-01 00:00:00");

  // An empty string counts as a sent name and replaces the old one; only an absent value keeps it.
  ASSERT_OK(rp::update_research_project_rpc(state().global_pool, {"p", std::string()}));
  EXPECT_EQ(text("SELECT name FROM research_projects"), "");

  auto missing = rp::update_research_project_rpc(state().global_pool, {"nope", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (handlers::MethodStatus{StatusCode::NotFound, "Research project nope not found"}));
}

// Without a connection every operation reports the pool's failure in its own form.
TEST(ProjectsWithoutDatabase, PoolFailuresAnswerTheirDisplayText) {
  TempDir dir("nodb");
  db::PoolSettings settings;
  // Short limits keep the test quick, as each operation below has to wait until the timeout runs
  // out.
  settings.connection_timeout = std::chrono::milliseconds(50);
  settings.open_retry_delay = std::chrono::milliseconds(5);
  // With mode=rw SQLite doesn't create a missing file, and the folder is missing too, so opening
  // fails each time. Building the pool still succeeds; the failure only appears when an operation
  // asks for a connection.
  auto pool = db::DbPool::build(
      "file:" + (dir.path() / "missing" / "folder" / "x.db").string() + "?mode=rw", settings);
  ASSERT_OK(pool);

  auto read = rp::research_project_answer(*pool, "p");
  EXPECT_EQ(read.status, 500);
  EXPECT_TRUE(read.body.starts_with(R"({"error":"Pool error: timed out waiting for connection)"))
      << read.body;
  // Even with nothing to rename a connection is needed first, so the answer is the same 500 as for
  // the read.
  auto rename = rp::rename_research_project(*pool, "p", nlohmann::json::object());
  EXPECT_EQ(rename.status, 500);
  EXPECT_EQ(rename.body, read.body);

  auto created = rp::create_research_project_rpc(*pool, {"x", std::nullopt});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, StatusCode::Internal);
  // The method form puts its own prefix before the pool's text, where the HTTP form wraps that
  // text in an error object. Only the start is compared, so what follows it is left open.
  EXPECT_TRUE(created.error().message.starts_with(
      "DB connection failed: Pool error: timed out waiting for connection"))
      << created.error().message;
}

TEST_F(ProjectsTest, AppRestartChecksTheProjectAndSaysPreviewsAreUnavailable) {
  // The project is archived and belongs to a team, and the calls below send no identity, so
  // neither fact may block the restart.
  add_project("p", "P", "team-1", "2026-01-01 00:00:00", "2026-01-02 00:00:00");
  auto r =
      call("POST", "/api/research-projects/missing/flarn-app/restart", R"({"filename":"app.py"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Project not found"})");

  // The body is read before the project is looked up.
  for (std::string body : {"{}", R"({"filename":1})", R"({"filename":"a","env_vars":{"K":1}})",
                           R"({"filename":"a","env_vars":[]})"}) {
    SCOPED_TRACE(body);
    // The id is unknown as well, so getting 422 and not 404 proves the order. The bodies lack the
    // filename, give it a wrong type, or carry variables that aren't an object of strings.
    EXPECT_EQ(call("POST", "/api/research-projects/missing/flarn-app/restart", body).status, 422);
  }

  // Variables may be absent, null, empty or filled; the four forms are accepted alike and lead to
  // the same answer.
  for (std::string body : {R"({"filename":"app.py"})", R"({"filename":"app.py","env_vars":null})",
                           R"({"filename":"app.py","env_vars":{}})",
                           R"({"filename":"app.py","env_vars":{"K":"v"}})"}) {
    SCOPED_TRACE(body);
    r = call("POST", "/api/research-projects/p/flarn-app/restart", body);
    // A run that can't start is still a 200: the reason stands in the error field, and the port is
    // null.
    EXPECT_EQ(r.status, 200);
    // The project has no app file, so the run ends before anything starts.
    EXPECT_EQ(r.body, R"({"port":null,"error":"File not found: app.py","preview_log":null})");
  }
}

}  // namespace
}  // namespace kestrin::test
