// ClassicProjectFixture: a classic project of the earlier product generation laid out as the
// backend finds one: its row in the global `project` table (and, on request, data views linked
// to it), its own migrated database at <app data>/databases/projects/<id>/project.db with
// components, their versions and deployments, and its files under <app data>/uploads/<id>.
// Components take their code path in the classic product's absolute form by default.
//
// Needs the process-wide application data folder set to `app_data` (the project database's
// migrations place it from there) and the global database migrated; the test executable links
// kestrin_migrations. Throws through ASSERT-style failures of the calling test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/paths.hpp"
#include "db/sqlite.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"

namespace kestrin::test {

class ClassicProjectFixture {
 public:
  ClassicProjectFixture(std::filesystem::path app_data, std::string id)
      : app_data_(std::move(app_data)), id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  std::filesystem::path uploads() const { return app_data_ / "uploads" / id_; }
  std::filesystem::path database() const {
    return app_data_ / "databases" / "projects" / id_ / "project.db";
  }
  // The code_path the classic product stored for a file of this project.
  std::string code_path(const std::string& relative) const {
    return "C:\\Users\\me\\AppData\\Roaming\\studio\\uploads\\" + id_ + "\\" + relative;
  }

  ClassicProjectFixture& row(const std::string& name, const std::string& description = "",
                             const std::optional<std::string>& team = std::nullopt) {
    global("INSERT INTO project (id, name, description, team_id) VALUES (?, ?, ?, ?)",
           {id_, name, description, team ? db::Value(*team) : db::Value(db::Null{})});
    return *this;
  }

  ClassicProjectFixture& data_view(const std::string& view_id, const std::string& name,
                                   const std::string& spec) {
    global(
        "INSERT INTO dataviews (id, \"key\", conversation_id, name, created_at, updated_at, spec, "
        "code, working_code, credentials) VALUES (?, ?, ?, ?, '2024-01-01 00:00:00', "
        "'2024-01-01 00:00:00', ?, 'SELECT 1', '', '{\"password\":\"hunter2\"}')",
        {view_id, "key-" + view_id, "conv-" + view_id, name, spec});
    global(
        "INSERT INTO project_data_views (id, project_id, data_view_id, created_at) "
        "VALUES (?, ?, ?, '2024-01-01 00:00:00')",
        {id_ + "-" + view_id, id_, view_id});
    return *this;
  }

  ClassicProjectFixture& file(const std::string& relative, const std::string& content) {
    auto path = uploads() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return *this;
  }

  // A component whose code file is `relative` (stored through code_path()), unless `stored`
  // gives the code_path as the classic product wrote it.
  ClassicProjectFixture& component(const std::string& component_id, const std::string& type,
                                   const std::string& relative,
                                   const std::optional<std::string>& stored = std::nullopt) {
    project("INSERT INTO component_metadata (id, \"key\", type, code_path) VALUES (?, ?, ?, ?)",
            {component_id, "key-" + component_id, type, stored ? *stored : code_path(relative)});
    return *this;
  }

  ClassicProjectFixture& version(const std::string& component_id, int order,
                                 const std::string& name, const std::string& prompt,
                                 const std::string& updated_at = "2024-02-01 00:00:00") {
    project(
        "INSERT INTO component_version (id, edit_id, order_number, component_id, project_id, "
        "code, prompt, spec, name, edit_type, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, '', ?, '', ?, 'generate', '2024-02-01 00:00:00', ?)",
        {component_id + "-v" + std::to_string(order) + "-" + name,
         "edit-" + std::to_string(order) + "-" + name, int64_t{order}, component_id, id_, prompt,
         name, updated_at});
    return *this;
  }

  ClassicProjectFixture& deployment(const std::string& deployment_id, const std::string& app_id,
                                    const std::string& platform,
                                    const std::optional<std::string>& slug = std::nullopt) {
    project(
        "INSERT INTO deployment (id, app_id, platform, host, slug, created_at, updated_at) "
        "VALUES (?, ?, ?, NULL, ?, '2024-03-01 00:00:00', '2024-03-01 00:00:00')",
        {deployment_id, app_id, platform, slug ? db::Value(*slug) : db::Value(db::Null{})});
    return *this;
  }

  // Runs a statement on the classic project's own database (migrated on first use).
  void project(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    if (!project_migrated_) {
      ASSERT_OK(db::run_project_migrations(id_));
      project_migrated_ = true;
    }
    auto conn = open_db(database());
    ASSERT_OK(conn.execute(sql, binds)) << sql;
  }
  void global(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    auto conn = open_db(app_data_ / "databases" / "vexora_studio.db");
    ASSERT_OK(conn.execute(sql, binds)) << sql;
  }

 private:
  std::filesystem::path app_data_;
  std::string id_;
  bool project_migrated_ = false;
};

}  // namespace kestrin::test
