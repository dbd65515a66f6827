#include "api/start.hpp"

#include <cstdio>
#include <cstdlib>

#include "agent/actions/execute_flarn_app/app_step.hpp"
#include "agent/code_steps/executors/connect.hpp"
#include "agent/code_steps/result_summary/result_summary.hpp"
#include "agent/code_steps/step_utils/step_utils.hpp"
#include "api/routes.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/redact.hpp"
#include "credentials/scope.hpp"
#include "db/paths.hpp"
#include "db/recovery/damage.hpp"
#include "db/registry.hpp"
#include "db/unrecorded_endings.hpp"
#include "environments/moved_data_folder.hpp"
#include "environments/project_dependencies.hpp"
#include "environments/shared_session_venv.hpp"
#include "grpc/server.hpp"
#include "handlers/classic_auto_migrate.hpp"
#include "handlers/ensure_python.hpp"
#include "handlers/llm_team_id.hpp"
#include "handlers/research_projects/delete.hpp"
#include "handlers/research_sessions/create.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "migrations/session_to_project/session_to_project.hpp"
#include "migrations/startup.hpp"
#include "parent_monitor/parent_monitor.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "platform/process_guardian.hpp"
#include "platform/programs.hpp"
#include "platform/secret_service.hpp"
#include "sample_data/seed.hpp"
#include "startup_recovery/startup_recovery.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/cache_prune.hpp"

namespace kestrin::api {
namespace {

constexpr std::string_view kStartTarget = "kestrin::api";
constexpr std::string_view kSharedSessionVenvTarget = "kestrin::environments::shared_session_venv";
// The guardian ends this backend's children with it; its records carry that mechanism's target.
constexpr std::string_view kChildGuardianTarget = "kestrin::utils::job_object";

// Starts a server through `start` on `port`. When its bind is refused and the configuration lets
// the start search on, the server is started on the next free port after the refused one instead,
// as often as the search allows; the log says which port it took. `refused` tells a refused bind
// from the server's other failures.
template <class Start, class Refused>
auto start_with_port_search(std::string_view server, uint16_t port,
                            const std::optional<PortSearch>& search, Start start, Refused refused) {
  auto started = start(port);
  if (!search || port == 0) return started;
  for (unsigned attempt = 1; attempt < search->attempts && !started && refused(started.error());
       ++attempt) {
    const std::optional<uint16_t> next =
        port < search->last
            ? platform::find_available_port(static_cast<uint16_t>(port + 1), search->last)
            : std::nullopt;
    if (!next) break;
    log::warn(kStartTarget,
              "Port {} was taken by another program before the {} server could bind it; binding "
              "port {} instead",
              port, server, *next);
    port = *next;
    started = start(port);
  }
  return started;
}

// Ensures the shared session environment (rebuilt on a fresh install or an upgrade), then warms
// up image export in it. A failure to make it ready goes to `report` as one sentence.
void warm_up_shared_session(platform::ChildRegistry& children, CountingGate& python_runs,
                            std::stop_token stop, const environments::WarmupSettings& warmup,
                            const Backend::SharedEnvFailureReport& report = {}) {
  const bool force = utils::force_resync();
  log::info(kSharedSessionVenvTarget,
            "Spawning background thread to create shared session venv '{}' (force_resync: {})",
            environments::kSharedSessionEnvName, force);
  auto failed = environments::run_pictrel_warmup(uv_commands::UvContext{children, stop, {}},
                                                 python_runs, force, warmup);
  if (failed && !stop.stop_requested() && report) report(failed->message);
}

// What the desktop shell's start-up does for Python: the runtime first, then the shared session
// environment and the image-export warm-up.
void prepare_python(platform::ChildRegistry& children, CountingGate& python_runs,
                    std::stop_token stop, const environments::WarmupSettings& warmup) {
  auto runtime = handlers::ensure_python::ensure_python();
  if (runtime.error) {
    log::error(kStartTarget, "Failed to install bundled Python: {}", *runtime.error);
    return;
  }
  log::info(kStartTarget, "Python binary ready at: {}", runtime.python_path);
  if (stop.stop_requested()) return;
  warm_up_shared_session(children, python_runs, stop, warmup);
}

// The agent's executors of the subsystems that are built: the project credentials' names and
// the Python environments.
agent::code_steps::executors::Executors agent_executors(
    const KestrinConfig& config, std::shared_ptr<platform::ChildRegistry> children,
    std::shared_ptr<const credentials::CredentialStore> credential_store,
    std::shared_ptr<const agent::code_steps::code_execution::CodeExecutionServices>
        code_execution) {
  using agent::code_steps::executors::DependencyOperation;
  using agent::run::error::AgentError;
  agent::code_steps::executors::Executors ex;
  ex.project_credential_names = [store = std::move(credential_store)](std::string_view project_id) {
    return store->list_credential_names(credentials::kProjectService,
                                        credentials::project_credential_scope(project_id));
  };
  if (!config.agent_python) return ex;
  agent::code_steps::executors::connect_code_executors(ex, std::move(code_execution));
  ex.ensure_shared_session_venv =
      [children](std::stop_token st) -> std::expected<void, AgentError> {
    auto ready =
        environments::ensure_shared_session_venv(uv_commands::UvContext{*children, st, {}}, false);
    if (!ready) return std::unexpected(AgentError::other(ready.error().message));
    return {};
  };
  ex.execute_dependency_operation =
      [children](
          const std::string& project_id, const DependencyOperation& op,
          std::stop_token st) -> std::expected<research::DependencyResultContent, AgentError> {
    environments::DependencyOperation operation;
    operation.kind = op.kind == DependencyOperation::Kind::Install
                         ? environments::DependencyOperation::Kind::Install
                     : op.kind == DependencyOperation::Kind::Remove
                         ? environments::DependencyOperation::Kind::Remove
                         : environments::DependencyOperation::Kind::List;
    operation.packages = op.packages;
    operation.find_links = op.find_links;
    try {
      return environments::execute_dependency_operation(uv_commands::UvContext{*children, st, {}},
                                                        project_id, std::move(operation));
    } catch (const metadata::MetadataFault& fault) {
      return std::unexpected(
          AgentError::other(fmt::format("Failed to read environment metadata: {}", fault.what())));
    }
  };
  return ex;
}

// The code runs of the agent and of the artifact routes, with their collaborators: the
// utilities package, the result summary, the project's credentials, the LLM client for reviews
// and notes, the background group notes tasks run in, and the app step on the backend's previews.
std::shared_ptr<const agent::code_steps::code_execution::CodeExecutionServices>
build_code_execution(const KestrinConfig& config, const handlers::Runtime& rt) {
  // One time limit for every run, the agent's and the routes'.
  artifacts::artifact_run::ExecutionServices ex;
  ex.children = rt.children;
  ex.python_runs = rt.python_runs;
  ex.write_utils_package = agent::code_steps::step_utils::write_utils_package;
  ex.summarize_result = [](std::string_view text) {
    return agent::code_steps::result_summary::summarize_result(text);
  };
  ex.credential_scope = [](std::string_view project_id) {
    return credentials::project_credential_scope(project_id);
  };
  ex.load_credentials = [store = rt.credentials](std::string_view scope) {
    return store->load_credentials(credentials::kProjectService, scope);
  };
  ex.settings = config.code_execution;
  ex.settings.timeout = config.artifact_run_time_limit;
  if (!ex.settings.browser_path) ex.settings.browser_path = platform::system_browser_path();
  auto services = std::make_shared<agent::code_steps::code_execution::CodeExecutionServices>();
  services->executor =
      std::make_shared<const artifacts::artifact_run::ArtifactRunner>(std::move(ex));
  services->llm = {rt.llm, handlers::llm_team_id::resolve_cloud_team_id};
  services->background = rt.tasks;
  services->set_phase = [phases = rt.session_phases](std::string_view session_id,
                                                     std::optional<std::string_view> phase) {
    phases->set_session_phase(session_id, phase);
  };
  services->step_writes = config.agent.step_writes;
  auto app = std::make_shared<agent::actions::execute_flarn_app::FlarnAppStepServices>();
  app->previews = rt.preview_state;
  app->children = rt.children;
  app->python_runs = rt.python_runs;
  app->llm = services->llm;
  app->set_phase = services->set_phase;
  app->step_writes = services->step_writes;
  app->load_credentials = [store = rt.credentials](std::string_view scope) {
    return store->load_credentials(credentials::kProjectService, scope);
  };
  services->run_flarn_app_step = agent::actions::execute_flarn_app::make_flarn_app_step(app);
  return services;
}

// The start-up work on the data that an earlier start or an earlier backend left: the example
// sessions of a first start, then the sessions that still have no project. Neither ever stops
// the start.
void prepare_stored_sessions(const KestrinConfig& config, const ServerState& state,
                             std::shared_ptr<const credentials::CredentialStore> credentials) {
  try {
    const auto documents =
        config.sample_documents
            ? std::span<const sample_data::SampleDocument>(*config.sample_documents)
            : sample_data::sample_documents();
    sample_data::seed_sample_sessions(state.global_pool, documents,
                                      {config.app_data_path, config.metadata_lock});
  } catch (const std::exception& e) {
    log::warn("kestrin::sample_data", "Sample session seeding failed (non-fatal): {}", e.what());
  }
  constexpr std::string_view kMigrationTarget = "kestrin::migrations::session_to_project";
  try {
    auto migrated = migrations::session_to_project::migrate_sessions_to_projects(
        state.global_pool, {config.app_data_path, std::move(credentials), config.metadata_lock});
    if (!migrated) {
      log::warn(kMigrationTarget, "Session-to-project migration failed (non-fatal): {}",
                migrated.error());
    }
  } catch (const std::exception& e) {
    log::warn(kMigrationTarget, "Session-to-project migration failed (non-fatal): {}", e.what());
  }
}

// A fresh install or an upgrade brings every project database to the current schema. A project
// that fails is logged and never stops the start.
void migrate_project_databases(InstallKind install_kind) {
  if (install_kind != InstallKind::Repeat) {
    log::info(kStartTarget, "Upgrade or fresh install detected — running project migrations...");
    if (auto r = db::migrate_all_project_databases(); !r) {
      log::error(kStartTarget, "Failed to migrate project databases: {}", r.error().display());
      log::warn(kStartTarget,
                "Some project database migrations failed, but continuing with startup");
    } else {
      log::info(kStartTarget, "Project database migrations completed");
    }
  } else {
    log::info(kStartTarget, "Subsequent startup — skipping project migrations");
  }
  log::info(kStartTarget, "Database initialized successfully");
}

void log_overrun(std::string_view what, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  log::error(kStartTarget, "{} still running after the stop limit, waited for until they end: {}",
             what, list);
}

// The path of the data folder names another folder (or none) by now, and every file the backend
// would open, its databases' included, would be that folder's: so nothing more runs, not even the
// stop, which writes. The process ends as a kill ends it; the guardian ends the children's groups,
// and the next start on either folder repairs what was left running in it.
[[noreturn]] void end_on_replaced_folder(const std::filesystem::path& folder,
                                         const std::function<void(const std::string&)>& say) {
  const std::string sentence = data_folder::replaced_sentence(folder);
  log::error(kStartTarget, "{}", sentence);
  if (say) say(sentence);
  log::flush();
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

std::string StartError::display() const { return "Failed to initialize Kestrin: " + message; }

Backend::~Backend() { stop(); }

uint16_t Backend::http_port() const { return server_ ? server_->port() : 0; }
uint16_t Backend::grpc_port() const { return grpc_server_ ? grpc_server_->port() : 0; }
const grpc::CallToken* Backend::grpc_token() const {
  return grpc_server_ ? &grpc_server_->token() : nullptr;
}

void Backend::spawn_shared_session_venv_creation(SharedEnvFailureReport report) {
  if (!process_tasks_ || !runtime_) return;
  auto spawned = process_tasks_->spawn(
      "shared session venv",
      [children = runtime_->children, python_runs = runtime_->python_runs, warmup = python_warmup_,
       report = std::move(report)](std::stop_token st) {
        warm_up_shared_session(*children, *python_runs, st, warmup, report);
      });
  if (!spawned) log::error(kStartTarget, "{}", spawned.error().display());
}

std::optional<std::string> Backend::wait_for_server_failure(std::stop_token stop) const {
  std::unique_lock lock(server_failure_->mu);
  server_failure_->cv.wait(lock, stop, [&] { return server_failure_->reason.has_value(); });
  return server_failure_->reason;
}

void Backend::stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  folder_watch_.reset();
  // Proxied exchanges, connectivity tests and other long handler work end now, so that the
  // server's stop, which joins its workers, never waits out their time limits.
  stop_source_.request_stop();
  // What left the groups of the backend's children is ended by no group's end, and may hold the
  // output pipes that the stops below read to their end: it goes before them.
  if (runtime_) {
    if (size_t ended = runtime_->children->end_leftovers(); ended > 0) {
      log::info(kStartTarget, "Ended {} processes that had left the groups of their runs", ended);
    }
  }
  const bool both_serving = grpc_server_ && server_;
  if (grpc_server_) grpc_server_->stop();
  if (server_) server_->stop();
  // A stop that ended both servers without either having failed is their normal end.
  if (both_serving && !server_failure_->failed()) {
    log::info(kStartTarget, "Both servers completed successfully");
  }
  http_address_.reset();
  if (process_tasks_) log_overrun("Process tasks", process_tasks_->stop_and_wait(task_stop_limit_));
  if (runtime_) {
    // Agent tasks first: they may still hand work to the reconcilers and the background group.
    log_overrun("Agent tasks", runtime_->session_tasks->stop_all(task_stop_limit_));
    // Run endings the disk refused: written now if it takes them, else kept beside the database
    // where it still takes a small file, for the next start.
    if (state_) {
      if (auto conn = state_->global_pool.get()) db::write_unrecorded_endings(conn->get());
    }
    log_overrun("Preview reconcilers", runtime_->preview_state->stop(task_stop_limit_));
    runtime_->artifact_previews->clear(runtime_->metadata_lock);
    log_overrun("Background tasks", runtime_->tasks->stop_and_wait(task_stop_limit_));
    // A migration running now is told to stop and waited for; none starts after it.
    runtime_->classic_migrations->shutdown();
    // Last: the tasks above may have children of their own until they have ended.
    runtime_->children->shutdown(child_stop_grace_);
    // Whoever still holds the cache reads no token from a stopped backend's store.
    runtime_->access_tokens->set_source({});
  }
  runtime_installed_.reset();
  agent_installed_.reset();
  sockets_installed_.reset();
  client_installed_.reset();
  tokens_installed_.reset();
  folder_lock_.reset();
}

// The phases of the start, each a step of its own over the backend it fills. A phase that fails
// ends the start with its error; the backend goes with it, and its destructor stops whatever the
// phases before had started.
struct BackendStart {
  using Kind = StartError::Kind;
  using Phase = std::expected<void, StartError>;

  Phase lock_data_folder();
  Phase take_settings();
  Phase prepare_data_folder();
  Phase open_databases();
  Phase recover_interrupted_sessions();
  Phase make_runtime();
  Phase install_runtime();
  Phase finish_cut_work();
  Phase start_grpc_server();
  Phase prepare_stored_data();
  Phase start_http_server();
  Phase start_background_work();

  // Each server gets a pool of its own, so that a burst of one never takes the connections the
  // other needs to answer.
  static std::expected<ServerStatePtr, StartError> server_state();
  // The stores are chosen once, here: the file stores only when the start selected them, never as
  // a fallback for an operating system's store that does not answer.
  void choose_secret_stores();
  void make_session_agent();
  // The watchdog belongs to the gRPC server's start, which takes the parent process id; a backend
  // without that server starts it here.
  Phase start_watchdog();

  const KestrinConfig& config;
  std::unique_ptr<Backend> backend;
  // Started with the data folder, handed to the child registry with the runtime.
  std::unique_ptr<platform::ProcessGuardian> guardian;
  // The process-wide services, in the order their users need them; stop() ends them in reverse.
  std::shared_ptr<handlers::Runtime> rt;
};

// Needs the configuration; leaves the data folder locked for this backend, its replacement watched.
BackendStart::Phase BackendStart::lock_data_folder() {
  // Before anything reads or writes the folder: a second program on the same data would mark the
  // first one's running sessions interrupted, migrate its databases and take its address file.
  if (config.data_folder_lock && config.data_folder_lock->folder() == config.app_data_path) {
    backend->folder_lock_ = config.data_folder_lock;
  } else {
    auto locked = data_folder::FolderLock::acquire(config.app_data_path);
    if (!locked) {
      const auto kind = locked.error().kind == data_folder::LockError::Kind::InUse
                            ? Kind::FolderInUse
                            : Kind::DataFolder;
      return std::unexpected(StartError{kind, locked.error().message});
    }
    if (auto described = (*locked)->describe(std::nullopt); !described) {
      log::warn(kStartTarget, "A refused start cannot be told who uses the data folder: {}",
                described.error());
    }
    backend->folder_lock_ = std::move(*locked);
  }
  if (config.data_folder_check.count() > 0) {
    backend->folder_watch_ = std::make_unique<data_folder::ReplacementWatch>(
        backend->folder_lock_, config.data_folder_check,
        [folder = config.app_data_path, say = config.data_folder_replaced] {
          end_on_replaced_folder(folder, say);
        });
  }
  return {};
}

// Needs the folder locked; leaves the process's settings taken, the start logged, tracing begun.
BackendStart::Phase BackendStart::take_settings() {
  backend->task_stop_limit_ = config.task_stop_limit;
  backend->child_stop_grace_ = config.child_stop_grace;
  backend->python_warmup_ = config.python_warmup;
  set_app_data_path(config.app_data_path.string());
  utils::set_global_sidecar_path(config.sidecar_path.string());
  utils::set_global_resources_path(config.resources_path.string());
  utils::set_force_resync(config.install_kind == InstallKind::Upgrade);

  log::info(kStartTarget, "=== Kestrin Library Initialization ===");
  log::info(kStartTarget, "App Data Path: {}", config.app_data_path.string());
  log::info(kStartTarget, "Sidecar Path: {}", config.sidecar_path.string());
  log::info(kStartTarget, "Resources Path: {}", config.resources_path.string());
  log::info(kStartTarget, "gRPC Host: {}", "127.0.0.1");
  if (config.grpc_port) log::info(kStartTarget, "gRPC Port: {}", *config.grpc_port);
  log::info(kStartTarget, "HTTP Port: {}", config.http_port.value_or(kDefaultHttpPort));
  log::info(kStartTarget, "======================================");
  log::info(kStartTarget, "Install kind: {}", install_kind_name(config.install_kind));
  if (!config.telemetry.collector_base_url.empty()) {
    log::info(kStartTarget, "Telemetry collector: {}",
              redact_url(config.telemetry.collector_base_url));
  }

  // Every child learns which program, session and device it runs for; the collector's address
  // and its token stay the backend's own.
  platform::Environment::give_to_children(
      {{"VEXORA_STUDIO_VERSION", config.telemetry.service_version},
       {"SESSION_ID", config.telemetry.session_id},
       {"DEVICE_ID", config.telemetry.device_id}});
  // Trace export comes first so that the start-up's own spans can reach the collector. It never
  // stops the start.
  try {
    telemetry::init_telemetry(config.telemetry);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Kestrin tracing init panicked: %s\n", e.what());
  }
  return {};
}

// Needs the settings; leaves the folder private, earlier groups ended, this backend's guardian up.
BackendStart::Phase BackendStart::prepare_data_folder() {
  // Every session and credential of the user lies below the application data folder: it is this
  // user's alone, whatever the umask or the mode an earlier version left it with. Folders inside
  // that exist already keep their modes; what the backend creates inside is private as well.
  if (auto r = platform::make_private_directory(config.app_data_path); !r) {
    log::warn(kStartTarget, "Failed to make the application data folder private: {}",
              r.error().message());
  }
  // A crash leaves the address file, and another program may hold its port by now; until this
  // start writes its own, a script reading it finds none rather than the ended backend's.
  if (HttpAddressFile::remove_stale(config.app_data_path)) {
    log::info(kStartTarget, "Removed the HTTP address file of a backend that no longer runs");
  }
  // Children die with the backend, a crash included. Groups a backend that died without its
  // guardian left are ended first, before this start has a child of its own.
  const auto records = config.app_data_path / "child-groups";
  if (auto left = platform::end_abandoned_groups(records); left.ended > 0) {
    log::warn(kChildGuardianTarget,
              "Ended {} child process groups left running by an earlier backend", left.ended);
  }
  if (auto g = platform::ProcessGuardian::start(records); g) {
    guardian = std::move(*g);
    log::info(kChildGuardianTarget,
              "Child process guardian started — child processes will be auto-terminated "
              "on exit");
  } else {
    log::warn(kChildGuardianTarget, "Failed to start the child process guardian: {}",
              g.error().message());
  }
  return {};
}

// Needs the folder prepared; leaves the metadata and the global database migrated (or repaired).
BackendStart::Phase BackendStart::open_databases() {
  // The database's check reads every page of the file, and the registry's read touches nothing of
  // it: the check runs meanwhile, and the database's start that acts on it still comes only once
  // the registry is taken in.
  std::unique_ptr<db::recovery::CheckAhead> check_ahead;
  if (auto file = db::global_db_path()) check_ahead = db::recovery::CheckAhead::begin(*file);
  std::optional<std::string> metadata_error;
  try {
    if (auto r = metadata::initialize_metadata(config.app_data_path, config.metadata_lock); !r) {
      metadata_error = r.error().display();
    }
  } catch (const metadata::MetadataFault& e) {
    metadata_error = e.what();
  }
  if (metadata_error) {
    log::error(kStartTarget, "Failed to initialize Kestrin metadata file: {}", *metadata_error);
    return std::unexpected(StartError{Kind::Metadata, *metadata_error});
  }
  // A folder moved or copied here names its old path in the registry and uv's cache; that is
  // mended before anything installs, prunes or runs code.
  (void)environments::take_in_moved_data_folder(config.app_data_path);

  log::info(kStartTarget, "Initializing database migrations...");
  db::GlobalDatabaseStart database_start;
  if (auto r = db::run_global_migrations({}, &database_start, check_ahead.get()); !r) {
    std::string text = "Failed to run global migrations: " + r.error().display();
    log::error(kStartTarget, "{}", text);
    return std::unexpected(StartError{Kind::Migrations, std::move(text)});
  }
  log::info(kStartTarget, "Global database migrations completed");
  backend->database_notice_ = std::move(database_start.notice);

  auto http_state = server_state();
  if (!http_state) return std::unexpected(http_state.error());
  backend->state_ = std::move(*http_state);
  // Damage met while serving is carried into a new database then and there, as a start carries
  // it; the pools of both servers wait for it.
  backend->database_watch_ =
      db::recovery::DamageWatch::for_file(backend->state_->global_pool.uri());
  backend->database_watch_->set_repair(
      [](const std::filesystem::path& file) -> std::expected<std::string, std::string> {
        db::GlobalDatabaseStart repaired;
        if (auto r = db::run_global_migrations(file, {}, &repaired); !r) {
          return std::unexpected(r.error().message);
        }
        return repaired.notice.value_or(
            fmt::format("The database {} holds a database again.", file.string()));
      },
      config.on_database_notice);
  return {};
}

std::expected<ServerStatePtr, StartError> BackendStart::server_state() {
  auto pools = db::init_global_pool();
  if (!pools) {
    log::error(kStartTarget, "Failed to initialize the global database pool: {}",
               pools.error().display());
    return std::unexpected(StartError{Kind::Pool, pools.error().display()});
  }
  return std::make_shared<const ServerState>(
      ServerState{std::move(pools->first), std::move(pools->second)});
}

// Needs the databases; leaves no session left running, no deployment reserved, no create cut.
BackendStart::Phase BackendStart::recover_interrupted_sessions() {
  // Endings an earlier run could not write say why those sessions stopped, which "interrupted"
  // would hide.
  if (auto conn = backend->state_->global_pool.get()) db::write_unrecorded_endings(conn->get());
  startup_recovery::reset_stale_session_statuses(backend->state_->global_pool);
  // Before the server takes a deployment request: no first deployment of an earlier run is still
  // publishing, so their reservations would refuse every POST and PUT of those artifacts.
  startup_recovery::clear_abandoned_deployment_reservations(backend->state_->global_pool);
  // Under the folder's lock and before the server takes uploads: the staging folders of a crashed
  // backend, with the creates it was cut in the middle of. After the database's start, whose
  // salvage of a damaged library never meets what a cut create left: before its commit that lies
  // in its staging folder only.
  const auto cut = handlers::research_sessions::create::finish_cut_creates(
      backend->state_->global_pool, *backend->folder_lock_, config.metadata_lock);
  if (cut.finished > 0) {
    log::info(kStartTarget, "Finished {} session create(s) that were cut short", cut.finished);
  }
  if (cut.removed > 0) {
    log::info(kStartTarget, "Removed {} upload staging folder(s) left behind in {}", cut.removed,
              config.app_data_path.string());
  }
  return {};
}

// Needs the guardian; leaves every process-wide service of the runtime made, none installed yet.
BackendStart::Phase BackendStart::make_runtime() {
  rt = std::make_shared<handlers::Runtime>();
  choose_secret_stores();
  rt->children = std::make_shared<platform::ChildRegistry>(std::move(guardian));
  rt->python_runs = std::make_shared<CountingGate>(config.python_run_limit);
  rt->tasks = std::make_shared<TaskGroup>("background");
  // Gateway calls read the sign-in token from the same store the token routes write.
  rt->access_tokens = std::make_shared<llm::AccessTokenCache>(
      [tokens = rt->tokens] { return tokens->get_access_token(); });
  llm::LlmClientSettings llm_settings = config.llm;
  llm_settings.wexen.hosted_base_url = config.hosted_service_base_url;
  rt->llm = std::make_shared<const llm::LlmClient>(std::move(llm_settings), rt->access_tokens);
  rt->preview_sockets = std::make_shared<preview_ws::PreviewSocketList>();
  rt->preview_state = std::make_shared<previews::preview_state::PreviewStateRegistry>(
      std::make_shared<previews::preview_process::PreviewProcesses>(
          rt->children, config.previews, previews::preview_process::uv_launch_command,
          previews::injected_preview_files()));
  rt->artifact_previews =
      std::make_shared<handlers::artifact_preview::ArtifactPreviews>(config.artifact_previews);
  rt->session_tasks = std::make_shared<agent::run::task_registry::SessionTaskRegistry>();
  rt->session_phases = std::make_shared<agent::run::session_phase::SessionPhaseRegistry>();
  rt->code_execution = build_code_execution(config, *rt);
  make_session_agent();
  rt->otel_proxy = std::make_shared<handlers::otel_proxy::OtelProxy>(
      handlers::otel_proxy::CollectorSettings{config.telemetry.collector_base_url,
                                              config.telemetry.collector_token, config.otel_proxy});
  rt->connectivity_tests =
      std::make_shared<handlers::ai_provider::ConnectivityTests>(config.connectivity_test);
  rt->cloud_teams = std::make_shared<const account::CloudTeamsClient>(
      config.hosted_service_base_url, config.cloud_teams);
  rt->hosted_service_base_url = config.hosted_service_base_url;
  rt->deployment_urls = std::make_shared<deploy::DeploymentUrlCache>();
  rt->artifact_executor = config.artifact_executor
                              ? config.artifact_executor
                              : agent::code_steps::executors::artifact_executor(rt->code_execution);
  rt->artifact_run_time_limit = config.artifact_run_time_limit;
  rt->metadata_lock = config.metadata_lock;
  rt->registration_wait = config.registration_wait;
  rt->deploy_reservation_grace = config.deploy_reservation_grace;
  rt->fx_platform = config.fx_platform;
  rt->classic_migrations =
      std::make_shared<handlers::classic_migration_state::ClassicMigrationState>();
  rt->stop = backend->stop_source_.get_token();
  return {};
}

void BackendStart::choose_secret_stores() {
  if (config.keyring_path) {
    log::info(kStartTarget, "Credentials and sign-in tokens are kept in files beside {}",
              config.keyring_path->string());
    rt->credentials = std::make_shared<const credentials::CredentialStore>(
        credentials::EntryStore(*config.keyring_path));
    rt->tokens = std::make_shared<const auth::TokenStore>(*config.keyring_path);
  } else {
    auto os_store = std::make_shared<const platform::SecretServiceStore>();
    rt->credentials =
        std::make_shared<const credentials::CredentialStore>(credentials::EntryStore(os_store));
    rt->tokens = std::make_shared<const auth::TokenStore>(os_store);
  }
}

void BackendStart::make_session_agent() {
  auto services = std::make_shared<agent::run::services::AgentServices>();
  services->app_data_path = config.app_data_path.string();
  services->llm = rt->llm;
  services->phases = rt->session_phases;
  services->resolve_team_id = &handlers::llm_team_id::resolve_cloud_team_id;
  services->executors = agent_executors(config, rt->children, rt->credentials, rt->code_execution);
  services->settings = config.agent;
  rt->agent = std::make_shared<agent::run::session_agent::SessionAgent>(std::move(services),
                                                                        rt->session_tasks);
}

// Needs the runtime made; leaves it the backend's and installed for the process-wide functions.
BackendStart::Phase BackendStart::install_runtime() {
  backend->runtime_ = rt;
  backend->tokens_installed_ = llm::install_access_token_cache(rt->access_tokens);
  backend->client_installed_ = llm::install_llm_client(rt->llm);
  backend->sockets_installed_ = preview_ws::install_preview_sockets(rt->preview_sockets);
  backend->agent_installed_ = agent::run::session_agent::install_session_agent(rt->agent);
  backend->runtime_installed_ = handlers::install_runtime(backend->runtime_);
  if (!backend->tokens_installed_ || !backend->client_installed_ || !backend->sockets_installed_ ||
      !backend->agent_installed_ || !backend->runtime_installed_) {
    return std::unexpected(
        StartError{Kind::AlreadyRunning, "a backend already runs in this process"});
  }
  return {};
}

// Needs the runtime installed; leaves no deletion or environment registration an earlier one cut.
BackendStart::Phase BackendStart::finish_cut_work() {
  // Before the servers take requests: the deletions an earlier process was cut in the middle of.
  if (size_t n = handlers::research_projects::finish_cut_deletions(
          *backend->state_, config.app_data_path,
          handlers::research_projects::running_deletion_services());
      n > 0) {
    log::info(kStartTarget, "Finished {} project deletion(s) that were cut short", n);
  }
  // And the projects whose create was cut between its commit and the registration of their
  // environment.
  if (size_t n = handlers::research_sessions::utils::register_missing_project_environments(
          backend->state_->global_pool, config.app_data_path, config.metadata_lock);
      n > 0) {
    log::info(kStartTarget, "Registered the environments of {} project(s) a cut create left", n);
  }
  return {};
}

// Needs the cut work finished; leaves the parent watchdog and, with a gRPC port, its server up.
BackendStart::Phase BackendStart::start_grpc_server() {
  backend->process_tasks_ = std::make_unique<TaskGroup>("process");
  // What previews are told of the backend, before a gRPC call can start one.
  if (config.http_port && *config.http_port != 0) {
    backend->runtime_->preview_state->processes().set_backend_http_port(*config.http_port);
  }
  backend->runtime_->preview_state->processes().set_allowed_origins(config.allowed_origins);
  if (!config.grpc_port) {
    if (auto r = start_watchdog(); !r) return std::unexpected(r.error());
  } else {
    // The gRPC server first: the desktop's readiness check asks it, and the work below (the
    // project databases of an upgrade, one keyring call per session to move) must not keep it
    // from answering.
    auto grpc_state = server_state();
    if (!grpc_state) return std::unexpected(grpc_state.error());
    backend->grpc_state_ = std::move(*grpc_state);
    grpc::announce_start();
    // Once per start, in the background: nothing waits for it and no failure of it ends the start.
    if (config.prune_uv_cache) {
      uv_commands::spawn_uv_cache_prune(*backend->process_tasks_, *backend->runtime_->children);
    }
    if (auto r = start_watchdog(); !r) return std::unexpected(r.error());
    auto grpc_started = start_with_port_search(
        "gRPC", *config.grpc_port, config.grpc_port_search,
        [&](uint16_t port) {
          return grpc::GrpcServer::start({
              .port = port,
              .app_data = config.app_data_path,
              .context = {.state = backend->grpc_state_,
                          .runtime = backend->runtime_,
                          .app_data = config.app_data_path},
          });
        },
        [](const grpc::GrpcStartError& e) { return e.kind == grpc::GrpcStartError::Kind::Bind; });
    if (!grpc_started) {
      log::info(kStartTarget, "Server error: {}", grpc_started.error().display());
      return std::unexpected(StartError{Kind::Server, grpc_started.error().display()});
    }
    backend->grpc_server_ = std::move(*grpc_started);
    log::info("kestrin::server", "Kestrin gRPC server listening on 127.0.0.1:{}",
              backend->grpc_server_->port());
    if (config.on_grpc_listening) {
      config.on_grpc_listening(backend->grpc_server_->port(),
                               backend->grpc_server_->token().value());
    }
  }
  return {};
}

BackendStart::Phase BackendStart::start_watchdog() {
  if (auto r = parent_monitor::start_parent_watchdog(config.parent_pid, *backend->process_tasks_,
                                                     config.watchdog);
      !r) {
    return std::unexpected(StartError{Kind::Watchdog, r.error().display()});
  }
  return {};
}

// Needs the gRPC server if any; leaves project databases migrated, sessions ready, classics moving.
BackendStart::Phase BackendStart::prepare_stored_data() {
  // After the gRPC server listens: the desktop's readiness check is answered while an upgrade
  // migrates many or large project databases, however long that takes; the start itself still
  // waits for them.
  migrate_project_databases(config.install_kind);
  // Before the HTTP server accepts a request, so that the user interface never sees a
  // half-written example or a session on its way to a project.
  prepare_stored_sessions(config, *backend->state_, rt->credentials);

  // Once per start, in the background, before the server takes a migrate request.
  if (auto spawned = rt->tasks->spawn(
          "classic auto-migration",
          [app_data = config.app_data_path, state = backend->state_,
           registry = rt->classic_migrations](std::stop_token) {
            handlers::classic_auto_migrate::auto_migrate_classic_projects(
                app_data, state, *registry,
                handlers::classic_migration_state::classic_migration_runner(app_data, state));
          });
      !spawned) {
    log::error(kStartTarget, "{}", spawned.error().display());
  }
  return {};
}

// Needs the stored data prepared; leaves the HTTP server listening and its address written.
BackendStart::Phase BackendStart::start_http_server() {
  http_server::ServerSettings server = config.server;
  server.address = "127.0.0.1";
  server.allowed_origins = config.allowed_origins;
  // Request bodies too large for memory wait in a folder of the backend's own, where those left
  // by a crash are found and removed at the next start: all of them, since the data folder's lock
  // keeps every other program out of it.
  if (server.spool_dir.empty()) {
    server.spool_dir = config.app_data_path / "spool";
    server.spool_dir_held = true;
  }
  server.on_failure = [failure = backend->server_failure_](const std::string& reason) {
    // Written before the waiter hears of it, so that the record precedes whatever it logs.
    log::info(kStartTarget, "Server error: {}", reason);
    std::lock_guard lock(failure->mu);
    if (!failure->reason) failure->reason = reason;
    failure->cv.notify_all();
  };
  // Made anew at each start, so that what answers on the port proves it is this backend.
  auto address_key = std::make_shared<const HttpAddressKey>(HttpAddressKey::generate());
  auto started = start_with_port_search(
      "HTTP", config.http_port.value_or(kDefaultHttpPort), config.http_port_search,
      [&](uint16_t port) {
        http_server::ServerSettings settings = server;
        settings.port = port;
        log::info("kestrin::http_server", "Starting Kestrin HTTP server on {}:{}", settings.address,
                  port);
        return http_server::HttpServer::start(std::move(settings),
                                              build_router(backend->state_, address_key));
      },
      [](const http_server::ServerError& e) {
        return e.kind == http_server::ServerError::Kind::Bind;
      });
  if (!started) {
    log::info(kStartTarget, "Server error: {}", started.error().display());
    // The backend goes with the error, and its destructor stops the gRPC server.
    return std::unexpected(StartError{Kind::Server, started.error().display()});
  }
  log::info("kestrin::http_server", "Kestrin HTTP server listening on {}",
            (*started)->local_address());
  backend->server_ = std::move(*started);
  // Only now: whoever reads the address finds a server that answers.
  if (auto file = HttpAddressFile::write(config.app_data_path, backend->server_->local_address(),
                                         *address_key)) {
    backend->http_address_.emplace(std::move(*file));
  } else {
    log::warn(kStartTarget, "The HTTP address is not written for scripts to find: {}",
              file.error());
  }
  backend->runtime_->preview_state->processes().set_backend_http_port(backend->server_->port());
  return {};
}

// Needs the servers listening; leaves the Python set-up running in the background when asked for.
BackendStart::Phase BackendStart::start_background_work() {
  if (config.prepare_python) {
    auto spawned = backend->process_tasks_->spawn(
        "python setup",
        [children = backend->runtime_->children, python_runs = backend->runtime_->python_runs,
         warmup = config.python_warmup](std::stop_token st) {
          prepare_python(*children, *python_runs, st, warmup);
        });
    if (!spawned) log::error(kStartTarget, "{}", spawned.error().display());
  }
  return {};
}

std::expected<std::unique_ptr<Backend>, StartError> start_kestrin(const KestrinConfig& config) {
  if (handlers::runtime()) {
    return std::unexpected(
        StartError{StartError::Kind::AlreadyRunning, "a backend already runs in this process"});
  }
  platform::tune_allocator();
  BackendStart start{.config = config,
                     .backend = std::unique_ptr<Backend>(new Backend()),
                     .guardian = {},
                     .rt = {}};
  // Before anything reads or writes the folder: its lock; the servers only once what an earlier
  // backend left is repaired and finished.
  for (auto phase : {
           &BackendStart::lock_data_folder,
           &BackendStart::take_settings,
           &BackendStart::prepare_data_folder,
           &BackendStart::open_databases,
           &BackendStart::recover_interrupted_sessions,
           &BackendStart::make_runtime,
           &BackendStart::install_runtime,
           &BackendStart::finish_cut_work,
           &BackendStart::start_grpc_server,
           &BackendStart::prepare_stored_data,
           &BackendStart::start_http_server,
           &BackendStart::start_background_work,
       }) {
    if (auto done = (start.*phase)(); !done) return std::unexpected(std::move(done.error()));
  }
  return std::move(start.backend);
}

}  // namespace kestrin::api
