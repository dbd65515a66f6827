// What one classic migration reaches beyond its arguments: the databases, the application data
// folder, the child processes and the gate of Python runs, the credential store, the deletion of
// a research project (the research-project side owns it), and the waits and limits of its runs.
// The backend builds one for every migration from its running services; tests build their own.
//
// Thread-safety: a plain value; the pools, the registry, the gate and the store are shared and
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/counting_gate.hpp"
#include "credentials/credentials.hpp"
#include "db/pool.hpp"
#include "db/registry.hpp"
#include "platform/process.hpp"
#include "previews/screenshot.hpp"

namespace kestrin::classic_migration {

struct MigrationSettings {
  // The longest run of one component's driver script.
  std::chrono::milliseconds component_timeout{std::chrono::seconds(30)};
  // The smoke test of the migrated app.
  uint16_t smoke_first_port = 8050;
  int smoke_ready_tries = 20;
  std::chrono::milliseconds smoke_try_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds smoke_request_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds smoke_after_stop_pause{200};
  previews::ScreenshotSettings screenshot;
};

// One carried-over deployment record of the migrated app artifact.
struct CarriedDeployment {
  std::string artifact_id;
  std::string app_id;
  std::string platform;
  std::optional<std::string> host;
  std::optional<std::string> slug;
  std::optional<int32_t> version_number;
};

// Writes the deployment record of an artifact (a new id, the current time); the database's error
// text when it could not.
using InsertDeployment =
    std::function<std::expected<void, std::string>(db::Connection& conn, const CarriedDeployment&)>;

// Removes a research project with everything it owns; the error text when it could not.
using DeleteResearchProject =
    std::function<std::expected<void, std::string>(std::string_view research_project_id)>;

struct MigrationServices {
  db::DbPool global_pool;
  db::ProjectPoolRegistry project_pools;
  std::filesystem::path app_data_path;
  std::shared_ptr<platform::ChildRegistry> children;
  std::shared_ptr<CountingGate> python_runs;
  // None: credentials are not carried over (and that carry-over counts as failed).
  std::shared_ptr<const credentials::CredentialStore> credentials;
  DeleteResearchProject delete_research_project;
  // None: deployment records cannot be written here, and carrying one over fails.
  InsertDeployment insert_deployment;
  MigrationSettings settings;
};

}  // namespace kestrin::classic_migration
