// Deployment packages built for real: a fresh application data folder with its metadata file and
// a migrated global database, the real uv, the tests' resources folder, and the system temporary
// folder pointed at a folder of the test's own, so that what a build leaves behind there (package
// folders, scan scripts) can be seen. Project environments are empty uv environments registered
// under the project's id.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/paths.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "deploy/package.hpp"
#include "metadata/env_data.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/private_tmpdir.hpp"
#include "support/python_env.hpp"

namespace kestrin::test {

// Every file below `folder`, relative, "/"-separated.
inline std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    if (!it->is_directory()) out.insert(fs::relative(it->path(), folder).generic_string());
  }
  return out;
}

class PackageTest : public PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Real);
    tmp_ = root_ / "tmp";
    private_tmp_.emplace(tmp_);
  }
  void TearDown() override {
    private_tmp_.reset();
    PythonEnvTest::TearDown();
  }

  // An empty environment of the project, registered under its id.
  fs::path make_project_env(const std::string& project_id) {
    const fs::path folder = root_ / "envs" / project_id;
    make_empty_env(folder, "env");
    register_env(project_id, metadata::EnvType::ResearchProject, folder, "");
    return folder;
  }

  db::DbPool migrated_pool() {
    const fs::path file = app_ / "databases" / "vexora_studio.db";
    EXPECT_OK(db::run_global_migrations(file));
    auto pool = db::DbPool::build(db::db_uri(file), db::PoolSettings::global());
    EXPECT_OK(pool);
    return *pool;
  }

  // The migrated global database with the project p1 and its session s1, as pool_ and conn_.
  void open_project_database() {
    pool_.emplace(migrated_pool());
    conn_ = open_db(app_ / "databases" / "vexora_studio.db");
    ASSERT_OK(
        conn_.execute("INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
                      "('p1', 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')"));
    ASSERT_OK(conn_.execute(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES ('s1', 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'p1')"));
  }

  deploy::PackageServices services(db::DbPool pool) {
    deploy::PackageServices s{std::move(pool),        children_, python_runs_, stop_.get_token(),
                              deploy::kScanTimeLimit, {}};
    s.write_utils_package = [](const fs::path& folder, std::string_view entity) {
      write_text(folder / "utils" / "__init__.py", "");
      write_text(folder / "utils" / "get_credential_util.py",
                 "ENTITY = \"" + std::string(entity) + "\"\n");
      if (fs::is_directory(fs::symlink_status(folder / "artifacts"))) {
        write_text(folder / "artifacts" / "__init__.py", "");
      }
    };
    return s;
  }

  // The names of the entries of the temporary folder, but for uv's own lock files.
  std::set<std::string> temp_entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      std::string name = e.path().filename().string();
      if (!(name.starts_with("uv-") && name.ends_with(".lock"))) out.insert(std::move(name));
    }
    return out;
  }

  fs::path tmp_;
  std::optional<PrivateTmpdir> private_tmp_;
  std::optional<db::DbPool> pool_;
  db::Connection conn_;
};

}  // namespace kestrin::test
