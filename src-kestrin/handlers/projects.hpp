// GET /api/projects: every classic project of the earlier product generation, the most recently
// updated first, with its data views, its tags and whether it is still a draft (its own database
// holds no "schema" component). One broken classic project never fails the list: unreadable
// tags list as none, and a project whose database cannot be opened or counted is a draft. Only
// failures of the global database answer 500. Listing opens (and registers) each project's
// database pool, creating an empty database where none exists.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::projects {

struct ClassicProjectListItem {
  std::string project_id;
  std::string name;
  std::string description;
  std::string created;  // "%Y-%m-%d %H:%M:%S"
  std::string updated;
  std::optional<std::string> original_data_filename;
  std::vector<std::string> data_views;
  bool draft = true;
  std::vector<std::string> tags;
  std::optional<std::string> team_id;
  std::optional<std::string> created_by;
  bool operator==(const ClassicProjectListItem&) const = default;
};

// A JSON array of strings (white space around it allowed), or the reader's message.
std::expected<std::vector<std::string>, std::string> parse_json_string_list(std::string_view text);

db::DbResult<std::vector<ClassicProjectListItem>> list_classic_project_items(
    const handlers::ServerState& state);

// The fields in declaration order.
nlohmann::ordered_json to_json(const ClassicProjectListItem& item);

http_server::Response list_classic_projects(http_server::Request& request,
                                            const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::projects
