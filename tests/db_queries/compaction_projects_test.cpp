/*
 * Covers how compaction summaries and research projects are written, from statement text and binds
 * to the rows stored on disk. The summary tests drive one store call that inserts on a session's
 * first write and updates the same row afterwards, then check the unique rule underneath it by
 * inserting directly. The project tests insert through the library and read back through the
 * shared column list and row reader. Between them, plain Query values are checked for bind types,
 * debug text and whether a statement may be cached.
 */
#include <gtest/gtest.h>

#include "db/classic_projects.hpp"
#include "db/compaction.hpp"
#include "db/research_projects.hpp"
#include "db_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

using test::GlobalDb;

class CompactionStore : public GlobalDb {};
class ProjectInsert : public GlobalDb {
 protected:
  // Builds its SELECT from the library's own column list and decodes with the matching reader, so
  // the two are tested as a pair. Call it only for an id that has been stored, since the result is
  // dereferenced.
  ResearchProjectRow load(const std::string& id) {
    auto st = prepare(conn_, Query{"SELECT " + research_project_columns_sql() +
                                       " FROM `research_projects` WHERE id = ?",
                                   {id}});
    EXPECT_TRUE(st.has_value());
    auto row = fetch_one<ResearchProjectRow>(*st, read_research_project_row);
    EXPECT_OK(row);
    return *row;
  }
};

TEST(CompactionStatements, TextsAndBinds) {
  // The limit is a placeholder too, so this statement carries a bind besides the session id.
  EXPECT_EQ(select_compaction_summary_id_sql("s1").sql,
            "SELECT `session_compaction_summaries`.`id` FROM `session_compaction_summaries` "
            "WHERE (`session_compaction_summaries`.`session_id` = ?) LIMIT ?");
  // The last argument is in nanoseconds: 500'000'000 is half a second, which the bind below shows
  // as .500.
  const auto t = *Timestamp::from_civil(2026, 3, 23, 12, 0, 5, 500'000'000);
  Query upd = update_compaction_summary_sql("sum", 12, t, "id1");
  EXPECT_EQ(upd.sql,
            "UPDATE `session_compaction_summaries` SET `summary` = ?, "
            "`compacted_up_to_sequence` = ?, `updated_at` = ? "
            "WHERE (`session_compaction_summaries`.`id` = ?)");
  // Binds follow the placeholders from left to right, so the id of the WHERE clause comes last,
  // after the three SET values.
  EXPECT_EQ(upd.binds,
            (std::vector<Value>{std::string("sum"), int64_t{12},
                                std::string("2026-03-23 12:00:05.500"), std::string("id1")}));
  EXPECT_EQ(insert_compaction_summary_sql({"i", "s", "x", 1, t, t}).sql,
            "INSERT INTO `session_compaction_summaries` (`id`, `session_id`, `summary`, "
            "`compacted_up_to_sequence`, `created_at`, `updated_at`) VALUES (?, ?, ?, ?, ?, ?)");
}

TEST(QueryServices, BindTypesCacheFlagAndDebugRendering) {
  Query q{"SELECT ? , ?, ?, ?, ?",
          {Null{}, int64_t{-3}, 2.5, std::string("it's"), std::vector<uint8_t>{1, 2, 3}}};
  EXPECT_EQ(q.bind_types(),
            (std::vector<std::string_view>{"NULL", "INTEGER", "REAL", "TEXT", "BLOB"}));
  // Text is shown as an SQL literal with its inner quote doubled, while a blob shows only its size
  // and not its bytes.
  EXPECT_EQ(q.debug_string(),
            "SELECT ? , ?, ?, ?, ? -- binds: [NULL, -3, 2.5, 'it''s', <blob of 3 bytes>]");
  EXPECT_TRUE(select_compaction_summary_id_sql("s1").cacheable);
  // An IN list whose length varies per call is not worth keeping prepared, and a statement
  // built from such a part inherits that.
  Query list = select_project_data_views_sql({"a", "b"});
  EXPECT_FALSE(list.cacheable);
  Query whole{"SELECT 1", {}};
  append(whole, std::move(list));
  EXPECT_FALSE(whole.cacheable);
}

TEST_F(CompactionStore, FirstWriteInsertsLaterWritesUpdateTheSameRow) {
  // A session without a summary is a successful read holding nullopt, so callers can tell it from
  // a failed query.
  EXPECT_EQ(load_compaction_summary_id(conn_, "s1").value(), std::nullopt);
  EXPECT_EQ(load_compaction_summary(conn_, "s1").value(), std::nullopt);

  // A fraction of just 100 nanoseconds: the equality checks on t1 below fail if storing rounds to
  // milliseconds or microseconds.
  const auto t1 = *Timestamp::from_civil(2026, 1, 1, 10, 0, 0, 100);
  // No session row is needed: the table has no foreign key.
  ASSERT_TRUE(store_compaction_summary(conn_, "s1", "first", 10, t1).has_value());
  auto first = load_compaction_summary(conn_, "s1").value();
  ASSERT_TRUE(first.has_value());
  // The caller passes no id, so the store makes one; 36 characters is the length of a hyphenated
  // UUID.
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->summary, "first");
  EXPECT_EQ(first->compacted_up_to_sequence, 10);
  EXPECT_EQ(first->created_at, t1);
  EXPECT_EQ(first->updated_at, t1);
  EXPECT_EQ(load_compaction_summary_id(conn_, "s1").value(), first->id);

  const auto t2 = *Timestamp::from_civil(2026, 1, 2, 10, 0, 0);
  ASSERT_TRUE(store_compaction_summary(conn_, "s1", "second", 25, t2).has_value());
  auto second = load_compaction_summary(conn_, "s1").value();
  ASSERT_TRUE(second.has_value());
  // The second write keeps the row's id and its created_at of t1; only the summary, the sequence
  // and updated_at move on.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->session_id, "s1");
  EXPECT_EQ(second->created_at, t1);
  EXPECT_EQ(second->summary, "second");
  EXPECT_EQ(second->compacted_up_to_sequence, 25);
  EXPECT_EQ(second->updated_at, t2);

  // A write for another session must leave the summary of s1 alone.
  ASSERT_TRUE(store_compaction_summary(conn_, "s2", "other", 1, t2).has_value());
  EXPECT_EQ(load_compaction_summary(conn_, "s1").value()->summary, "second");
}

TEST_F(CompactionStore, RowsWrittenWithColumnDefaultsRead) {
  // Leaves out summary and both timestamps, so the reader has to cope with what the schema fills
  // in.
  ASSERT_TRUE(conn_
                  .execute("INSERT INTO session_compaction_summaries (id, session_id, "
                           "compacted_up_to_sequence) VALUES ('x', 's', 3)")
                  .has_value());
  auto row = load_compaction_summary(conn_, "s").value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->summary, "");
  // The default time has whole seconds only. The lower bound below lies in November 2023, which
  // rules out a zero or epoch default.
  EXPECT_EQ(row->created_at.nanos, 0u);
  EXPECT_GT(row->created_at.unix_seconds, 1'700'000'000);
}

TEST_F(CompactionStore, SecondInsertForASessionIsRefused) {
  const auto t = Timestamp::now();
  ASSERT_TRUE(execute(conn_, insert_compaction_summary_sql({"a", "s1", "x", 1, t, t})).has_value());
  // Bypasses the store's lookup and uses a fresh id, so the violation can only come from the
  // repeated session_id.
  auto again = execute(conn_, insert_compaction_summary_sql({"b", "s1", "y", 2, t, t}));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is_unique_violation(again.error()));
  EXPECT_EQ(load_compaction_summary(conn_, "s1").value()->summary, "x");
}

TEST(ProjectStatements, AbsentValuesLeaveTheirColumnsOut) {
  const auto t = *Timestamp::from_civil(2026, 3, 23, 12, 0, 5);
  // Team and archive time are absent, which drops their columns and binds: four remain of the six
  // in the full form below. A dropped column takes its schema default instead of an explicit NULL.
  NewResearchProject bare{"p1", "Name", std::nullopt, t, t, std::nullopt};
  Query q = insert_research_project_sql(bare);
  EXPECT_EQ(q.sql,
            "INSERT INTO `research_projects` (`id`, `name`, `created_at`, `updated_at`) "
            "VALUES (?, ?, ?, ?)");
  EXPECT_EQ(q.binds.size(), 4u);

  NewResearchProject full{"p1", "Name", "team", t, t, t};
  EXPECT_EQ(research_project_values_sql(full).sql,
            "(`id`, `name`, `team_id`, `created_at`, `updated_at`, `archived_at`) "
            "VALUES (?, ?, ?, ?, ?, ?)");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this prefix.
  EXPECT_EQ(insert_or_ignore_research_project_sql(full).sql.rfind(
                "INSERT OR IGNORE INTO `research_projects` (`id`, ", 0),
            0u);
}

TEST_F(ProjectInsert, InsertsAndReadsBack) {
  const auto t = *Timestamp::from_civil(2026, 3, 23, 12, 0, 5, 250'000'000);
  NewResearchProject with_team{"p1", "One", "team-1", t, t, std::nullopt};
  EXPECT_EQ(execute_research_project_insert(conn_, with_team).value(), 1);
  EXPECT_EQ(load("p1"), with_team);
  // Looks at the raw text as well, since a round trip would also succeed with a format that only
  // this library can read. 250'000'000 nanoseconds are stored as .250.
  EXPECT_EQ(
      stored_text("SELECT created_at FROM research_projects WHERE id = ?", {std::string("p1")}),
      "2026-03-23 12:00:05.250");

  NewResearchProject bare{"p2", "Two", std::nullopt, t, t, std::nullopt};
  EXPECT_EQ(execute_research_project_insert(conn_, bare).value(), 1);
  EXPECT_EQ(load("p2"), bare);

  NewResearchProject archived{"p3", "Three", std::nullopt, t, t, t};
  EXPECT_EQ(execute_research_project_insert(conn_, archived).value(), 1);
  EXPECT_EQ(load("p3").archived_at, t);
}

TEST_F(ProjectInsert, DuplicateIdFailsAndKeepsTheFirstRow) {
  const auto t = *Timestamp::from_civil(2026, 3, 23, 12, 0, 5);
  NewResearchProject first{"p1", "First", std::nullopt, t, t, std::nullopt};
  ASSERT_TRUE(execute_research_project_insert(conn_, first).has_value());
  // Name and team differ from the first row, so an insert that overwrote it would show in the
  // comparison below.
  auto dup = execute_research_project_insert(conn_, {"p1", "Second", "t", t, t, std::nullopt});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(is_unique_violation(dup.error()));
  EXPECT_EQ(load("p1"), first);
  // With OR IGNORE the same conflict is a success that reports 0 rows written, so the count is how
  // a caller learns that nothing was inserted.
  EXPECT_EQ(execute(conn_, insert_or_ignore_research_project_sql(
                               {"p1", "Third", std::nullopt, t, t, std::nullopt}))
                .value(),
            0);
  EXPECT_EQ(load("p1"), first);
}

}  // namespace
}  // namespace kestrin::db
