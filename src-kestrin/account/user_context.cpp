/*
 * Turns the stored JSON text of a user context into a record and back, both directions using the
 * same two keys.
 */
#include "account/user_context.hpp"

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace kestrin::account {

std::expected<UserContextDto, std::string> deserialize_user_context_dto(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().display());
  UserContextDto dto;
  json::Fields<nlohmann::json> f(*doc, "the user context");
  f.required("enabled", dto.enabled).required("global_context", dto.global_context);
  // The two reads are chained and their error is checked once, so a partly filled dto is never
  // returned.
  if (f.error()) return std::unexpected(f.error()->message);
  return dto;
}

std::string serialize_user_context_dto(const UserContextDto& dto) {
  // ordered_json keeps keys in insertion order, so the order of these assignments is the order in
  // the stored text.
  nlohmann::ordered_json j;
  j["enabled"] = dto.enabled;
  j["global_context"] = dto.global_context;
  return json::dump_ordered(j);
}

}  // namespace kestrin::account
