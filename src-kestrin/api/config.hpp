// KestrinConfig: what the backend is started with (folders, ports, install kind, the origins the
// user interface is served from, the parent process, the telemetry collector, the LLM client's
// settings, the keyring file of the end-to-end runs). Filled by the host from its options and the
// process environment (process.hpp) before any thread runs. Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/cloud_teams.hpp"
#include "agent/run/services/services.hpp"
#include "artifacts/artifact_run/artifact_run.hpp"
#include "artifacts/execution.hpp"
#include "data_folder/data_folder_lock.hpp"
#include "environments/shared_session_venv.hpp"
#include "fx_client/client.hpp"
#include "handlers/ai_provider.hpp"
#include "handlers/artifact_preview.hpp"
#include "handlers/otel_proxy.hpp"
#include "http_server/server.hpp"
#include "llm/client.hpp"
#include "parent_monitor/parent_monitor.hpp"
#include "platform/file_lock.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "sample_data/sample_documents.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::api {

inline constexpr uint16_t kDefaultHttpPort = 8080;

// Project databases are migrated at start only on a fresh install or an upgrade.
enum class InstallKind { Fresh, Upgrade, Repeat };

// "fresh", "upgrade", "repeat"
std::optional<InstallKind> parse_install_kind(std::string_view text);
std::string_view install_kind_name(InstallKind kind);

// Where a server may bind instead when the port it was given is refused at its bind: a host that
// searched the port itself (found it free) lets the start take the next free port after the
// refused one, again after each refusal, never past `last`, in at most `attempts` binds in all.
struct PortSearch {
  uint16_t last = 65535;
  unsigned attempts = 1;
};

struct KestrinConfig {
  std::filesystem::path app_data_path;
  // The lock of app_data_path when the host took it before the start, as the desktop program
  // does before it touches the folder; none: the start takes it, and ends at once when another
  // process holds the folder.
  std::shared_ptr<const data_folder::FolderLock> data_folder_lock;
  // How often the running backend looks whether the data folder's path still names the folder it
  // holds, besides looking at once when the system tells of a change to that name (0: never
  // looks). Once it does not (the folder was moved aside and another put in its place),
  // the backend logs why, hands the sentence to data_folder_replaced and ends the process at
  // once, as a kill would: whatever it did next would go by path into the other folder. Its
  // children end with it; the next start on either folder repairs what it left running.
  std::chrono::milliseconds data_folder_check{1000};
  // Says that sentence where the host's user reads it; called from the watch's thread.
  std::function<void(const std::string& sentence)> data_folder_replaced;
  std::optional<uint16_t> http_port;  // none: 8080; 0 picks a free port
  std::optional<uint16_t> grpc_port;
  // None: a refused port fails the start (a port the user named; 0 is the kernel's choice and
  // cannot be taken first). The desktop shell searches both ports before the start, and another
  // program may take one before the server binds it.
  std::optional<PortSearch> http_port_search;
  std::optional<PortSearch> grpc_port_search;
  // Until the install record tells a repeated start from an upgrade, every start counts as an
  // upgrade, so project databases are never left unmigrated.
  InstallKind install_kind = InstallKind::Upgrade;
  std::vector<std::string> allowed_origins;
  std::optional<uint32_t> parent_pid;
  // Collector address and token, shared by the trace export and the telemetry proxy.
  telemetry::ExportSettings telemetry;
  handlers::otel_proxy::ProxyLimits otel_proxy;
  handlers::ai_provider::ConnectivityTestSettings connectivity_test;
  // Ports, time-outs and the log cap of the app previews.
  previews::preview_process::PreviewSettings previews;
  // The start and stop waits of the previews of artifact versions.
  handlers::artifact_preview::ArtifactPreviewSettings artifact_previews;
  // The hosted account service's origin (HOSTED_SERVICE_BASE_URL), the one setting that every
  // client of that service is built with: the LLM client's hosted gateway address
  // (llm.wexen.hosted_base_url is replaced by it at start) and the teams client.
  std::string hosted_service_base_url = std::string(llm::providers::wexen::kHostedServiceBaseUrl);
  account::CloudTeamsClientSettings cloud_teams;
  // The self-hosted deployment platform's clients: the install's base address
  // (SELF_HOSTED_PLATFORM_BASE_URL, none by default), the request time-out and the git limits.
  fx_client::FxPlatformSettings fx_platform;
  llm::LlmClientSettings llm;
  agent::run::services::AgentSettings agent;
  // Connects the agent to the Python environments (the shared session environment before a
  // session's first step, the dependency blocks). Tests that run sessions without uv switch it
  // off; the agent then reports those executors as not available.
  bool agent_python = true;
  // Server tuning; its address, port and origins are taken from the fields above.
  http_server::ServerSettings server;
  parent_monitor::WatchdogSettings watchdog;
  // The keyring file of E2E_KEYRING_PATH: when set, the sign-in tokens live in it and the
  // credential entries in files beside it; otherwise both live in the operating system's store.
  std::optional<std::filesystem::path> keyring_path;
  // At stop, between SIGTERM and SIGKILL for the child processes still running.
  std::chrono::milliseconds child_stop_grace{2000};
  // The folder that holds the uv program; empty: uv is looked up on the PATH.
  std::filesystem::path sidecar_path;
  // The installed application's resources: the Python runtime archive, and in its "resources"
  // subfolder the studio's own wheels.
  std::filesystem::path resources_path;
  // Prepares Python on a background task once serving: unpacks the runtime, then ensures the
  // shared session environment (rebuilt on an upgrade) and warms up image export. The desktop
  // shell does this through its own calls; the standalone backend asks for it here.
  bool prepare_python = false;
  // With the gRPC server: prunes uv's cache in the background once it starts. Tests whose data
  // folder shares a cache with other runs switch it off.
  bool prune_uv_cache = true;
  // With the gRPC server: called on the starting thread as soon as it listens, with its port and
  // call token, before the start's work on the stored sessions (the examples, the move of
  // sessions into projects) and before the HTTP server. The backend's own clients can reach the
  // service from then on, while that work may still take a while.
  std::function<void(uint16_t grpc_port, const std::string& call_token)> on_grpc_listening;
  // Told, from the thread that met it, each sentence on a database found damaged while the backend
  // serves: that it was set aside, then what the repair that carries it into a new database
  // brought back, or why it could not. The start's own sentence is database_notice().
  std::function<void(const std::string& sentence)> on_database_notice;
  // Runs of artifact code (their time limit is artifact_run_time_limit): the browser handed to them
  // as BROWSER_PATH for chart thumbnails (none: the distribution's chromium when installed).
  artifacts::artifact_run::ExecutionSettings code_execution;
  environments::WarmupSettings python_warmup;
  // How long the stop waits for the backend's tasks (agent tasks, reconcilers, watchdog) to end.
  std::chrono::milliseconds task_stop_limit{5'000};
  // Runs artifacts on demand; none: the backend's own code execution.
  std::shared_ptr<const artifacts::execution::ArtifactExecutor> artifact_executor;
  // The time limit of every run of artifact code, the agent's and the routes'.
  std::chrono::milliseconds artifact_run_time_limit = artifacts::execution::kArtifactRunTimeLimit;
  // How many Python runs (code steps of every session, runs on demand) may be under way at once;
  // the others wait their turn. 0 counts as 1.
  size_t python_run_limit = uv_commands::kPythonRunLimit;
  // How long the start and the requests that register environments wait for another process
  // that holds the metadata file's lock.
  platform::LockSchedule metadata_lock;
  // How long a create, a message or an answer waits for another process that holds the metadata
  // file's lock. They wait before they take the database's write lock and hold nothing
  // meanwhile, so they may wait longer than the start; a longer hold fails them.
  platform::LockSchedule registration_wait{.give_up_after = std::chrono::seconds(30)};
  // How old a deployment reservation must be before a re-deployment of the artifact takes it for
  // an abandoned first deployment and clears it (younger ones are refused as in flight).
  std::chrono::seconds deploy_reservation_grace{15 * 60};
  // The example documents a first start seeds; none: the ones the program carries. The texts
  // must outlive the start.
  std::optional<std::vector<sample_data::SampleDocument>> sample_documents;
};

}  // namespace kestrin::api
