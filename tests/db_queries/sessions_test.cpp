/*
 * Tests reading, counting and updating research sessions on the migrated global database. Rows are
 * set up with the fixture's helpers or raw SQL, changed through the library's update calls and
 * read back, mostly as whole rows, to show both what moved and what stayed. Updates report the
 * number of rows they touched, so an unknown id gives 0, while loading an unknown id is a
 * not-found error. Several checks compare against kT0, the creation time that the fixture writes.
 */
#include <gtest/gtest.h>

#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "db_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

using test::GlobalDb;
using test::must;

class SessionQueries : public GlobalDb {};

// The same instant as the text that add_session stores in created_at and updated_at; change both
// together, or the checks for untouched times fail.
const Timestamp kT0 = *Timestamp::from_civil(2026, 1, 1, 0, 0, 0);

TEST_F(SessionQueries, SelectListNamesEveryColumnInRowOrder) {
  auto st = prepare(
      conn_, Query{"SELECT " + research_session_columns_sql() + " FROM `research_sessions`", {}});
  ASSERT_OK(st);
  std::vector<std::string> names;
  for (int i = 0; i < st->column_count(); ++i) names.push_back(st->column_name(i));
  // Fixes both names and order, so a column added to or moved within the select list has to be
  // changed here too.
  EXPECT_EQ(names,
            (std::vector<std::string>{"id", "prompt", "status", "created_at", "updated_at", "name",
                                      "thumbnails_json", "team_id", "is_example", "project_id"}));
}

TEST_F(SessionQueries, ValuesAreBoundNeverWrittenIntoTheText) {
  // A quote, double quotes, a comment marker and a question mark: pasted into the SQL text, the
  // single quote would end the literal early and the rest would be parsed as SQL.
  const std::string odd = "it's \"odd\" -- ?";
  // The project has to exist under the same odd id before the session can be linked to it below,
  // because foreign keys are enforced.
  add_project(odd);
  add_session(odd);
  add_session("other");
  EXPECT_EQ(load_session_by_id(conn_, odd).value().id, odd);
  EXPECT_EQ(count_session_by_id(conn_, odd).value(), 1);
  const auto t = *Timestamp::from_civil(2026, 3, 23, 12, 0, 5, 123'456'700);
  EXPECT_EQ(update_session_status(conn_, odd, odd, t).value(), 1);
  EXPECT_EQ(update_session_project(conn_, odd, odd).value(), 1);
  auto row = load_session_by_id(conn_, odd).value();
  EXPECT_EQ(row.status, odd);
  EXPECT_EQ(row.project_id, odd);
  // The arguments are the new status, the time and the status to look for. The session's status is
  // the odd text by now, so exactly one row matches and "other" stays running.
  EXPECT_EQ(mark_running_sessions_interrupted(conn_, odd, t, odd).value(), 1);
  EXPECT_EQ(load_session_by_id(conn_, "other").value().status, "running");
}

TEST_F(SessionQueries, ReadsWholeRowsWithAbsentOptionalsAndBooleans) {
  add_session("bare");
  // Written by hand to get values the helper never produces: a fraction of a second, a time with
  // an offset, and a boolean stored as 7.
  must(conn_.execute(
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, name, "
      "thumbnails_json, team_id, is_example) VALUES ('full', 'q', 'done', "
      "'2026-02-03 04:05:06.789', '2026-02-03T05:05:06+01:00', 'Named', '[]', 'team-1', 7)"));

  auto bare = load_session_by_id(conn_, "bare");
  ASSERT_OK(bare);
  EXPECT_EQ(bare->prompt, "prompt of bare");
  EXPECT_EQ(bare->status, "running");
  EXPECT_EQ(bare->created_at, kT0);
  EXPECT_EQ(bare->name, std::nullopt);
  EXPECT_EQ(bare->thumbnails_json, std::nullopt);
  EXPECT_EQ(bare->team_id, std::nullopt);
  EXPECT_EQ(bare->project_id, std::nullopt);
  EXPECT_FALSE(bare->is_example);

  auto full = load_session_by_id(conn_, "full");
  ASSERT_OK(full);
  EXPECT_EQ(format_timestamp(full->created_at), "2026-02-03 04:05:06.789");
  // Stored as 05:05:06+01:00, which is 04:05:06 in UTC. With no fraction stored, none is printed.
  EXPECT_EQ(format_timestamp(full->updated_at), "2026-02-03 04:05:06");
  EXPECT_EQ(full->name, "Named");
  EXPECT_EQ(full->thumbnails_json, "[]");
  EXPECT_EQ(full->team_id, "team-1");
  // Any nonzero integer has to read as true, not just 1; the stored value is 7.
  EXPECT_TRUE(full->is_example);

  // Loading one session needs a row, so a missing id is an error that is_not_found recognises,
  // whereas the count below simply gives 0.
  auto missing = load_session_by_id(conn_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error()));

  EXPECT_EQ(count_session_by_id(conn_, "bare").value(), 1);
  EXPECT_EQ(count_session_by_id(conn_, "nope").value(), 0);
}

TEST_F(SessionQueries, SessionsWithoutProject) {
  EXPECT_TRUE(load_sessions_without_project(conn_).value().empty());
  add_project("p1");
  // A session that has a project is added first, so the list staying empty proves the filter
  // before there is anything to find.
  add_session("with", "running", "p1");
  EXPECT_TRUE(load_sessions_without_project(conn_).value().empty());
  add_session("a");
  add_session("b");
  auto rows = load_sessions_without_project(conn_);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Sorted so that the check does not depend on the order in which rows come back.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SessionQueries, AnUnreadableTimestampFailsTheWholeRead) {
  add_session("good");
  // Both sessions lack a project, so the query reaches the good row and the bad one. One
  // unreadable value fails the entire call; no partial list is returned, and the message quotes
  // the stored text.
  must(
      conn_.execute("INSERT INTO research_sessions (id, prompt, created_at, updated_at) VALUES "
                    "('bad', 'q', 'last tuesday', '2026-01-01 00:00:00')"));
  auto rows = load_sessions_without_project(conn_);
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().message.find("Invalid datetime last tuesday"), std::string::npos)
      << rows.error().message;
}

TEST_F(SessionQueries, StatusUpdateMovesOnlyStatusAndUpdatedAt) {
  add_project("p1");
  add_session("s1", "running", "p1");
  auto before = load_session_by_id(conn_, "s1").value();
  const auto t = *Timestamp::from_civil(2026, 5, 6, 7, 8, 9, 100);

  EXPECT_EQ(update_session_status(conn_, "s1", "interrupted", t).value(), 1);
  auto after = load_session_by_id(conn_, "s1").value();
  EXPECT_EQ(after.status, "interrupted");
  EXPECT_EQ(after.updated_at, t);
  // Puts the two expected changes back, so that comparing whole rows shows no other field moved.
  after.status = before.status;
  after.updated_at = before.updated_at;
  EXPECT_EQ(after, before);
  // 100 nanoseconds need all nine digits, so the fraction is written as .000000100 instead of
  // being cut to milliseconds.
  EXPECT_EQ(stored_text("SELECT updated_at FROM research_sessions WHERE id = 's1'", {}),
            "2026-05-06 07:08:09.000000100");

  // An unknown id is a successful update of 0 rows, so callers have to look at the count to notice
  // it.
  EXPECT_EQ(update_session_status(conn_, "nope", "done", t).value(), 0);
}

TEST_F(SessionQueries, ProjectUpdateLeavesUpdatedAt) {
  add_session("s1");
  add_project("p1");
  EXPECT_EQ(update_session_project(conn_, "s1", "p1").value(), 1);
  auto row = load_session_by_id(conn_, "s1").value();
  EXPECT_EQ(row.project_id, "p1");
  // Moving a session to a project does not count as a change to it: updated_at keeps the fixture's
  // time, unlike after a status update.
  EXPECT_EQ(row.updated_at, kT0);
  EXPECT_EQ(update_session_project(conn_, "nope", "p1").value(), 0);
  // The project must exist: foreign keys are enforced.
  EXPECT_FALSE(update_session_project(conn_, "s1", "no-such-project").has_value());
}

TEST_F(SessionQueries, RecoveryTurnsOnlyRunningSessionsIntoInterrupted) {
  add_session("r1", "running");
  add_session("r2", "running");
  add_session("w", "waiting_for_answer");
  add_session("d", "done");
  const auto t = *Timestamp::from_civil(2026, 12, 15, 3, 0, 0);
  EXPECT_EQ(mark_running_sessions_interrupted(conn_, "interrupted", t, "running").value(), 2);
  for (auto [id, status] : {std::pair{"r1", "interrupted"},
                            {"r2", "interrupted"},
                            {"w", "waiting_for_answer"},
                            {"d", "done"}}) {
    auto row = load_session_by_id(conn_, id).value();
    EXPECT_EQ(row.status, status) << id;
    // Only the two rows that were running take the new time; the waiting and finished sessions
    // keep kT0.
    EXPECT_EQ(row.updated_at, std::string(status) == "interrupted" ? t : kT0) << id;
  }
  // A second run finds nothing left in the running state, so repeating the recovery changes no
  // rows.
  EXPECT_EQ(mark_running_sessions_interrupted(conn_, "interrupted", t, "running").value(), 0);
}

}  // namespace
}  // namespace kestrin::db
