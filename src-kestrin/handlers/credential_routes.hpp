// What the project and the user credential routes share: the body of the POST, and the three
// operations on one owner's record (list the names, add or replace one secret, remove one
// secret) on the running backend's credential store. The families differ in how the owner is
// named (path or header) and in their texts; no reply and no log line ever carries a secret
// value. When no credential store answers at all, each operation answers 503 with the family's
// failure text around a sentence that says which store is missing and how to start one. Internal to
// the two route families; safe from any thread.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::credential_routes {

// The POST body {name, value}; also read as the array [name, value]. The value is kept exactly as
// sent.
struct CredentialBody {
  static constexpr std::array<std::string_view, 2> positional_fields{"name", "value"};
  std::string name;
  std::string value;
  void read(RecordFields& f) { f.required("name", name).required("value", value); }
};

struct Family {
  std::string_view target;             // log target
  std::string_view tag;                // "[project_credentials]"
  std::string_view invalid_name;       // 422 text with one "{}" for the name as sent
  std::string_view save_failed;        // "Failed to save credential: {}"
  std::string_view saved_log;          // info line: "{} Saved credential '{}' for project {}"
  std::string_view invalid_on_delete;  // "Credential not found"
  std::string_view not_found;          // "Credential '{}' not found"
  std::string_view delete_failed;      // "Failed to delete credential: {}"
};

struct Owner {
  std::string_view service;
  std::string account;
  std::string log_name;  // the project id or user id, for the saved line
};

// 200 {"secrets": [{"name": ...}, ...]}
Response list(const Family& family, const Owner& owner);

// The body was read already; then `owner_of` (which may refuse, e.g. 401); then the name rule.
Response create(const Family& family, const CredentialBody& body,
                const std::function<std::expected<Owner, Response>()>& owner_of);

// `name` is the path segment as received.
Response remove(const Family& family, const Owner& owner, std::string_view name);

}  // namespace kestrin::handlers::credential_routes
