// The `user` table: one row per hosted-account user (external id and sign-in method), with the
// user's selected team. The team sync inserts rows and writes the selection; the team selection
// route writes the selection; other areas read it to stamp and filter team-owned records.
// Values are always bound. Database failures come back unchanged; a row whose times are NULL or
// unreadable fails to load.
//
// Thread-safety: the functions use the connection they are given, one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "db/timestamp.hpp"

namespace kestrin::db {

// The sign-in method of every row the backend writes.
inline constexpr std::string_view kHostedAuthMethod = "VEXORA_CLOUD";

struct UserRow {
  std::string id;
  std::string external_id;
  std::string auth_method;
  std::optional<std::string> selected_team_id;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const UserRow&) const = default;
};

// The row of this external id under this sign-in method, or none.
SqlResult<std::optional<UserRow>> find_user_by_external_id(Connection& conn,
                                                           std::string_view external_id,
                                                           std::string_view auth_method);

// The row with this local id, or none.
SqlResult<std::optional<UserRow>> find_user_by_id(Connection& conn, std::string_view id);

// Inserts a row without a selected team; `created_at` and `updated_at` both get `now`.
SqlResult<int64_t> insert_user(Connection& conn, std::string_view id, std::string_view external_id,
                               std::string_view auth_method, const Timestamp& now);

// Sets `selected_team_id` (NULL for none) and `updated_at` of the row with `user_id`; the
// stamp is written as given (the team sync passes UTC, the selection route local time).
SqlResult<int64_t> update_selected_team(Connection& conn, std::string_view user_id,
                                        const std::optional<std::string>& team_id,
                                        const Timestamp& updated_at);

}  // namespace kestrin::db
