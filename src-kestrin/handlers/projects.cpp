/*
 * Builds the classic project list by combining project rows and data view links from the global
 * database with a draft check in each project's own database. list_classic_project_items gathers
 * everything into plain items, to_json shapes one item, and list_classic_projects wraps them in a
 * response. The global connection stays held while the project databases are visited one after
 * another.
 */
#include "handlers/projects.hpp"

#include <unordered_map>

#include "common/logging.hpp"
#include "db/classic_projects.hpp"
#include "db/registry.hpp"
#include "json/json.hpp"

namespace kestrin::handlers::projects {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kProjectsTarget = "kestrin::handlers::projects";

// Ten characters of date, one space and eight of time make 19, so the cut falls just before the
// fraction. A shorter text would come back whole.
std::string display_time(const db::Timestamp& t) {
  // The stored form without its fraction: "%Y-%m-%d %H:%M:%S".
  return db::format_timestamp(t).substr(0, 19);
}

// Whether the project's own database lacks the "schema" component; any failure counts as
// a draft.
bool is_draft(const db::ProjectPoolRegistry& pools, const std::string& project_id) {
  auto conn = db::get_project_pool(pools, project_id);
  if (!conn) return true;
  auto count = db::count_components_by_key(conn->get(), "schema");
  // The failed count is tested first, so the value is read only when there is one. A count of 0
  // means draft, 1 or more means not.
  return !count || *count <= 0;
}

nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// All or nothing: ["a", 1] fails at its second element and the "a" already read is dropped, while
// [] succeeds with an empty list.
std::expected<std::vector<std::string>, std::string> parse_json_string_list(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().display());
  if (!doc->is_array()) {
    return std::unexpected("invalid type: " + std::string(json::kind_name(*doc)) +
                           ", expected a sequence");
  }
  std::vector<std::string> out;
  out.reserve(doc->size());
  for (const auto& v : *doc) {
    if (!v.is_string()) {
      return std::unexpected("invalid type: " + std::string(json::kind_name(v)) +
                             ", expected a string");
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

db::DbResult<std::vector<ClassicProjectListItem>> list_classic_project_items(
    const handlers::ServerState& state) {
  auto conn = state.global_pool.get();
  if (!conn) return std::unexpected(conn.error());
  auto projects = db::load_classic_projects(conn->get());
  // Statement failures are rewrapped as connection errors that keep only the message, so callers
  // get one kind of error from this function.
  if (!projects) return std::unexpected(db::DbError::connection(projects.error().message));
  auto links = db::load_all_project_data_views(conn->get());
  if (!links) return std::unexpected(db::DbError::connection(links.error().message));

  std::unordered_map<std::string, std::vector<std::string>> views;
  // Groups the links in one pass, keeping their loaded order within each project. The first link
  // of a project creates its list.
  for (auto& l : *links) views[l.project_id].push_back(std::move(l.data_view_id));

  std::vector<ClassicProjectListItem> out;
  out.reserve(projects->size());
  for (auto& p : *projects) {
    ClassicProjectListItem item;
    auto tags = parse_json_string_list(p.tags);
    if (tags) {
      item.tags = std::move(*tags);
    } else {
      // Logs and carries on: item.tags keeps its empty default and the project is still listed.
      log::error(kProjectsTarget, "Failed to parse tags for project {}: {}", p.id, tags.error());
    }
    if (auto v = views.find(p.id); v != views.end()) item.data_views = v->second;
    item.draft = is_draft(state.project_pools, p.id);
    item.created = display_time(p.created_at);
    item.updated = display_time(p.updated_at);
    // The moves from `p` start here because the tag message, the view lookup and the draft check
    // above still need p.id. Moving it earlier would leave them an unspecified string.
    item.project_id = std::move(p.id);
    item.name = std::move(p.name);
    item.description = std::move(p.description);
    item.original_data_filename = std::move(p.original_data_filename);
    item.team_id = std::move(p.team_id);
    item.created_by = std::move(p.created_by);
    out.push_back(std::move(item));
  }
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the reply.
nlohmann::ordered_json to_json(const ClassicProjectListItem& item) {
  nlohmann::ordered_json out;
  out["project_id"] = item.project_id;
  out["name"] = item.name;
  out["description"] = item.description;
  out["created"] = item.created;
  out["updated"] = item.updated;
  out["original_data_filename"] = opt_text(item.original_data_filename);
  out["data_views"] = item.data_views;
  out["draft"] = item.draft;
  out["tags"] = item.tags;
  out["team_id"] = opt_text(item.team_id);
  out["created_by"] = opt_text(item.created_by);
  return out;
}

Response list_classic_projects(Request&, const handlers::ServerStatePtr& state) {
  auto items = list_classic_project_items(*state);
  if (!items) return Response::error(500, items.error().display());
  // Starts as an array so that an empty project list answers [] rather than null.
  auto body = nlohmann::ordered_json::array();
  for (const auto& item : *items) body.push_back(to_json(item));
  return Response::json(200, body);
}

}  // namespace kestrin::handlers::projects
