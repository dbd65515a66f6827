// The `team` and `user_team` tables: one row per hosted team any sync has seen (its hosted id
// in `external_id`, unique), and one row per membership of a local user in a team (primary key
// user and team). Team rows are never deleted and never change their `external_id`, so a local
// team id stays stable for the rows that refer to it. Values are always bound; database
// failures come back unchanged; a row whose times are NULL or unreadable fails to load.
//
// Thread-safety: the functions use the connection they are given, one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "db/timestamp.hpp"

namespace kestrin::db {

struct TeamRow {
  std::string id;
  std::string external_id;
  std::string name;
  std::optional<std::string> description;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const TeamRow&) const = default;
};

struct UserTeamRow {
  std::string user_id;
  std::string team_id;
  std::string role;
  Timestamp created_at;

  bool operator==(const UserTeamRow&) const = default;
};

SqlResult<std::optional<TeamRow>> find_team_by_external_id(Connection& conn,
                                                           std::string_view external_id);

// Sets name, description (NULL when none) and `updated_at` of the team with `id`.
SqlResult<int64_t> update_team_details(Connection& conn, std::string_view id, std::string_view name,
                                       const std::optional<std::string>& description,
                                       const Timestamp& now);

// A new team row; without a description the column is left out (NULL). A second row for the
// same hosted id fails with a unique violation.
SqlResult<int64_t> insert_team(Connection& conn, std::string_view id, std::string_view external_id,
                               std::string_view name, const std::optional<std::string>& description,
                               const Timestamp& now);

SqlResult<int64_t> delete_user_memberships(Connection& conn, std::string_view user_id);

// A second row for the same user and team fails on the primary key.
SqlResult<int64_t> insert_membership(Connection& conn, std::string_view user_id,
                                     std::string_view team_id, std::string_view role,
                                     const Timestamp& now);

// One membership to write: local team id and role.
struct NewMembership {
  std::string team_id;
  std::string role;
};

// Replaces every membership of the user with `memberships`, in order, in one IMMEDIATE
// transaction: afterwards the user's rows are either exactly the new list or, on any failure,
// the old set (a savepoint inside the caller's transaction).
SqlResult<void> replace_user_memberships(Connection& conn, std::string_view user_id,
                                         const std::vector<NewMembership>& memberships,
                                         const Timestamp& now);

// The user's teams with the user's membership in each, oldest team first (by the team row's
// `created_at`; teams stored by one sync share it and come in the database's order).
SqlResult<std::vector<std::pair<TeamRow, UserTeamRow>>> list_user_teams(Connection& conn,
                                                                        std::string_view user_id);

SqlResult<std::optional<UserTeamRow>> find_membership(Connection& conn, std::string_view user_id,
                                                      std::string_view team_id);

}  // namespace kestrin::db
