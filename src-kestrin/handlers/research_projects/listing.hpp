// GET /api/research-projects: the research projects the caller may see, the most recently
// changed first, each with the number of its sessions and the thumbnails of its newest session
// whose thumbnails text yields at least one entry. The caller's team scope comes from the
// identity headers: a hosted-account caller (X-Auth-Method "VEXORA_CLOUD" with a user id) sees
// the projects of the team selected in its user row and those without a team; every other
// caller sees only those without a team. Query fields: `archived` ("true" or "false", default
// false) and `search` (the names that contain the text as sent, '%' and '_' taken literally,
// ASCII letters in either case). Whatever the number of projects, a listing runs at most three
// statements: the caller's user row (hosted-account callers only), the projects, and the sessions
// of all listed projects together.
//
// Thread-safety: plain functions; each call takes its own pooled connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "handlers/request.hpp"
#include "handlers/research_projects/research_projects.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::research_projects {

struct ResearchProjectListQuery {
  std::optional<std::string> search;
  bool archived = false;
};

db::DbResult<std::vector<ResearchProjectResponse>> list_projects(
    const db::DbPool& pool, const CallerIdentity& caller, const ResearchProjectListQuery& query);

http_server::Response list_research_projects(http_server::Request& request,
                                             const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_projects
