// The team sync on a migrated global database: the rows it leaves and the selected-team rules.
#include "account/team_sync.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/users.hpp"
#include "db_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::account {
namespace {

using test::MigratedDb;
using test::Rows;

// Runs the team sync on a test database and checks the user, team and membership rows, the
// selected team and the log lines it leaves. Memberships are built by a helper that names each
// team after its hosted id, and the results are read back by hosted id, because local ids are
// generated. Syncs within one test share a database, so later steps build on the rows of earlier
// ones. The last test checks the choice of creator by itself, without a database.
CloudMembershipResponse member(std::string id, std::string role,
                               std::optional<std::string> org = std::nullopt,
                               std::optional<std::string> description = std::nullopt) {
  CloudTeamResponse t;
  t.id = id;
  t.name = "Team " + id;
  t.description = std::move(description);
  t.organization_id = std::move(org);
  return {std::move(t), std::move(role)};
}

class TeamSync : public ::testing::Test {
 protected:
  // Returns the number of memberships synced or an error text. The defaults give one user and no
  // organization override.
  std::expected<size_t, std::string> sync(const std::vector<CloudMembershipResponse>& list,
                                          std::optional<std::string> org = std::nullopt,
                                          std::string user = "ext-1") {
    return sync_user_teams(db_.conn(), user, list, org);
  }
  // The hosted id of the user's selected team, or "NULL".
  std::string selected(std::string user = "ext-1") {
    // The LEFT JOIN keeps the user's row when no team is selected, which then reads as 'NULL'.
    Rows r = db_.rows(
        "SELECT coalesce(t.external_id, 'NULL') FROM user u LEFT JOIN team t ON "
        "t.id = u.selected_team_id WHERE u.external_id = '" +
        user + "'");
    // No row at all means the user does not exist, which must not look like a user without a
    // selection.
    return r.empty() ? "no user" : r[0][0];
  }
  // The user's memberships as (hosted id, role), in hosted-id order.
  Rows memberships(std::string user = "ext-1") {
    return db_.rows(
        "SELECT t.external_id, ut.role FROM user_team ut JOIN team t ON t.id = ut.team_id "
        "JOIN user u ON u.id = ut.user_id WHERE u.external_id = '" +
        user + "' ORDER BY t.external_id");
  }

  MigratedDb db_;
  // Declared after db_, so it is constructed later and captures nothing logged while the database
  // object is being built. One test expects no records at all.
  log::CaptureSink logs_;
};

// The creator team is listed second, so picking B shows that the role outranks the list order.
TEST_F(TeamSync, ANewUserGetsRowsAndTheFirstCreatorTeam) {
  auto n = sync({member("A", "member", std::nullopt, "about A"), member("B", "creator")});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);

  Rows users = db_.rows("SELECT id, external_id, auth_method, created_at, updated_at FROM user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(is_uuid_text(users[0][0]));
  EXPECT_EQ(users[0][1], "ext-1");
  EXPECT_EQ(users[0][2], "VEXORA_CLOUD");
  Rows teams = db_.rows("SELECT external_id, name, description FROM team ORDER BY external_id");
  EXPECT_EQ(teams, (Rows{{"A", "Team A", "about A"}, {"B", "Team B", "NULL"}}));
  EXPECT_EQ(memberships(), (Rows{{"A", "member"}, {"B", "creator"}}));
  EXPECT_EQ(selected(), "B");

  // One instant for every time the sync wrote.
  Rows stamps = db_.rows(
      "SELECT created_at FROM user UNION SELECT updated_at FROM user UNION SELECT created_at "
      "FROM team UNION SELECT updated_at FROM team UNION SELECT created_at FROM user_team");
  // UNION removes duplicates, so five columns over several rows shrink to one row only if all the
  // times are equal.
  EXPECT_EQ(stamps.size(), 1u);

  // The log line names the local id, which is generated and has to be looked up first.
  Rows b = db_.rows("SELECT id FROM team WHERE external_id = 'B'");
  EXPECT_TRUE(logs_.contains("Set default team (role=creator): Team B (" + b[0][0] + ")",
                             "kestrin::handlers::session"));
}

TEST_F(TeamSync, TheSelectionFollowsOverrideKeepCreatorFirst) {
  struct Step {
    std::string name;
    std::vector<CloudMembershipResponse> list;
    std::optional<std::string> org;
    std::string selected;  // hosted id after the step
    std::string line;      // a log line the step writes, or empty for none
  };
  // Each step starts from the selection the previous one left. A listed selection beats a creator,
  // so A stays in step two; a matching organization beats both, so org_b moves it to B in step
  // four. Once B is no longer listed, the creator D is chosen. In the first step "Creator" with a
  // capital does not count, so the first team wins.
  const Step steps[] = {
      {"no creator: the first",
       {member("A", "member"), member("B", "Creator")},
       {},
       "A",
       "Set default team (role=member): Team A"},
      {"a valid selection stays over a creator",
       {member("B", "creator"), member("A", "member")},
       {},
       "A",
       ""},
      {"an override that matches nothing changes nothing",
       {member("A", "member", "org_a"), member("B", "member")},
       "org_zzz",
       "A",
       ""},
      {"a matching override wins over a valid selection",
       {member("A", "member", "org_a"), member("B", "member", "org_b")},
       "org_b",
       "B",
       "Honoring WorkOS org override, selected_team_id -> "},
      {"a selection no longer listed is replaced",
       {member("C", "member"), member("D", "creator")},
       {},
       "D",
       "Set default team (role=creator): Team D"},
      {"an override with an empty list clears",
       {},
       "org_b",
       "NULL",
       "Cleared selected_team_id (user has no teams)"},
      {"a cleared selection is chosen again",
       {member("C", "member")},
       {},
       "C",
       "Set default team (role=member): Team C"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    logs_.clear();
    auto n = sync(s.list, s.org);
    ASSERT_OK(n);
    EXPECT_EQ(selected(), s.selected);
    size_t lines = 0;
    // Adds one for each record from the sync's own log target, so an unexpected extra line fails
    // the step as well as a missing one.
    for (const auto& r : logs_.records()) lines += r.target == "kestrin::handlers::session";
    EXPECT_EQ(lines, s.line.empty() ? 0u : 1u);
    if (!s.line.empty()) {
      EXPECT_TRUE(logs_.contains(s.line, "kestrin::handlers::session"));
    }
  }
  // Teams the user left stay in `team`; only the memberships went.
  EXPECT_EQ(db_.rows("SELECT count(*) FROM team"), (Rows{{"4"}}));
  // Memberships are replaced as a whole, so only the last step's list remains.
  EXPECT_EQ(memberships(), (Rows{{"C", "member"}}));
}

TEST_F(TeamSync, AnEmptyListMakesTheUserAndLogsNothing) {
  auto n = sync({});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0u);
  // "NULL" and not "no user" proves that the user row was made. Nothing was selected before, so
  // there is nothing to clear and no line to log, unlike the clearing step above.
  EXPECT_EQ(selected(), "NULL");
  EXPECT_TRUE(logs_.records().empty());
}

// The second sync comes from another user and finds the same team by its hosted id. It overwrites
// the name, and the absent description replaces "first" with NULL, while the id and creation time
// stay.
TEST_F(TeamSync, TeamDetailsFollowTheServiceAndTheLocalIdStays) {
  ASSERT_OK(sync({member("A", "member", std::nullopt, "first")}));
  Rows before = db_.rows("SELECT id, created_at FROM team");
  CloudMembershipResponse renamed = member("A", "owner");
  renamed.team.name = "Renamed";
  ASSERT_OK(sync({renamed}, std::nullopt, "ext-2"));
  EXPECT_EQ(db_.rows("SELECT id, created_at FROM team"), before);
  EXPECT_EQ(db_.rows("SELECT name, description FROM team"), (Rows{{"Renamed", "NULL"}}));
  // Two users share the one team row, each with a membership of their own.
  EXPECT_EQ(db_.rows("SELECT count(*) FROM user_team WHERE team_id = '" + before[0][0] + "'"),
            (Rows{{"2"}}));
}

TEST_F(TeamSync, ATeamListedTwiceFailsAndKeepsTheOldMemberships) {
  ASSERT_OK(sync({member("A", "member")}));
  // The second B breaks a uniqueness rule while the memberships are being replaced. The old ones
  // must come back, so A is still there afterwards and still selected.
  auto n = sync({member("B", "member"), member("B", "creator")});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with("user_team replacement failed: ")) << n.error();
  EXPECT_NE(n.error().find("UNIQUE"), std::string::npos) << n.error();
  EXPECT_EQ(memberships(), (Rows{{"A", "member"}}));
  EXPECT_EQ(selected(), "A");
  // The team rows, written before the memberships, stay; the next sync refreshes them.
  EXPECT_EQ(db_.rows("SELECT count(*) FROM team WHERE external_id = 'B'"), (Rows{{"1"}}));
}

TEST_F(TeamSync, ATeamThatCannotBeWrittenLeavesNoTeamOfTheSync) {
  // ABORT undoes only the failing insert. Team A, listed before it, can vanish only if the sync
  // rolls back its team writes together.
  db_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON team WHEN NEW.external_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto n = sync({member("A", "creator"), member("bad", "member")});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Team insert failed: refused");
  EXPECT_EQ(db_.rows("SELECT count(*) FROM team"), (Rows{{"0"}}));
  EXPECT_EQ(selected(), "NULL");  // the user row stays, without a selection
  db_.exec("DROP TRIGGER refuse");
  // The same list goes through once the trigger is gone, so the failed attempt left nothing that
  // blocks a retry.
  ASSERT_OK(sync({member("A", "creator"), member("bad", "member")}));
  EXPECT_EQ(selected(), "A");
}

// Breaks the steps from last to first: memberships, then teams, then the user. Each new failure
// must come earlier in the sync than the one before, or the older error would still be reported,
// so the order of the drops matters.
TEST_F(TeamSync, DatabaseFailuresNameTheirStep) {
  db_.exec("DROP TABLE user_team");
  auto n = sync({member("A", "member")});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with("user_team replacement failed: ")) << n.error();
  db_.exec("DROP TABLE team");
  n = sync({member("A", "member")});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with("Team query failed: ")) << n.error();
  // Needs the user row, which the failed syncs above left behind. The bad time makes reading that
  // user fail, so even an empty list returns an error.
  db_.exec("UPDATE user SET created_at = 'not a time'");
  n = sync({});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with("User query failed: ")) << n.error();
}

TEST(FirstCreatorMembership, MatchesTheRoleExactly) {
  std::vector<CloudMembershipResponse> list = {member("A", "Creator"), member("B", "creator "),
                                               member("C", "creator"), member("D", "creator")};
  // The result points into the list itself, so comparing addresses shows that C was found and not
  // D, which has the same role.
  EXPECT_EQ(first_creator_membership(list), &list[2]);
  // Removes D and then C, leaving only the near misses: a capital letter and a trailing space.
  list.pop_back();
  list.pop_back();
  EXPECT_EQ(first_creator_membership(list), nullptr);
}

}  // namespace
}  // namespace kestrin::account
