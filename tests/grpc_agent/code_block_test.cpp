// ExecuteCodeBlock on a real project: the block becomes an artifact, runs in the project's
// environment and is stored as the session's result step of its kind; the notes written after
// the run are given the user's standing context from the settings.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_gateway.hpp"
#include "grpc/backend_fixture.hpp"
#include "support/assert_ok.hpp"
#include "support/python_env.hpp"

namespace kestrin::grpc {
namespace {

namespace fs = std::filesystem;
using kestrin::test::runtime_interpreter;
using kestrin::test::test_resources;
using kestrin::test::write_text;

constexpr std::string_view kProject = "p-grpc";
constexpr std::string_view kSession = "s-grpc";

// Fixture that gives each test a started backend with one project, one finished session and a real
// Python environment for the code to run in. The fake gateway is a member, so it is already
// listening when SetUp reads its base URL.
class CodeBlockTest : public GrpcBackendTest {
 protected:
  // The order matters: the configuration and interpreter path are set before start_grpc, while the
  // token source, the virtual environment and the rows all need the running backend.
  void SetUp() override {
    const fs::path sidecar = dir_.path() / "sidecar";
    fs::create_directories(sidecar);
    fs::create_symlink(KESTRIN_UV_PROGRAM, sidecar / "uv");
    config_.sidecar_path = sidecar;
    config_.resources_path = test_resources();
    config_.hosted_service_base_url = gateway_.base_url() + "/hosted";
    config_.agent_python = false;
    utils::set_global_python_binary_path(runtime_interpreter().string());
    start_grpc();
    // A fatal assertion inside start_grpc only leaves that function, so it is checked here before
    // backend_ is dereferenced.
    if (HasFatalFailure()) return;
    // A fixed token stands in for a sign-in, so model requests can be made without any stored
    // credentials.
    backend_->runtime().access_tokens->set_source(
        []() -> std::expected<llm::TokenResponse, llm::AuthError> {
          return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
        });

    // The project's code runs in the shared session environment, made here without packages.
    const fs::path app = config_.app_data_path;
    const fs::path shared = app / "sessions" / "agentic-session-shared";
    write_text(shared / "pyproject.toml",
               "[project]\nname = \"shared\"\nversion = \"0.1.0\"\nrequires-python = "
               "\">=3.11\"\ndependencies = []\n");
    // The environment is created by uv as a child of the running backend, which is why this comes
    // after the start.
    uv_commands::UvContext ctx{backend_->children(), {}, {}};
    auto venv = uv_commands::run_uv_command_with_ssl_fallback(
        ctx, "venv", {"--directory", shared.string()}, "agentic-session-shared");
    ASSERT_TRUE(venv.has_value()) << venv.error().message;
    ASSERT_TRUE(venv->succeeded()) << venv->err.bytes;
    // Both folders are registered as research session environments: the shared one just built and
    // the project's own. create_directories does nothing for the shared folder, which already
    // exists.
    for (auto [name, folder] : {std::pair{std::string("agentic-session-shared"), shared},
                                std::pair{std::string(kProject), app / "projects" / kProject}}) {
      fs::create_directories(folder);
      metadata::EnvDetails d;
      d.path = folder.string();
      d.env_type = metadata::EnvType::ResearchSession;
      metadata::add_environment_to_metadata(name, d);
    }

    sql("INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?, 'P', "
        "'2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {std::string(kProject)});
    sql("INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES (?, 'q', 'completed', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
        {std::string(kSession), std::string(kProject)});
    // The insert makes sure a settings row exists, and the update has no WHERE clause, so
    // whichever row the service reads carries the context.
    sql("INSERT OR IGNORE INTO settings (id, sample_session_seeded) VALUES ('grpc-test', 0)");
    sql("UPDATE settings SET user_context = ?",
        {std::string(R"({"enabled":true,"global_context":"Report amounts in euros."})")});
  }

  // The interpreter path is global to the process, so it is cleared for the tests that run
  // afterwards, but only once the base teardown is done.
  void TearDown() override {
    GrpcBackendTest::TearDown();
    utils::set_global_python_binary_path("");
  }

  // Runs one statement on a connection borrowed for this call. A failed assertion leaves only this
  // helper; the caller carries on, with the failure recorded.
  void sql(const std::string& statement, const std::vector<db::Value>& binds = {}) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_OK(conn);
    ASSERT_OK(conn->get().execute(statement, binds)) << statement;
  }

  // Returns the session's steps in sequence order, so the last element is the newest. It uses
  // EXPECT_OK because the fatal assertions return without a value and do not compile in a function
  // that returns one.
  std::vector<nlohmann::json> step_contents() {
    auto conn = backend_->state()->global_pool.get();
    EXPECT_OK(conn);
    auto st = conn->get().prepare(
        "SELECT content_json FROM research_steps WHERE session_id = ? ORDER BY sequence_number");
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all({std::string(kSession)}));
    std::vector<nlohmann::json> out;
    for (auto more = st->step(); more && *more; more = st->step()) {
      out.push_back(nlohmann::json::parse(st->get_text(0)));
    }
    return out;
  }

  // The system texts of the gateway's note requests so far.
  std::vector<std::string> notes_system_texts() const {
    std::vector<std::string> out;
    for (const auto& r : gateway_.requests()) {
      // Parsing with exceptions turned off gives a discarded value for a malformed body, which is
      // not an object and is therefore skipped.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() ||
          body["additional_properties"].value("studio_prompt_source", "") != "agent_notes") {
        continue;
      }
      out.push_back(body["messages"].at(0).dump());
    }
    return out;
  }

  // Notes are answered; every other model call fails, which the run survives.
  fakes::FakeHttpServer gateway_{
      [](const fakes::RecordedRequest& r) -> std::optional<fakes::FakeReply> {
        // The request is recognised by a plain search of its body, without parsing it. The reply
        // is streamed as one text event followed by the end marker.
        if (r.body.find("agent_notes") == std::string::npos) return std::nullopt;
        return fakes::GatewayReply::stream(
            {fakes::sse::text("<notes><finding>Total is 3.</finding></notes>"),
             std::string(fakes::sse::kDone)});
      }};
};

// Runs the same code twice in one session, changing only the step type and file name, then waits
// for the notes.
TEST_F(CodeBlockTest, ABlockRunsOnTheProjectAndIsStoredAsTheResultOfItsKind) {
  const std::string code =
      "def display():\n"
      "    return {\"_display_type\": \"stats\", \"stats\": [[\"total\", sum([1, 2])]]}\n";
  // The step type is compared with its case: "writeup" is stored as result_writeup, while
  // "Writeup" is not recognised as that kind and becomes result_execute_python.
  const struct {
    std::string step_type;
    std::string filename;
    std::string content_type;
  } cases[] = {{"writeup", "report.py", "result_writeup"},
               {"Writeup", "Second Report.py", "result_execute_python"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step_type);
    ::kestrin::ExecuteCodeBlockRequest request;
    request.set_session_id(std::string(kSession));
    request.set_step_type(c.step_type);
    request.set_title("Totals");
    request.set_code(code);
    request.set_filename(c.filename);
    request.set_project_id(std::string(kProject));
    test::Reply reply =
        client().call("/kestrin.EnvManager/ExecuteCodeBlock", {request.SerializeAsString()});
    ASSERT_EQ(reply.code, ::grpc::StatusCode::OK) << reply.message;
    // In protobuf's wire form 0x08 is the tag of field 1 as a varint and 0x01 is its value, true.
    // An error text would add more bytes, so comparing the whole body also shows that there is
    // none.
    EXPECT_EQ(reply.body, std::string("\x08\x01", 2));  // success, no error

    auto steps = step_contents();
    ASSERT_FALSE(steps.empty());
    // Both cases write to the same session, so only the newest step belongs to the current one.
    const nlohmann::json& last = steps.back();
    EXPECT_EQ(last["content_type"], c.content_type);
    EXPECT_EQ(last["status"], "success") << last.dump();
    EXPECT_EQ(last["title"], "Totals");
    // The search is case-sensitive, so the title "Totals" cannot satisfy it.
    EXPECT_NE(last.dump().find("total"), std::string::npos) << last.dump();
  }
  // "Second Report.py" is stored in lower case with its blank turned into an underscore.
  EXPECT_TRUE(
      fs::exists(config_.app_data_path / "projects" / kProject / "artifacts" / "second_report.py"));

  // The user's enabled context reaches the notes of a block run through the service.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The notes may be requested after the call has returned, so this polls every 50 ms for up to a
  // minute and stops at the first request seen.
  while (notes_system_texts().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto notes = notes_system_texts();
  ASSERT_FALSE(notes.empty()) << "no notes were asked for";
  for (const auto& text : notes) {
    EXPECT_NE(text.find("Report amounts in euros."), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestrin::grpc
