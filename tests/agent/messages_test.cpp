// The conversation rebuilt from a stored session, as a golden text: the summary in place of the
// steps it covers, human prompts with skills, replies with their done tags, result groups of
// every kind, the cache markers and the workspace context.
#include "agent/run/messages/messages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent_fixture.hpp"
#include "golden.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent::test {
namespace {

std::string dump(const std::vector<llm::LlmMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (const auto* a = std::get_if<llm::AssistantMessage>(&m)) {
      out += "=== assistant\n" + a->text + "\n";
    } else if (const auto* u = std::get_if<llm::UserMessage>(&m)) {
      if (const auto* text = std::get_if<std::string>(&u->content)) {
        out += "=== user\n" + *text + "\n";
      } else {
        for (const auto& p : std::get<std::vector<llm::ContentPart>>(u->content)) {
          const auto& t = std::get<llm::TextPart>(p);
          out += std::string("=== user part") + (t.cache_control ? " [ephemeral]" : "") + "\n" +
                 t.text + "\n";
        }
      }
    }
  }
  return out;
}

nlohmann::json run_result(std::string status, nlohmann::json output, std::string summary,
                          nlohmann::json notes = nlohmann::json::array(),
                          nlohmann::json review = nullptr) {
  return {{"content_type", "result_execute_python"},
          {"status", status},
          {"title", "Load sales"},
          {"code", "x"},
          {"filename", "data/load_sales.py"},
          {"output", output},
          {"summary", summary},
          {"elapsed_ms", 1530},
          {"notes", notes},
          {"chart_review", review},
          {"exit_code", status == "error" ? 1 : 0},
          {"version", 2}};
}

TEST_F(AgentTest, MessagesOfAStoredSessionWithACompactionSummary) {
  auto id = create_session("First question, summarised away");
  const std::string project = *project_of(id);
  // 1-2: covered by the summary below, with 0.
  add_step(id, "assistant", assistant("Old reply"));
  add_step(id, "result", run_result("success", "old", "old summary"));
  // 3: a prompt with an expanded skill.
  nlohmann::json skilled = human("Check it /verify");
  skilled["skill_expansions"] = {
      {{"skill_key", "verify"}, {"prompt_snapshot", "Run the checklist.\n"}, {"builtin", true}}};
  add_step(id, "human", skilled);
  // 4-7: a reply with its done tags (a human step follows later), and a result group of four.
  add_step(id, "assistant",
           assistant("Working.<done><context>Found it</context></done><done/>", true));
  add_step(id, "result",
           run_result("success", {{"rows", 3}}, "",
                      {{{"type", "finding"}, {"text", "Sales rose."}},
                       {{"type", "methodology"}, {"text", "hidden"}}},
                      {{"has_issues", true},
                       {"issue_summary", "Labels overlap"},
                       {"fix_suggestion", "Rotate them"}}));
  add_step(id, "result",
           {{"content_type", "result_read_file"},
            {"status", "error"},
            {"path", "../x.py"},
            {"code", ""},
            {"version", nullptr},
            {"error", "Invalid path: '../x.py'"}});
  add_step(id, "result", nlohmann::json{{"content_type", "result_unknown"}});
  add_step(id, "result",
           {{"content_type", "result_flarn_app"},
            {"status", "success"},
            {"title", nullptr},
            {"code", ""},
            {"filename", "apps/a.py"},
            {"output", "Started."},
            {"exit_code", 0},
            {"elapsed_ms", nullptr},
            {"port", 8050},
            {"chart_review", {{"has_issues", true}, {"issue_summary", "Empty chart"}}},
            {"version", 1}});
  // 8: a hidden nudge, 9: an upload without text, 10-11: a reply with a dependency result.
  add_step(id, "human", human("continue", true));
  nlohmann::json upload = human("  ");
  upload["uploaded_files"] = {"sales.csv"};
  add_step(id, "human", upload);
  add_step(id, "assistant", assistant("<list_dependencies/>"));
  add_step(id, "result",
           {{"content_type", "result_dependencies"},
            {"status", "success"},
            {"action", "list"},
            {"output", "Current dependencies:\npandas"},
            {"dependencies", {"pandas"}},
            {"promoted", false}});
  // 12: the latest turn, an empty reply, and a result that follows no reply (13 after 12's).
  add_step(id, "human", human("Last question"));
  add_step(id, "assistant", assistant(""));
  add_step(id, "system",
           {{"content_type", "system"}, {"event", "info"}, {"message", "m"}, {"title", nullptr}});
  add_step(id, "result", run_result("error", "Traceback: boom", ""));

  exec(
      "INSERT INTO session_compaction_summaries (id, session_id, summary, "
      "compacted_up_to_sequence, created_at, updated_at) VALUES ('s1', ?, 'The summary.', 2, "
      "'2025-06-01 10:00:00', '2025-06-01 10:00:00')",
      {id});
  // Two artifacts, one without version events, which the listing leaves out.
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES ('a1', ?, "
      "'charts/b.py', '2025-06-01 10:00:00'), ('a2', ?, 'charts/a.py', '2025-06-01 10:00:00')",
      {project, project});
  exec(
      "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) VALUES "
      "('v1', 'a1', 'x', '2025-06-01 10:00:00')");
  exec(
      "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
      "change_type, created_at) VALUES ('e1', 'a1', 3, 'v1', 'agent_generated', "
      "'2025-06-01 10:00:00')");
  // The working folder with one upload of a fixed size and time, and the utilities folder.
  const auto work = std::filesystem::path(app_data()) / "projects" / project;
  std::filesystem::create_directories(work / "uploads");
  std::filesystem::create_directories(work / "utils");
  std::ofstream(work / "uploads" / "sales.csv") << std::string(1536, 'x');
  std::filesystem::last_write_time(work / "uploads" / "sales.csv",
                                   std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                       std::chrono::sys_days(std::chrono::year(2025) / 6 / 1) +
                                       std::chrono::hours(14) + std::chrono::minutes(3))));

  auto conn = pool().get();
  ASSERT_OK(conn);
  auto rows = db::load_session_steps(conn->get(), id);
  ASSERT_OK(rows);
  log::CaptureSink logs;
  auto built = run::messages::build_messages(conn->get(), id, project, *rows, app_data());
  ASSERT_OK(built);
  expect_golden("messages.txt", dump(*built));
  EXPECT_TRUE(
      logs.contains("Failed to parse result step content_json: ", "kestrin::agent::messages"));
  EXPECT_TRUE(logs.contains(fmt::format("[messages] session={} messages={}", id, built->size()),
                            "kestrin::agent::messages"));
}

// A session whose first steps a salvaged database could not give back begins with a reply; the
// conversation still opens with a user turn, the session's question where it reads.
TEST_F(AgentTest, MessagesOfASessionThatLostItsFirstStepsOpenWithAUserTurn) {
  struct Case {
    const char* prompt;
    const char* opening;
  };
  const Case cases[] = {
      {"Which region sells most?", "[User message]\nWhich region sells most?"},
      {"",
       "[User message]\n(The start of this conversation could not be read back. Continue "
       "from what follows.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto id = create_session(c.prompt);
    add_step(id, "assistant", assistant("First answer"));
    add_step(id, "result", run_result("success", "rows", "3 rows"));
    add_step(id, "assistant", assistant("Second answer"));
    // As the salvage leaves it: the question is gone, a system step says so in its place.
    exec(
        "UPDATE research_steps SET step_type = 'system', content_json = "
        "'{\"content_type\":\"system\",\"detail\":\"1\",\"event\":\"steps_lost\"}' "
        "WHERE session_id = ? AND sequence_number = 0",
        {id});
    auto conn = pool().get();
    ASSERT_OK(conn);
    auto rows = db::load_session_steps(conn->get(), id);
    ASSERT_OK(rows);
    auto built = run::messages::build_messages(conn->get(), id, std::nullopt, *rows, app_data());
    ASSERT_OK(built);
    ASSERT_GE(built->size(), 3u);
    const auto* first = std::get_if<llm::UserMessage>(&built->front());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dump({built->front()}), "=== user\n" + std::string(c.opening) + "\n");
    EXPECT_TRUE(std::holds_alternative<llm::AssistantMessage>((*built)[1]));
  }
}

TEST(MessagesWithPrefill, AddsThePrefillOnlyWhenAskedAndNotEmpty) {
  const llm::LlmMessage first = llm::SystemMessage{"sys", std::nullopt};
  const std::vector<llm::LlmMessage> list = {llm::UserMessage{std::string("u")}};
  EXPECT_EQ(run::messages::messages_with_prefill(first, list, "so far", false).size(), 2u);
  EXPECT_EQ(run::messages::messages_with_prefill(first, list, "", true).size(), 2u);
  auto with = run::messages::messages_with_prefill(first, list, "so far", true);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(std::get<llm::AssistantMessage>(with[2]).text, "so far");
}

}  // namespace
}  // namespace kestrin::agent::test
