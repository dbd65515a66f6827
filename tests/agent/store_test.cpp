// The step store's own messages and the user's standing context.
#include "agent/run/store/store.hpp"

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent::run::store {
namespace {

using agent::test::AgentTest;

// Numbering continues from the step the new session already holds, so the first insert here gets
// 1. A step type the store rejects fails with one outer message, and the reason stays in causes.
TEST_F(AgentTest, StepsAreNumberedAndFailuresSayWhere) {
  auto id = create_session();  // its prompt is step 0
  auto conn = pool().get();
  ASSERT_OK(conn);
  auto next = insert_research_step(conn->get(), id, "system", "{}");
  ASSERT_OK(next);
  EXPECT_EQ(next->sequence_number, 1);
  auto bad = insert_research_step(conn->get(), id, "bogus", "{}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Failed to insert research step");
  EXPECT_FALSE(bad.error().causes.empty());
  // An id with no row is not an error: the call succeeds with an empty value, so callers must
  // check both layers.
  auto missing = load_research_session(conn->get(), "nope");
  ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(AgentTest, UserContextIsUsedOnlyWhenEnabledAndWellFormed) {
  auto conn = pool().get();
  ASSERT_OK(conn);
  EXPECT_EQ(load_user_context(conn->get()), "");  // no settings row
  // Only a boolean true beside a global_context yields text; "yes" does not count as enabled, and
  // the spaces in the last case are kept.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, ""},
      {R"({"enabled": true})", ""},
      {R"({"enabled": false, "global_context": "x"})", ""},
      {R"({"enabled": "yes", "global_context": "x"})", ""},
      {"not json", ""},
      {R"({"enabled": true, "global_context": "  Metric units. "})", "  Metric units. "},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored ? stored : "null");
    // Clearing the table each round leaves one row, so no case reads the value of the case before
    // it.
    ASSERT_OK(conn->get().exec("DELETE FROM settings"));
    ASSERT_OK(conn->get().execute(
        "INSERT INTO settings (id, user_context, sample_session_seeded) VALUES ('s', ?, 0)",
        {stored ? db::Value(std::string(stored)) : db::Value(db::Null{})}));
    EXPECT_EQ(load_user_context(conn->get()), expected);
  }
}

TEST(LastResultIsError, TheNewestReadableResultDecides) {
  auto row = [](std::string type, std::string content) {
    db::ResearchStepRow r;
    r.step_type = std::move(type);
    r.content_json = std::move(content);
    return r;
  };
  EXPECT_FALSE(last_result_is_error({}));
  // Going back from the newest row, "not json" is unreadable and the assistant row is no result,
  // so the older error decides.
  EXPECT_TRUE(
      last_result_is_error({row("result", R"({"status":"error"})"),
                            row("assistant", R"({"status":"x"})"), row("result", "not json")}));
  // A readable result without a status counts as no error, and being newer it overrides the error
  // before it.
  EXPECT_FALSE(last_result_is_error(
      {row("result", R"({"status":"error"})"), row("result", R"({"content_type":"x"})")}));
}

}  // namespace
}  // namespace kestrin::agent::run::store
