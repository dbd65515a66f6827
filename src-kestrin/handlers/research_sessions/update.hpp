// PATCH /api/research-sessions/{session_id}: gives a session the display name the user chose
// (trimmed of Unicode white space; an empty name is refused before any database access) and
// answers with its record. The route neither reads identity headers nor looks at the status.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"

namespace kestrin::handlers::research_sessions::update {

struct UpdateSessionRequest {
  static constexpr std::string_view body_name = "struct UpdateSessionRequest";
  std::string name;
  void read(RecordFields& f) { f.required("name", name); }
};

// "Failed to update session name", over the database's error. When the storage beneath the
// database failed (a full disk, a read-only file system) the display itself goes on with the
// database's text, which names the cause and the folder: the user sees only the display.
struct UpdateNameError {
  db::SqlError cause;
  std::string display() const;
  std::string chain() const;
};

// Stores `name` exactly as given, with updated_at now; succeeds also when no session has the id.
std::expected<void, UpdateNameError> update_session_name(db::Connection& conn,
                                                         std::string_view session_id,
                                                         std::string_view name);

Response update_session(Request& request, const handlers::ServerStatePtr& state);

}  // namespace kestrin::handlers::research_sessions::update
