#include "db/registry.hpp"

#include <map>
#include <mutex>
#include <string>

#include "common/logging.hpp"
#include "db/paths.hpp"

namespace kestrin::db {

struct ProjectPoolRegistry::Impl {
  PoolSettings settings;  // fixed at construction
  std::mutex mu;
  std::map<std::string, DbPool, std::less<>> pools;  // guarded by mu
};

ProjectPoolRegistry::ProjectPoolRegistry(PoolSettings settings) : impl_(std::make_shared<Impl>()) {
  impl_->settings = settings;
}

size_t ProjectPoolRegistry::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pools.size();
}

DbResult<std::pair<DbPool, ProjectPoolRegistry>> init_global_pool(PoolSettings global_settings,
                                                                  PoolSettings project_settings) {
  auto path = global_db_path();
  if (!path) return std::unexpected(path.error());
  if (auto r = prepare_database_file(*path); !r) return std::unexpected(r.error());
  std::string uri = db_uri(*path);
  log::info("kestrin::db", "Creating global database pool: {}", uri);
  auto pool = DbPool::build(uri, global_settings);
  if (!pool) return std::unexpected(pool.error());
  return std::pair<DbPool, ProjectPoolRegistry>(std::move(*pool),
                                                ProjectPoolRegistry(project_settings));
}

DbResult<PooledConnection> get_project_pool(const ProjectPoolRegistry& registry,
                                            std::string_view project_id) {
  auto& reg = *registry.impl_;
  std::optional<DbPool> pool;
  {
    // Held while looking up or building, so one id never gets two pools; released before the
    // check-out waits.
    std::lock_guard lock(reg.mu);
    if (reg.pools.find(project_id) == reg.pools.end()) {
      auto path = project_db_path(project_id);
      if (!path) return std::unexpected(path.error());
      if (auto r = prepare_database_file(*path); !r) return std::unexpected(r.error());
      std::string uri = db_uri(*path);
      log::info("kestrin::db", "Creating project database pool for {}: {}", project_id, uri);
      auto built = DbPool::build(uri, reg.settings);
      if (!built) return std::unexpected(built.error());
      reg.pools.emplace(std::string(project_id), std::move(*built));
    }
    auto it = reg.pools.find(project_id);
    if (it == reg.pools.end()) {
      return std::unexpected(DbError::pool(fmt::format("No pool for project {}", project_id)));
    }
    pool = it->second;
  }
  return pool->get();
}

void remove_project_pool(const ProjectPoolRegistry& registry, std::string_view project_id) {
  auto& reg = *registry.impl_;
  std::optional<DbPool> dropped;
  {
    std::lock_guard lock(reg.mu);
    auto it = reg.pools.find(project_id);
    if (it == reg.pools.end()) return;
    dropped = std::move(it->second);
    reg.pools.erase(it);
    log::info("kestrin::db", "Removed database pool for project: {}", project_id);
  }
  // The handle is dropped outside the lock: closing connections must not block other projects.
}

}  // namespace kestrin::db
