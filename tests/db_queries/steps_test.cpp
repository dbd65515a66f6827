/*
 * Checks the step queries on two levels: the exact SQL text and binds that the statement builders
 * return, and the rows and errors that appear when the statements run on a real database. A
 * session has to be added before steps can be stored in it. Steps then get in either by
 * execute_step_insert, which uses the number the test chose, or by append_research_step, which
 * picks the number itself; mixing the two lets a test shape the numbering and watch how the append
 * reacts. The last two tests force collisions with a trigger and then let several threads compete
 * for numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/pool.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "db_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

using test::GlobalDb;
using test::must;

class StepQueries : public GlobalDb {
 protected:
  // The id is built from session, number and type, so step("s1", 0) has the id "step-s1-0-human".
  // Two steps that differ in type alone clash on the number but not on the id, while two identical
  // calls clash on both.
  NewResearchStep step(const std::string& session, int32_t n, const std::string& type = "human",
                       const std::string& content = "{}") {
    return NewResearchStep{"step-" + session + "-" + std::to_string(n) + "-" + type,
                           session,
                           n,
                           type,
                           content,
                           *Timestamp::from_civil(2026, 1, 1, 0, 0, 0)};
  }
  // Keeps the order in which load_session_steps returns the rows, so comparing the result with a
  // list checks the order as well as the content.
  std::vector<int32_t> numbers(const std::string& session) {
    auto rows = load_session_steps(conn_, session);
    EXPECT_OK(rows);
    std::vector<int32_t> out;
    for (const auto& r : *rows) out.push_back(r.sequence_number);
    return out;
  }
};

// Compares whole texts, so a change in quoting, column order or bind order shows up here without a
// database.
TEST(StepStatements, TextsQuoteQualifyAndBindInOrder) {
  const std::string cols =
      "`research_steps`.`id`, `research_steps`.`session_id`, `research_steps`.`sequence_number`, "
      "`research_steps`.`step_type`, `research_steps`.`content_json`, "
      "`research_steps`.`created_at`";
  EXPECT_EQ(research_steps_columns_sql(), cols);
  NewResearchStep s{"id1",    "s1",        7,
                    "result", "{\"a\":1}", *Timestamp::from_civil(2026, 3, 23, 12, 0, 5)};
  Query ins = insert_research_step_sql(s);
  EXPECT_EQ(ins.sql,
            "INSERT INTO `research_steps` (`id`, `session_id`, `sequence_number`, `step_type`, "
            "`content_json`, `created_at`) VALUES (?, ?, ?, ?, ?, ?)");
  // The binds must stand in the order of the column list. The 32-bit number is bound as int64_t
  // and the time as text, without a fraction because it has none.
  EXPECT_EQ(ins.binds, (std::vector<Value>{std::string("id1"), std::string("s1"), int64_t{7},
                                           std::string("result"), std::string("{\"a\":1}"),
                                           std::string("2026-03-23 12:00:05")}));
  // Searching backwards from position 0 can match at the very start and nowhere else, so a result
  // of 0 means that the text begins with this.
  EXPECT_EQ(insert_or_ignore_research_step_sql(s).sql.rfind(
                "INSERT OR IGNORE INTO `research_steps` (", 0),
            0u);
  EXPECT_EQ(select_max_step_sequence_sql("s1").sql,
            "SELECT max(`research_steps`.`sequence_number`) FROM `research_steps` "
            "WHERE (`research_steps`.`session_id` = ?) LIMIT ?");
  EXPECT_EQ(select_session_steps_sql("s1").sql,
            "SELECT " + cols +
                " FROM `research_steps` WHERE (`research_steps`.`session_id` = ?) "
                "ORDER BY `research_steps`.`sequence_number` ASC");
  Query by_type = select_step_content_by_type_sql("s1", "result");
  EXPECT_EQ(by_type.sql,
            "SELECT `research_steps`.`content_json` FROM `research_steps` "
            "WHERE ((`research_steps`.`session_id` = ?) AND (`research_steps`.`step_type` = ?)) "
            "ORDER BY `research_steps`.`sequence_number` ASC");
  EXPECT_EQ(by_type.binds, (std::vector<Value>{std::string("s1"), std::string("result")}));
  EXPECT_EQ(select_step_by_id_sql("x").binds, (std::vector<Value>{std::string("x"), int64_t{1}}));
}

TEST_F(StepQueries, NumberingStartsAtZeroAndFollowsTheHighest) {
  add_session("s1");
  // The maximum over no rows is null and is read as nullopt. Reading it as 0 would make an empty
  // session look like one that already holds step 0.
  EXPECT_EQ(load_max_step_sequence(conn_, "s1").value(), std::nullopt);
  auto first = append_research_step(conn_, "s1", "human", "{\"content_type\":\"human\"}");
  ASSERT_OK(first);
  EXPECT_EQ(first->sequence_number, 0);
  EXPECT_EQ(first->content_json, "{\"content_type\":\"human\"}");
  EXPECT_EQ(first->id.size(), 36u);
  // The time is in whole steps of 100 ns. The next check compares the complete record with the
  // stored one, so the text written for the time has to keep those digits.
  EXPECT_EQ(first->created_at.nanos % 100, 0u);
  EXPECT_EQ(load_step_by_id(conn_, first->id).value(), *first);

  // Places 1 to 4 after the appended 0, so the highest is 4 and the next append gets 5.
  for (int32_t n = 1; n <= 4; ++n) must(execute_step_insert(conn_, step("s1", n)));
  EXPECT_EQ(load_max_step_sequence(conn_, "s1").value(), 4);
  EXPECT_EQ(append_research_step(conn_, "s1", "assistant", "{}")->sequence_number, 5);

  // A gap left by another writer is not filled: numbers follow the highest.
  must(execute_step_insert(conn_, step("s1", 9)));
  // Numbers 6 to 8 stay free: the highest is 9, so this step gets 10.
  EXPECT_EQ(append_research_step(conn_, "s1", "system", "{}")->sequence_number, 10);

  // The last 32-bit number ends the session's numbering instead of wrapping around.
  must(execute_step_insert(conn_, step("s1", std::numeric_limits<int32_t>::max())));
  // The stage is MaxSequence, so the append gives up while working out the number and not in the
  // insert.
  auto full = append_research_step(conn_, "s1", "human", "{}");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().stage, AppendStepStage::MaxSequence);
}

TEST_F(StepQueries, TakenNumberIsAUniqueViolationOnlyWithinItsSession) {
  add_session("s1");
  add_session("s2");
  must(execute_step_insert(conn_, step("s1", 0)));
  // The other type gives this step another id, which leaves the pair of session and number as the
  // one thing that can clash.
  auto again = execute_step_insert(conn_, step("s1", 0, "assistant", "{\"other\":1}"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is_unique_violation(again.error())) << again.error().message;
  auto rows = load_session_steps(conn_, "s1").value();
  ASSERT_EQ(rows.size(), 1u);
  // The refused insert has not replaced the row: the type is still that of the first step.
  EXPECT_EQ(rows[0].step_type, "human");
  must(execute_step_insert(conn_, step("s2", 0)));

  // Same id: also a unique violation.
  auto dup_id = execute_step_insert(conn_, step("s1", 0));
  ASSERT_FALSE(dup_id.has_value());
  EXPECT_TRUE(is_unique_violation(dup_id.error()));
}

TEST_F(StepQueries, DatabaseRefusesUnknownKindsAndSessions) {
  add_session("s1");
  // The table's CHECK constraint refuses this type. The error must not pass for a unique
  // violation, because that is the kind of error the append answers with another attempt.
  auto kind = execute_step_insert(conn_, step("s1", 0, "tool"));
  ASSERT_FALSE(kind.has_value());
  EXPECT_FALSE(is_unique_violation(kind.error()));
  EXPECT_NE(kind.error().message.find("CHECK"), std::string::npos) << kind.error().message;

  auto orphan = execute_step_insert(conn_, step("ghost", 0));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_NE(orphan.error().message.find("FOREIGN KEY"), std::string::npos);
  // A session that does not exist looks like an empty one when the highest number is read, so the
  // append gets as far as the insert, where the foreign key stops it.
  auto appended = append_research_step(conn_, "ghost", "human", "{}");
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().stage, AppendStepStage::Insert);
  EXPECT_TRUE(numbers("s1").empty());
}

TEST_F(StepQueries, ReadsInNumberOrderAndByKind) {
  add_session("s1");
  add_session("s2");
  // Inserted out of order, so that ascending output proves the sorting. Odd numbers become
  // "result" steps, which is why 1 and 3 come back by kind.
  for (int32_t n : {3, 0, 2, 1}) {
    must(execute_step_insert(conn_, step("s1", n, n % 2 == 1 ? "result" : "human",
                                         "{\"n\":" + std::to_string(n) + "}")));
  }
  // Would turn up among the results of s1 if the query did not filter by session.
  must(execute_step_insert(conn_, step("s2", 0, "result", "{\"other\":true}")));
  EXPECT_EQ(numbers("s1"), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(load_step_contents_by_type(conn_, "s1", "result").value(),
            (std::vector<std::string>{"{\"n\":1}", "{\"n\":3}"}));
  EXPECT_TRUE(load_step_contents_by_type(conn_, "s1", "system").value().empty());
  // An unknown session gives an empty list, whereas an unknown step id is a not-found error.
  EXPECT_TRUE(load_session_steps(conn_, "nope").value().empty());
  auto missing = load_step_by_id(conn_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(StepQueries, TextColumnReaderSkipsNullsAndRefusesOtherKinds) {
  add_session("a");
  must(conn_.execute("UPDATE research_sessions SET name = 'named' WHERE id = 'a'"));
  add_session("b");
  auto st = prepare(conn_, Query{"SELECT name FROM research_sessions ORDER BY id", {}});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(collect_text_column_rows(*st).value(), std::vector<std::string>{"named"});

  // SQLite types each value by itself, so one column can hold the text 'x' and then the integer 5.
  // The reader fails as a whole instead of returning the 'x' it has already read.
  auto numbers_st = prepare(conn_, Query{"SELECT 'x' UNION ALL SELECT 5", {}});
  ASSERT_TRUE(numbers_st.has_value());
  EXPECT_FALSE(collect_text_column_rows(*numbers_st).has_value());
}

TEST_F(StepQueries, AppendJoinsTheCallersTransaction) {
  add_session("s1");
  {
    // The appends have to work while the caller's transaction is open. The second one sees the
    // uncommitted first and gets 1, and the rollback then removes both.
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(append_research_step(conn_, "s1", "human", "{}").has_value());
    auto second = append_research_step(conn_, "s1", "assistant", "{}");
    ASSERT_OK(second);
    EXPECT_EQ(second->sequence_number, 1);
    ASSERT_TRUE(tx->rollback().has_value());
  }
  EXPECT_TRUE(numbers("s1").empty());
}

// The trigger stores a row with the same session and number just before the real one, so the real
// one violates uniqueness. Its WHEN clause passes over ids that start with 'clash-', which are the
// trigger's own rows.
TEST_F(StepQueries, TakenNumbersAreRetriedThenReported) {
  add_session("s1");
  // Every insert finds its number already taken: the trigger writes it first.
  must(conn_.execute(
      "CREATE TEMP TRIGGER clash BEFORE INSERT ON research_steps WHEN NEW.id NOT LIKE 'clash-%' "
      "BEGIN INSERT INTO research_steps VALUES ('clash-' || NEW.id, NEW.session_id, "
      "NEW.sequence_number, 'system', '{}', NEW.created_at); END"));
  log::CaptureSink sink;
  AppendStepSettings settings;
  // A short wait between the attempts keeps the test quick.
  settings.retry_wait = std::chrono::milliseconds(1);
  auto r = append_research_step(conn_, "s1", "human", "{}", settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, AppendStepStage::Insert);
  EXPECT_TRUE(is_unique_violation(r.error().error));
  EXPECT_TRUE(sink.contains("sequence_number collision for session s1 on attempt 0, retrying",
                            "kestrin::agent::db"));
  EXPECT_TRUE(sink.contains("sequence_number collision for session s1 on attempt 1, retrying",
                            "kestrin::agent::db"));
  EXPECT_EQ(r.error().display().rfind("Failed to insert research step: ", 0), 0u)
      << r.error().display();
  // Attempts count from 0. Attempts 0 and 1 each log a retry; the failure after them is returned
  // to the caller without such a line.
  EXPECT_EQ(sink.count("sequence_number collision"), 2u);
  // A failed INSERT also undoes what its trigger wrote, so no 'clash-' rows stay behind.
  EXPECT_TRUE(numbers("s1").empty());
}

// Several writers on one session, each through its own connection of a pool or a connection of
// its own, on a WAL file on disk: every append succeeds and the numbers are 0..n-1 exactly.
TEST_F(StepQueries, ConcurrentWritersGetEveryNumberOnce) {
  add_session("shared");
  auto mode = prepare(conn_, Query{"PRAGMA journal_mode", {}});
  // Stops here if the file is not in WAL mode, as the result would then say nothing about the
  // setup this test is meant for.
  ASSERT_TRUE(mode.has_value() && mode->step().value());
  ASSERT_EQ(mode->get_text(0), "wal");
  log::CaptureSink sink;
  auto pool = DbPool::build(db_uri(file_), PoolSettings::global());
  ASSERT_OK(pool);

  // (4 + 2) * 150 makes 900 appends, so the numbers must be 0 to 899.
  constexpr int kPoolThreads = 4, kOwnThreads = 2, kPerThread = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPoolThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto conn = pool->get();
        // The threads just count failures, in an atomic; the checks run on the main thread after
        // the joins.
        if (!conn || !append_research_step(**conn, "shared", "human", "{}")) ++failures;
      }
    });
  }
  for (int t = 0; t < kOwnThreads; ++t) {
    threads.emplace_back([&] {
      // Opened inside the thread, so that no two threads share this connection.
      Connection own = test::open_db(file_);
      for (int i = 0; i < kPerThread; ++i) {
        if (!append_research_step(own, "shared", "result", "{}")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  const int total = (kPoolThreads + kOwnThreads) * kPerThread;
  std::vector<int32_t> expected(total);
  for (int i = 0; i < total; ++i) expected[i] = i;
  EXPECT_EQ(numbers("shared"), expected);
  // Not one collision was even logged, so the writers did not get their numbers by way of the
  // retries.
  EXPECT_EQ(sink.count("sequence_number collision"), 0u);
}

}  // namespace
}  // namespace kestrin::db
