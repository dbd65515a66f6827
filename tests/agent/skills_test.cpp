// Built-in skill documents, their front-matter parser, and the expansion of "/key" words with
// built-in and custom skills against a real database.
#include "agent/context/skills/skills.hpp"

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent::context::skills {
namespace {

TEST(SkillDocuments, FrontMatterRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> skill;
  };
  // The text must open with "---" and a bare newline, which is why carriage returns make it no
  // skill at all. The key has to start its line in lower case, and blanks around its value are
  // trimmed. The body begins right after the closing dashes with leading newlines removed, so
  // "---Body" gives "Body" and nothing after the dashes gives an empty body rather than a failure.
  const Case cases[] = {
      {"plain", "---\nkey: k\ndescription: d\n---\nBody\n", {{"k", "Body\n"}}},
      {"blanks around the key and empty lines before the body",
       "---\nkey:  k  \n---\n\n\nline\n",
       {{"k", "line\n"}}},
      {"body on the closing line", "---\nkey: k\n---Body", {{"k", "Body"}}},
      {"closing line ends the text", "---\nkey: k\n---", {{"k", ""}}},
      {"no closing line", "---\nkey: k\nBody\n", std::nullopt},
      {"no key line", "---\ndescription: d\n---\nBody\n", std::nullopt},
      {"capital key", "---\nKey: k\n---\nBody\n", std::nullopt},
      {"indented key", "---\n key: k\n---\nBody\n", std::nullopt},
      {"carriage returns left in", "---\r\nkey: k\r\n---\r\nBody\r\n", std::nullopt},
      {"too short", "---", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_skill_document(c.text);
    // Stops on a mismatch, so past this point a parsed document implies an expected one and
    // c.skill can be dereferenced.
    ASSERT_EQ(doc.has_value(), c.skill.has_value());
    if (!doc) continue;
    EXPECT_EQ(doc->key, c.skill->first);
    EXPECT_EQ(doc->body, c.skill->second);
  }
}

TEST(SkillDocuments, TheNineBuiltInSkills) {
  const auto& docs = builtin_skill_documents();
  const auto& table = builtin_skills_table();
  // The order is compared too, and it isn't alphabetical: flarn-app comes first.
  EXPECT_EQ(builtin_skill_keys(),
            (std::vector<std::string>{"flarn-app", "data-provenance", "data-quality", "export",
                                      "six-charts", "spot-check", "suggest", "verify", "writeup"}));
  ASSERT_EQ(docs.size(), 9u);
  for (const auto& key : builtin_skill_keys()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(docs.contains(key));
    const std::string& body = docs.at(key);
    EXPECT_FALSE(body.starts_with("\n"));
    EXPECT_TRUE(body.ends_with("\n"));
    // Catches front matter left in the body. It also means that a skill text can't contain three
    // dashes in a row, as in a Markdown rule or table.
    EXPECT_EQ(body.find("---"), std::string::npos);
    EXPECT_FALSE(table.at(key).empty());
  }
  EXPECT_EQ(docs.at("suggest"),
            "1. Review everything done in this session — data loaded, analyses run, charts "
            "created, user questions\n2. Suggest 3–5 specific next steps that would be "
            "interesting or useful given this data\n3. Present suggestions via `<ask_user>` so "
            "the user can pick one to run\n");
  EXPECT_EQ(table.at("verify"), "Run a verification checklist against the data and analysis");
  // Lookup is case-sensitive.
  EXPECT_FALSE(docs.contains("Verify"));
}

TEST(SkillReferences, WordsThatNameASkill) {
  struct Case {
    std::string text;
    std::vector<std::string_view> keys;
  };
  // Words are split at white space, including the no-break space, and must begin with the slash,
  // so "(/export)" and a quoted reference don't count. Trailing punctuation is cut, which turns
  // "/export)." into export. A path such as /usr/local/bin is no reference. Repeats are kept, and
  // "/Export" is returned as written because no lookup happens at this stage.
  const Case cases[] = {
      {"please /export.", {"export"}},
      {"/export /export", {"export", "export"}},
      {"/suggest? , /writeup: and /verify!!", {"suggest", "writeup", "verify"}},
      {"(/export) /export).", {"export"}},
      {"/ // /usr/local/bin /c:\\temp a/b", {}},
      {"a\u00a0/verify\n/export", {"verify", "export"}},
      {"\"/export\"", {}},
      {"/Export", {"Export"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skill_reference_keys(c.text), c.keys);
  }
}

class SkillExpansion : public agent::test::AgentTest {};

TEST_F(SkillExpansion, BuiltInWinsCustomSkillsComeFromTheTable) {
  // The second row reuses the key of a built-in skill, so the result shows which of the two wins.
  exec(
      "INSERT INTO custom_skills (id, key, description, prompt, created_at, updated_at) VALUES "
      "('c1', 'my_skill', '', 'Do my thing.', '2025-06-01 10:00:00', '2025-06-01 10:00:00'), "
      "('c2', 'verify', '', 'Not the built-in.', '2025-06-01 10:00:00', '2025-06-01 10:00:00')");
  auto conn = pool().get();
  ASSERT_OK(conn);
  // Four references give two results: /Export matches nothing because of its capital, /nothing
  // exists nowhere, and both are left out without an error.
  auto r = expand_inline_skills("Run /verify then /my_skill, /Export and /nothing", conn->get());
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 2u);
  // The last field is true for a built-in skill and false for one from the table.
  EXPECT_EQ((*r)[0],
            (research::SkillExpansion{"verify", builtin_skill_documents().at("verify"), true}));
  EXPECT_EQ((*r)[1], (research::SkillExpansion{"my_skill", "Do my thing.", false}));
  auto none = expand_inline_skills("no references here", conn->get());
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SkillExpansion, OnlyAnUnknownKeyReadsTheDatabase) {
  // With the table gone, any query on it fails, so success below proves that none was made.
  exec("DROP TABLE custom_skills");
  auto conn = pool().get();
  ASSERT_OK(conn);
  auto builtin_only = expand_inline_skills("/export /export", conn->get());
  ASSERT_OK(builtin_only);
  // A skill named twice is expanded twice.
  EXPECT_EQ(builtin_only->size(), 2u);
  auto unknown = expand_inline_skills("/export /mine", conn->get());
  // One unknown key is enough to need the table, and the failed read fails the whole call, even
  // though /export alone could have been expanded.
  EXPECT_FALSE(unknown.has_value());
}

}  // namespace
}  // namespace kestrin::agent::context::skills
