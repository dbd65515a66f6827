// One research project as the user interface sees it: its JSON form, the read and rename routes
// (GET and PATCH /api/research-projects/{project_id}), and the two environment-manager method
// bodies that create a project and change its name. None of them reads the caller's identity.
// Database failures answer 500 with the database error's display text ("Pool error: {}",
// "Connection error: {}"); the methods answer gRPC statuses instead. Each write is a single
// statement, so a failed operation leaves nothing half done.
//
// Thread-safety: plain functions; each call takes its own pooled connections.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/artifact_outputs.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/research_projects.hpp"
#include "handlers/method_status.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::research_projects {

struct ResearchProjectResponse {
  db::ResearchProjectRow project;
  int64_t session_count = 0;
  std::vector<db::ThumbnailItem> thumbnails;
};

// {"id", "name", "team_id", "created_at", "updated_at", "archived_at", "session_count",
// "thumbnails"} in this order; absent values are null.
nlohmann::ordered_json to_json(const ResearchProjectResponse& response);

// A failed statement as the routes answer it: "Connection error: {the database's text}".
db::DbError statement_error(const db::SqlError& e);
// The 500 answer of a database failure: {"error": its display text}.
http_server::Response db_error_response(const db::DbError& e);

// The project with its session count and the thumbnails of its newest session that has a
// thumbnails text (an empty or unreadable text of that session gives none). None when no
// project has the id.
db::DbResult<std::optional<ResearchProjectResponse>> read_research_project(
    const db::DbPool& pool, std::string_view project_id);

// The answer of the read route for the id: 200 with the project, 404 "Project not found", or
// the database failure.
http_server::Response research_project_answer(const db::DbPool& pool, std::string_view project_id);

// PATCH: a body that is a JSON object whose "name" is a string renames the project (the name
// stored exactly as sent) and moves updated_at; any other JSON value changes nothing. Either
// way the answer is a fresh read of the project.
http_server::Response rename_research_project(const db::DbPool& pool, std::string_view project_id,
                                              const nlohmann::json& body);

http_server::Response get_research_project(http_server::Request& request,
                                           const handlers::ServerStatePtr& state);
http_server::Response update_research_project(http_server::Request& request,
                                              const handlers::ServerStatePtr& state);

// --- Environment-manager methods ---

struct CreateResearchProjectRequest {
  std::string name;
  std::optional<std::string> team_id;
};

struct CreateResearchProjectResponse {
  std::string id;
  bool operator==(const CreateResearchProjectResponse&) const = default;
};

struct UpdateResearchProjectRequest {
  std::string project_id;
  // Absent: only updated_at moves. An empty name is a name.
  std::optional<std::string> name;
};

// Inserts a new active project with the name unchanged (an empty name included). Failures:
// Internal "DB connection failed: {}" or "DB transaction failed: {}".
MethodResult<CreateResearchProjectResponse> create_research_project_rpc(
    const db::DbPool& pool, const CreateResearchProjectRequest& request);

// Moves updated_at, and sets the name when the request carries one. Failures: Internal as
// above, NotFound "Research project {id} not found".
MethodResult<Empty> update_research_project_rpc(const db::DbPool& pool,
                                                const UpdateResearchProjectRequest& request);

}  // namespace kestrin::handlers::research_projects
