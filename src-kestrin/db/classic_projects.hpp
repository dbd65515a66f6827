// Reads of the classic projects of the earlier product generation: the project listing, one
// project by id, the data views of a set of projects (one statement for the whole listing), a
// project's first data-view link and one data view, and the count of a project's components
// with a key, which runs on the project's own database. Also the two statements with which a
// migration regroups the snapshot members of its new project's versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct ClassicProject {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> original_data_filename;
  bool outline_components_created = false;
  std::string tags;  // a JSON array text
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<std::string> team_id;
  std::optional<std::string> created_by;

  bool operator==(const ClassicProject&) const = default;
};

struct ProjectDataViewRow {
  std::string id;
  std::string project_id;
  std::string data_view_id;
  Timestamp created_at;

  bool operator==(const ProjectDataViewRow&) const = default;
};

struct DataviewRow {
  std::string id;
  std::string key;
  std::string conversation_id;
  std::string name;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> code_updated_at;
  std::string spec;
  std::string code;
  std::string working_code;
  std::optional<std::string> credentials;
  std::optional<std::string> artifact_id;
  bool use_duckdb = false;
  std::optional<std::string> data_connection_id;

  bool operator==(const DataviewRow&) const = default;
};

// One version of an artifact of a research project, as the snapshot regrouping reads it.
struct ProjectVersionCode {
  std::string artifact_id;
  std::string version_id;
  std::optional<std::string> code;

  bool operator==(const ProjectVersionCode&) const = default;
};

// The qualified select list of the ten project columns, in ClassicProject order.
std::string classic_project_columns_sql();
// The qualified select list of project_data_views, shared with other readers of the table.
std::string project_data_view_columns_sql();

Query select_classic_projects_sql();
Query select_classic_project_by_id_sql(std::string_view project_id);
Query select_first_project_data_view_sql(std::string_view project_id);
Query select_dataview_sql(std::string_view dataview_id);
Query select_project_version_codes_sql(std::string_view research_project_id);
Query delete_snapshot_members_sql(std::string_view parent_version_id);
// One bound id per project; an empty list matches nothing.
Query select_project_data_views_sql(const std::vector<std::string>& project_ids);
// The links of every classic project, whatever their number: the set of projects is a subquery.
Query select_all_project_data_views_sql();
Query count_components_by_key_sql(std::string_view key);

SqlResult<ClassicProject> read_classic_project_row(const Statement& st);
SqlResult<ProjectDataViewRow> read_project_data_view_row(const Statement& st);

// None when no row has exactly this id.
SqlResult<std::optional<ClassicProject>> load_classic_project(Connection& conn,
                                                              std::string_view project_id);
// Whichever link row of the project the database returns first; none without a link.
SqlResult<std::optional<ProjectDataViewRow>> load_first_project_data_view(
    Connection& conn, std::string_view project_id);
SqlResult<std::optional<DataviewRow>> load_dataview(Connection& conn, std::string_view id);
// Every version of every artifact of the research project, in no particular order.
SqlResult<std::vector<ProjectVersionCode>> load_project_version_codes(
    Connection& conn, std::string_view research_project_id);
// The number of member rows removed.
SqlResult<int64_t> delete_snapshot_members(Connection& conn, std::string_view parent_version_id);

struct RemovedClassicRows {
  // Whether a `project` row had the id.
  bool project_deleted = false;
  // The project's linked data views, in link order; their rows and conversations are gone.
  std::vector<std::string> data_view_ids;
};

// In one IMMEDIATE transaction: the project's data-view links, the linked data views, their
// conversations with the conversations' artifacts, summaries and messages, and the project row,
// children before the rows they reference. A failure rolls everything back.
SqlResult<RemovedClassicRows> remove_classic_project_rows(Connection& conn,
                                                          std::string_view project_id);

// The most recently updated first.
SqlResult<std::vector<ClassicProject>> load_classic_projects(Connection& conn);
SqlResult<std::vector<ProjectDataViewRow>> load_project_data_views(
    Connection& conn, const std::vector<std::string>& project_ids);
SqlResult<std::vector<ProjectDataViewRow>> load_all_project_data_views(Connection& conn);
// On a connection of the project's own database.
SqlResult<int64_t> count_components_by_key(Connection& project_conn, std::string_view key);

}  // namespace kestrin::db
