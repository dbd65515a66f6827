/*
 * Serves one project in two ways that share the database calls but not the answers. Both HTTP
 * routes end in research_project_answer, which reads the project and its sessions and turns them
 * into JSON, so a rename answers in the same form as a read. The two method bodies write directly
 * and report failures as statuses. On the HTTP side, statement errors are first converted to the
 * pool's error type, so that one function answers both kinds.
 */
#include "handlers/research_projects/research_projects.hpp"

#include <fmt/format.h>

#include "handlers/request.hpp"

namespace kestrin::handlers::research_projects {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kProjectNotFound = "Project not found";

// Gives an explicit null, so the key stays in the object when the value is absent.
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order the
// client receives.
nlohmann::ordered_json to_json(const ResearchProjectResponse& r) {
  nlohmann::ordered_json out;
  out["id"] = r.project.id;
  out["name"] = r.project.name;
  out["team_id"] = opt_text(r.project.team_id);
  out["created_at"] = db::format_utc_timestamp(r.project.created_at);
  out["updated_at"] = db::format_utc_timestamp(r.project.updated_at);
  out["archived_at"] =
      r.project.archived_at
          ? nlohmann::ordered_json(db::format_utc_timestamp(*r.project.archived_at))
          : nlohmann::ordered_json(nullptr);
  out["session_count"] = r.session_count;
  // Created as an array up front: a project without thumbnails then gives [], where a default JSON
  // value would stay null.
  auto thumbnails = nlohmann::ordered_json::array();
  for (const auto& item : r.thumbnails) thumbnails.push_back(db::serialize_thumbnail_item(item));
  out["thumbnails"] = std::move(thumbnails);
  return out;
}

db::DbError statement_error(const db::SqlError& e) { return db::DbError::connection(e.message); }

Response db_error_response(const db::DbError& e) { return Response::error(500, e.display()); }

// The two layers of the result differ: an error means the database failed, an empty optional means
// that no row has the id. The row is read first, so an unknown id costs no session query.
db::DbResult<std::optional<ResearchProjectResponse>> read_research_project(
    const db::DbPool& pool, std::string_view project_id) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(conn.error());
  auto row = db::load_research_project(conn->get(), project_id);
  if (!row) return std::unexpected(statement_error(row.error()));
  if (!*row) return std::optional<ResearchProjectResponse>();
  auto sessions = db::load_project_session_thumbnails(conn->get(), project_id);
  if (!sessions) return std::unexpected(statement_error(sessions.error()));

  // The count takes in sessions without a thumbnails text too. With entries of no text, a text
  // that yields nothing, and a text with 2 items, the result is 3 sessions and no thumbnails; the
  // listing would go on to the 2 items.
  ResearchProjectResponse out{std::move(**row), static_cast<int64_t>(sessions->size()), {}};
  // The newest session that has a thumbnails text decides, even when that text gives nothing.
  for (const auto& text : *sessions) {
    if (!text) continue;
    out.thumbnails = db::parse_optional_thumbnails_json(text);
    break;
  }
  return out;
}

Response research_project_answer(const db::DbPool& pool, std::string_view project_id) {
  auto project = read_research_project(pool, project_id);
  if (!project) return db_error_response(project.error());
  if (!*project) return Response::error(404, kProjectNotFound);
  return Response::json(200, to_json(**project));
}

Response rename_research_project(const db::DbPool& pool, std::string_view project_id,
                                 const nlohmann::json& body) {
  {
    // Lives only inside this block, so it is back in the pool before the read-back. Held longer,
    // one request would need two connections at once and could wait on itself when the pool is
    // used up.
    auto conn = pool.get();
    if (!conn) return db_error_response(conn.error());
    if (body.is_object()) {
      auto name = body.find("name");
      // A missing, null or numeric name skips the write and is answered with the unchanged
      // project; an empty string is still a string and is stored.
      if (name != body.end() && name->is_string()) {
        auto changed = db::update_research_project(conn->get(), project_id,
                                                   name->get<std::string>(), db::Timestamp::now());
        if (!changed) return db_error_response(statement_error(changed.error()));
        // No row matched the id. A body that skipped the write reaches the same 404 through the
        // read-back.
        if (*changed == 0) return Response::error(404, kProjectNotFound);
      }
    }
  }
  // The read-back takes a connection of its own.
  return research_project_answer(pool, project_id);
}

Response get_research_project(Request& request, const handlers::ServerStatePtr& state) {
  return research_project_answer(state->global_pool, request.param("project_id"));
}

Response update_research_project(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_value_body(request);
  if (!body) return std::move(body.error());
  return rename_research_project(state->global_pool, request.param("project_id"), *body);
}

MethodResult<CreateResearchProjectResponse> create_research_project_rpc(
    const db::DbPool& pool, const CreateResearchProjectRequest& request) {
  auto conn = pool.get();
  if (!conn) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("DB connection failed: {}", conn.error().display())});
  }
  // The id is already in the row before the insert, so it can be returned afterwards without
  // reading the project back.
  db::ResearchProjectRow row = db::new_research_project_row(request.name, request.team_id);
  if (auto r = db::execute_research_project_insert(conn->get(), row); !r) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("DB transaction failed: {}", r.error().message)});
  }
  return CreateResearchProjectResponse{row.id};
}

MethodResult<Empty> update_research_project_rpc(const db::DbPool& pool,
                                                const UpdateResearchProjectRequest& request) {
  auto conn = pool.get();
  if (!conn) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("DB connection failed: {}", conn.error().display())});
  }
  // The optional name is passed on as it is, so a request without one still writes and moves
  // updated_at, unlike a PATCH without a name, which writes nothing.
  auto changed = db::update_research_project(conn->get(), request.project_id, request.name,
                                             db::Timestamp::now());
  if (!changed) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("DB transaction failed: {}", changed.error().message)});
  }
  // An unknown id is not a statement failure: the update succeeds with 0 rows changed, so it has
  // to be told apart here.
  if (*changed == 0) {
    return std::unexpected(MethodStatus{
        StatusCode::NotFound, fmt::format("Research project {} not found", request.project_id)});
  }
  return Empty{};
}

}  // namespace kestrin::handlers::research_projects
