/*
 * Tests creating, updating, deleting and listing custom skills, mostly through the HTTP routes,
 * with the rows in custom_skills checked by SQL afterwards. Two tests call the handlers directly:
 * one to pass in its own built-in skills, the other to pass in a pool that can never connect. A
 * thread through the cases is that custom and built-in skills may share a key, yet update and
 * delete reach only the custom one. Exact reply texts are compared, so member order and error
 * wording are part of what is fixed here.
 */
#include "handlers/custom_skills.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "fixture.hpp"

namespace kestrin::test {
namespace {

namespace cs = handlers::custom_skills;

constexpr std::string_view kSlugMessage =
    "{\"error\":\"slug must be 1\u2013100 alphanumeric/hyphen/underscore characters\"}";

class SkillsTest : public ProjectsTest {
 protected:
  HttpReply create(const std::string& body) { return call("POST", "/api/research/skills", body); }
  // Going through dump() escapes quotes and line breaks, so a slug such as "skill\n" arrives as
  // valid JSON and is judged by the slug check, not refused as a malformed body.
  static std::string body(const std::string& slug, const std::string& prompt = "Do it") {
    return nlohmann::json({{"slug", slug}, {"prompt", prompt}}).dump();
  }
};

TEST_F(SkillsTest, CreateChecksTheSlugThenThePrompt) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The length limit is pinned from both sides, 100 accepted and 101 refused. The last case breaks
  // both rules and must get the slug message, which proves that the slug is checked first. A
  // prompt of blanks passes, so prompts are not trimmed before the check for emptiness.
  const Case cases[] = {
      {"100 characters", body(std::string(100, 'a')), 201},
      {"letters, digits, - and _", body("My-skill_2"), 201},
      {"a built-in key", body("flarn-app"), 201},
      {"prompt of blanks", body("blank", "   "), 201},
      {"101 characters", body(std::string(101, 'b')), 400},
      {"empty", body(""), 400},
      {"a blank inside", body("my skill"), 400},
      {"a non-ASCII letter", body("caf\xC3\xA9"), 400},
      {"a trailing line break", body("skill\n"), 400},
      {"invalid slug and empty prompt", body("bad slug", ""), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, kSlugMessage);
    }
  }
  auto r = create(body("fine", ""));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"prompt must not be empty"})");
  // The four accepted cases above are the only rows; no refused request left one behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_skills"), 4);

  // Refused by the body reader before any check.
  EXPECT_EQ(create(R"({"prompt":"p"})").status, 422);
  // A null is not taken as an empty string, or this would be a 400 from the prompt check. The same
  // holds for the description, which may be left out but not be null.
  EXPECT_EQ(create(R"({"slug":"s","prompt":null})").status, 422);
  EXPECT_EQ(create(R"({"slug":"s","prompt":"p","description":null})").status, 422);
  EXPECT_EQ(create(R"({"slug":"s","slug":"t","prompt":"p"})").status, 422);
  EXPECT_EQ(call("POST", "/api/research/skills", body("s"), {}).status, 415);
}

TEST_F(SkillsTest, CreateAnswersTheSkillAndRefusesATakenKey) {
  // The unknown member "extra" is ignored, and the missing description is stored and answered as
  // an empty string.
  auto r = create(R"({"slug":"report","prompt":"Write it up","extra":true})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"key":"report","description":"","builtin":false,"prompt":"Write it up"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_skills WHERE created_at = updated_at AND "
                  "description = '' AND length(id) = 36"),
            1);

  // The description and prompt differ from the stored ones, so the key alone decides the conflict.
  r = create(R"({"slug":"report","description":"again","prompt":"p"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"Skill 'report' already exists"})");
  // Keys differ by letter case.
  EXPECT_EQ(create(body("Report")).status, 201);
}

TEST_F(SkillsTest, UpdateReplacesDescriptionAndPrompt) {
  ASSERT_EQ(create(R"({"slug":"s","description":"old","prompt":"p1"})").status, 201);
  const std::string created = text("SELECT created_at FROM custom_skills");
  // Moves the stamp into the past, so the later check sees a change even if create and update
  // happen within the same second.
  exec("UPDATE custom_skills SET updated_at = '2020-01-01 00:00:00'");

  auto r = call("PUT", "/api/research/skills/s", R"({"description":"new","prompt":"p2"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":"s","description":"new","builtin":false,"prompt":"p2"})");
  EXPECT_EQ(text("SELECT description || '|' || prompt FROM custom_skills"), "new|p2");
  EXPECT_EQ(text("SELECT created_at FROM custom_skills"), created);
  EXPECT_NE(text("SELECT updated_at FROM custom_skills"), "2020-01-01 00:00:00");

  // A body without a description clears it.
  r = call("PUT", "/api/research/skills/s", R"({"prompt":"p3"})");
  EXPECT_EQ(r.body, R"({"key":"s","description":"","builtin":false,"prompt":"p3"})");
  EXPECT_EQ(text("SELECT description FROM custom_skills"), "");

  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* answer;
  };
  // "S" shows that the lookup respects letter case, and "flarn-app" that a built-in cannot be
  // edited. "missing" has neither a row nor a prompt and gets 400, so the prompt is checked before
  // the row is looked for.
  const Case cases[] = {
      {"S", R"({"prompt":"x"})", 404, R"({"error":"Custom skill not found"})"},
      {"flarn-app", R"({"prompt":"x"})", 404, R"({"error":"Custom skill not found"})"},
      {"s", R"({"prompt":""})", 400, R"({"error":"prompt must not be empty"})"},
      {"missing", R"({"prompt":""})", 400, R"({"error":"prompt must not be empty"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    r = call("PUT", std::string("/api/research/skills/") + c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The refused updates, including the one that named the existing "s", changed nothing.
  EXPECT_EQ(text("SELECT prompt FROM custom_skills"), "p3");
}

TEST_F(SkillsTest, DeleteRemovesOnlyTheExactKey) {
  ASSERT_EQ(create(body("mine")).status, 201);
  // None of these may match "mine": one differs by case, one is a built-in and one does not exist.
  for (const char* key : {"Mine", "flarn-app", "nothing"}) {
    SCOPED_TRACE(key);
    auto r = call("DELETE", std::string("/api/research/skills/") + key);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Custom skill not found"})");
  }
  auto r = call("DELETE", "/api/research/skills/mine");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Deleting again is a 404, not a repeated 204.
  EXPECT_EQ(call("DELETE", "/api/research/skills/mine").status, 404);
  // The key can be taken again.
  EXPECT_EQ(create(body("mine")).status, 201);
}

// Built-ins sorted by key, then the custom skills oldest first; a shared key shows twice.
TEST_F(SkillsTest, ListPutsBuiltinsBeforeCustomSkillsInCreationOrder) {
  ASSERT_EQ(create(body("zeta", "z")).status, 201);
  ASSERT_EQ(create(body("alpha", "a")).status, 201);
  ASSERT_EQ(create(R"({"slug":"export","description":"mine","prompt":"e"})").status, 201);
  // Rows created in one instant keep their creation order.
  exec("UPDATE custom_skills SET created_at = '2026-01-01 00:00:00'");

  // Given out of key order, so the sorted reply proves that the handler sorts them. The custom
  // skills are not sorted by key: "zeta" was created first and stays ahead of "alpha".
  const cs::BuiltinSkills builtins = std::vector<cs::BuiltinSkill>{
      {"suggest", "Suggest next", "S\n"},
      {"export", "Export data", "E\n"},
      {"data-quality", "Audit data", "D\n"},
  };
  auto r = cs::skill_list(state().global_pool, builtins);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"key":"data-quality","description":"Audit data","builtin":true,"prompt":"D\n"},)"
            R"({"key":"export","description":"Export data","builtin":true,"prompt":"E\n"},)"
            R"({"key":"suggest","description":"Suggest next","builtin":true,"prompt":"S\n"},)"
            R"({"key":"zeta","description":"","builtin":false,"prompt":"z"},)"
            R"({"key":"alpha","description":"","builtin":false,"prompt":"a"},)"
            R"({"key":"export","description":"mine","builtin":false,"prompt":"e"}])");
}

TEST_F(SkillsTest, ListRouteAnswersTheAgentsBuiltinSkills) {
  auto r = call("GET", "/api/research/skills");
  ASSERT_EQ(r.status, 200);
  // ordered_json keeps members as they stand in the body; plain json would sort them by name and
  // hide a change of order.
  auto list = nlohmann::ordered_json::parse(r.body);
  std::string keys;
  for (const auto& item : list) {
    SCOPED_TRACE(item.dump().substr(0, 80));
    std::string members;
    for (const auto& [k, v] : item.items()) members += k + ",";
    EXPECT_EQ(members, "key,description,builtin,prompt,");
    EXPECT_TRUE(item["builtin"].get<bool>());
    EXPECT_FALSE(item["prompt"].get<std::string>().empty());
    EXPECT_FALSE(item["description"].get<std::string>().empty());
    keys += item["key"].get<std::string>() + " ";
  }
  EXPECT_EQ(keys,
            "data-provenance data-quality export flarn-app six-charts spot-check suggest verify "
            "writeup ");
  // Index 2 is "export", the third key in the sorted list above.
  EXPECT_EQ(list[2]["description"], "Export data to CSV, Excel, or Parquet");

  // A custom twin of a built-in key comes after the built-ins; deleting it leaves the built-in.
  ASSERT_EQ(create(body("export", "mine")).status, 201);
  list = nlohmann::ordered_json::parse(call("GET", "/api/research/skills").body);
  // Nine built-ins plus the custom twin, which is therefore the last item, at index 9.
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[9].dump(), R"({"key":"export","description":"","builtin":false,"prompt":"mine"})");
  EXPECT_EQ(call("DELETE", "/api/research/skills/export").status, 204);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/research/skills").body).size(), 9u);
  // With the custom row gone the built-in is still listed, but a delete does not find it.
  EXPECT_EQ(call("DELETE", "/api/research/skills/export").status, 404);
}

// Uses no fixture, since the handlers need only a pool. The database path lies in a folder that
// does not exist and mode=rw forbids SQLite to create the file, so no connection ever opens.
// Building the pool succeeds all the same; the failure shows when a handler asks for a connection.
TEST(SkillsWithoutDatabase, EveryRouteAnswersDatabaseErrorAndLogsTheCause) {
  TempDir dir("nodb");
  db::PoolSettings settings;
  // Each of the four calls below waits this long before it gives up, so the test spends about 200
  // ms waiting.
  settings.connection_timeout = std::chrono::milliseconds(50);
  settings.open_retry_delay = std::chrono::milliseconds(5);
  auto pool = db::DbPool::build(
      "file:" + (dir.path() / "missing" / "folder" / "x.db").string() + "?mode=rw", settings);
  ASSERT_OK(pool);
  log::CaptureSink logs;
  const cs::BuiltinSkills none = std::vector<cs::BuiltinSkill>{};
  const http_server::Response answers[] = {
      cs::create_skill(*pool, {"s", "", "p"}),
      cs::update_skill(*pool, "s", {"", "p"}),
      cs::skill_list(*pool, none),
      cs::delete_skill(*pool, "s"),
  };
  for (const auto& r : answers) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Database error"})");
  }
  // One message per handler call. The cause goes to the log, while the caller sees just the
  // general "Database error".
  EXPECT_EQ(logs.count("[custom_skills] get_global_connection: Pool error: timed out waiting for "
                       "connection"),
            4u);
}

}  // namespace
}  // namespace kestrin::test
