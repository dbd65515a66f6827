/*
 * Builds the surroundings of the code-step tests: one app data folder with a real uv environment
 * for the whole test program, and a project, a migrated database and a scripted model gateway for
 * each test. The environment must be ready first, because each project lies in its folder and the
 * executors share its child registry. A test queues gateway replies by prompt source, builds an
 * executor or services from the current settings, runs code and reads the stored rows back.
 * Background work is stopped before the gateway and the project folder go.
 */
#include "fixture.hpp"

#include <stdlib.h>

#include "agent/code_steps/result_summary/result_summary.hpp"
#include "agent/code_steps/step_utils/step_utils.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/paths.hpp"
#include "db/research_steps.hpp"
#include "json/json.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::test {

namespace {

// These three are empty until the environment's `SetUp` has run and are shared by all tests in the
// program.
fs::path g_root;
fs::path g_app;
std::shared_ptr<platform::ChildRegistry> g_children;

// GoogleTest runs this once around all tests, so the slow package installation is paid for only
// once.
class CodeEnvironment : public ::testing::Environment {
 public:
  // A fatal assertion here makes GoogleTest skip the tests, so none runs with a half-built
  // environment.
  void SetUp() override {
    log::set_stderr_enabled(false);
    // `mkdtemp` writes the final name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kestrin-code-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_root = tmpl;
    // The space in the folder name makes the tests fail if a path below it is split on its way to
    // uv or Python.
    g_app = g_root / "app data";
    fs::create_directories(g_app);
    set_app_data_path(g_app.string());
    ASSERT_TRUE(metadata::initialize_metadata(g_app).has_value());
    utils::set_global_resources_path(test_resources().string());
    utils::set_global_python_binary_path(runtime_interpreter().string());
    const fs::path sidecar = g_root / "sidecar";
    fs::create_directories(sidecar);
    // The link gives the configured program the plain name `uv` inside the folder that is set as
    // the sidecar path.
    fs::create_symlink(KESTRIN_UV_PROGRAM, sidecar / "uv");
    fs::create_directories(shared_uv_cache());
    // The cache lies behind a link, so packages fetched once survive the removal of the temporary
    // root: `remove_all` deletes the link and does not follow it.
    fs::create_directory_symlink(shared_uv_cache(), g_app / "uv-cache");
    utils::set_global_sidecar_path(sidecar.string());
    g_children = std::make_shared<platform::ChildRegistry>();

    // An environment of the studio packages (from the find-links folder: the fake ones, the app
    // framework and the browser package) and real pandas, requests and psutil from the package
    // index.
    const fs::path env = g_app / "sessions" / "agentic-session-shared";
    // Dumping the folder path as JSON gives a quoted and escaped string that TOML accepts as well.
    // The file must exist before uv is pointed at its folder.
    write_text(env / "pyproject.toml",
               "[project]\nname = \"shared\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
               "dependencies = [\"vexora\", \"pictrel\", \"pandas\", \"flarn\", "
               "\"flarn-embedded\", \"flarn-design-kit\", \"flarn-ag-grid\", \"tavelle\", "
               "\"requests\", \"psutil\"]\n\n[tool.uv]\nfind-links = [" +
                   nlohmann::json((test_resources() / "resources").string()).dump() + "]\n");
    uv_commands::UvContext ctx{*g_children, {}, {}};
    // Creates the environment that the `sync` below fills with the listed packages. If uv ran and
    // failed, the message is its error output; if it could not be run, it is the error of the
    // call.
    auto venv = uv_commands::run_uv_command_with_ssl_fallback(
        ctx, "venv", {"--directory", env.string()}, "agentic-session-shared");
    ASSERT_TRUE(venv.has_value() && venv->succeeded())
        << (venv ? venv->err.bytes : venv.error().message);
    auto sync = uv_commands::run_uv_command_with_ssl_fallback(
        ctx, "sync", {"--directory", env.string()}, "agentic-session-shared");
    ASSERT_TRUE(sync.has_value() && sync->succeeded())
        << (sync ? sync->err.bytes : sync.error().message);
    // Registered only after both uv commands succeeded, so the metadata never names an environment
    // that failed to build.
    metadata::EnvDetails d;
    d.path = env.string();
    d.env_type = metadata::EnvType::ResearchSession;
    metadata::add_environment_to_metadata("agentic-session-shared", d);
  }
  void TearDown() override {
    g_children.reset();
    set_app_data_path("");
    std::error_code ec;
    // The overload with an error code does not throw, so leftovers in the folder cannot fail a
    // finished test run.
    fs::remove_all(g_root, ec);
  }
};

// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// object, so it must not be deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CodeEnvironment);

}  // namespace

// Empty before the environment's `SetUp`, so it must not be used in static initialisers or in the
// values of parameterised tests.
fs::path code_app_data() { return g_app; }
std::shared_ptr<platform::ChildRegistry> code_children() { return g_children; }

void CodeStepsTest::SetUp() {
  const fs::path db_file = dir_ / "databases" / "vexora_studio.db";
  // The tables must exist before the pool is opened and the inserts below run.
  ASSERT_OK(db::run_global_migrations(db_file));
  db::PoolSettings ps;
  ps.connection_timeout = std::chrono::milliseconds(5000);
  auto pool = db::DbPool::build(db::db_uri(db_file), ps);
  ASSERT_OK(pool);
  pool_.emplace(std::move(*pool));

  // The random id keeps projects apart in the app data folder, which the tests share.
  project_ = "p-" + new_uuid_v4();
  project_dir_ = code_app_data() / "projects" / project_;
  // As a project's folder is made with the project; a test run alone finds it too.
  fs::create_directories(project_dir_);
  exec(
      "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
      "(?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
      {project_});
  exec(
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
      "VALUES (?, 'q', 'running', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
      {session_, project_});
  // `a-1` and `v-1` are the ids that `request()` puts into its runs, whatever script path a test
  // chooses.
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('a-1', ?, 'case.py', '2026-01-01 00:00:00')",
      {project_});
  exec(
      "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, created_at) "
      "VALUES ('v-1', 'a-1', ?, '', '2026-01-01 00:00:00')",
      {session_});
  // A run looks its project up by id, so without this entry it would end as "Environment not
  // found".
  metadata::EnvDetails d;
  d.path = project_dir_.string();
  d.env_type = metadata::EnvType::ResearchSession;
  metadata::add_environment_to_metadata(project_, d);

  // The handler answers from the queue of the request's prompt source. It captures `this`, so the
  // server must be stopped before the fixture is destroyed.
  gateway_ = std::make_unique<fakes::FakeHttpServer>([this](const fakes::RecordedRequest& r)
                                                         -> std::optional<fakes::FakeReply> {
    // Parsing without exceptions turns a malformed body into a value that is no object; the source
    // then stays empty and a default reply is sent.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::string source;
    if (body.is_object()) {
      source = body["additional_properties"].value("studio_prompt_source", "");
    }
    std::lock_guard lock(gateway_mu_);
    auto& queue = scripted_[source];
    if (queue.empty()) {
      // With nothing queued, notes requests get a small valid notes text and other sources a JSON
      // verdict without issues, so tests script only the replies they care about.
      std::string text = source == "agent_notes"
                             ? "<notes><finding>Total is **3**.</finding><methodology>- "
                               "**Approach:** a sum</methodology></notes>"
                             : R"({"description":"A chart.","has_issues":false})";
      return fakes::GatewayReply::stream({fakes::sse::text(text), std::string(fakes::sse::kDone)});
    }
    fakes::FakeReply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  });
  // A fixed token answers at once, so no sign-in takes place.
  tokens_ = std::make_shared<llm::AccessTokenCache>(
      []() -> std::expected<llm::TokenResponse, llm::AuthError> {
        return llm::TokenResponse{"success", std::nullopt, Secret("tok")};
      });
  llm::LlmClientSettings ls;
  ls.http = http_client::HttpClientSettings{std::chrono::seconds(2), std::chrono::seconds(20)};
  // Sends the client's hosted requests to the fake server instead of a real service.
  ls.wexen.hosted_base_url = gateway_->base_url() + "/hosted";
  llm_ = std::make_shared<llm::LlmClient>(ls, tokens_);
  settings_.browser_path = "/usr/bin/chromium";
  // A busy machine may take far longer than a user's to start the browser.
  settings_.thumbnail_wait = std::chrono::seconds(100);
}

void CodeStepsTest::TearDown() {
  // Comes first because background tasks may still be using the gateway and the project's files.
  background_->stop_and_wait(std::chrono::seconds(30));
  // The pointer is null when a fatal assertion ended `SetUp` before the server was made.
  if (gateway_) gateway_->stop();
  std::error_code ec;
  fs::remove_all(project_dir_, ec);
}

// Takes the settings by value and copies the credentials, so later changes to either do not reach
// an executor already built.
std::shared_ptr<const artifacts::artifact_run::ArtifactRunner> CodeStepsTest::make_executor(
    artifacts::artifact_run::ExecutionSettings settings) {
  artifacts::artifact_run::ExecutionServices s;
  s.children = code_children();
  s.python_runs = python_runs_;
  s.write_utils_package = agent::code_steps::step_utils::write_utils_package;
  s.summarize_result = [](std::string_view t) {
    return agent::code_steps::result_summary::summarize_result(t);
  };
  // Upper-cases the project id and turns dashes into underscores. Tests that set credentials must
  // use the same spelling as their key.
  s.credential_scope = [](std::string_view project) {
    std::string scope = "PROJECT_";
    for (char c : project) scope += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    return scope;
  };
  // An unknown scope gives an empty map, so a project without credentials still runs.
  s.load_credentials = [creds = credentials_](std::string_view scope) {
    std::map<std::string, std::string> out;
    if (auto it = creds.find(std::string(scope)); it != creds.end()) out.emplace(*it);
    return out;
  };
  s.settings = std::move(settings);
  return std::make_shared<artifacts::artifact_run::ArtifactRunner>(std::move(s));
}

agent::code_steps::code_execution::CodeExecutionServices CodeStepsTest::services() {
  agent::code_steps::code_execution::CodeExecutionServices s;
  s.executor = make_executor(settings_);
  s.llm = {llm_, nullptr};
  s.background = background_;
  // Phases may be reported from another thread, hence the lock. A missing phase is recorded as
  // `<cleared>`, which keeps the order of sets and clears visible. The callback captures `this`,
  // so the services must not outlive the test.
  s.set_phase = [this](std::string_view session, std::optional<std::string_view> phase) {
    std::lock_guard lock(phases_mu_);
    phases_.emplace_back(std::string(session), phase ? std::string(*phase) : "<cleared>");
  };
  return s;
}

artifacts::artifact_run::ArtifactRunRequest CodeStepsTest::request(const std::string& relative_path,
                                                                   const std::string& code) const {
  artifacts::artifact_run::ArtifactRunRequest r;
  r.project_id = project_;
  r.artifact_id = "a-1";
  r.version_id = "v-1";
  r.code = code;
  r.relative_path = relative_path;
  // The package root is the `artifacts` folder inside the run folder, so `analysis/load.py` can be
  // run from there as `artifacts.analysis.load`.
  r.package_root = project_dir_ / "artifacts";
  r.run_folder = project_dir_;
  return r;
}

// Wraps the text as a stream of one text event and the closing event.
void CodeStepsTest::script(const std::string& source, const std::string& text) {
  script_reply(source, fakes::GatewayReply::stream(
                           {fakes::sse::text(text), std::string(fakes::sse::kDone)}));
}

// Replies of one source are used in the order they were queued, each once; after the last one the
// default reply returns.
void CodeStepsTest::script_reply(const std::string& source, fakes::FakeReply reply) {
  std::lock_guard lock(gateway_mu_);
  scripted_[source].push_back(std::move(reply));
}

// Bodies that do not parse as an object are passed over, and the rest are matched by the same
// field that picks the reply.
std::vector<nlohmann::json> CodeStepsTest::gateway_bodies(const std::string& source) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : gateway_->requests()) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() &&
        body["additional_properties"].value("studio_prompt_source", "") == source) {
      out.push_back(body);
    }
  }
  return out;
}

// `ASSERT_OK` needs a function returning void. A failure ends only this helper, and the calling
// test goes on.
void CodeStepsTest::exec(const std::string& sql, const std::vector<db::Value>& binds) {
  auto conn = pool_->get();
  ASSERT_OK(conn);
  ASSERT_OK(conn->get().execute(sql, binds)) << sql;
}

// No row, a failed step and a NULL in the first column all give an empty result, so a caller
// cannot tell them apart.
std::optional<std::string> CodeStepsTest::text(const std::string& sql,
                                               const std::vector<db::Value>& binds) {
  auto conn = pool_->get();
  EXPECT_OK(conn);
  auto st = conn->get().prepare(sql);
  EXPECT_OK(st);
  EXPECT_OK(st->bind_all(binds));
  auto more = st->step();
  if (!more || !*more || st->is_null(0)) return std::nullopt;
  return st->get_text(0);
}

// Returns the parsed content of the steps in the order the loader gives them; content that is not
// valid JSON throws.
std::vector<nlohmann::json> CodeStepsTest::step_contents() {
  auto conn = pool_->get();
  EXPECT_OK(conn);
  auto steps = db::load_session_steps(conn->get(), session_);
  EXPECT_OK(steps);
  std::vector<nlohmann::json> out;
  for (const auto& s : *steps) out.push_back(nlohmann::json::parse(s.content_json));
  return out;
}

}  // namespace kestrin::test
