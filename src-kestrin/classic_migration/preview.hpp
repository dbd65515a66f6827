// Component previews of a migrated classic project: every CHART and DATA_TABLE component is run
// once, in the new project's environment, through a generated driver script (the utilities
// module text, then the driver template filled with the component's module, the optional filter
// module, the update-function lookup and the kind's result unwrapping). The text the driver
// prints between the result markers becomes the output of the component artifact's newest
// version; a successful result also joins the seed session's thumbnails. Nothing here fails the
// migration: each failure is a warning that ends only the current component.
//
// Names from the classic project reach the driver only inside escaped string literals, so no
// module or filter name can end a literal or add code.
//
// Log target kestrin::classic_migration::preview. Blocks while a driver runs; every wait ends on
// the stop. Thread-safety: safe from any thread; each run writes its own driver file.
#pragma once

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "classic_migration/services.hpp"
#include "db/artifacts.hpp"
#include "db/query.hpp"

namespace kestrin::classic_migration {

enum class ComponentKind { Chart, DataTable };

inline constexpr std::array<std::string_view, 3> CHART_RESULT_UNWRAP = {
    "    if isinstance(result, (tuple, list)) and len(result) > 0:", "        return result[0]",
    "    return result"};
inline constexpr std::array<std::string_view, 8> DATA_TABLE_RESULT_UNWRAP = {
    "    import pandas as pd",
    "    if isinstance(result, (tuple, list)) and len(result) >= 2:",
    "        row_data = result[1]",
    "    elif isinstance(result, (tuple, list)) and len(result) == 1:",
    "        row_data = result[0]",
    "    else:",
    "        row_data = result",
    "    return pd.DataFrame(row_data)"};

// The driver template as kept in the repository: LF line ends, four placeholders.
std::string_view component_driver_template();

// The ten lines that bind `fn` to the module's update function in the namespace `namespace_expr`
// ("vars(mod)", "globals()"), joined by line feeds; the text begins with a line feed.
std::string build_update_fn_lookup(std::string_view namespace_expr);

// Every trailing ".py" removed, then "/" made ".": charts/sales.py gives charts.sales.
std::string module_name_for_path(std::string_view artifact_path);

// The whole driver script of one component.
std::string build_component_driver(std::string_view module_name,
                                   const std::optional<std::string>& filter_module,
                                   ComponentKind kind);

// The text between the first start marker and the first end marker after it, trimmed; none when
// either is missing.
std::optional<std::string> extract_driver_result(std::string_view stdout_text);

// "error" for a JSON object whose "type" is "error", "success" for anything else.
std::string_view driver_result_status(std::string_view result);

// The project's newest version of the artifact by creation time; none when it has no version.
db::SqlResult<std::optional<db::ProjectArtifactVersionRow>> latest_artifact_version(
    db::Connection& conn, std::string_view artifact_id);

// Merges the thumbnails of a result into the session; a result without any changes nothing.
void refresh_session_thumbnails(const db::DbPool& pool, std::string_view session_id,
                                std::string_view result_json);

struct ComponentPreviewRun {
  std::string env_dir;     // the migrated project's environment folder
  std::string project_id;  // the new research project
  std::string session_id;  // its seed session
  std::vector<std::string> component_paths;
  std::optional<std::string> filter_path;
  ComponentKind kind = ComponentKind::Chart;
};

void run_classic_component_previews(const MigrationServices& services,
                                    const ComponentPreviewRun& run, std::stop_token stop = {});

}  // namespace kestrin::classic_migration
