// The global pool and the registry of classic-project pools. The registry maps a project id
// (exactly as the caller passes it) to that project's pool; at most one pool is ever built per
// id, entries leave only through remove_project_pool, and the registry lock is never held while
// waiting for a connection.
//
// Thread-safety: safe from any thread; copies of a registry share one map.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "db/error.hpp"
#include "db/pool.hpp"

namespace kestrin::db {

class ProjectPoolRegistry {
 public:
  explicit ProjectPoolRegistry(PoolSettings settings = PoolSettings::project());

  // Number of registered pools.
  size_t size() const;

  struct Impl;

 private:
  friend DbResult<PooledConnection> get_project_pool(const ProjectPoolRegistry&, std::string_view);
  friend void remove_project_pool(const ProjectPoolRegistry&, std::string_view);
  std::shared_ptr<Impl> impl_;
};

// Builds a new global pool on <app data>/databases/vexora_studio.db (creating its folder) and a
// new, empty project registry. Every call builds a separate pair. Run the global migrations
// first: the pool runs none.
DbResult<std::pair<DbPool, ProjectPoolRegistry>> init_global_pool(
    PoolSettings global_settings = PoolSettings::global(),
    PoolSettings project_settings = PoolSettings::project());

// A connection from the project's pool, building and registering the pool on first use. A
// project without a database file gets an empty one (and its folder); no migrations run here.
DbResult<PooledConnection> get_project_pool(const ProjectPoolRegistry& registry,
                                            std::string_view project_id);

// Drops the project's pool from the registry; connections still checked out stay usable.
void remove_project_pool(const ProjectPoolRegistry& registry, std::string_view project_id);

}  // namespace kestrin::db
