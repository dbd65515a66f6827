// Reads of the classic projects of the earlier product generation: the project listing, the
// data views of a set of projects (one statement for the whole listing), and the count of a
// project's components with a key, which runs on the project's own database.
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

// The qualified select list of project_data_views, shared with other readers of the table.
std::string project_data_view_columns_sql();

Query select_classic_projects_sql();
// One bound id per project; an empty list matches nothing.
Query select_project_data_views_sql(const std::vector<std::string>& project_ids);
// The links of every classic project, whatever their number: the set of projects is a subquery.
Query select_all_project_data_views_sql();
Query count_components_by_key_sql(std::string_view key);

SqlResult<ClassicProject> read_classic_project_row(const Statement& st);
SqlResult<ProjectDataViewRow> read_project_data_view_row(const Statement& st);

// The most recently updated first.
SqlResult<std::vector<ClassicProject>> load_classic_projects(Connection& conn);
SqlResult<std::vector<ProjectDataViewRow>> load_project_data_views(
    Connection& conn, const std::vector<std::string>& project_ids);
SqlResult<std::vector<ProjectDataViewRow>> load_all_project_data_views(Connection& conn);
// On a connection of the project's own database.
SqlResult<int64_t> count_components_by_key(Connection& project_conn, std::string_view key);

}  // namespace kestrin::db
