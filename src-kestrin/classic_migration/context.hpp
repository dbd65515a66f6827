// What a migration derives from a classic project's data before it writes anything: the code
// files of its components by type (relative to the classic project's uploads folder), the app
// entry, the path sets of the chart and data-table components, the filter's module name, and
// the context message that tells the agent what the classic project was. Every read of classic
// data here swallows its failure: a section that cannot be read is left out, and a project
// database that cannot be opened looks like one without components.
//
// Thread-safety: plain functions; each read holds one pooled connection for one statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/classic_projects.hpp"
#include "db/pool.hpp"
#include "db/registry.hpp"

namespace kestrin::classic_migration {

// The code files of the components whose type equals `type` exactly, in row order: each
// code_path (either separator) cut after the first "uploads/<classic project id>/". A path
// without that marker is left out, and so is one that would lead outside the classic project's
// folder (logged); a code_path that ends with the marker gives the empty path.
std::vector<std::string> list_component_paths_by_type(const db::ProjectPoolRegistry& pools,
                                                      std::string_view classic_project_id,
                                                      std::string_view type);

// The first APP path; none without one.
std::optional<std::string> find_app_entry_path(const db::ProjectPoolRegistry& pools,
                                               std::string_view classic_project_id);

std::unordered_set<std::string> component_path_set(const std::vector<std::string>& paths);

// Every trailing ".py" removed, then '/' replaced by '.': pages/filters.py gives pages.filters.
std::optional<std::string> filter_module_name(const std::optional<std::string>& path);

// The sections (introduction, description, data source, the components' latest generation
// prompts) joined by an empty line. Never fails: the introduction is always there.
std::string build_migration_context_message(const db::ClassicProject& classic,
                                            const db::DbPool& global_pool,
                                            const db::ProjectPoolRegistry& pools,
                                            std::string_view classic_project_id);

}  // namespace kestrin::classic_migration
