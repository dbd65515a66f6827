// The skill routes: POST /api/research/skills creates a custom skill, PUT
// /api/research/skills/{skill_key} changes one, GET /api/research/skills lists the built-in
// skills (sorted by key) followed by the custom ones (oldest first), DELETE
// /api/research/skills/{skill_key} removes one custom skill. A new key is 1 to 100 ASCII letters,
// digits, hyphens and underscores; keys are otherwise stored as sent, and a key already taken
// answers 409. Built-in skills can be neither changed nor deleted here. Every database failure
// answers 500 "Database error", its cause going to an error-level log line only.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::custom_skills {

inline constexpr std::string_view kInvalidSlug =
    "slug must be 1\u2013100 alphanumeric/hyphen/underscore characters";

struct CreateCustomSkillDto {
  std::string slug;
  std::string description;
  std::string prompt;
  void read(RecordFields& f) {
    f.required("slug", slug).defaulted("description", description, "").required("prompt", prompt);
  }
};

struct UpdateCustomSkillDto {
  std::string description;
  std::string prompt;
  void read(RecordFields& f) {
    f.defaulted("description", description, "").required("prompt", prompt);
  }
};

struct SkillResponse {
  std::string key;
  std::string description;
  bool builtin = false;
  std::optional<std::string> prompt;
  bool operator==(const SkillResponse&) const = default;
};

// {"key", "description", "builtin", "prompt"} in this order.
nlohmann::ordered_json to_json(const SkillResponse& skill);

// 1 to 100 bytes, each an ASCII letter or digit, '-' or '_'.
bool is_valid_skill_key(std::string_view key);

// One skill the agent carries.
struct BuiltinSkill {
  std::string key;
  std::string description;
  std::string prompt;
};
// The built-in skills in any order, or why they cannot be listed.
using BuiltinSkills = std::expected<std::vector<BuiltinSkill>, std::string>;

// The agent's built-in skills: each skill document's key and prompt, with the description the
// built-in table holds for that key (empty when it holds none).
BuiltinSkills builtin_skills();

http_server::Response create_skill(const db::DbPool& pool, const CreateCustomSkillDto& body);
http_server::Response update_skill(const db::DbPool& pool, std::string_view key,
                                   const UpdateCustomSkillDto& body);
// The built-ins sorted by key in byte order, then the custom skills in creation order; a
// custom skill sharing a built-in key is listed twice. Built-ins that cannot be had answer 500
// with their reason.
http_server::Response skill_list(const db::DbPool& pool, const BuiltinSkills& builtins);
http_server::Response delete_skill(const db::DbPool& pool, std::string_view key);

http_server::Response create_custom_skill(http_server::Request& request,
                                          const handlers::ServerStatePtr& state);
http_server::Response update_custom_skill(http_server::Request& request,
                                          const handlers::ServerStatePtr& state);
http_server::Response list_skills(http_server::Request& request,
                                  const handlers::ServerStatePtr& state);
http_server::Response delete_custom_skill(http_server::Request& request,
                                          const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::custom_skills
