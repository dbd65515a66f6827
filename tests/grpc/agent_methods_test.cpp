// The agent's prompt, context and block methods as the backend serves them: the summariser's
// and the prompt builder's texts, skills from the built-in documents and the custom-skills table,
// compaction against the fake LLM gateway with its summary read back from the database, and the
// execute methods' refusals and failure answers with what they leave in the session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/context/skills/skills.hpp"
#include "agent/context/system_prompt/system_prompt.hpp"
#include "db/compaction.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "grpc/backend_fixture.hpp"
#include "json/json.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::grpc {
namespace {

using ::kestrin::EnvManager;
namespace sse = fakes::sse;

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// A length-delimited field of a request written by hand.
std::string text_field(int number, const std::string& value) {
  return static_cast<char>(number << 3 | 2) + varint(value.size()) + value;
}

class AgentMethodsTest : public GrpcBackendTest {
 protected:
  void SetUp() override {
    config_.hosted_service_base_url = gateway_.base_url() + "/hosted";
    config_.agent_python = false;
    start_grpc();
    if (HasFatalFailure()) return;
    backend_->runtime().access_tokens->set_source(
        []() -> std::expected<llm::TokenResponse, llm::AuthError> {
          return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
        });
  }

  void sql(const std::string& statement, const std::vector<db::Value>& binds = {}) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_OK(conn);
    ASSERT_OK(conn->get().execute(statement, binds)) << statement;
  }

  void create_session(const std::string& id) {
    sql("INSERT INTO research_sessions (id, prompt, status, created_at, updated_at) VALUES (?, "
        "'q', 'completed', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {id});
  }

  void add_step(const std::string& session, const std::string& type, const nlohmann::json& c) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_OK(conn);
    ASSERT_TRUE(db::append_research_step(conn->get(), session, type, json::dump_sorted(c)));
  }

  std::vector<nlohmann::json> step_contents(const std::string& session) {
    auto conn = backend_->state()->global_pool.get();
    EXPECT_OK(conn);
    auto st = conn->get().prepare(
        "SELECT content_json FROM research_steps WHERE session_id = ? ORDER BY sequence_number");
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all({session}));
    std::vector<nlohmann::json> out;
    for (auto more = st->step(); more && *more; more = st->step()) {
      out.push_back(nlohmann::json::parse(st->get_text(0)));
    }
    return out;
  }

  std::optional<db::SessionCompactionSummaryRow> stored_summary(const std::string& session) {
    auto conn = backend_->state()->global_pool.get();
    EXPECT_OK(conn);
    auto row = db::load_compaction_summary(conn->get(), session);
    EXPECT_OK(row);
    return row ? *row : std::nullopt;
  }

  size_t compaction_calls() const {
    size_t n = 0;
    for (const auto& r : gateway_.requests()) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() &&
          body["additional_properties"].value("studio_prompt_source", "") == "session_compaction") {
        ++n;
      }
    }
    return n;
  }

  static fakes::GatewayReply summary_reply(const std::string& text) {
    return fakes::GatewayReply::stream(
        {sse::text(text), sse::finish("stop"), std::string(sse::kDone)});
  }

  test::Reply raw(const std::string& method, const std::string& message) {
    return client().call("/kestrin.EnvManager/" + method, {message});
  }

  fakes::FakeGateway gateway_;
};

TEST_F(AgentMethodsTest, SummarizeResultAnswersTheSummarisersText) {
  const struct {
    std::string name;
    std::string input;
    std::string summary;
  } cases[] = {
      {"empty", "", "Result: "},
      {"not JSON", "plain words", "Result: plain words"},
      {"500 bytes whole", std::string(500, 'x'), "Result: " + std::string(500, 'x')},
      {"501 bytes cut", std::string(501, 'x'), "Result: " + std::string(500, 'x') + "..."},
      {"cut before a character", std::string(499, 'x') + "\xc3\xa9",
       "Result: " + std::string(499, 'x') + "..."},
      {"markdown", R"({"type":"markdown","value":"# Totals"})", "Markdown: # Totals"},
      {"table", R"({"type":"dataframe","columns":["a"],"total_rows":1,"data":[{"a":"x"}]})",
       "DataFrame with 1 rows, columns: [a]\nAll rows:\n  a: x\nColumn stats:\n  a: 1 unique, "
       "e.g. [\"x\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::kestrin::SummarizeResultRequest request;
    request.set_output_json(c.input);
    ::kestrin::SummarizeResultResponse response;
    auto status = client().unary(&EnvManager::Stub::SummarizeResult, request, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.summary(), c.summary);
  }
}

TEST_F(AgentMethodsTest, ExpandSkillsAnswersKnownSkillsInTextOrderBuiltInFirst) {
  sql("INSERT INTO custom_skills (id, \"key\", prompt, created_at, updated_at) VALUES "
      "('c1', 'tidy', 'Tidy the columns.', '2026-01-01 00:00:00', '2026-01-01 00:00:00'), "
      "('c2', 'verify', 'Not the built-in one.', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  const std::string& verify = agent::context::skills::builtin_skill_documents().at("verify");

  ::kestrin::ExpandSkillsRequest request;
  request.set_text(
      "Please /verify, then /tidy). Read /data/x.csv, (/verify), /nosuch and /verify again");
  request.set_session_id("no-such-session");
  ::kestrin::ExpandSkillsResponse response;
  auto status = client().unary(&EnvManager::Stub::ExpandSkills, request, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.expansions_size(), 3);
  const std::tuple<std::string, std::string, bool> expected[] = {
      {"verify", verify, true}, {"tidy", "Tidy the columns.", false}, {"verify", verify, true}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(response.expansions(i).skill_key(), std::get<0>(expected[i]));
    EXPECT_EQ(response.expansions(i).prompt_snapshot(), std::get<1>(expected[i]));
    EXPECT_EQ(response.expansions(i).builtin(), std::get<2>(expected[i]));
  }

  // No reference at all: an empty list, a message of zero bytes.
  test::Reply none = raw("ExpandSkills", text_field(1, "no skills here / at all"));
  EXPECT_EQ(none.code, ::grpc::StatusCode::OK);
  EXPECT_EQ(none.body, "");
}

TEST_F(AgentMethodsTest, GetSystemPromptIsThePromptTheAgentBuilds) {
  const struct {
    std::string user_context;
    bool has_section;
  } cases[] = {{"", false}, {" \t\r\n", false}, {"\n  Use metric units.  \n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_context);
    ::kestrin::GetSystemPromptRequest request;
    request.set_user_context(c.user_context);
    ::kestrin::GetSystemPromptResponse response;
    auto status = client().unary(&EnvManager::Stub::GetSystemPrompt, request, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.system_prompt(),
              agent::context::system_prompt::build_system_prompt(c.user_context));
    EXPECT_EQ(response.system_prompt().find("<user_context>") != std::string::npos, c.has_section);
    if (c.has_section) {
      EXPECT_NE(response.system_prompt().find("\n\nUse metric units.\n</user_context>"),
                std::string::npos);
    }
  }
}

TEST_F(AgentMethodsTest, CompactSessionStoresTheSummaryAndAnswersItsText) {
  const auto steps = [&](const std::string& id) {
    create_session(id);
    add_step(id, "human",
             {{"content_type", "human"},
              {"text", "Count the orders"},
              {"hidden", false},
              {"uploaded_files", nlohmann::json::array()},
              {"source", "typed"},
              {"skill_expansions", nlohmann::json::array()}});
    for (int turn = 0; turn < 2; ++turn) {
      add_step(id, "assistant",
               {{"content_type", "assistant"},
                {"text", "Counting."},
                {"premature_done", false},
                {"parsed", nlohmann::json::array()},
                {"hidden", false}});
    }
  };
  // The count is read without sign and cut to 32 bits: 2^32 + 1 keeps one turn, and -1 as the
  // client of a signed field writes it asks for more turns than there are, which keeps every
  // turn and summarises the steps before the first.
  const struct {
    std::string session;
    uint64_t turns;
    int32_t compacted_up_to;
  } cases[] = {{"s-one", (uint64_t{1} << 32) + 1, 1}, {"s-all", ~uint64_t{0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    steps(c.session);
    gateway_.push(summary_reply("  The orders were counted.  "));
    test::Reply reply = raw("CompactSession", text_field(1, c.session) + "\x10" + varint(c.turns));
    ASSERT_EQ(reply.code, ::grpc::StatusCode::OK) << reply.message;
    ::kestrin::CompactSessionResponse response;
    ASSERT_TRUE(response.ParseFromString(reply.body));
    EXPECT_TRUE(response.compacted());
    EXPECT_EQ(response.summary(), "The orders were counted.");
    auto row = stored_summary(c.session);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->summary, "The orders were counted.");
    EXPECT_EQ(row->compacted_up_to_sequence, c.compacted_up_to);
  }
  EXPECT_EQ(compaction_calls(), 2u);

  // Nothing new to summarise: false, no summary, no model call, although a summary is stored.
  ::kestrin::CompactSessionRequest request;
  request.set_session_id("s-one");
  request.set_num_uncompressed_turns(1);
  test::Reply again = raw("CompactSession", request.SerializeAsString());
  EXPECT_EQ(again.code, ::grpc::StatusCode::OK);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(compaction_calls(), 2u);
}

TEST_F(AgentMethodsTest, CompactSessionOfNoSessionOrWithAFailedModelCallStoresNothing) {
  ::kestrin::CompactSessionRequest request;
  request.set_session_id("no-such-session");
  ::kestrin::CompactSessionResponse response;
  auto status = client().unary(&EnvManager::Stub::CompactSession, request, response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "Session not found");
  EXPECT_EQ(compaction_calls(), 0u);

  create_session("s-1");
  add_step("s-1", "assistant",
           {{"content_type", "assistant"},
            {"text", "a"},
            {"premature_done", false},
            {"parsed", nlohmann::json::array()},
            {"hidden", false}});
  gateway_.push(fakes::GatewayReply::with_status(400, "bad request"));
  request.set_session_id("s-1");
  status = client().unary(&EnvManager::Stub::CompactSession, request, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(response.compacted());
  EXPECT_FALSE(response.has_summary());
  EXPECT_EQ(compaction_calls(), 1u);
  EXPECT_FALSE(stored_summary("s-1"));
}

TEST_F(AgentMethodsTest, ExecuteMethodsRefuseAMissingProjectBeforeAnything) {
  create_session("s-1");
  const std::string code = "def display():\n    return 1\n";
  const struct {
    std::string name;
    std::string method;
    std::string message;
  } cases[] = {
      {"code block without project", "ExecuteCodeBlock",
       text_field(1, "s-1") + text_field(4, code) + text_field(5, "a.py")},
      {"code block with empty project", "ExecuteCodeBlock",
       text_field(1, "s-1") + text_field(4, code) + text_field(5, "a.py") + text_field(6, "")},
      {"app block without project", "ExecuteFlarnAppBlock",
       text_field(1, "s-1") + text_field(3, code) + text_field(4, "app.py")},
      {"app block with empty project", "ExecuteFlarnAppBlock",
       text_field(1, "s-1") + text_field(3, code) + text_field(4, "app.py") + text_field(5, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply = raw(c.method, c.message);
    EXPECT_EQ(reply.code, ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.message, "project_id is required");
  }
  EXPECT_TRUE(step_contents("s-1").empty());
}

TEST_F(AgentMethodsTest, ABlockThatCannotBeCarriedOutIsStoredAndOnlyAStepThatCannotStoreFails) {
  create_session("s-1");
  sql("INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
      "('p-1', 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
  sql("INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('a-1', 'p-1', 'case.py', '2026-01-01 00:00:00')");

  // The session receives the block's error result, and the answer is a success.
  ::kestrin::ExecuteCodeBlockRequest code;
  code.set_session_id("s-1");
  code.set_step_type("execute_python");
  code.set_title("Case");
  code.set_code("x = 1\n");
  code.set_filename("case.py");
  code.set_project_id("p-1");
  test::Reply stored = raw("ExecuteCodeBlock", code.SerializeAsString());
  EXPECT_EQ(stored.code, ::grpc::StatusCode::OK) << stored.message;
  EXPECT_EQ(stored.body, std::string("\x08\x01", 2));

  ::kestrin::ExecuteFlarnAppBlockRequest app;
  app.set_session_id("s-1");
  app.set_title("App");
  app.set_code("print('app')\n");
  app.set_filename("app.py");
  app.set_project_id("../elsewhere");
  test::Reply app_stored = raw("ExecuteFlarnAppBlock", app.SerializeAsString());
  EXPECT_EQ(app_stored.code, ::grpc::StatusCode::OK) << app_stored.message;
  EXPECT_EQ(app_stored.body, std::string("\x08\x01", 2));  // no port, no error

  auto steps = step_contents("s-1");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["content_type"], "result_execute_python");
  EXPECT_EQ(steps[0]["status"], "error");
  EXPECT_NE(steps[0]["output"].get<std::string>().find("An artifact already exists at 'case.py'"),
            std::string::npos);
  EXPECT_EQ(steps[1]["content_type"], "result_flarn_app");
  EXPECT_EQ(steps[1]["status"], "error");
  EXPECT_EQ(steps[1]["output"], "Execution failed: Invalid project_id: ../elsewhere");

  // Without a session row not even the error result can be stored: the step's failure is the
  // answer, with the status OK.
  app.set_session_id("no-such-session");
  ::kestrin::ExecuteFlarnAppBlockResponse failed;
  auto status = client().unary(&EnvManager::Stub::ExecuteFlarnAppBlock, app, failed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.port(), 0u);
  EXPECT_NE(failed.error(), "");
  EXPECT_TRUE(step_contents("no-such-session").empty());
}

}  // namespace
}  // namespace kestrin::grpc
