/*
 * Builds the data for deployment tests that need an app project on disk as well as rows in the
 * database. The uv program and cache are linked in before the backend starts, because its settings
 * point there. Once it runs, the setup inserts a project and session, locks an environment through
 * the backend's child-process runner, then stores the app's sources as artifact versions. The
 * entry's version id leads back to the artifact id from which the deployment route is built.
 */
#include "fixture.hpp"

#include "artifacts/version_writer.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::test {

void AppProjectDeploymentsTest::configure(api::KestrinConfig& config) {
  std::filesystem::create_directories(dir_.path() / "sidecar");
  std::filesystem::create_symlink(KESTRIN_UV_PROGRAM, dir_.path() / "sidecar" / "uv");
  config.sidecar_path = dir_.path() / "sidecar";
  config.resources_path = test_resources();
  // Creating a symlink does not create its parent, so the application data folder has to exist
  // before the cache is linked into it.
  std::filesystem::create_directories(config.app_data_path);
  std::filesystem::create_directory_symlink(shared_uv_cache(), config.app_data_path / "uv-cache");
}

// Needs a started backend and an open conn_. A failed ASSERT returns from this function only,
// leaving artifact_id_ empty while the caller carries on.
void AppProjectDeploymentsTest::set_up_app_project() {
  add_project("p1");
  exec(
      "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
      "VALUES ('s1', 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'p1')");
  utils::set_global_python_binary_path(runtime_interpreter().string());
  const auto env = dir_.path() / "envs" / "p1";
  write_text(env / "pyproject.toml",
             "[project]\nname = \"env\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
             "dependencies = []\n");
  uv_commands::UvContext uv{*handlers::runtime()->children, {}, {}};
  auto locked = uv_commands::run_uv_command_with_ssl_fallback(uv, "lock",
                                                              {"--directory", env.string()}, "env");
  ASSERT_TRUE(locked.has_value()) << locked.error().message;
  ASSERT_TRUE(locked->succeeded()) << locked->err.bytes;
  metadata::EnvDetails details;
  details.path = env.string();
  details.env_type = metadata::EnvType::ResearchProject;
  details.services = std::vector<metadata::Service>{metadata::Service{}};
  metadata::add_environment_to_metadata("p1", details);
  write("helpers/__init__.py", "");
  write("helpers/data.py",
        "from utils import get_credential\nROWS = [1, 2]\nURL = get_credential(\"DB_URL\")\n");
  write("unused.py", "X = 1\n");
  const std::string version =
      write("sales_overview.py", "from artifacts.helpers import data\napp = object()\n");
  artifact_id_ = artifact_of(version);
  // The output hangs on the entry's version id, not on the artifact id, and its snapshot is stored
  // as NULL.
  add_output("o1", version, "success", "result_flarn_app", std::nullopt, "2026-01-02 00:00:00");
}

std::string AppProjectDeploymentsTest::write(const std::string& path, const std::string& code) {
  auto r = artifacts::version_writer::create_or_append_artifact_version(conn_, "p1", path, code,
                                                                        "s1", "agent_generated");
  EXPECT_TRUE(r.has_value());
  return r ? r->version.id : "";
}

std::string AppProjectDeploymentsTest::artifact_of(const std::string& version) {
  auto st = conn_.prepare("SELECT artifact_id FROM project_artifact_versions WHERE id = ?");
  EXPECT_TRUE(st && st->bind_all({version}) && st->step().value_or(false));
  return st->get_text(0);
}

}  // namespace kestrin::test
