// The handlers' runtime: every process-wide object a route handler may reach beyond the
// ServerState it is handed, in one list. The backend builds each of them at start, installs the
// runtime while it serves and removes it when it stops; handlers run only while it is
// installed, since the server is stopped (its workers joined) before the runtime is removed.
// Tests that need a runtime start a backend, or build the services themselves.
//
// Thread-safety: the runtime is immutable once installed; each service says its own rules.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "account/cloud_teams.hpp"
#include "agent/code_steps/code_execution/code_execution.hpp"
#include "agent/run/session_agent/session_agent.hpp"
#include "agent/run/session_phase/session_phase.hpp"
#include "agent/run/task_registry/task_registry.hpp"
#include "artifacts/execution.hpp"
#include "auth/token_store.hpp"
#include "common/counting_gate.hpp"
#include "common/instance_slot.hpp"
#include "common/task.hpp"
#include "credentials/credentials.hpp"
#include "deploy/vexora_cloud_client.hpp"
#include "fx_client/client.hpp"
#include "handlers/ai_provider.hpp"
#include "handlers/artifact_preview.hpp"
#include "handlers/classic_migration_state.hpp"
#include "handlers/otel_proxy.hpp"
#include "llm/access_token.hpp"
#include "llm/client.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "preview_ws/preview_ws.hpp"
#include "previews/preview_state/preview_state.hpp"

namespace kestrin::handlers {

struct Runtime {
  // The credential records of sessions, projects and users, and the sign-in tokens: in the
  // operating system's store, or in the file stores the start selected (E2E_KEYRING_PATH).
  std::shared_ptr<const credentials::CredentialStore> credentials;
  std::shared_ptr<const auth::TokenStore> tokens;
  std::shared_ptr<agent::run::task_registry::SessionTaskRegistry> session_tasks;
  // What each session's agent is doing now.
  std::shared_ptr<agent::run::session_phase::SessionPhaseRegistry> session_phases;
  // Starts and stops sessions' agent tasks (over session_tasks).
  std::shared_ptr<agent::run::session_agent::SessionAgent> agent;
  std::shared_ptr<previews::preview_state::PreviewStateRegistry> preview_state;
  // The previews of single artifact versions, with their snapshot folders.
  std::shared_ptr<artifact_preview::ArtifactPreviews> artifact_previews;
  std::shared_ptr<preview_ws::PreviewSocketList> preview_sockets;
  std::shared_ptr<llm::AccessTokenCache> access_tokens;
  std::shared_ptr<const llm::LlmClient> llm;
  std::shared_ptr<otel_proxy::OtelProxy> otel_proxy;
  std::shared_ptr<ai_provider::ConnectivityTests> connectivity_tests;
  // The hosted account service's teams, for the session sync.
  std::shared_ptr<const account::CloudTeamsClient> cloud_teams;
  // The hosted service's origin (HOSTED_SERVICE_BASE_URL), for the clients built per request.
  std::string hosted_service_base_url;
  // The hosted apps' public addresses, each kept for a short while after the service gave it.
  std::shared_ptr<deploy::DeploymentUrlCache> deployment_urls;
  // Work a handler starts and nobody awaits (notes, title generation, ...).
  std::shared_ptr<TaskGroup> tasks;
  // Runs of artifact code (the agent's code steps and the artifact routes), their reviews and
  // notes; notes tasks run in `tasks`.
  std::shared_ptr<const agent::code_steps::code_execution::CodeExecutionServices> code_execution;
  // Every child process started on the backend's behalf.
  std::shared_ptr<platform::ChildRegistry> children;
  // The one gate every Python run passes, which bounds how many run at once.
  std::shared_ptr<CountingGate> python_runs;
  // Runs of artifacts and their notes; answers "code execution is not available" until code
  // execution is built in.
  std::shared_ptr<const artifacts::execution::ArtifactExecutor> artifact_executor;
  std::chrono::milliseconds artifact_run_time_limit = artifacts::execution::kArtifactRunTimeLimit;
  // The wait for another process's lock of the metadata file, for the registrations of requests.
  platform::LockSchedule metadata_lock;
  // The create, message and answer routes' wait for it, which they take before the database's
  // write lock.
  platform::LockSchedule registration_wait;
  // How old a deployment reservation must be before a re-deployment takes it for abandoned.
  std::chrono::seconds deploy_reservation_grace{15 * 60};
  // Install-time settings of the self-hosted deployment platform's clients.
  fx_client::FxPlatformSettings fx_platform;
  // The classic migrations queued, running and finished since start, the classic projects being
  // deleted, and the one worker that runs the queue.
  std::shared_ptr<classic_migration_state::ClassicMigrationState> classic_migrations;
  // Requested when the backend begins to stop: long handler work (outbound calls, waits) ends.
  std::stop_token stop;
};

std::optional<InstanceSlot<const Runtime>::Installation> install_runtime(
    std::shared_ptr<const Runtime> runtime);

// The running backend's runtime; null while none runs.
std::shared_ptr<const Runtime> runtime();

}  // namespace kestrin::handlers
