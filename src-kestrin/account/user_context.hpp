// The user's standing context for the agent, as the settings row keeps it in `user_context`:
// compact JSON {"enabled": bool, "global_context": text}, in that key order. Reading wants an
// object with both keys (each once, of its type) and nothing but white space after it; other
// keys are ignored, so they are not kept when the context is written back.
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/record_reader.hpp"

namespace kestrin::account {

struct UserContextDto {
  bool enabled = false;
  std::string global_context;

  bool operator==(const UserContextDto&) const = default;
};

// The stored text as a context, or the JSON reader's reason why it is not one.
std::expected<UserContextDto, std::string> deserialize_user_context_dto(std::string_view text);

// The compact stored form.
std::string serialize_user_context_dto(const UserContextDto& dto);

// Reads the context as a member of a record (a request body, for instance).
template <json::Document J>
json::FieldResult convert(const J& v, UserContextDto& out, std::string_view key) {
  if (!v.is_object()) return json::invalid_type(key, json::kind_name(v), "an object");
  json::Fields<J> f(v, "user_context");
  f.required("enabled", out.enabled).required("global_context", out.global_context);
  if (!f.error()) return std::nullopt;
  return json::RecordError("field `" + std::string(key) + "`: " + f.error()->message,
                           f.error()->pointer);
}

}  // namespace kestrin::account
