// The research project row and its insert. An absent team_id or archived_at is left out of the
// column list so that the column stays NULL; every present value is bound.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/query.hpp"

namespace kestrin::db {

struct ResearchProjectRow {
  std::string id;
  std::string name;
  std::optional<std::string> team_id;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> archived_at;

  bool operator==(const ResearchProjectRow&) const = default;
};

using NewResearchProject = ResearchProjectRow;

// The qualified select list in ResearchProjectRow order.
std::string research_project_columns_sql();
// "(`id`, `name`, ...) VALUES (?, ...)" over the present values.
Query research_project_values_sql(const NewResearchProject& project);
Query insert_research_project_sql(const NewResearchProject& project);
Query insert_or_ignore_research_project_sql(const NewResearchProject& project);

SqlResult<ResearchProjectRow> read_research_project_row(const Statement& st);

// Returns the changed rows (1); a taken id fails with a unique violation.
SqlResult<int64_t> execute_research_project_insert(Connection& conn,
                                                   const NewResearchProject& project);

// Sets the project's name (as given) and updated_at; the changed rows, 0 when no project has the
// id.
SqlResult<int64_t> rename_research_project(Connection& conn, std::string_view project_id,
                                           std::string_view name, const Timestamp& updated_at);

}  // namespace kestrin::db
