/*
 * Turns skill requests into database work and the outcomes into HTTP replies. The route functions
 * at the end parse the body or take the key from the path, then hand the server's global pool to
 * functions that need neither a request nor a server state. Checks on the input come before a
 * connection is taken. After that, a failed database call is logged and answered with a fixed
 * text, and a change or removal that touched no row becomes 404. Skills in replies are built
 * through one `SkillResponse` conversion, where `builtin` tells the two sources apart.
 */
#include "handlers/custom_skills.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/context/skills/skills.hpp"
#include "common/logging.hpp"
#include "db/custom_skills.hpp"

namespace kestrin::handlers::custom_skills {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kCustomSkillsTarget = "kestrin::handlers::custom_skills";

Response database_error() { return Response::error(500, "Database error"); }

// The cause goes to the log only. The client gets the same text as for a failed statement, so the
// two cases can be told apart in the log alone.
Response pool_failure(const db::DbError& e) {
  log::error(kCustomSkillsTarget, "[custom_skills] get_global_connection: {}", e.display());
  return database_error();
}

}  // namespace

nlohmann::ordered_json to_json(const SkillResponse& s) {
  nlohmann::ordered_json out;
  out["key"] = s.key;
  out["description"] = s.description;
  out["builtin"] = s.builtin;
  // A missing prompt is written as null rather than left out, so the object has the same four keys
  // either way.
  out["prompt"] = s.prompt ? nlohmann::ordered_json(*s.prompt) : nlohmann::ordered_json(nullptr);
  return out;
}

// Sizes count bytes: 100 passes, 101 fails. The spelled-out ranges do not depend on the locale as
// `std::isalnum` does, and the bytes of a non-ASCII UTF-8 letter fall outside them, so "é" is
// refused.
bool is_valid_skill_key(std::string_view key) {
  if (key.empty() || key.size() > 100) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

BuiltinSkills builtin_skills() {
  const auto& descriptions = agent::context::skills::builtin_skills_table();
  std::vector<BuiltinSkill> out;
  // The loop runs over the documents, so a description in the table without a document yields no
  // skill.
  for (const auto& [key, prompt] : agent::context::skills::builtin_skill_documents()) {
    auto d = descriptions.find(key);
    out.push_back(BuiltinSkill{key, d == descriptions.end() ? std::string() : d->second, prompt});
  }
  return out;
}

Response create_skill(const db::DbPool& pool, const CreateCustomSkillDto& body) {
  if (!is_valid_skill_key(body.slug)) return Response::error(400, kInvalidSlug);
  if (body.prompt.empty()) return Response::error(400, "prompt must not be empty");
  auto conn = pool.get();
  if (!conn) return pool_failure(conn.error());
  db::CustomSkillRow row = db::new_custom_skill_row(body.slug, body.description, body.prompt);
  if (auto r = db::insert_custom_skill(conn->get(), row); !r) {
    // The insert itself detects duplicates, with no lookup beforehand that another request could
    // slip past. A unique violation is the caller's conflict and answers 409; any other insert
    // error is logged and answers 500.
    if (db::is_unique_violation(r.error())) {
      return Response::error(409, fmt::format("Skill '{}' already exists", body.slug));
    }
    log::error(kCustomSkillsTarget, "[custom_skills] create insert: {}", r.error().message);
    return database_error();
  }
  return Response::json(201, to_json(SkillResponse{row.key, row.description, false, row.prompt}));
}

Response update_skill(const db::DbPool& pool, std::string_view key,
                      const UpdateCustomSkillDto& body) {
  if (body.prompt.empty()) return Response::error(400, "prompt must not be empty");
  auto conn = pool.get();
  if (!conn) return pool_failure(conn.error());
  // Both fields are handed to the update. A body without `description` carries the default "", so
  // it asks for an empty description, not for the old one to stay.
  auto changed = db::update_custom_skill(conn->get(), key, body.description, body.prompt,
                                         db::Timestamp::now());
  if (!changed) {
    log::error(kCustomSkillsTarget, "[custom_skills] update query: {}", changed.error().message);
    return database_error();
  }
  // The number of changed rows serves as the existence check, so a built-in key without a custom
  // row ends here too.
  if (*changed == 0) return Response::error(404, "Custom skill not found");
  return Response::json(
      200, to_json(SkillResponse{std::string(key), body.description, false, body.prompt}));
}

Response skill_list(const db::DbPool& pool, const BuiltinSkills& builtins) {
  auto conn = pool.get();
  if (!conn) return pool_failure(conn.error());
  auto rows = db::load_custom_skill_rows(conn->get(), db::select_custom_skills_by_creation_sql());
  if (!rows) {
    log::error(kCustomSkillsTarget, "[custom_skills] list_skills query: {}", rows.error().message);
    return database_error();
  }
  // Looked at after the query, so when both sources fail the database error is the one answered.
  if (!builtins) {
    log::error(kCustomSkillsTarget, "[custom_skills] list_skills: {}", builtins.error());
    return Response::error(500, builtins.error());
  }
  // Pointers are sorted because `builtins` is const and copying would duplicate every prompt. They
  // stay valid because the vector is not changed while they are in use.
  std::vector<const BuiltinSkill*> sorted;
  for (const auto& b : *builtins) sorted.push_back(&b);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BuiltinSkill* a, const BuiltinSkill* b) { return a->key < b->key; });

  auto body = nlohmann::ordered_json::array();
  for (const BuiltinSkill* b : sorted) {
    body.push_back(to_json(SkillResponse{b->key, b->description, true, b->prompt}));
  }
  for (const auto& r : *rows) {
    body.push_back(to_json(SkillResponse{r.key, r.description, false, r.prompt}));
  }
  return Response::json(200, body);
}

Response delete_skill(const db::DbPool& pool, std::string_view key) {
  auto conn = pool.get();
  if (!conn) return pool_failure(conn.error());
  auto removed = db::delete_custom_skill(conn->get(), key);
  if (!removed) {
    log::error(kCustomSkillsTarget, "[custom_skills] delete query: {}", removed.error().message);
    return database_error();
  }
  // Deleting one key twice in a row gives 204, then 404.
  if (*removed == 0) return Response::error(404, "Custom skill not found");
  return Response::empty(204);
}

Response create_custom_skill(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_body<CreateCustomSkillDto>(request);
  // The error is already a finished reply, so it is moved out as it is and the pool is not
  // touched.
  if (!body) return std::move(body.error());
  return create_skill(state->global_pool, *body);
}

Response update_custom_skill(Request& request, const handlers::ServerStatePtr& state) {
  auto body = json_body<UpdateCustomSkillDto>(request);
  if (!body) return std::move(body.error());
  return update_skill(state->global_pool, request.param("skill_key"), *body);
}

Response list_skills(Request&, const handlers::ServerStatePtr& state) {
  return skill_list(state->global_pool, builtin_skills());
}

Response delete_custom_skill(Request& request, const handlers::ServerStatePtr& state) {
  return delete_skill(state->global_pool, request.param("skill_key"));
}

}  // namespace kestrin::handlers::custom_skills
