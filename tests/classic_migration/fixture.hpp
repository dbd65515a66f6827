// A fresh application data folder set as the process's own, a migrated global database with its
// pool and an empty classic-project pool registry, and a test connection of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/app_data.hpp"
#include "db/registry.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"
#include "support/classic_project.hpp"
#include "support/db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

class ClassicDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(app_data());
    set_app_data_path(app_data().string());
    ASSERT_OK(db::run_global_migrations());
    auto pools = db::init_global_pool();
    ASSERT_OK(pools);
    global_pool_ = std::make_unique<db::DbPool>(pools->first);
    project_pools_ = std::make_unique<db::ProjectPoolRegistry>(pools->second);
    conn_ = open_db(app_data() / "databases" / "vexora_studio.db");
  }
  void TearDown() override { conn_ = db::Connection(); }

  std::filesystem::path app_data() const { return dir_.path() / "app data"; }
  const db::DbPool& pool() const { return *global_pool_; }
  const db::ProjectPoolRegistry& pools() const { return *project_pools_; }
  ClassicProjectFixture classic(const std::string& id) { return {app_data(), id}; }

  // The columns of the first row as text ("<NULL>" for NULL).
  std::vector<std::string> row(const std::string& sql, const std::vector<db::Value>& binds = {}) {
    std::vector<std::string> out;
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    EXPECT_TRUE(st->bind_all(binds).has_value());
    auto more = st->step();
    EXPECT_TRUE(more.has_value() && *more) << sql;
    if (!more || !*more) return out;
    for (int i = 0; i < st->column_count(); ++i) {
      out.push_back(st->is_null(i) ? "<NULL>" : st->get_text(i));
    }
    return out;
  }

  TempDir dir_{"classic"};
  std::unique_ptr<db::DbPool> global_pool_;
  std::unique_ptr<db::ProjectPoolRegistry> project_pools_;
  db::Connection conn_;
};

}  // namespace kestrin::test
