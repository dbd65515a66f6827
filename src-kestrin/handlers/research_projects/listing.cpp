/*
 * Builds the project list by joining separate reads in memory: a filter made from the query and
 * the caller's team selects the projects, and one walk over the sessions under that same filter
 * fills two maps keyed by project id. The maps are then merged into the projects, whose loaded
 * order is kept. The route handler parses the query fields first, so a bad query is answered
 * before a connection is taken.
 */
#include "handlers/research_projects/listing.hpp"

#include <unordered_map>

#include "db/users.hpp"

namespace kestrin::handlers::research_projects {

db::DbResult<std::vector<ResearchProjectResponse>> list_projects(
    const db::DbPool& pool, const CallerIdentity& caller, const ResearchProjectListQuery& query) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(conn.error());

  db::ResearchProjectFilter filter;
  filter.archived = query.archived;
  filter.search = query.search;
  // Only a hosted-account caller has a team; a caller unknown to the user table, or without a
  // selected team, sees the projects without a team.
  if (caller.is_hosted_account()) {
    // A failed lookup ends the listing with an error instead of falling back to the projects
    // without a team, which would look like a complete answer.
    auto user = db::find_user_by_external_id(conn->get(), caller.user_id, db::kHostedAuthMethod);
    if (!user) return std::unexpected(statement_error(user.error()));
    if (*user) filter.team_id = (*user)->selected_team_id;
  }
  auto projects = db::load_research_projects(conn->get(), filter);
  if (!projects) return std::unexpected(statement_error(projects.error()));
  std::unordered_map<std::string, int64_t> counts;
  std::unordered_map<std::string, std::vector<db::ThumbnailItem>> thumbnails;
  auto walked = db::walk_listed_project_sessions(
      conn->get(), filter, [&](const db::ListedSession& s) -> db::SqlResult<void> {
        auto project_id = s.project_id();
        if (!project_id) return std::unexpected(project_id.error());
        ++counts[*project_id];
        // Older sessions of a project that already has thumbnails are counted, not read.
        if (thumbnails.contains(*project_id)) return {};
        auto text = s.thumbnails_json();
        if (!text) return std::unexpected(text.error());
        auto items = db::parse_optional_thumbnails_json(*text);
        // Stored only when not empty, so a session that yields nothing leaves the place open for
        // the next one: sessions yielding 0, 2 and 3 items in walk order give a count of 3 and the
        // 2 items.
        if (!items.empty()) thumbnails.emplace(std::move(*project_id), std::move(items));
        return {};
      });
  if (!walked) return std::unexpected(statement_error(walked.error()));

  std::vector<ResearchProjectResponse> out;
  out.reserve(projects->size());
  for (auto& p : *projects) {
    // The row is moved out of p here, so the lookups below must use r.project.id. A project
    // missing from the maps keeps 0 sessions and no thumbnails.
    ResearchProjectResponse r{std::move(p), 0, {}};
    if (auto c = counts.find(r.project.id); c != counts.end()) r.session_count = c->second;
    if (auto t = thumbnails.find(r.project.id); t != thumbnails.end()) {
      r.thumbnails = std::move(t->second);
    }
    out.push_back(std::move(r));
  }
  return out;
}

http_server::Response list_research_projects(http_server::Request& request,
                                             const handlers::ServerStatePtr& state) {
  ResearchProjectListQuery query;
  auto fields = query_fields(request, {"search", "archived"});
  if (!fields) return std::move(fields.error());
  // The fields come back in the order they were asked for: 0 is the search text, 1 the archived
  // flag.
  auto archived = query_bool((*fields)[1], false);
  if (!archived) return std::move(archived.error());
  query.search = std::move((*fields)[0]);
  query.archived = *archived;

  auto projects = list_projects(state->global_pool, caller_identity(request), query);
  if (!projects) return db_error_response(projects.error());
  auto body = nlohmann::ordered_json::array();
  for (const auto& p : *projects) body.push_back(to_json(p));
  return http_server::Response::json(200, body);
}

}  // namespace kestrin::handlers::research_projects
