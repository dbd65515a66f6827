// Compaction: where the summarised part ends, what the summary call is sent, how the summary is
// stored and how the session's phase is put back.
#include "agent/run/compaction/compaction.hpp"

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "db/compaction.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent::run::compaction {
namespace {

using agent::test::AgentTest;
using agent::test::reply;

// One letter makes one step: 'a' is an assistant step, 'h' a human one and any other letter a
// result. Sequence numbers start at 0 and equal the index.
std::vector<db::ResearchStepRow> rows_of(std::string_view types) {
  std::vector<db::ResearchStepRow> rows;
  for (char t : types) {
    db::ResearchStepRow r;
    r.sequence_number = static_cast<int32_t>(rows.size());
    r.step_type = t == 'a' ? "assistant" : t == 'h' ? "human" : "result";
    rows.push_back(r);
  }
  return rows;
}

// The boundary is the index of the first kept step and so also the number of steps to summarise. A
// turn begins at an assistant step.
TEST(CompactionBoundary, KeepsTheLastTurns) {
  struct Case {
    std::string_view types;
    unsigned keep;
    size_t boundary;
  };
  // In "harara" the assistant steps are at 1, 3 and 5. Keeping 2 turns means keeping from index 3,
  // so steps 0 to 2 are summarised.
  const Case cases[] = {
      {"harara", 2, 3},  // human, assistant, result | assistant, result, assistant
      {"harara", 0, 6},  // everything
      {"hrr", 3, 3},     // no assistant step: everything
      {"arhar", 5, 0},   // fewer turns than asked, first step a turn: nothing
      {"", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    EXPECT_EQ(compaction_boundary(rows_of(c.types), c.keep), c.boundary);
  }
}

class Compaction : public AgentTest {
 protected:
  std::vector<db::ResearchStepRow> session_steps(const std::string& id) { return steps(id); }
};

// The steps get sequences 0 to 7, and keeping one turn leaves only step 7 out of the summary.
// Three compactions follow in one session: a first summary, a repeat with nothing to do, and an
// update.
TEST_F(Compaction, SummarisesThePrefixFoldsInTheLastSummaryAndRestoresThePhase) {
  auto id = create_session("Count the orders");
  // A hidden human step is sent to the model, but it must not count as the most recent user
  // message. The expected prompt still names "Count the orders" there.
  add_step(id, "human", human("a hidden note", true));
  add_step(id, "assistant", assistant("Loading."));
  add_step(id, "result",
           {{"content_type", "result_execute_python"},
            {"status", "success"},
            {"code", ""},
            {"filename", "a.py"},
            {"output", {{"rows", 3}}},
            {"summary", ""},
            {"notes", nlohmann::json::array()},
            {"exit_code", 0}});
  // The read_file result and the system step below must not show up in the prompt. They lie before
  // the boundary all the same, so the summary counts as covering them.
  add_step(id, "result",
           {{"content_type", "result_read_file"},
            {"status", "success"},
            {"path", "a.py"},
            {"code", "x"},
            {"version", 1},
            {"error", nullptr}});
  add_step(id, "system", {{"content_type", "system"}, {"event", "info"}});
  // With no text field this step cannot be rendered. It is skipped with a log line and must not
  // make the whole compaction fail.
  add_step(id, "human", nlohmann::json{{"content_type", "human"}});  // unreadable
  add_step(id, "assistant", assistant("Latest turn."));

  // A phase is set beforehand so that the test can tell restoring it from merely clearing the
  // compaction's own phase.
  services_->phases->set_session_phase(id, "running_code");
  gateway_.push(reply("  First summary.  "));
  log::CaptureSink logs;
  auto changed = compact_session(*services_, pool(), std::nullopt, id, session_steps(id), 1);
  ASSERT_OK(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(services_->phases->lookup_session_phase(id), "running_code");
  EXPECT_TRUE(logs.contains("[compaction] Skipping malformed human step"));

  auto bodies = request_bodies("session_compaction");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "claude-haiku-4-5");
  EXPECT_FALSE(bodies[0].contains("max_tokens"));
  auto texts = agent::test::message_texts(bodies[0]);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "system: " + std::string(compaction_system_text()));
  // The length pins the system text, which the comparison above cannot do because it calls the
  // same function on both sides.
  EXPECT_EQ(compaction_system_text().size(), 846u);
  EXPECT_EQ(texts[1],
            "user: Session steps to summarise:\n[User]\nCount the orders\n\n---\n\n[User]\na "
            "hidden note\n\n---\n\n[Assistant]\nLoading.\n\n---\n\n[Result: result_execute_python "
            "status=success]\n{\"rows\":3}\n\nMost recent user message (must be preserved "
            "precisely in the summary):\nCount the orders");

  db::SessionCompactionSummaryRow first;
  {
    auto conn = pool().get();
    auto row = db::load_compaction_summary(conn->get(), id);
    ASSERT_OK(row);
    ASSERT_TRUE(*row);
    first = **row;
  }
  EXPECT_EQ(first.summary, "First summary.");
  // The last summarised step has sequence 6. That step was skipped as unreadable, yet it must be
  // covered, or the next compaction would take it up again.
  EXPECT_EQ(first.compacted_up_to_sequence, 6);
  EXPECT_EQ(first.created_at, first.updated_at);

  // Nothing new before the kept turn: no call.
  auto again = compact_session(*services_, pool(), std::nullopt, id, session_steps(id), 1);
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(request_bodies("session_compaction").size(), 1u);

  // A later compaction sends only the prior summary and the new steps, and updates the row.
  add_step(id, "assistant", assistant("Newest."));
  // "Newest." has sequence 8 and is now the kept turn. Only step 7 lies between the old summary's
  // end at 6 and the new boundary.
  gateway_.push(reply("Second summary."));
  auto second = compact_session(*services_, pool(), std::nullopt, id, session_steps(id), 1);
  ASSERT_OK(second);
  EXPECT_TRUE(*second);
  texts = agent::test::message_texts(request_bodies("session_compaction").at(1));
  EXPECT_EQ(texts[1],
            "user: Prior session summary:\nFirst summary.\n\nNew steps to "
            "incorporate:\n[Assistant]\nLatest turn.");
  auto conn = pool().get();
  auto row = db::load_compaction_summary(conn->get(), id);
  ASSERT_OK(row);
  // The same id and created_at show that the existing row was updated and not replaced by a second
  // one.
  EXPECT_EQ((*row)->id, first.id);
  EXPECT_EQ((*row)->created_at, first.created_at);
  EXPECT_EQ((*row)->summary, "Second summary.");
  EXPECT_EQ((*row)->compacted_up_to_sequence, 7);
}

TEST_F(Compaction, AFailedOrEmptySummaryChangesNothing) {
  auto id = create_session();
  add_step(id, "assistant", assistant("a"));
  // A rejected request and a reply of only whitespace must end alike: a successful return of
  // false, with no summary stored. Keeping 0 turns makes every step eligible, so the calls are
  // really attempted.
  for (auto r : {agent::test::GatewayReply::with_status(400, "bad request"), reply(" \n ")}) {
    gateway_.push(r);
    auto changed = compact_session(*services_, pool(), std::nullopt, id, steps(id), 0);
    ASSERT_OK(changed);
    EXPECT_FALSE(*changed);
    EXPECT_FALSE(services_->phases->lookup_session_phase(id));  // none before, none after
  }
  auto conn = pool().get();
  auto row = db::load_compaction_summary(conn->get(), id);
  ASSERT_OK(row);
  EXPECT_FALSE(*row);
}

TEST_F(Compaction, AStoppedSessionGetsNoOldPhaseBack) {
  auto id = create_session();
  add_step(id, "assistant", assistant("a"));
  services_->phases->set_session_phase(id, "running_code");
  gateway_.push(reply("summary"));
  std::stop_source stopped;
  // The stop is requested before the call, so the queued reply is not turned into a summary. The
  // earlier "running_code" must not return either, since a stopped session is no longer running
  // code.
  stopped.request_stop();
  auto changed =
      compact_session(*services_, pool(), std::nullopt, id, steps(id), 0, stopped.get_token());
  ASSERT_OK(changed);
  EXPECT_FALSE(*changed);  // the call itself ended at once
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));

  // A phase someone else set while the call ran is left alone.
  services_->phases->set_session_phase(id, "compacting");
  // The replacement happens only if the current phase equals the expected one. The phase is
  // "compacting" and not "writing_code", so the call returns false and changes nothing.
  EXPECT_FALSE(services_->phases->replace_session_phase_if(id, "writing_code", std::nullopt));
  EXPECT_EQ(services_->phases->lookup_session_phase(id), "compacting");
}

}  // namespace
}  // namespace kestrin::agent::run::compaction
