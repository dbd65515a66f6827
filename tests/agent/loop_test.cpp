// Scripted sessions: the real loop against the fake gateway on a real database, each checking the
// steps it stored (kinds, contents, order), the session's status and its phase.
#include "agent/run/loop/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/run/step/step.hpp"
#include "agent_fixture.hpp"
#include "db/compaction.hpp"
#include "research/step_content.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent::test {
namespace {

using Types = std::vector<std::string>;

// A reply that finishes a session. Tests queue it last, so that the loop stops instead of asking
// the gateway for another reply. Its thinking block is parsed first, which puts the done block at
// index 1 of the stored parsed list.
constexpr std::string_view kDone =
    "<thinking>The answer is known.</thinking>\n<done>\n<follow_up_prompt>Next?</follow_up_prompt>"
    "\n<follow_up_questions>\n- One\n- Two\n- Three\n</follow_up_questions>\n</done>";

// Tells the loop's own model calls from others that reach the same gateway, such as the request
// for a compaction summary. It looks for the exact text in the raw body, with no space after the
// colon, so it relies on the body being serialised compactly.
bool is_agent_request(const fakes::RecordedRequest& r) {
  return r.body.find("\"studio_prompt_source\":\"agent_engine_loop\"") != std::string::npos;
}

// A reply without tags counts as the final answer: one model call is enough, and the loop adds the
// done step itself.
TEST_F(AgentTest, TextOnlyReplyClosesTheSessionAsDone) {
  gateway_.push(reply("The file has 3 columns."));
  auto id = create_session();
  run_session(id);
  EXPECT_EQ(step_types(id), (Types{"human", "assistant", "system:done"}));
  auto c = contents(id);
  EXPECT_EQ(c[1].second["text"], "The file has 3 columns.");
  EXPECT_EQ(c[1].second["premature_done"], false);
  EXPECT_EQ(c[1].second["parsed"][0]["type"], "unwrapped");
  // Compared as a whole object, so an extra or missing key fails too, and message has to be an
  // explicit null.
  EXPECT_EQ(c[2].second, (nlohmann::json{{"content_type", "system"},
                                         {"event", "done"},
                                         {"message", nullptr},
                                         {"title", "Analysis complete"}}));
  EXPECT_EQ(status(id), "done");
  // The phase is kept apart from the stored status, so each is checked: a finished session must
  // leave no phase behind.
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));

  // The request: the agent's model and limits, the system prompt first, the session's message.
  auto bodies = request_bodies("agent_engine_loop");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "claude-sonnet-5-5");
  EXPECT_EQ(bodies[0]["max_tokens"], 16384);
  EXPECT_EQ(bodies[0]["additional_properties"]["studio_conversation_id"], id);
  EXPECT_EQ(bodies[0]["additional_properties"]["team_id"], "");
  auto texts = message_texts(bodies[0]);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("system: <reference>\nYou are a data analyst assistant."));
  EXPECT_EQ(texts[1], "user: [User message]\nAnalyse the sales");
}

// A reply that only plans neither acts nor finishes. The loop then stores a hidden human step,
// sends it to the model like a user's message and calls again, so two replies are queued.
TEST_F(AgentTest, PlanOnlyReplyGetsTheHiddenNudgeThenDone) {
  gateway_.push(reply("<todos>\n- Load\n- Chart\n</todos>"));
  gateway_.push(reply(std::string(kDone)));
  auto id = create_session();
  run_session(id);
  EXPECT_EQ(step_types(id), (Types{"human", "assistant", "human", "assistant", "system:done"}));
  auto c = contents(id);
  EXPECT_EQ(c[2].second["text"], "continue");
  EXPECT_EQ(c[2].second["hidden"], true);
  EXPECT_EQ(c[3].second["parsed"][1]["type"], "done");
  EXPECT_EQ(status(id), "done");
  // The system prompt is message 0, so the nudge, stored as step 2, is message 3: system, human,
  // assistant, nudge.
  auto texts = message_texts(request_bodies("agent_engine_loop").at(1));
  EXPECT_EQ(texts.at(3), "user: [User message]\ncontinue");
}

// Both kinds of block hand the turn to the user. The loop returns without a system:done step and
// clears the phase, although the session is not finished and can be run again once an answer is
// stored.
TEST_F(AgentTest, QuestionsAndCredentialRequestsWaitForTheUser) {
  const std::string ask =
      "<thinking>Two date columns exist.</thinking>\n<ask_user>\n<context>Two dates.</context>\n"
      "<question id=\"d\" type=\"radio\">\n<text>Which?</text>\n<option value=\"a\">A</option>\n"
      "</question>\n</ask_user>";
  const std::string credential =
      "<set_credential>\n<key>FRED_API_KEY</key>\n<context>Needed.</context>\n</set_credential>";
  for (const std::string& text : {ask, credential}) {
    SCOPED_TRACE(text);
    gateway_.push(reply(text));
    auto id = create_session();
    run_session(id);
    EXPECT_EQ(step_types(id), (Types{"human", "assistant"}));
    EXPECT_EQ(status(id), "waiting_for_answer");
    EXPECT_FALSE(services_->phases->lookup_session_phase(id));
  }

  // The answer, stored as the sessions API stores it, reaches the model on the next turn.
  auto id = create_session("Chart the orders");
  gateway_.push(reply(ask));
  run_session(id);
  add_step(id, "result",
           {{"content_type", "result_ask_user"},
            {"status", "success"},
            {"output", "Use the order date."},
            {"responses", nlohmann::json::array()}});
  // The second run picks up the same session from its stored steps, so the answer has to be stored
  // before it starts.
  gateway_.push(reply(std::string(kDone)));
  run_session(id);
  EXPECT_EQ(step_types(id),
            (Types{"human", "assistant", "result_ask_user", "assistant", "system:done"}));
  EXPECT_EQ(status(id), "done");
  auto texts = message_texts(request_bodies("agent_engine_loop").back());
  // The answer is wrapped as a result and followed by the tags the model may use and the current
  // request, which is the prompt the session was created with.
  EXPECT_EQ(texts.at(3),
            "user: <result type=\"result_ask_user\" status=\"success\">\nUse the order date.\n"
            "</result>\n\nContinue. You can respond with <execute_python>, <writeup>, <flarn_app>, "
            "<read_file>, <edit_file>, <overwrite_file>, <install_dependency>, "
            "<remove_dependency>, <list_dependencies>, <ask_user>, <set_credential>, "
            "<text_response>, or <done>.\nThe current user request is: \"Chart the orders\"\n");
}

// A block that cannot be run still gets a result step, so the model learns of the failure and the
// session can end as done. The step's type is result_execute_python even though the block was a
// writeup, and the file name and title are carried over from the block.
TEST_F(AgentTest, ABlockWithoutItsExecutorIsAnErrorResultAndTheLoopGoesOn) {
  gateway_.push(
      reply("<writeup>\n<title>Report</title>\n<filename>reports/r.py</filename>\n<code>\nx = 1\n"
            "</code>\n</writeup>"));
  gateway_.push(reply(std::string(kDone)));
  auto id = create_session();
  run_session(id);
  EXPECT_EQ(step_types(id),
            (Types{"human", "assistant", "result_execute_python", "assistant", "system:done"}));
  auto result = contents(id)[2].second;
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["filename"], "reports/r.py");
  EXPECT_EQ(result["title"], "Report");
  EXPECT_EQ(result["exit_code"], -1);
  EXPECT_NE(result["output"].get<std::string>().find("not available"), std::string::npos);
  EXPECT_EQ(status(id), "done");
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
}

// The finish reason "length" marks a reply cut off by the output limit. The loop asks again with
// the partial text as the last assistant message and appends what comes back, so two calls give
// one stored step. The space at the end of the first part must survive, or the words would run
// together.
TEST_F(AgentTest, ACutOffReplyIsContinuedWithItsTextAsPrefill) {
  gateway_.push(reply({"Part one "}, "length"));
  gateway_.push(reply({"and part two."}, "stop"));
  auto id = create_session();
  run_session(id);
  EXPECT_EQ(step_types(id), (Types{"human", "assistant", "system:done"}));
  EXPECT_EQ(contents(id)[1].second["text"], "Part one and part two.");
  auto bodies = request_bodies("agent_engine_loop");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(message_texts(bodies[1]).back(), "assistant: Part one ");
}

TEST_F(AgentTest, TwoCutOffStepsInARowEndWithTheTruncationError) {
  // Six cut-off replies cover two steps of three attempts each. Within a step the texts are
  // joined, which gives three copies of the piece.
  for (int i = 0; i < 6; ++i) gateway_.push(reply({"é<execute_python>"}, "length"));
  auto id = create_session();
  run_session(id);
  EXPECT_EQ(gateway_.request_count(), 6u);  // three attempts per step, no fourth
  // Each cut-off step leaves three entries: the partial reply, a notice for the model and a notice
  // for the user. The second such step in a row adds the error and closes the session.
  EXPECT_EQ(step_types(id), (Types{"human", "assistant", "human", "system:info", "assistant",
                                   "human", "system:info", "system:error", "system:done"}));
  auto c = contents(id);
  const std::string cut = "é<execute_python>é<execute_python>é<execute_python>";
  EXPECT_EQ(c[1].second["text"], cut);
  EXPECT_EQ(c[1].second["hidden"], true);
  // The cut-off text is kept but parsed to nothing, so its unclosed <execute_python> gives no
  // block to run.
  EXPECT_EQ(c[1].second["parsed"], nlohmann::json::array());
  // The é is one character but two bytes, so a piece has 17 characters in 18 bytes, and the notice
  // must say 51, not 54.
  EXPECT_EQ(c[2].second["text"], run::step::cut_off_notice(3 * 17));  // characters, not bytes
  EXPECT_EQ(c[2].second["hidden"], true);
  EXPECT_EQ(c[3].second["details"], cut);
  EXPECT_EQ(c[3].second["message"], run::step::kTruncatedUserNotice);
  // The stored notice reads with the cut-off text as its detail, the form the steps route sends.
  auto notice = research::deserialize_step_content(steps(id)[3].content_json);
  ASSERT_OK(notice);
  ASSERT_TRUE(notice->get_if<research::SystemStepContent>());
  // The JSON key is details while the struct's field is detail, so this also checks that the
  // reader maps one to the other.
  EXPECT_EQ(notice->get_if<research::SystemStepContent>()->detail, cut);
  EXPECT_EQ(c[7].second["message"], run::loop::kRepeatedTruncation);
  // The error step is followed by a done step here, so the status is done, unlike after a failed
  // model call, which leaves error.
  EXPECT_EQ(status(id), "done");
}

// A session with four turns, so that keeping three leaves one to summarise.
std::string long_session(AgentTest& t, std::string_view first_prompt) {
  // The prompt is step 0, and turn i adds an assistant step at 2i + 1 and its result at 2i + 2.
  // Turn 0 therefore ends at sequence 2 and the last turn at 8.
  auto id = t.create_session(std::string(first_prompt));
  for (int i = 0; i < 4; ++i) {
    t.add_step(id, "assistant", AgentTest::assistant(fmt::format("turn {}", i)));
    t.add_step(id, "result",
               {{"content_type", "result_execute_python"},
                {"status", "success"},
                {"title", "Step"},
                {"code", ""},
                {"filename", "a.py"},
                {"output", "ok"},
                {"summary", ""},
                {"elapsed_ms", 10},
                {"notes", nlohmann::json::array()},
                {"chart_review", nullptr},
                {"exit_code", 0}});
  }
  return id;
}

// The first loop call is refused as too long, which leads to one summary request and then a second
// loop call that succeeds. Replies are chosen by the kind of request, so the summary call cannot
// take a reply meant for the loop.
TEST_F(AgentTest, AnOverlongConversationIsCompactedAndRetried) {
  std::atomic<int> agent_calls{0};
  respond_ = [&](const fakes::RecordedRequest& r) -> std::optional<fakes::FakeReply> {
    if (!is_agent_request(r)) return reply("Summary of the first turn.");
    if (agent_calls++ == 0) return GatewayReply::with_status(400, "prompt is too long: 300000");
    return reply(std::string(kDone));
  };
  auto id = long_session(*this, "Find the trend");
  run_session(id);
  EXPECT_EQ(agent_calls.load(), 2);
  EXPECT_EQ(request_bodies("session_compaction").size(), 1u);
  {
    auto conn = pool().get();
    auto summary = db::load_compaction_summary(conn->get(), id);
    ASSERT_OK(summary);
    ASSERT_TRUE(*summary);
    EXPECT_EQ((*summary)->summary, "Summary of the first turn.");
    // Keeping three of the four turns summarises the prompt and the first turn with its result.
    EXPECT_EQ((*summary)->compacted_up_to_sequence, 2);
  }
  auto texts = message_texts(request_bodies("agent_engine_loop").back());
  // The summary stands in for steps 0 to 2 and comes straight after the system prompt, as a user
  // message.
  EXPECT_EQ(texts.at(1),
            "user: [Session context summary — earlier steps compressed]\nSummary of the first "
            "turn.");
  EXPECT_EQ(step_types(id).back(), "system:done");
  EXPECT_EQ(status(id), "done");
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
}

// Every loop call is refused, so each rung makes a new summary and tries once more: 1 + 3 = 4 loop
// calls and 3 summaries. After the last refusal the session ends with an error step and no done
// step.
TEST_F(AgentTest, ACompactionLadderThatNeverFitsEndsWithTheTooLongError) {
  std::atomic<int> agent_calls{0}, summaries{0};
  respond_ = [&](const fakes::RecordedRequest& r) -> std::optional<fakes::FakeReply> {
    if (!is_agent_request(r)) return reply(fmt::format("Summary {}", ++summaries));
    ++agent_calls;
    // Worded differently from the refusal in the test above; both must be recognised as a
    // conversation that is too long, or no compaction would start.
    return GatewayReply::with_status(400, "context_length_exceeded");
  };
  auto id = long_session(*this, "Find the trend");
  run_session(id);
  EXPECT_EQ(agent_calls.load(), 4);  // the first call and one retry per rung
  EXPECT_EQ(summaries.load(), 3);
  auto c = contents(id);
  EXPECT_EQ(c.back().second["event"], "error");
  EXPECT_EQ(c.back().second["message"],
            "The conversation has grown too long for the model's context window. Please start a "
            "new session to continue your analysis.");
  EXPECT_EQ(status(id), "error");
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
}

// One script of failing replies and the step it must leave. Only the start of the message is
// compared, so the detail after it may vary.
struct ErrorCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::vector<GatewayReply> replies;
  std::string event;
  std::string message_start;
};

class LlmErrors : public AgentTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LlmErrors, EndTheSessionWithAnErrorStep) {
  const ErrorCase& c = GetParam();
  // Where a case holds two equal replies, a second attempt meets the same failure as the first.
  for (const auto& r : c.replies) gateway_.push(r);
  auto id = create_session();
  run_session(id);
  auto contents_ = contents(id);
  ASSERT_EQ(contents_.size(), 2u);
  const auto& step = contents_[1].second;
  EXPECT_EQ(step["event"], c.event);
  EXPECT_TRUE(step["message"].get<std::string>().starts_with(c.message_start)) << step["message"];
  EXPECT_EQ(step["title"], nullptr);
  // Exactly four keys, the same ones as in other system steps: content_type, event, message and
  // title, with title as an explicit null.
  EXPECT_EQ(step.size(), 4u);
  EXPECT_EQ(status(id), "error");
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
}

// The tool call arrives on a stream that is itself in order and fails only because its arguments
// are not JSON. Status 402 is told apart from the other failures by its own event and message.
INSTANTIATE_TEST_SUITE_P(
    Agent, LlmErrors,
    ::testing::Values(
        ErrorCase{"authentication",
                  {GatewayReply::with_status(401, "no"), GatewayReply::with_status(401, "no")},
                  "error",
                  "LLM call failed: "},
        ErrorCase{"rate_limit",
                  {GatewayReply::with_status(429, "slow"), GatewayReply::with_status(429, "slow")},
                  "error",
                  "LLM call failed: "},
        ErrorCase{"server_error",
                  {GatewayReply::with_status(500, "down"), GatewayReply::with_status(500, "down")},
                  "error",
                  "LLM call failed: "},
        ErrorCase{"network",
                  {GatewayReply::dropped(), GatewayReply::dropped()},
                  "error",
                  "LLM call failed: "},
        ErrorCase{"unreadable_tool_call",
                  {GatewayReply::stream({sse::tool_call(0, "c1", "f", "{not json"),
                                         std::string(sse::kDone)})},
                  "error",
                  "LLM call failed: "},
        ErrorCase{"credits",
                  {GatewayReply::with_status(402, "{\"error\":\"insufficient_credits\"}")},
                  "insufficient_credits",
                  "AI usage limit reached"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, AStopInTheMiddleOfAStreamedReplyEndsTheTaskAndStoresNothing) {
  GatewayReply hang = GatewayReply::stream({sse::text("<thinking>Reading the file")});
  // The stream stays open after its one piece, so the stop finds the loop in the middle of a
  // reply.
  hang.stall = fakes::FakeReply::Stall::AfterPieces;
  gateway_.push(hang);
  auto id = create_session();
  // Started directly, because run_session returns only when the loop has ended and this reply
  // never finishes.
  agent_->start_session_task(id, pool());
  ASSERT_TRUE(gateway_.wait_for_stalls(1, std::chrono::seconds(60)));
  // Stopped once the reply's first text has reached the display.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The stall shows that the gateway has sent the piece, not that the loop has shown it, so the
  // test also waits for the first broadcast. The deadline turns a missing broadcast into a failure
  // instead of a hang.
  while (broadcasts().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(agent_->stop_session_task_for(id, std::chrono::seconds(60)),
            run::task_registry::StopOutcome::Ended);
  EXPECT_FALSE(agent_->lookup_session_entry(id));
  EXPECT_EQ(step_types(id), (Types{"human"}));
  EXPECT_EQ(status(id), "running");  // the caller of the stop decides the status
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
  // The thinking text shown so far was closed off.
  auto shown = broadcasts();
  // Needed before back(), which is undefined on an empty vector.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().text, "Reading the file");
  EXPECT_TRUE(shown.back().done);
}

TEST_F(AgentTest, AStopEndsTheRateLimitWait) {
  llm::LlmClientSettings slow = services_->llm->settings();
  // With a wait of an hour, the task can end within the 60 seconds allowed below only if the stop
  // interrupts the wait.
  slow.wexen.rate_limit_wait = std::chrono::hours(1);
  // The client is const, so changed settings need a new one, put in place before the session
  // starts.
  services_->llm = std::make_shared<const llm::LlmClient>(
      slow, std::make_shared<llm::AccessTokenCache>(
                []() -> std::expected<llm::TokenResponse, llm::AuthError> {
                  return llm::TokenResponse{"success", std::nullopt, Secret(std::string("t"))};
                }));
  gateway_.push(GatewayReply::with_status(429, "slow down"));
  auto id = create_session();
  agent_->start_session_task(id, pool());
  ASSERT_TRUE(gateway_.wait_for_requests(1, std::chrono::seconds(60)));
  EXPECT_EQ(agent_->stop_session_task_for(id, std::chrono::seconds(60)),
            run::task_registry::StopOutcome::Ended);
  // A second request would mean that the loop had tried again instead of stopping.
  EXPECT_EQ(gateway_.request_count(), 1u);
  EXPECT_EQ(step_types(id), (Types{"human"}));
}

TEST_F(AgentTest, ASecondStartReplacesTheFirstLoopWhichWritesNothing) {
  std::atomic<int> calls{0};
  respond_ = [&](const fakes::RecordedRequest&) -> std::optional<fakes::FakeReply> {
    // Only the first request gets the stalled stream; the loop that takes over gets a complete
    // reply.
    if (calls++ == 0) {
      GatewayReply hang = GatewayReply::stream({sse::text("first")});
      hang.stall = fakes::FakeReply::Stall::AfterPieces;
      return hang;
    }
    return reply(std::string(kDone));
  };
  auto id = create_session();
  const uint64_t first = agent_->start_session_task(id, pool());
  // The second start has to wait until the first loop holds the stalled reply. Otherwise the new
  // loop could make the first request and hang itself.
  ASSERT_TRUE(gateway_.wait_for_stalls(1, std::chrono::seconds(60)));
  const uint64_t second = agent_->start_session_task(id, pool());
  EXPECT_GT(second, first);
  ASSERT_TRUE(registry_->wait_for_idle(std::chrono::seconds(120)));
  EXPECT_EQ(calls.load(), 2);
  // Just one assistant step: the text "first" from the replaced loop must not be stored.
  EXPECT_EQ(step_types(id), (Types{"human", "assistant", "system:done"}));
  EXPECT_EQ(status(id), "done");
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
}

// Preparation comes before the first model call, so its failure leaves the gateway untouched and
// adds only an error step after the prompt.
TEST_F(AgentTest, AnEnvironmentThatCannotBePreparedEndsTheSessionBeforeAnyStep) {
  services_->executors.ensure_shared_session_venv =
      [](std::stop_token) -> std::expected<void, run::error::AgentError> {
    return std::unexpected(run::error::AgentError::other("uv is missing"));
  };
  auto id = create_session();
  run_session(id);
  EXPECT_EQ(gateway_.request_count(), 0u);
  auto c = contents(id);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].second["message"], "Failed to start session: uv is missing");
  EXPECT_EQ(status(id), "error");
}

TEST_F(AgentTest, AnExceptionInAStepEndsTheSessionWithItsErrorStep) {
  // Code execution stood in for by one that throws, as a fault of its own would.
  services_->executors.execute_code_block =
      [](const db::DbPool&, const code_steps::executors::CodeBlockRun&,
         std::stop_token) -> code_steps::executors::AgentResult<void> {
    throw std::runtime_error("the disk went away");
  };
  gateway_.push(
      reply("<execute_python>\n<title>Load</title>\n<filename>load.py</filename>\n<code>\nx = "
            "1\n</code>\n</execute_python>"));
  auto id = create_session();
  run_session(id);
  // The reply is stored before its code runs, so the assistant step remains. Unlike a missing
  // executor, one that throws leaves no result step, and the model is not called again.
  ASSERT_EQ(step_types(id), (Types{"human", "assistant", "system:error"}));
  EXPECT_EQ(contents(id)[2].second, (nlohmann::json{{"content_type", "system"},
                                                    {"event", "error"},
                                                    {"message",
                                                     "agent task panicked: the disk "
                                                     "went away"},
                                                    {"title", nullptr}}));
  EXPECT_EQ(status(id), "error");
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
}

TEST_F(AgentTest, AThinkingStreamThatThrowsFailsTheStep) {
  // The socket fan-out stood in for by one that throws.
  services_->broadcast = [](std::string_view, std::string_view, bool) {
    throw std::runtime_error("socket list corrupted");
  };
  // The vector is spelled out because two string literals in bare braces could also be read as the
  // iterator pair of a std::string.
  gateway_.push(
      reply(std::vector<std::string>{"<thinking>Looking</thinking>\n", "The data has 3 rows."}));
  auto id = create_session();
  run_session(id);
  // No assistant step here: a failure while showing the thinking text loses the reply, although
  // the gateway sent all of it.
  ASSERT_EQ(step_types(id), (Types{"human", "system:error"}));
  EXPECT_EQ(contents(id)[1].second["message"],
            fmt::format("thinking {} task panicked: socket list corrupted", id));
  EXPECT_EQ(status(id), "error");
  EXPECT_FALSE(services_->phases->lookup_session_phase(id));
}

TEST_F(AgentTest, ThinkingTextIsShownWhileTheReplyStreams) {
  // The thinking text is split across three pieces, with the tags attached to the first and last,
  // so the broadcasts must join the pieces and leave the tags out.
  gateway_.push(
      reply({"<thinking>Look", "ing at the", " data</thinking>\n", "The data has 3 rows."}));
  auto id = create_session();
  run_session(id);
  auto shown = broadcasts();
  ASSERT_FALSE(shown.empty());
  // Starts empty, so the first broadcast passes the prefix check whatever its text.
  std::string previous;
  for (const auto& b : shown) {
    EXPECT_EQ(b.session_id, id);
    EXPECT_TRUE(b.text.starts_with(previous)) << b.text;  // the whole text so far, growing
    previous = b.text;
  }
  EXPECT_EQ(shown.back().text, "Looking at the data");
  EXPECT_TRUE(shown.back().done);
  // Together with the check above, this puts the done mark on the last broadcast and on no earlier
  // one.
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const Broadcast& b) { return b.done; }),
            1);
}

}  // namespace
}  // namespace kestrin::agent::test
