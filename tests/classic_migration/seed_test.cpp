// The new project's rows and the context message that seeds its session.
#include "classic_migration/seed.hpp"

#include <gtest/gtest.h>

#include "classic_migration/context.hpp"
#include "common/logging.hpp"
#include "fixture.hpp"
#include "research/step_content.hpp"

namespace kestrin::classic_migration {
namespace {

using test::ClassicDataTest;

// The fixed id "c1" matches the folder that classic("c1") makes in the tests below, so a row built
// here and the files on disk describe one project. Fields not set here keep their defaults.
db::ClassicProject classic_row(std::string name, std::optional<std::string> team) {
  db::ClassicProject c;
  c.id = "c1";
  c.name = std::move(name);
  c.team_id = std::move(team);
  return c;
}

// Each case writes a project and then its session, in that order because the session stores the
// project's id. Both rows are read back as text, with SQL NULL shown as "<NULL>".
TEST_F(ClassicDataTest, ProjectAndSeedSessionCarryTheClassicNameAndTeam) {
  struct Case {
    std::string name;
    std::optional<std::string> team;
  };
  // The quotes in "Sales 'Q1'" would break an insert that pasted the name into its SQL, and the
  // second case covers an empty name together with an absent team.
  for (const Case& c : {Case{"Sales 'Q1'", "team-7"}, Case{"", std::nullopt}}) {
    auto classic = classic_row(c.name, c.team);
    auto project = create_migrated_research_project(pool(), classic);
    ASSERT_OK(project);
    auto session = create_seed_session(pool(), classic, project->id);
    ASSERT_OK(session);
    const std::string team = c.team.value_or("<NULL>");
    // Comparing the two timestamps inside SQL yields "1" when they are equal, so the test needs no
    // knowledge of the clock.
    EXPECT_EQ(row("SELECT name, team_id, created_at = updated_at, archived_at FROM "
                  "research_projects WHERE id = ?",
                  {project->id}),
              (std::vector<std::string>{c.name, team, "1", "<NULL>"}));
    // The expected prompt wraps the name in quotes without escaping it, so the first case gives
    // 'Sales 'Q1'' with nested quotes.
    EXPECT_EQ(
        row("SELECT prompt, status, name, thumbnails_json, team_id, is_example, project_id, "
            "created_at = updated_at FROM research_sessions WHERE id = ?",
            {*session}),
        (std::vector<std::string>{"Migrated from classic project '" + c.name + "'", "done",
                                  "Migrated: " + c.name, "<NULL>", team, "0", project->id, "1"}));
  }
  // Names are not unique: the same classic project twice gives two projects.
  auto again = create_migrated_research_project(pool(), classic_row("", std::nullopt));
  ASSERT_OK(again);
  // The count is 2 because the second loop case already stored a project with an empty name and
  // this call added another; a uniqueness rule on the name would have failed the second insert.
  EXPECT_EQ(row("SELECT COUNT(*) FROM research_projects WHERE name = ''"),
            std::vector<std::string>{"2"});
}

TEST_F(ClassicDataTest, FailedInsertsGiveTheMigrationsTexts) {
  auto classic = classic_row("X", std::nullopt);
  // The session needs its project row.
  auto session = create_seed_session(pool(), classic, "no-such-project");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(),
            "failed to create seed research_sessions row: FOREIGN KEY constraint failed");
  // Here the missing parent is the session. Just the prefix is compared, so the database's own
  // wording after it may change freely.
  auto step = seed_migration_context_message(pool(), "no-such-session", "hello");
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().starts_with("failed to seed migration context message: "))
      << step.error();
}

TEST_F(ClassicDataTest, ContextMessageIsStoredAsAVisibleTypedHumanStep) {
  auto classic = classic_row("P", std::nullopt);
  auto project = create_migrated_research_project(pool(), classic);
  ASSERT_OK(project);
  auto session = create_seed_session(pool(), classic, project->id);
  ASSERT_OK(session);
  // The text mixes quotes, a newline and a two-byte UTF-8 character, the parts that JSON encoding
  // could damage.
  ASSERT_OK(seed_migration_context_message(pool(), *session, "Line \"one\"\nTwo \xc3\xa9"));
  auto stored = row(
      "SELECT sequence_number, step_type, content_json FROM research_steps WHERE session_id = ?",
      {*session});
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], "0");
  EXPECT_EQ(stored[1], "human");
  // The keys come out in alphabetical order. The second half is an ordinary literal because a raw
  // string would keep \xc3\xa9 as eight characters instead of two bytes.
  EXPECT_EQ(stored[2],
            R"({"content_type":"human","hidden":false,"skill_expansions":[],"source":"typed",)"
            "\"text\":\"Line \\\"one\\\"\\nTwo \xc3\xa9\",\"uploaded_files\":[]}");
  // Parsing the stored text back shows that it is a form the research code can load, not merely
  // one that looks right.
  auto content = research::deserialize_step_content(stored[2]);
  ASSERT_TRUE(content.has_value());
  ASSERT_NE(content->get_if<research::HumanStepContent>(), nullptr);
}

class ContextMessageTest : public ClassicDataTest {
 protected:
  // The project id is passed beside the row since the builder opens the classic database by id,
  // while name and description come from the row.
  std::string message(const db::ClassicProject& c) {
    return build_migration_context_message(c, pool(), pools(), c.id);
  }
  db::ClassicProject row_of(std::string description) {
    db::ClassicProject c = classic_row("Sales", std::nullopt);
    c.description = std::move(description);
    return c;
  }
};

TEST_F(ContextMessageTest, SectionsAppearOnlyWithContent) {
  const std::string intro = "This project was migrated from the classic project 'Sales'.";
  // Nothing but the name; the classic database does not exist yet.
  EXPECT_EQ(message(row_of("")), intro);
  // A description of nothing but whitespace counts as empty and adds no section. The next check
  // shows that one with real text is kept exactly as written, outer spaces and newline included.
  EXPECT_EQ(message(row_of(" \n\t ")), intro);
  EXPECT_EQ(message(row_of("  Monthly numbers \n")),
            intro + "\n\nDescription:\n  Monthly numbers \n");

  // From here the classic database exists, but its data view has a blank description, so the data
  // source section is still left out.
  auto p = classic("c1");
  p.row("Sales").data_view("dv-empty", "Empty view", "  \n ");
  EXPECT_EQ(message(row_of("")), intro);
}

// The message is compared whole, which pins the section order, the blank lines between sections
// and the rule for choosing each component's prompt.
TEST_F(ContextMessageTest, DataSourceAndTheLatestPromptOfEachComponent) {
  auto p = classic("c1");
  p.row("Sales").data_view("dv1", "Orders", "\n  orders table, one row per order  \n");
  // k1 shows version 2 replacing version 1. The latest prompt of k2 is blank, so k2 is dropped
  // instead of falling back to its older prompt, and k4 has no version at all. Two of the four
  // components are therefore listed.
  p.component("k1", "CHART", "chart.py")
      .version("k1", 1, "Old chart", "old prompt")
      .version("k1", 2, "Revenue chart", "  plot revenue by month \n")
      .component("k2", "DATA_TABLE", "t.py")
      .version("k2", 1, "Table", "older prompt stands in for nothing")
      .version("k2", 2, "Table", "   ")
      .component("k3", "SCATTER_3D", "s.py")
      .version("k3", 5, "Scatter", "points")
      .component("k4", "APP", "app.py");
  // Two versions with one order number: the later row wins.
  p.project("CREATE TABLE cv2 AS SELECT * FROM component_version");
  // CREATE TABLE AS SELECT copies columns and rows but no constraints or indexes. Swapping the
  // copy in lets k3 hold two rows with order number 5, which a uniqueness rule on the original
  // table could refuse.
  p.project("DROP TABLE component_version");
  p.project("ALTER TABLE cv2 RENAME TO component_version");
  p.version("k3", 5, "Scatter later", "points later");
  const std::string expected =
      "This project was migrated from the classic project 'Sales'.\n\n"
      "Data source:\nOrders -- orders table, one row per order\n\n"
      "Migrated components (original generation prompt):\n\n"
      "- Revenue chart (CHART): plot revenue by month\n\n"
      "- Scatter later (SCATTER_3D): points later";
  const std::string text = message(row_of(""));
  EXPECT_EQ(text, expected);
  // The data view's credentials and code never enter it.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  // Versions that cannot be read drop the component section and nothing else.
  p.project("UPDATE component_version SET created_at = 'garbage' WHERE component_id = 'k2'");
  // The damaged rows belong to k2, which was not even listed, yet k1 and k3 disappear as well: one
  // unreadable version costs the whole component section, while the intro and the data source
  // remain.
  EXPECT_EQ(message(row_of("")),
            "This project was migrated from the classic project 'Sales'.\n\n"
            "Data source:\nOrders -- orders table, one row per order");
}

}  // namespace
}  // namespace kestrin::classic_migration
