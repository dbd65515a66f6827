// The target every log record carries, read from the log as the backend writes it: one record of
// each module that names its records' target, produced by the module's own code, through the
// running backend's routes and gRPC methods where it has them and by direct calls where it does
// not. The targets stay what they are whatever folder the code lives in, since the log filter
// and the exported log records select by them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/actions/code_blocks/code_blocks.hpp"
#include "agent/actions/todos/block.hpp"
#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "agent/code_steps/chart_review/review.hpp"
#include "agent/code_steps/note_generation/service.hpp"
#include "agent/code_steps/step_utils/step_utils.hpp"
#include "agent/context/skills/skills.hpp"
#include "agent/run/task_registry/task_registry.hpp"
#include "alembic_compat/alembic_compat.hpp"
#include "artifacts/snapshot_materializer.hpp"
#include "artifacts/tree_copy.hpp"
#include "artifacts/version_writer.hpp"
#include "auth/token_store.hpp"
#include "common/counting_gate.hpp"
#include "common/logging.hpp"
#include "db/research_steps.hpp"
#include "db/users.hpp"
#include "deploy/ast_scan.hpp"
#include "deploy/deploy_error.hpp"
#include "deploy/deployment_utils.hpp"
#include "deploy/publish_fx.hpp"
#include "deploy/vexora_cloud_client.hpp"
#include "environments/sync_venv.hpp"
#include "fakes/fake_secret_store.hpp"
#include "fakes/fx_platform.hpp"
#include "fx_client/apps.hpp"
#include "fx_client/deploy.hpp"
#include "fx_client/test_client.hpp"
#include "grpc/call_token.hpp"
#include "grpc/grpc_client.hpp"
#include "handlers/artifact_deployments/replies.hpp"
#include "handlers/llm_team_id.hpp"
#include "migrations/session_to_project/session_to_project.hpp"
#include "previews/stop_preview/stop_preview.hpp"
#include "research_sessions/sessions_fixture.hpp"
#include "sample_data/seed.hpp"
#include "startup_recovery/startup_recovery.hpp"
#include "support/classic_auto_migration.hpp"
#include "support/classic_project.hpp"
#include "support/eventually.hpp"
#include "support/python_env.hpp"
#include "support/text_files.hpp"
#include "support/ws_client.hpp"

namespace kestrin::api {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using Stub = ::kestrin::EnvManager::Stub;
using handlers::research_sessions::FormPart;
using handlers::research_sessions::multipart_body;

// The classic app, embedded through the classic host's plug-in, and a chart that reads its data.
constexpr std::string_view kClassicApp = R"py(import flarn
import flarn_embedded
from flarn import html

app = flarn.Flarn(__name__, plugins=[flarn_embedded.Embeddable()])
app.layout = html.Div("Sales")
)py";
constexpr std::string_view kClassicChart = R"py(import pandas as pd


def component():
    return {"test_inputs": {}}


def update(region="all"):
    return ({"rows": int(len(pd.read_csv("data/sales.csv")))}, None)
)py";
// Saved by an editor in Latin-1: the "é" is one byte.
constexpr std::string_view kLatin1Table =
    "# caf\xe9\ndef component():\n    return {\"test_inputs\": {}}\n\n\n"
    "def update():\n    return ([\"a\"], [{\"a\": 1}])\n";

class LogTargetsTest : public handlers::research_sessions::SessionsTest {
 protected:
  void SetUp() override {
    // uv is the recording stand-in: every environment step succeeds at once, and nothing is
    // fetched from any index.
    const fs::path sidecar = dir_.path() / "sidecar";
    fs::create_directories(sidecar);
    fs::copy_file(test::test_resources() / "fake-uv" / "uv", sidecar / "uv");
    sidecar_ = sidecar;
    config_.sidecar_path = sidecar;
    config_.resources_path = test::test_resources();
    config_.grpc_port = 0;
    config_.prune_uv_cache = false;
    SessionsTest::SetUp();
    if (HasFatalFailure()) return;
    grpc_.emplace(backend_->grpc_port(), backend_->grpc_token()->value());
  }
  void TearDown() override {
    grpc_.reset();
    SessionsTest::TearDown();
  }

  // A gRPC call that must succeed.
  template <class Request, class Response>
  Response call(::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Request&, Response*),
                const Request& request) {
    Response response;
    auto status = grpc_->unary(method, request, response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  // A gRPC call whose answer does not matter here, only what it logs.
  template <class Request, class Response>
  void call_any(::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Request&, Response*),
                const Request& request) {
    Response response;
    (void)grpc_->unary(method, request, response);
  }

  std::string grpc_project(const std::string& name) {
    ::kestrin::CreateResearchProjectRequest request;
    request.set_name(name);
    return call(&Stub::CreateResearchProject, request).project_id();
  }

  // A session made the way the user interface makes one: the backend creates its project,
  // registers the project's environment and names the session.
  std::string created_session(const std::string& prompt) {
    auto reply = post_form("/api/research-sessions",
                           multipart_body({FormPart{"prompt", std::nullopt, prompt}}));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false).value("id", "");
  }

  std::string project_of(const std::string& session_id) {
    auto row = session_row(session_id);
    return row && row->project_id ? *row->project_id : "";
  }

  // The number of uv calls the stand-in has recorded.
  size_t uv_calls() const {
    std::ifstream in(sidecar_ / "calls.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // The targets of the records whose message holds `needle`, waiting (on a busy machine) for the
  // first such record to be written.
  std::set<std::string> targets_of(std::string_view needle) {
    std::set<std::string> out;
    test::eventually(
        [&] {
          for (const auto& r : logs_.records()) {
            if (r.message.find(needle) != std::string::npos) out.insert(r.target);
          }
          return !out.empty();
        },
        std::chrono::seconds(60));
    return out;
  }

  log::CaptureSink logs_;
  fs::path sidecar_;
  std::optional<grpc::test::GrpcClient> grpc_;
};

TEST_F(LogTargetsTest, EveryRecordCarriesTheTargetItsModuleIsKnownBy) {
  const db::DbPool& pool = backend_->state()->global_pool;
  const fs::path scratch = dir_.path() / "scratch";
  fs::create_directories(scratch);
  platform::ChildRegistry& children = backend_->children();
  std::stop_source stop;
  ASSERT_TRUE(test::classic_auto_migration_scanned(logs_));

  // Account and settings routes.
  EXPECT_EQ(send("PATCH", "/api/settings", R"({"privacy_mode_enabled":true})").status, 200);
  EXPECT_EQ(send("POST", "/api/eula/accept", "", {{"X-User-Id", "u-eula"}}).status, 200);
  send("POST", "/api/session", "", {{"X-User-Id", "ext-h"}, {"X-Auth-Method", "VEXORA_CLOUD"}});
  ASSERT_OK(db::insert_user(db_, "u-h", "ext-h", "VEXORA_CLOUD", db::Timestamp::now()));
  EXPECT_EQ(send("POST", "/api/teams/select", R"({"team_id":null})",
                 {{"X-User-Id", "ext-h"}, {"X-Auth-Method", "VEXORA_CLOUD"}})
                .status,
            204);
  EXPECT_EQ(send("POST", "/api/credentials/user", R"({"name":"api-key","value":"v-1"})",
                 {{"X-User-Id", "u-cred"}})
                .status,
            201);
  ASSERT_OK(
      db_.exec("CREATE TRIGGER refuse_skill BEFORE INSERT ON custom_skills BEGIN "
               "SELECT RAISE(ABORT, 'refused by the test'); END"));
  EXPECT_EQ(send("POST", "/api/research/skills", R"({"slug":"s1","prompt":"Do it"})").status, 500);
  ASSERT_OK(db_.exec("DROP TRIGGER refuse_skill"));
  EXPECT_EQ(handlers::llm_team_id::resolve_cloud_team_id("t-unknown", pool), std::nullopt);
  auto ws = test::WsClient::connect(port());
  ASSERT_NE(ws, nullptr);

  // A session through the agent: the gateway first refuses for its rate limit, then cuts a
  // reply with a thinking block short, then asks for the project's packages, which this backend
  // cannot list.
  script(fakes::GatewayReply::with_status(429, R"({"error":"slow down"})"));
  script(fakes::GatewayReply::stream({sse::text("<thinking>Plan the chart</thinking>Start"),
                                      sse::finish("length"), std::string(sse::kDone)}));
  script(handlers::research_sessions::gateway_text(" <list_dependencies/>"));
  const std::string session = created_session("Chart the sales");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(agents_idle());
  const std::string project = project_of(session);
  ASSERT_FALSE(project.empty());

  // The session routes.
  EXPECT_EQ(send("PATCH", "/api/research-sessions/" + session, R"({"name":"Renamed"})").status,
            200);
  EXPECT_EQ(post_form("/api/research-sessions/" + session + "/message",
                      multipart_body({FormPart{"message", std::nullopt, "And by month"}}))
                .status,
            200);
  ASSERT_TRUE(agents_idle());
  ASSERT_OK(db_.execute("UPDATE research_sessions SET status = 'running' WHERE id = ?", {session}));
  EXPECT_EQ(send("POST", "/api/research-sessions/" + session + "/stop").status, 200);
  EXPECT_EQ(
      send("POST", "/api/research-sessions/" + session + "/response", R"({"done":true})").status,
      200);
  add_session("s-alone", std::nullopt);
  send("GET", "/api/research-sessions/s-alone");
  add_session("s-odd", project, "2024-01-02 03:04:05", "sleeping");
  EXPECT_EQ(send("GET", "/api/research-sessions/s-odd").status, 200);
  test::write_text(app_data() / "projects" / project / "uploads", "a file where a folder goes");
  post_form("/api/research-sessions/s-odd/message",
            multipart_body({FormPart{"files", std::string("sales.csv"), "a,b\n1,2\n"}}));
  EXPECT_EQ(
      send("POST", "/api/credentials/project/" + project, R"({"name":"k","value":"v"})").status,
      201);
  send("GET", "/api/research-projects/p-none/dependencies");
  EXPECT_EQ(send("DELETE", "/api/research-sessions/s-odd").status, 204);

  // gRPC methods on the stored data.
  const std::string grpc_project_id = grpc_project("Through gRPC");
  add_session("s-grpc", grpc_project_id);
  ::kestrin::CreateArtifactRequest artifact_request;
  artifact_request.set_session_id("s-grpc");
  artifact_request.set_path("analysis.py");
  artifact_request.set_code("x = 1\n");
  const auto artifact = call(&Stub::CreateArtifact, artifact_request);
  ::kestrin::CreateArtifactOutputRequest output_request;
  output_request.set_artifact_version_id(artifact.version_id());
  output_request.set_status("success");
  const auto output = call(&Stub::CreateArtifactOutput, output_request);
  ::kestrin::UpdateArtifactOutputNotesRequest notes_request;
  notes_request.set_output_id(output.output_id());
  notes_request.set_summary("one row");
  call(&Stub::UpdateArtifactOutputNotes, notes_request);
  ::kestrin::CompactSessionRequest compact;
  compact.set_session_id("s-grpc");
  call_any(&Stub::CompactSession, compact);
  EXPECT_EQ(send("POST", "/api/research-projects/" + grpc_project_id + "/artifacts/" +
                             artifact.artifact_id() + "/run")
                    .status /
                100,
            5);
  ::kestrin::ExecuteCodeBlockRequest code;
  code.set_session_id("s-grpc");
  code.set_step_type("execute_python");
  code.set_title("Load");
  code.set_code("x = 2\n");
  code.set_filename("load.py");
  code.set_project_id(grpc_project_id);
  call_any(&Stub::ExecuteCodeBlock, code);
  code.set_session_id(session);
  code.set_project_id(project);
  call_any(&Stub::ExecuteCodeBlock, code);
  ::kestrin::ExecuteFlarnAppBlockRequest app;
  app.set_session_id("s-grpc");
  app.set_title("App");
  app.set_code("import flarn\n");
  app.set_filename("app.py");
  app.set_project_id("not/one/folder");
  call_any(&Stub::ExecuteFlarnAppBlock, app);
  ::kestrin::ExecutePythonRequest python;
  python.set_project_id("p-none");
  python.set_script_path("run.py");
  call_any(&Stub::ExecutePython, python);
  call_any(&Stub::EnsurePython, ::kestrin::Empty{});
  ::kestrin::EnvVarsUpdate vars;
  vars.set_env_name("p-none");
  call_any(&Stub::UpdateEnvVars, vars);

  // The preview of a project without an environment: requested, reconciled, refused.
  ::kestrin::StartPreviewRequest start_preview;
  start_preview.set_project_id("p-preview");
  call_any(&Stub::StartPreview, start_preview);
  ASSERT_FALSE(targets_of("reconcile_start: project p-preview — failed").empty());
  ::kestrin::GetPreviewStatusRequest status;
  status.set_project_id("p-preview");
  call_any(&Stub::GetPreviewStatus, status);
  ::kestrin::StopPreviewRequest stop_preview;
  stop_preview.set_project_id("p-preview");
  call_any(&Stub::StopPreview, stop_preview);
  // What the reconciler calls to stop a running preview.
  (void)previews::stop_preview::stop_preview_internal(
      backend_->runtime().preview_state->processes(), "p-preview");
  ::kestrin::RestartPreviewRequest restart;
  restart.set_project_id("p-preview");
  call_any(&Stub::RestartPreview, restart);
  ::kestrin::TriggerPreviewRestartRequest trigger;
  trigger.set_project_id("p-preview");
  trigger.set_operation_description("a file changed");
  call_any(&Stub::TriggerPreviewRestart, trigger);
  send("POST", "/api/research-projects/" + grpc_project_id + "/flarn-app/restart",
       R"({"filename":"app.py"})");

  // Classic projects: one migrated through the route, one exported, activated and deleted.
  test::ClassicProjectFixture migrated(app_data(), "c-logs");
  migrated.row("Classic sales")
      .file("app.py", std::string(kClassicApp))
      .file("charts/sales.py", std::string(kClassicChart))
      .file("tables/legacy.py", std::string(kLatin1Table))
      .file("data/sales.csv", "month,total\njan,1\n")
      .file("pyproject.toml",
            "[project]\nname = \"sales\"\nversion = \"0.1.0\"\ndependencies = [\"pandas\"]\n")
      .component("c-app", "APP", "app.py")
      .component("c-chart", "CHART", "charts/sales.py")
      .component("c-legacy", "DATA_TABLE", "tables/legacy.py");
  EXPECT_EQ(send("POST", "/api/classic-projects/migrate", R"({"project_ids":["c-logs"]})").status,
            200);
  test::ClassicProjectFixture exported(app_data(), "c-export");
  exported.row("Exported").file("app.py", std::string(kClassicApp));
  ASSERT_OK(db_.exec("UPDATE project SET tags = 'not json' WHERE id = 'c-export'"));
  EXPECT_EQ(send("GET", "/api/projects").status, 200);
  EXPECT_EQ(send("GET", "/api/projects/c-export/export").status, 200);
  ::kestrin::EnvironmentConfig activate;
  activate.set_name("c-export");
  activate.set_env_type(1);
  call_any(&Stub::ActivateProject, activate);
  ASSERT_TRUE(test::eventually(
      [&] {
        auto s = send("GET", "/api/classic-projects/c-logs/migrate/status");
        auto j = nlohmann::json::parse(s.body, nullptr, false);
        return j.is_object() && (j["status"] == "migrated" || j["status"] == "failed");
      },
      std::chrono::minutes(2)));
  EXPECT_EQ(send("DELETE", "/api/projects/c-export").status / 100, 2);

  // Project deletion that meets a session id no folder can be named after.
  add_project("p-doomed", "Doomed");
  add_session("bad/id", std::string("p-doomed"));
  EXPECT_EQ(send("DELETE", "/api/research-projects/p-doomed").status / 100, 2);

  // The start-up maintenance, run again on what a crash and an earlier version leave.
  add_session("s-left", project, "2024-01-02 03:04:05", "running");
  startup_recovery::reset_stale_session_statuses(pool);
  sample_data::seed_sample_sessions(pool, {}, {app_data(), {}});
  sample_data::seed_sample_sessions(pool, {}, {app_data(), {}});
  add_session("s-earlier", std::nullopt);
  EXPECT_TRUE(migrations::session_to_project::migrate_sessions_to_projects(pool, {}));
  {
    db::Connection probe = test::open_db(app_data() / "databases" / "vexora_studio.db");
    ASSERT_OK(probe.exec("CREATE TEMP TABLE log_probe (a TEXT)"));
    EXPECT_TRUE(alembic_compat::add_column_if_missing(probe, "log_probe", "b", "TEXT"));
  }

  // Environments.
  backend_->spawn_shared_session_venv_creation();
  // Waited for: the scan below counts the stand-in's calls.
  ASSERT_FALSE(targets_of("Pictrel warmup completed successfully").empty());
  EXPECT_TRUE(
      environments::sync_venv(uv_commands::UvContext{children, stop.get_token(), {}}, project));

  // The token store on the operating system's store, here its stand-in.
  EXPECT_TRUE(
      auth::TokenStore(std::make_shared<fakes::FakeSecretStore>()).store_access_token("tok-logs"));

  // The agent's pieces that no request of this backend reaches on its own.
  EXPECT_TRUE(agent::actions::todos::parse_todos_block("<todos>a</todos><todos>b</todos>"));
  (void)agent::actions::code_blocks::extract_code_blocks(
      "<execute_python><code>x = 1</execute_python>", "execute_python");
  (void)agent::code_steps::chart_review::review::parse_review_reply("not a review");
  {
    agent::run::task_registry::SessionTaskRegistry registry;
    // The task throws only once it is asked to stop: a task that ended on its own before the
    // stop is retired by the registry without it, and its panic is told by the task's own layer.
    registry.start("s-boom", [](std::stop_token stop, uint64_t) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      throw std::runtime_error("boom");
    });
    registry.stop("s-boom", std::chrono::seconds(30));
  }
  {
    db::Connection conn = test::open_db(app_data() / "databases" / "vexora_studio.db");
    ASSERT_OK(conn.exec(
        "CREATE TEMP TRIGGER clash BEFORE INSERT ON research_steps WHEN NEW.id NOT LIKE 'clash-%' "
        "BEGIN INSERT INTO research_steps VALUES ('clash-' || NEW.id, NEW.session_id, "
        "NEW.sequence_number, 'system', '{}', NEW.created_at); END"));
    db::AppendStepSettings settings;
    settings.retry_wait = std::chrono::milliseconds(1);
    EXPECT_FALSE(db::append_research_step(conn, "s-grpc", "human", "{}", settings));
    ASSERT_OK(conn.exec(
        "CREATE TEMP TRIGGER taken BEFORE INSERT ON artifact_version_events WHEN NEW.id NOT LIKE "
        "'taken-%' BEGIN INSERT INTO artifact_version_events (id, artifact_id, version_number, "
        "version_id, change_type, created_at) VALUES ('taken-' || NEW.id, NEW.artifact_id, "
        "NEW.version_number, NEW.version_id, 'other', NEW.created_at); END"));
    (void)artifacts::version_writer::write_artifact_version(
        conn, grpc_project_id, artifact.artifact_id(), "x = 3\n", "s-grpc", "agent_generated");
    ASSERT_OK(conn.exec("CREATE TEMP TABLE custom_skills (unrelated INTEGER)"));
    EXPECT_FALSE(agent::context::skills::expand_inline_skills("Use /no-such-skill", conn));
  }
  const fs::path run_folder = scratch / "run";
  fs::create_directories(run_folder / "artifacts" / "__init__.py");
  test::write_text(run_folder / "utils", "a file where a folder goes");
  agent::code_steps::step_utils::write_utils_package(run_folder, "scope");
  agent::code_steps::artifact_promotion::PromoteArtifactArgs promote;
  promote.app_data_path = app_data();
  promote.session_id = "s-grpc";
  promote.project_id = grpc_project_id;
  promote.step_type = "execute_python";
  promote.filename = "../outside.py";
  promote.code = "x = 1\n";
  promote.status = "success";
  EXPECT_FALSE(agent::code_steps::artifact_promotion::promote_to_project_artifact(pool, promote));
  agent::code_steps::note_generation::service::persist_notes(
      pool, {research::NoteItem{"finding", "One row."}}, "no-output", std::string("no-step"),
      std::nullopt);
  (void)artifacts::snapshot_materializer::link_project_folder("..", "uploads", scratch / "snap");

  // Deployment packaging and the platforms' clients.
  artifacts::tree_copy::copy_artifact_tree(scratch / "missing", scratch / "copy");
  fs::create_directories(scratch / "package");
  deploy::cleanup_deployment_package(scratch / "package");
  (void)handlers::artifact_deployments::deployment_error_response(
      deploy::DeployError::database("locked"));
  fakes::FakeHttpServer cloud([](const fakes::RecordedRequest&) -> std::optional<fakes::FakeReply> {
    return fakes::FakeReply::with_body(500, "down");
  });
  EXPECT_FALSE(
      deploy::cloud_get_app(deploy::VexoraCloudClient(cloud.base_url(), Secret("t")), "a1"));
  fakes::FakeFxPlatform platform(scratch / "repos", "tok-123", "ada");
  const fx_client::FxClient fx =
      fx_client::test::client_for(platform.base_url(), "tok-123", backend_->runtime().children);
  EXPECT_TRUE(fx_client::fx_create_app(fx, "logs-app", "Logs"));
  test::write_text(scratch / "fx-package" / "app.py", "import flarn\n");
  EXPECT_TRUE(fx_client::fx_check_token(fx, scratch / "fx-package", "logs-app"));
  deploy::inject_fx_credentials(fx, *backend_->runtime().credentials, "p-none", "logs-app", {});
  {
    // The scan's own warnings, from the stand-in's next answer.
    nlohmann::json plan = nlohmann::json::array();
    for (size_t i = uv_calls(); i > 0; --i) plan.push_back(nlohmann::json::object());
    plan.push_back({{"stdout", "[]"}, {"stderr", "a warning of the scan"}});
    test::write_text(sidecar_ / "plan.json", plan.dump());
    CountingGate runs(1);
    (void)deploy::run_deploy_ast_scan({children, runs, stop.get_token()}, project, scratch, "trace",
                                      {"app.py"});
  }

  // Last: a custom AI provider address would take the agent's calls elsewhere.
  EXPECT_EQ(
      send("POST", "/api/ai-provider/save", R"({"fx_client_url":"http://127.0.0.1:9"})").status,
      200);

  // One record of each module that names its records' target, as the log wrote it.
  const struct Row {
    std::string_view module;
    std::string_view target;
    std::string needle;
  } rows[] = {
      // Start-up and its maintenance.
      {"api", "kestrin::api", "=== Kestrin Library Initialization ==="},
      {"db", "kestrin::db", "Creating global database pool: "},
      {"metadata", "kestrin::metadata", "Kestrin metadata file initialized successfully."},
      {"http_server", "kestrin::http_server", "Starting Kestrin HTTP server on "},
      {"server", "kestrin::server", "Starting Kestrin gRPC server..."},
      {"job object", "kestrin::utils::job_object", "Child process guardian started"},
      {"alembic_compat", "kestrin::alembic_compat", "  + Added column log_probe.b"},
      {"startup_recovery", "kestrin::startup_recovery", "running session(s) as interrupted"},
      {"sample_data", "kestrin::sample_data", "Sample sessions already seeded, skipping"},
      {"session_to_project", "kestrin::migrations::session_to_project",
       "session(s) to projects..."},
      {"llm client", "kestrin::llm::client", "LlmClient: provider = WEXEN"},
      {"llm gateway", "kestrin::llm::providers::wexen", "WEXEN 429 rate limit"},
      {"llm_team_id", "kestrin::handlers::llm_team_id",
       "no team found for internal_team_id=t-unknown"},
      // Account, settings, credentials.
      {"settings", "kestrin::handlers::settings", "Updated settings row id="},
      {"ai_provider", "kestrin::handlers::ai_provider", "AI provider settings "},
      {"eula", "kestrin::handlers::eula", "User u-eula accepted EULA version"},
      {"auth", "kestrin::auth", "store_access_token: Attempting to store token for service"},
      {"session", "kestrin::handlers::session", "Initializing session for user ext-h"},
      {"teams", "kestrin::handlers::teams", "User u-h selected team None"},
      {"credentials", "kestrin::credentials", "[credentials] Wrote unchunked credential for"},
      {"user_credentials", "kestrin::handlers::user_credentials", "[user_credentials] "},
      {"project_credentials", "kestrin::handlers::project_credentials", "[project_credentials] "},
      {"custom_skills", "kestrin::handlers::custom_skills", "[custom_skills] create insert: "},
      // The agent.
      {"session_name", "kestrin::agent::session_name", "[session_name] Generated session name"},
      {"agent loop", "kestrin::agent::loop",
       "[host-agent] Agent loop starting: session=" + session},
      {"llm_call", "kestrin::agent::llm_call", "[host-agent] truncated LLM response for session"},
      {"messages", "kestrin::agent::messages", "[messages] session=" + session},
      {"thinking stream", "kestrin::agent::actions::thinking::stream",
       "[thinking-stream] thinking complete"},
      {"execute_dependency", "kestrin::agent::execute_dependency",
       "[execute_dependency] list failed for session " + session},
      {"todos", "kestrin::agent::actions::todos::block", "Multiple <todos> blocks found (2)"},
      {"code_blocks", "kestrin::agent::actions::code_blocks", "block is missing </code>"},
      {"compaction", "kestrin::agent::compaction", "No session steps to compact: session=s-grpc"},
      {"skills", "kestrin::agent::skills", "custom skills read failed: "},
      {"task_registry", "kestrin::agent::task_registry", "Session task for s-boom panicked: boom"},
      {"step store", "kestrin::agent::db", "sequence_number collision for session s-grpc"},
      {"code_execution", "kestrin::agent::code_execution", "execute_code_block: "},
      {"artifact execution", "kestrin::artifacts::execution",
       "[artifact_execution] running project=" + project},
      {"chart_review", "kestrin::agent::chart_review::review",
       "Review: failed to parse LLM response as JSON object"},
      {"note_generation", "kestrin::agent::note_generation::service",
       "GenerateNotes: step no-step not found in DB"},
      {"artifact_promotion", "kestrin::agent::artifact_promotion",
       "[artifact_promotion] Rejecting unsafe filename \"../outside.py\""},
      {"step_utils", "kestrin::agent::step_utils", "[write_utils_package] Failed to create utils"},
      {"app utils", "kestrin::flarn_app_preview", "[write_app_utils] Failed to write artifacts"},
      {"execute_flarn_app", "kestrin::agent::execute_flarn_app",
       "[execute_flarn_app] execute_flarn_app_block failed for session s-grpc"},
      {"version_writer", "kestrin::artifacts::version_writer",
       "[record_artifact_event] version collision for artifact " + artifact.artifact_id()},
      {"snapshot_materializer", "kestrin::artifacts::snapshot_materializer",
       "[snapshot_materializer] refusing unsafe project_id"},
      // The session and project routes.
      {"create", "kestrin::handlers::research_sessions::create",
       "[create_session] Renamed auto-created project " + project},
      {"update", "kestrin::handlers::research_sessions::update",
       "[update_session] Renamed session " + session},
      {"send_message", "kestrin::handlers::research_sessions::send_message",
       "[send_message] Restarted loop for session " + session},
      {"stop", "kestrin::handlers::research_sessions::stop",
       "[stop_session] Stopped session " + session},
      {"send_response", "kestrin::handlers::research_sessions::send_response",
       "[send_response] Ended session " + session},
      {"responses", "kestrin::handlers::research_sessions::responses",
       "Session s-alone has no associated project_id"},
      {"types", "kestrin::handlers::research_sessions::types", "Unknown session status 'sleeping'"},
      {"utils", "kestrin::handlers::research_sessions::utils", "[save_uploaded_files] "},
      {"delete session", "kestrin::handlers::research_sessions::delete",
       "[delete_session] Deleted session s-odd"},
      {"delete project", "kestrin::handlers::research_projects::delete",
       "Session id 'bad/id' of project p-doomed"},
      {"project_dependencies", "kestrin::handlers::project_dependencies",
       "[project_dependencies] "},
      {"project_artifact_run", "kestrin::handlers::project_artifact_run",
       "[run_project_artifact] environment not registered for project '" + grpc_project_id},
      {"create_artifact", "kestrin::handlers::artifacts::create_artifact",
       "[create_artifact] project=" + grpc_project_id},
      {"create_artifact_output", "kestrin::handlers::artifacts::create_artifact_output",
       "[create_artifact_output] id=" + output.output_id()},
      {"update_artifact_output_notes", "kestrin::handlers::artifacts::update_artifact_output_notes",
       "[update_artifact_output_notes] output_id=" + output.output_id()},
      // Environments and Python.
      {"execute_python", "kestrin::handlers::execute_python",
       "Received ExecutePython request for project: p-none"},
      {"ensure_python", "kestrin::handlers::ensure_python", "Platform Python tarball: "},
      {"activate_project", "kestrin::handlers::activate_project",
       "Ensuring database schema exists for project: c-export"},
      {"create_env", "kestrin::environments::create_env", "Creating env c-export of type"},
      {"sync_venv", "kestrin::environments::sync_venv",
       "Successfully synced environment: " + project},
      {"shared_session_venv", "kestrin::environments::shared_session_venv",
       "Spawning background thread to create shared session venv"},
      {"uv_commands", "kestrin::uv_commands", "Executing uv command: "},
      {"processes of an environment", "kestrin::utils::methods",
       "killing all processes in environment p-none"},
      // Previews.
      {"preview_ws", "kestrin::preview_ws", "[preview_ws] client connected"},
      {"start_preview route", "kestrin::handlers::start_preview",
       "Start preview requested for project: p-preview"},
      {"start_preview", "kestrin::handlers::start_preview",
       "Starting preview internally for project: p-preview"},
      {"preview_state", "kestrin::handlers::preview_state",
       "[preview_state] reconcile_start: project p-preview"},
      {"stop_preview route", "kestrin::handlers::stop_preview",
       "Stop preview requested for project: p-preview"},
      {"stop_preview", "kestrin::handlers::stop_preview",
       "Stopping preview internally for project: p-preview"},
      {"get_preview_status", "kestrin::handlers::get_preview_status",
       "Get preview status requested for project: p-preview"},
      {"restart_preview", "kestrin::handlers::restart_preview",
       "Restart preview requested for project: p-preview"},
      {"trigger_preview_restart", "kestrin::handlers::trigger_preview_restart",
       "Trigger preview restart requested for project: p-preview"},
      {"flarn_app_preview", "kestrin::flarn_app_preview",
       "[restart_flarn_app] Failed for env " + grpc_project_id},
      // Classic projects.
      {"classic_auto_migrate", "kestrin::handlers::classic_auto_migrate",
       "[classic_migration] auto-migration queued"},
      {"classic_migration_state", "kestrin::handlers::classic_migration_state",
       "[classic_migration] starting migration for project c-logs"},
      {"classic migrate", "kestrin::classic_migration::migrate", "Patched app.py: "},
      {"classic patch", "kestrin::classic_migration::patch", "Recomputed snapshot groups for "},
      {"classic utils", "kestrin::classic_migration::utils", "is not valid UTF-8"},
      {"classic preview", "kestrin::classic_migration::preview",
       "Skipping smoke test: no venv python found"},
      {"projects", "kestrin::handlers::projects", "Failed to parse tags for project c-export"},
      {"classic_project_export", "kestrin::handlers::classic_project_export",
       "Creating export ZIP for project c-export"},
      {"classic_project_archive", "kestrin::deploy::classic_project_archive",
       "[Export] Creating ZIP for project: "},
      {"classic_project_delete", "kestrin::handlers::classic_project_delete",
       "Deleted classic project c-export"},
      // Deployment.
      {"artifact_deployments", "kestrin::handlers::artifact_deployments",
       "[Artifact Deploy] Database error: locked"},
      {"artifact_deploy", "kestrin::deploy::artifact_deploy",
       "[Artifact Deploy] No credentials to inject for project p-none"},
      {"package", "kestrin::deploy::package", "[Artifact Package] Failed to read dir "},
      {"deployment_utils", "kestrin::deploy::deployment_utils",
       "[Deployment] Cleaned up deployment package: "},
      {"ast_scan", "kestrin::deploy::ast_scan", "[deploy_ast_scan] trace reported warnings"},
      {"vexora_cloud_client", "kestrin::deploy::vexora_cloud_client",
       "Vexora Cloud GET /api/app/a1 failed: 500"},
      {"fx_client", "kestrin::fx_client", "[fx_client] created app slug=logs-app"},
      {"fx_client deploy", "kestrin::fx_client::deploy", "[fx_client] deployed slug=logs-app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.module) + ": " + row.needle);
    const std::set<std::string> targets = targets_of(row.needle);
    EXPECT_EQ(targets, std::set<std::string>{std::string(row.target)});
  }
}

}  // namespace
}  // namespace kestrin::api
