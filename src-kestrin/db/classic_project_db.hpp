// Reads of a classic project's own database (project.db): its components, their saved versions
// and its deployments, every column decoded into a row record in column order. The migration only
// ever reads these tables. No statement sorts: rows come in the order SQLite returns them.
//
// Thread-safety: plain values and functions of one connection, used by its one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct ComponentMetadataRow {
  std::string id;
  std::optional<std::string> preview_version_id;
  std::string key;
  std::string type;
  std::string code_path;
  std::string working_code;
  std::string working_prompt;
  std::string generation_status;

  bool operator==(const ComponentMetadataRow&) const = default;
};

struct ComponentVersionRow {
  std::string id;
  std::string edit_id;
  int32_t order_number = 0;
  std::string component_id;
  std::string project_id;
  std::string code;
  std::string prompt;
  std::string spec;
  std::string name;
  std::string edit_type;
  std::optional<std::string> label;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> code_updated_at;

  bool operator==(const ComponentVersionRow&) const = default;
};

struct DeploymentRow {
  std::string id;
  std::string app_id;
  std::string platform;
  std::optional<std::string> host;
  std::optional<std::string> slug;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const DeploymentRow&) const = default;
};

// The qualified select list of component_metadata in ComponentMetadataRow order.
std::string component_metadata_columns_sql();

Query select_component_metadata_sql();
// Rows whose type equals `type` exactly (SQLite's case-sensitive text comparison).
Query select_components_of_type_sql(std::string_view type);
Query select_component_versions_sql();
Query select_classic_deployments_sql();

SqlResult<std::vector<ComponentMetadataRow>> load_component_metadata(Connection& project_conn);
SqlResult<std::vector<ComponentMetadataRow>> load_components_of_type(Connection& project_conn,
                                                                     std::string_view type);
SqlResult<std::vector<ComponentVersionRow>> load_component_versions(Connection& project_conn);
SqlResult<std::vector<DeploymentRow>> load_classic_deployments(Connection& project_conn);

}  // namespace kestrin::db
