#include "db/research_projects.hpp"

#include "common/uuid.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

InsertValues project_values(const NewResearchProject& p) {
  InsertValues v;
  v.add("id", p.id)
      .add("name", p.name)
      .add_opt("team_id", p.team_id)
      .add("created_at", timestamp_value(p.created_at));
  write_updated_at_column(v, p.updated_at).add_opt("archived_at", p.archived_at);
  return v;
}

// The conditions of a listing, joined with AND in the order team, archive, search.
Query filter_conditions(const ResearchProjectFilter& f) {
  Query q;
  const std::string team = qualified(tables::kResearchProjects, "team_id");
  if (f.team_id) {
    q.sql = "(" + team + " = ? OR " + team + " IS NULL)";
    q.binds.emplace_back(*f.team_id);
  } else {
    q.sql = "(" + team + " IS NULL)";
  }
  q.sql += " AND (" + qualified(tables::kResearchProjects, "archived_at") +
           (f.archived ? " IS NOT NULL)" : " IS NULL)");
  if (f.search) {
    // The text is matched as it reads: its '%', '_' and backslashes stand for themselves.
    std::string pattern = "%";
    for (char c : *f.search) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    q.sql += " AND (" + qualified(tables::kResearchProjects, "name") + " LIKE ? ESCAPE '\\')";
    q.binds.emplace_back(std::move(pattern));
  }
  return q;
}

// "SELECT `project_artifacts`.`id` FROM ... WHERE project_id = ?": the project's artifacts.
Query artifact_ids_of_project(std::string_view project_id) {
  return Query{"SELECT " + qualified(tables::kProjectArtifacts, "id") + " FROM " +
                   quote_ident(tables::kProjectArtifacts) + " WHERE " +
                   qualified_eq(tables::kProjectArtifacts, "project_id"),
               {std::string(project_id)}};
}

// The versions of the project's artifacts.
Query version_ids_of_project(std::string_view project_id) {
  Query q{"SELECT " + qualified(tables::kArtifactVersions, "id") + " FROM " +
              quote_ident(tables::kArtifactVersions) + " WHERE " +
              qualified(tables::kArtifactVersions, "artifact_id") + " IN (",
          {}};
  append(q, artifact_ids_of_project(project_id));
  q.sql += ")";
  return q;
}

SqlResult<std::vector<std::string>> collect_ids(Connection& conn, const Query& q) {
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return collect_rows<std::string>(*st, [](const Statement& s) { return s.text_col("id"); });
}

}  // namespace

ResearchProjectRow new_research_project_row(std::string name, std::optional<std::string> team_id) {
  Timestamp now = Timestamp::now();
  return ResearchProjectRow{new_uuid_v4(), std::move(name), std::move(team_id), now,
                            now,           std::nullopt};
}

std::string research_project_columns_sql() {
  return qualified_list(tables::kResearchProjects,
                        {"id", "name", "team_id", "created_at", "updated_at", "archived_at"});
}

Query research_project_values_sql(const NewResearchProject& project) {
  return values_query(project_values(project));
}

Query insert_research_project_sql(const NewResearchProject& project) {
  return insert_query(InsertMode::Plain, tables::kResearchProjects, project_values(project));
}

Query insert_or_ignore_research_project_sql(const NewResearchProject& project) {
  return insert_query(InsertMode::OrIgnore, tables::kResearchProjects, project_values(project));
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
  return update_research_project(conn, project_id, std::string(name), updated_at);
}

SqlResult<int64_t> count_research_project(Connection& conn, std::string_view project_id) {
  auto st = prepare(conn, Query{"SELECT COUNT(*) FROM " + quote_ident(tables::kResearchProjects) +
                                    " WHERE " + qualified_eq(tables::kResearchProjects, "id"),
                                {std::string(project_id)}});
  if (!st) return std::unexpected(st.error());
  return fetch_one<int64_t>(*st, first_int64);
}

SqlResult<std::optional<ResearchProjectRow>> load_research_project(Connection& conn,
                                                                   std::string_view project_id) {
  auto st = prepare(conn, Query{"SELECT " + research_project_columns_sql() + " FROM " +
                                    quote_ident(tables::kResearchProjects) + " WHERE " +
                                    qualified_eq(tables::kResearchProjects, "id") + " LIMIT 1",
                                {std::string(project_id)}});
  if (!st) return std::unexpected(st.error());
  return fetch_optional<ResearchProjectRow>(*st, read_research_project_row);
}

SqlResult<std::vector<std::optional<std::string>>> load_project_session_thumbnails(
    Connection& conn, std::string_view project_id) {
  auto st =
      prepare(conn, Query{"SELECT " + qualified(tables::kResearchSessions, "thumbnails_json") +
                              " FROM " + quote_ident(tables::kResearchSessions) + " WHERE " +
                              qualified_eq(tables::kResearchSessions, "project_id") + " ORDER BY " +
                              qualified(tables::kResearchSessions, "created_at") + " DESC",
                          {std::string(project_id)}});
  if (!st) return std::unexpected(st.error());
  return collect_rows<std::optional<std::string>>(
      *st, [](const Statement& s) { return s.opt_text_col("thumbnails_json"); });
}

SqlResult<int64_t> update_research_project(Connection& conn, std::string_view project_id,
                                           const std::optional<std::string>& name,
                                           const Timestamp& updated_at) {
  Query q{"UPDATE " + quote_ident(tables::kResearchProjects) + " SET ", {}};
  if (name) {
    q.sql += quote_ident("name") + " = ?, ";
    q.binds.emplace_back(*name);
  }
  q.sql +=
      quote_ident("updated_at") + " = ? WHERE " + qualified_eq(tables::kResearchProjects, "id");
  q.binds.push_back(timestamp_value(updated_at));
  q.binds.emplace_back(std::string(project_id));
  return execute(conn, q);
}

Query select_research_projects_sql(const ResearchProjectFilter& filter) {
  Query q{"SELECT " + research_project_columns_sql() + " FROM " +
              quote_ident(tables::kResearchProjects) + " WHERE ",
          {}};
  append(q, filter_conditions(filter));
  q.sql += " ORDER BY " + qualified(tables::kResearchProjects, "updated_at") + " DESC";
  return q;
}

Query select_listed_project_sessions_sql(const ResearchProjectFilter& filter) {
  Query q{"SELECT " + qualified_list(tables::kResearchSessions, {"project_id", "thumbnails_json"}) +
              " FROM " + quote_ident(tables::kResearchSessions) + " WHERE " +
              qualified(tables::kResearchSessions, "project_id") + " IN (SELECT " +
              qualified(tables::kResearchProjects, "id") + " FROM " +
              quote_ident(tables::kResearchProjects) + " WHERE ",
          {}};
  append(q, filter_conditions(filter));
  q.sql += ") ORDER BY " + qualified(tables::kResearchSessions, "created_at") + " DESC";
  return q;
}

SqlResult<std::vector<ResearchProjectRow>> load_research_projects(
    Connection& conn, const ResearchProjectFilter& filter) {
  auto st = prepare(conn, select_research_projects_sql(filter));
  if (!st) return std::unexpected(st.error());
  return collect_rows<ResearchProjectRow>(*st, read_research_project_row);
}

SqlResult<std::string> ListedSession::project_id() const {
  // The IN condition never matches a NULL project_id.
  return st_.text_col("project_id");
}

SqlResult<std::optional<std::string>> ListedSession::thumbnails_json() const {
  return st_.opt_text_col("thumbnails_json");
}

SqlResult<void> walk_listed_project_sessions(
    Connection& conn, const ResearchProjectFilter& filter,
    const std::function<SqlResult<void>(const ListedSession&)>& visit) {
  auto st = prepare(conn, select_listed_project_sessions_sql(filter));
  if (!st) return std::unexpected(st.error());
  const ListedSession row(*st);
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto r = visit(row); !r) return r;
  }
}

namespace {

SqlResult<std::vector<std::string>> project_session_ids(Connection& conn, const std::string& id) {
  return collect_ids(conn, Query{"SELECT " + qualified(tables::kResearchSessions, "id") + " FROM " +
                                     quote_ident(tables::kResearchSessions) + " WHERE " +
                                     qualified_eq(tables::kResearchSessions, "project_id") +
                                     " ORDER BY " + qualified(tables::kResearchSessions, "id"),
                                 {id}});
}

}  // namespace

SqlResult<RemovedProjectRows> research_project_rows(Connection& conn, std::string_view project_id) {
  const std::string id(project_id);
  RemovedProjectRows rows;
  auto projects = count_research_project(conn, id);
  if (!projects) return std::unexpected(projects.error());
  rows.projects = static_cast<uint64_t>(*projects);
  auto sessions = project_session_ids(conn, id);
  if (!sessions) return std::unexpected(sessions.error());
  rows.session_ids = std::move(*sessions);
  return rows;
}

SqlResult<RemovedProjectRows> remove_research_project_rows(Connection& conn,
                                                           std::string_view project_id) {
  const std::string id(project_id);
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  RemovedProjectRows removed;

  auto sessions = project_session_ids(conn, id);
  if (!sessions) return std::unexpected(sessions.error());
  removed.session_ids = std::move(*sessions);

  // The sessions go first: they refer to the project without a delete rule.
  if (auto r =
          execute(conn, Query{"DELETE FROM " + quote_ident(tables::kResearchSessions) + " WHERE " +
                                  qualified_eq(tables::kResearchSessions, "project_id"),
                              {id}});
      !r) {
    return std::unexpected(r.error());
  }

  // Snapshot members refer to artifacts and versions without a delete rule either.
  Query members{"DELETE FROM " + quote_ident(tables::kSnapshotMembers) + " WHERE " +
                    qualified(tables::kSnapshotMembers, "member_artifact_id") + " IN (",
                {}};
  append(members, artifact_ids_of_project(id));
  members.sql += ") OR " + qualified(tables::kSnapshotMembers, "parent_version_id") + " IN (";
  append(members, version_ids_of_project(id));
  members.sql += ") OR " + qualified(tables::kSnapshotMembers, "member_version_id") + " IN (";
  append(members, version_ids_of_project(id));
  members.sql += ")";
  if (auto r = execute(conn, members); !r) return std::unexpected(r.error());

  // Deployment records carry no foreign key: nothing else removes them.
  Query deployments{"DELETE FROM " + quote_ident(tables::kArtifactDeployments) + " WHERE " +
                        qualified(tables::kArtifactDeployments, "artifact_id") + " IN (",
                    {}};
  append(deployments, artifact_ids_of_project(id));
  deployments.sql += ")";
  if (auto r = execute(conn, deployments); !r) return std::unexpected(r.error());

  auto projects = execute(conn, Query{"DELETE FROM " + quote_ident(tables::kResearchProjects) +
                                          " WHERE " + qualified_eq(tables::kResearchProjects, "id"),
                                      {id}});
  if (!projects) return std::unexpected(projects.error());
  removed.projects = static_cast<uint64_t>(*projects);

  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return removed;
}

}  // namespace kestrin::db
