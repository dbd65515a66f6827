/*
 * Checks what the project listing answers over HTTP: which projects a caller sees, how the archive
 * switch and the search text narrow them, and which session counts and thumbnails come along. Each
 * test writes rows through the fixture's own connection, asks the running backend and compares
 * either the joined ids or the body itself. Where the order of several projects matters, they get
 * distinct update times, and the expected lists run from the latest update to the earliest.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace kestrin::test {
namespace {

class ListingTest : public ProjectsTest {
 protected:
  // The ids of a listing's answer, in order.
  std::string ids(const HttpReply& r) {
    // Not fatal, because a function that returns a value can't use the ASSERT macros. A refusal
    // whose body isn't a JSON array of projects will then also fail below.
    EXPECT_EQ(r.status, 200) << r.body;
    std::string out;
    for (const auto& p : nlohmann::json::parse(r.body)) {
      // Joins with commas and keeps the order, so ids "none" and "t1" give "none,t1", and an empty
      // array gives an empty string.
      out += (out.empty() ? "" : ",") + p["id"].get<std::string>();
    }
    return out;
  }
  // Unlike call(), this sends no headers by default, so a plain list() is a caller without
  // identity.
  std::string list(const std::string& query = "", const HeaderList& headers = {}) {
    return ids(call("GET", "/api/research-projects" + query, {}, headers));
  }
};

TEST_F(ListingTest, TeamScopeFollowsTheHostedCallersSelectedTeam) {
  exec("INSERT INTO team (id, external_id) VALUES ('T1', 'org-1'), ('T2', 'org-2')");
  // The three users separate the conditions: the first has the hosted method and a team, the
  // second the method but no team, the third a team but another method.
  exec(
      "INSERT INTO \"user\" (id, external_id, auth_method, selected_team_id) VALUES "
      "('user-a', 'u1', 'VEXORA_CLOUD', 'T1'), ('user-b', 'u2', 'VEXORA_CLOUD', NULL), "
      "('user-c', 'u3', 'EMAIL', 'T2')");
  add_project("none", "No team", std::nullopt, "2026-01-03 00:00:00");
  add_project("t1", "Team one", "T1", "2026-01-02 00:00:00");
  // The latest update of the three, so if this project leaked into an answer it would stand first.
  add_project("t2", "Team two", "T2", "2026-01-04 00:00:00");

  struct Case {
    const char* name;
    HeaderList headers;
    const char* ids;
  };
  // The project without a team shows up in every case. Only the exact method text together with a
  // known user who has a selected team adds that team's projects: "u1" adds "t1", while "u3" gets
  // nothing for T2 because of its sign-in method.
  const Case cases[] = {
      {"no identity", {}, "none"},
      {"hosted with a selected team",
       {{"X-User-Id", "u1"}, {"X-Auth-Method", "VEXORA_CLOUD"}},
       "none,t1"},
      {"hosted without a user id", {{"X-Auth-Method", "VEXORA_CLOUD"}}, "none"},
      {"hosted with an empty user id",
       {{"X-User-Id", ""}, {"X-Auth-Method", "VEXORA_CLOUD"}},
       "none"},
      {"auth method in another case",
       {{"X-User-Id", "u1"}, {"X-Auth-Method", "vexora_cloud"}},
       "none"},
      {"hosted user unknown", {{"X-User-Id", "u9"}, {"X-Auth-Method", "VEXORA_CLOUD"}}, "none"},
      {"hosted user without a team",
       {{"X-User-Id", "u2"}, {"X-Auth-Method", "VEXORA_CLOUD"}},
       "none"},
      {"another sign-in method", {{"X-User-Id", "u3"}, {"X-Auth-Method", "EMAIL"}}, "none"},
      {"user id with a byte above 0x7E",
       {{"X-User-Id", "u1\xC3\xA9"}, {"X-Auth-Method", "VEXORA_CLOUD"}},
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list("", c.headers), c.ids);
  }
}

TEST_F(ListingTest, ArchiveSwitchAndQueryRefusals) {
  add_project("active", "A", std::nullopt, "2026-01-02 00:00:00");
  // Updated later than the active project, so it would lead the default listing if archived
  // projects weren't left out.
  add_project("old", "B", std::nullopt, "2026-01-03 00:00:00", "2026-01-04 00:00:00");
  EXPECT_EQ(list(), "active");
  EXPECT_EQ(list("?archived=false"), "active");
  EXPECT_EQ(list("?archived=true"), "old");
  EXPECT_EQ(list("?page=2&archived=true"), "old");  // other keys are ignored

  struct Refusal {
    const char* query;
    const char* body;
  };
  // The switch takes exactly "true" or "false", so a capital letter, a digit or an empty value is
  // refused. A repeated known key is refused even when both values agree.
  const Refusal refusals[] = {
      {"?archived=True", "provided string was not `true` or `false`"},
      {"?archived=1", "provided string was not `true` or `false`"},
      {"?archived=", "provided string was not `true` or `false`"},
      {"?archived=true&archived=true", "duplicate field `archived`"},
      {"?search=a&search=b", "duplicate field `search`"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.query);
    auto reply = call("GET", std::string("/api/research-projects") + r.query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, std::string("Failed to deserialize query string: ") + r.body);
  }
}

// The search text matches names that contain it, with '%' and '_' as plain characters.
TEST_F(ListingTest, SearchMatchesTheTextLiterally) {
  // The names come in near pairs: "abc" would match "a_c" if the underscore were a wildcard, and
  // "100 percent" would match "100%" if the percent sign were one.
  const char* names[] = {"abc", "a_c", "100% done", "100 percent", "x\\y", "\xC3\xA9t\xC3\xA9"};
  int n = 0;
  for (const char* name : names) {
    // The update day is the index plus one, so the last name is listed first. The day is built
    // with a single leading zero, which holds for at most nine names.
    add_project("p" + std::to_string(n), name, std::nullopt,
                "2026-01-0" + std::to_string(n + 1) + " 00:00:00");
    ++n;
  }
  struct Case {
    const char* search;
    const char* ids;
  };
  // Searches are written as they stand in the URL: "%25" arrives as a percent sign, "%5C" as a
  // backslash and "+" as a blank, so "a+c" looks for "a c", which no name contains.
  const Case cases[] = {
      {"", "p5,p4,p3,p2,p1,p0"},  // every name contains the empty text
      {"b", "p0"},
      {"ABC", "p0"},  // ASCII letters in either case
      {"a_c", "p1"},  // not "abc"
      {"_", "p1"},
      {"%25", "p2"},
      {"100%25", "p2"},  // "100%": not "100 percent"
      {"x%5Cy", "p4"},   // a backslash is a character too
      {"%C3%89T", ""},   // other letters only exactly
      {"%C3%A9t", "p5"},
      {"a+c", ""},  // '+' is a blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(list(std::string("?search=") + c.search), c.ids);
  }
}

TEST_F(ListingTest, CountsAndThumbnailsComeFromEachProjectsSessions) {
  add_project("rich", "Rich", std::nullopt, "2026-01-03 00:00:00");
  add_project("bare", "Bare", std::nullopt, "2026-01-02 00:00:00");
  add_project("mixed", "Mixed", std::nullopt, "2026-01-01 00:00:00");
  // Newest first: no text, an empty array, text that is not JSON, then two valid entries.
  add_session("r4", "rich", "2026-02-04 00:00:00");
  // The listing passes over this empty array and the broken text after it and settles on r1.
  // Reading a single project differs: there the newest session with a text decides, even if it
  // yields nothing.
  add_session("r3", "rich", "2026-02-03 00:00:00", "[]");
  add_session("r2", "rich", "2026-02-02 00:00:00", "not json");
  add_session("r1", "rich", "2026-02-01 00:00:00",
              R"([{"type":"screenshot","image":"S"},{"type":"figure","dark":"D","light":"L"}])");
  add_session("r0", "rich", "2026-01-01 00:00:00", R"([{"type":"screenshot","image":"OLDEST"}])");
  // The first element has no image and is dropped, while the valid one beside it is kept.
  add_session("m1", "mixed", "2026-02-01 00:00:00",
              R"([{"type":"screenshot"},{"type":"screenshot","image":"OK"}])");
  // Newer than the other sessions but tied to no project, so it must not appear in any count or
  // thumbnails.
  add_session("loose", std::nullopt, "2026-03-01 00:00:00",
              R"([{"type":"screenshot","image":"LOOSE"}])");

  auto r = call("GET", "/api/research-projects");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"([{"id":"rich","name":"Rich","team_id":null,"created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-03T00:00:00Z","archived_at":null,"session_count":5,"thumbnails":)"
      R"([{"type":"screenshot","image":"S"},{"type":"figure","dark":"D","light":"L"}]},)"
      R"({"id":"bare","name":"Bare","team_id":null,"created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-02T00:00:00Z","archived_at":null,"session_count":0,)"
      R"("thumbnails":[]},)"
      R"({"id":"mixed","name":"Mixed","team_id":null,"created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00Z","archived_at":null,"session_count":1,)"
      R"("thumbnails":[{"type":"screenshot","image":"OK"}]}])");

  EXPECT_EQ(call("GET", "/api/research-projects?search=nothing-matches").body, "[]");
}

// More projects than a statement may bind values: the sessions of the listed projects are
// reached through a subquery, so the listing still answers.
TEST_F(ListingTest, ListsMoreProjectsThanAStatementCanBind) {
  // Just above 32,766, SQLite's usual limit on bound values in one statement.
  constexpr int kProjects = 33'000;
  // Projects p0.. and a session s<i> in every thousandth, written by one statement each.
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
      "WHERE i + 1 < " +
      std::to_string(kProjects) + ") ";
  exec(numbers +
       "INSERT INTO research_projects (id, name, created_at, updated_at) "
       "SELECT 'p' || i, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM n");
  // Picks 0, 1000 and so on up to 32000, which makes 33 sessions, the same as 33,000 / 1000 in the
  // final check.
  exec(numbers +
       "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
       "SELECT 's' || i, 'prompt', 'completed', '2026-01-01 00:00:00', '2026-01-01 00:00:00', "
       "'p' || i FROM n WHERE i % 1000 = 0");
  auto r = call("GET", "/api/research-projects");
  // Prints only the start of the body on failure, as the full listing is very large.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  auto listed = nlohmann::json::parse(r.body);
  ASSERT_EQ(listed.size(), static_cast<size_t>(kProjects));
  int64_t sessions = 0;
  for (const auto& p : listed) sessions += p["session_count"].get<int64_t>();
  EXPECT_EQ(sessions, kProjects / 1000);
}

}  // namespace
}  // namespace kestrin::test
