#include "db/research_projects.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kTable = "research_projects";

InsertValues project_values(const NewResearchProject& p) {
  InsertValues v;
  v.add("id", p.id)
      .add("name", p.name)
      .add_opt("team_id", p.team_id)
      .add("created_at", timestamp_value(p.created_at));
  write_updated_at_column(v, p.updated_at).add_opt("archived_at", p.archived_at);
  return v;
}

}  // namespace

std::string research_project_columns_sql() {
  return qualified_list(kTable,
                        {"id", "name", "team_id", "created_at", "updated_at", "archived_at"});
}

Query research_project_values_sql(const NewResearchProject& project) {
  return values_query(project_values(project));
}

Query insert_research_project_sql(const NewResearchProject& project) {
  return insert_query(InsertMode::Plain, kTable, project_values(project));
}

Query insert_or_ignore_research_project_sql(const NewResearchProject& project) {
  return insert_query(InsertMode::OrIgnore, kTable, project_values(project));
}

SqlResult<ResearchProjectRow> read_research_project_row(const Statement& st) {
  ResearchProjectRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.name, st.text_col("name"));
  KESTRIN_DB_READ(row.team_id, st.opt_text_col("team_id"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  KESTRIN_DB_READ(row.archived_at, opt_timestamp_col(st, "archived_at"));
  return row;
}

SqlResult<int64_t> execute_research_project_insert(Connection& conn,
                                                   const NewResearchProject& project) {
  return execute(conn, insert_research_project_sql(project));
}

SqlResult<int64_t> rename_research_project(Connection& conn, std::string_view project_id,
                                           std::string_view name, const Timestamp& updated_at) {
  return execute(
      conn,
      Query{"UPDATE " + quote_ident(kTable) + " SET " + quote_ident("name") + " = ?, " +
                quote_ident("updated_at") + " = ? WHERE (" + qualified(kTable, "id") + " = ?)",
            {std::string(name), timestamp_value(updated_at), std::string(project_id)}});
}

}  // namespace kestrin::db
