/*
 * Turns rows of the global database and of a classic project's own database into plain strings and
 * paths for the migration. The path functions start from list_component_paths_by_type, which opens
 * the project's pool, filters by type and cuts the stored paths down to the uploads folder;
 * find_app_entry_path takes its first result. build_migration_context_message gathers sections
 * from both databases and joins them last. No state is kept between calls, so the functions can be
 * called in any order.
 */
#include "classic_migration/context.hpp"

#include <algorithm>

#include "classic_migration/log_targets.hpp"
#include "classic_migration/preview.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "db/classic_project_db.hpp"

namespace kestrin::classic_migration {
namespace {

// The latest version of each component: the greatest order number, the later row on a tie.
const db::ComponentVersionRow* latest_version(const std::vector<db::ComponentVersionRow>& versions,
                                              const std::string& component_id) {
  // The result points into `versions`, so it must not outlive that vector; null means the
  // component has no version. With order numbers 2, 5, 5 the walk ends on the third row.
  const db::ComponentVersionRow* best = nullptr;
  for (const auto& v : versions) {
    if (v.component_id != component_id) continue;
    if (!best || v.order_number >= best->order_number) best = &v;
  }
  return best;
}

// Follows the project's first data view link to the view itself, both through the global database.
// A step that fails, finds nothing or ends in a blank spec gives no section, so the message never
// shows this heading without content.
std::optional<std::string> data_source_section(const db::DbPool& global_pool,
                                               std::string_view classic_project_id) {
  auto conn = global_pool.get();
  if (!conn) return std::nullopt;
  auto link = db::load_first_project_data_view(conn->get(), classic_project_id);
  if (!link || !*link) return std::nullopt;
  auto view = db::load_dataview(conn->get(), (*link)->data_view_id);
  if (!view || !*view) return std::nullopt;
  std::string_view spec = utf8::trim((*view)->spec);
  if (spec.empty()) return std::nullopt;
  return "Data source:\n" + (*view)->name + " -- " + std::string(spec);
}

std::vector<std::string> component_lines(const db::ProjectPoolRegistry& pools,
                                         std::string_view classic_project_id) {
  std::vector<std::string> lines;
  auto conn = db::get_project_pool(pools, classic_project_id);
  if (!conn) return lines;
  // Metadata and versions are matched in memory by component id. A component without a version or
  // with a blank prompt gives no line; a CHART component whose latest version is named Sales, with
  // the prompt "by month", gives "- Sales (CHART): by month".
  auto components = db::load_component_metadata(conn->get());
  auto versions = db::load_component_versions(conn->get());
  if (!components || !versions) return lines;
  for (const auto& c : *components) {
    const auto* latest = latest_version(*versions, c.id);
    if (!latest) continue;
    std::string_view prompt = utf8::trim(latest->prompt);
    if (prompt.empty()) continue;
    lines.push_back("- " + latest->name + " (" + c.type + "): " + std::string(prompt));
  }
  return lines;
}

}  // namespace

std::vector<std::string> list_component_paths_by_type(const db::ProjectPoolRegistry& pools,
                                                      std::string_view classic_project_id,
                                                      std::string_view type) {
  std::vector<std::string> out;
  auto conn = db::get_project_pool(pools, classic_project_id);
  if (!conn) return out;
  auto rows = db::load_components_of_type(conn->get(), type);
  if (!rows) return out;
  const std::string marker = "uploads/" + std::string(classic_project_id) + "/";
  for (const auto& row : *rows) {
    std::string path = row.code_path;
    std::ranges::replace(path, '\\', '/');
    size_t at = path.find(marker);
    if (at == std::string::npos) continue;
    std::string relative = path.substr(at + marker.size());
    // The rest of the migration joins these below the project's folders and names modules
    // after them; one that climbs out or is absolute names nothing of this project.
    if (!relative.empty() && !is_contained_relative_path(relative)) {
      log::warn(kUtilsLogTarget, "    warning: skipping {} component path outside the project: {}",
                type, relative);
      continue;
    }
    out.push_back(std::move(relative));
  }
  return out;
}

std::optional<std::string> find_app_entry_path(const db::ProjectPoolRegistry& pools,
                                               std::string_view classic_project_id) {
  auto paths = list_component_paths_by_type(pools, classic_project_id, "APP");
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

std::unordered_set<std::string> component_path_set(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

std::optional<std::string> filter_module_name(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return module_name_for_path(*path);
}

std::string build_migration_context_message(const db::ClassicProject& classic,
                                            const db::DbPool& global_pool,
                                            const db::ProjectPoolRegistry& pools,
                                            std::string_view classic_project_id) {
  std::vector<std::string> sections;
  sections.push_back("This project was migrated from the classic project '" + classic.name + "'.");
  // The trimmed text only decides whether there is a section; the description itself goes in with
  // its own spacing.
  if (!utf8::trim(classic.description).empty()) {
    sections.push_back("Description:\n" + classic.description);
  }
  if (auto source = data_source_section(global_pool, classic_project_id)) {
    sections.push_back(std::move(*source));
  }
  auto lines = component_lines(pools, classic_project_id);
  if (!lines.empty()) {
    // Heading and lines are separate sections, so an empty line also stands between components.
    // Introduction, heading and two components make four sections and three separators.
    sections.push_back("Migrated components (original generation prompt):");
    for (auto& l : lines) sections.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

}  // namespace kestrin::classic_migration
