/*
 * Reads and writes the `team` and `user_team` tables, with ids, names and times passed as bound
 * values. Row ids and the current time come from the caller; nothing here generates them. The
 * queries share two row readers that look columns up by name, so a SELECT has to provide the names
 * its reader asks for. Replacing a user's memberships is the one operation that opens a
 * transaction of its own.
 */
#include "db/teams.hpp"

#include "db/query.hpp"

namespace kestrin::db {
namespace {

// An absent text becomes NULL, while a present but empty one stays an empty text.
Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(Null{}); }

// The names of the time columns are parameters because the join in list_user_teams has to rename
// them; the other columns have the same names in both queries.
SqlResult<TeamRow> read_team_row(const Statement& st, std::string_view created,
                                 std::string_view updated) {
  TeamRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.external_id, st.text_col("external_id"));
  KESTRIN_DB_READ(row.name, st.text_col("name"));
  // The one column here that may be NULL; in `id`, `external_id` or `name` a NULL is a decode
  // error.
  KESTRIN_DB_READ(row.description, st.opt_text_col("description"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, created));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, updated));
  return row;
}

SqlResult<UserTeamRow> read_user_team_row(const Statement& st, std::string_view created) {
  UserTeamRow row;
  KESTRIN_DB_READ(row.user_id, st.text_col("user_id"));
  KESTRIN_DB_READ(row.team_id, st.text_col("team_id"));
  KESTRIN_DB_READ(row.role, st.text_col("role"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, created));
  return row;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Its `created_at` keeps its own name, which suits a query on `user_team` alone but not the
// join.
const std::string& user_team_columns() {
  static const std::string cols =
      qualified_list("user_team", {"user_id", "team_id", "role", "created_at"});
  return cols;
}

}  // namespace

SqlResult<std::optional<TeamRow>> find_team_by_external_id(Connection& conn,
                                                           std::string_view external_id) {
  static const std::string sql = "SELECT " +
                                 qualified_list("team", {"id", "external_id", "name", "description",
                                                         "created_at", "updated_at"}) +
                                 " FROM `team` WHERE (`team`.`external_id` = ?) LIMIT ?";
  // Values follow the question marks: the external id first, then 1 for the LIMIT.
  auto st = prepare(conn, Query{sql, {std::string(external_id), int64_t{1}}});
  if (!st) return std::unexpected(st.error());
  return fetch_optional<TeamRow>(
      *st, [](const Statement& s) { return read_team_row(s, "created_at", "updated_at"); });
}

// Overwrites the name and description together: passing no description clears the stored one
// instead of keeping it. An id that matches no row is not an error, the update just changes
// nothing.
SqlResult<int64_t> update_team_details(Connection& conn, std::string_view id, std::string_view name,
                                       const std::optional<std::string>& description,
                                       const Timestamp& now) {
  // The id is bound last because its question mark stands in the WHERE clause, after the three in
  // SET.
  return execute(conn, Query{"UPDATE `team` SET `name` = ?, `description` = ?, `updated_at` = ? "
                             "WHERE (`team`.`id` = ?)",
                             {std::string(name), opt_text(description), timestamp_value(now),
                              std::string(id)}});
}

SqlResult<int64_t> insert_team(Connection& conn, std::string_view id, std::string_view external_id,
                               std::string_view name, const std::optional<std::string>& description,
                               const Timestamp& now) {
  InsertValues v;
  // Both times take the same `now`, so a team that was never updated has equal `created_at` and
  // `updated_at`.
  v.add("id", std::string(id))
      .add("external_id", std::string(external_id))
      .add("name", std::string(name))
      .add_opt("description", description)
      .add("created_at", timestamp_value(now))
      .add("updated_at", timestamp_value(now));
  return execute(conn, insert_query(InsertMode::Plain, "team", std::move(v)));
}

// Opens no transaction, so when called alone the removal stands by itself;
// replace_user_memberships pairs it with the inserts.
SqlResult<int64_t> delete_user_memberships(Connection& conn, std::string_view user_id) {
  return execute(conn, Query{"DELETE FROM `user_team` WHERE (`user_team`.`user_id` = ?)",
                             {std::string(user_id)}});
}

SqlResult<int64_t> insert_membership(Connection& conn, std::string_view user_id,
                                     std::string_view team_id, std::string_view role,
                                     const Timestamp& now) {
  InsertValues v;
  v.add("user_id", std::string(user_id))
      .add("team_id", std::string(team_id))
      .add("role", std::string(role))
      .add("created_at", timestamp_value(now));
  return execute(conn, insert_query(InsertMode::Plain, "user_team", std::move(v)));
}

// The given list becomes the user's whole set of memberships, so an empty list removes them all.
SqlResult<void> replace_user_memberships(Connection& conn, std::string_view user_id,
                                         const std::vector<NewMembership>& memberships,
                                         const Timestamp& now) {
  // Inside a caller's transaction this is a savepoint. Each early return below destroys `tx`
  // uncommitted, which brings the deleted memberships back: if the third of five inserts fails,
  // the user keeps the old set.
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = delete_user_memberships(conn, user_id); !r) return std::unexpected(r.error());
  // One prepared insert for the whole list: a sync of many teams stays one short transaction.
  auto st = conn.prepare(
      "INSERT INTO `user_team` (`user_id`, `team_id`, `role`, `created_at`) VALUES (?, ?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  const Value user = std::string(user_id);
  // One stamp for the whole call, so the new memberships share the same `created_at`.
  const Value stamp = timestamp_value(now);
  for (const NewMembership& m : memberships) {
    // The order has to match the column list of the INSERT: user, team, role, time.
    if (auto b = st->bind_all({user, m.team_id, m.role, stamp}); !b) {
      return std::unexpected(b.error());
    }
    if (auto s = st->step(); !s) return std::unexpected(s.error());
    // SQLite refuses new bindings on a statement that has been stepped, so it is reset before the
    // next round.
    if (auto r = st->reset(); !r) return std::unexpected(r.error());
  }
  return tx->commit();
}

SqlResult<std::vector<std::pair<TeamRow, UserTeamRow>>> list_user_teams(Connection& conn,
                                                                        std::string_view user_id) {
  // Both tables have a `created_at`: the two are read under names of their own.
  static const std::string sql =
      "SELECT " + qualified_list("team", {"id", "external_id", "name", "description"}) +
      ", `team`.`created_at` AS `team_created_at`, `team`.`updated_at` AS `team_updated_at`, " +
      qualified_list("user_team", {"user_id", "team_id", "role"}) +
      ", `user_team`.`created_at` AS `membership_created_at` FROM `team` INNER JOIN `user_team` "
      "ON (`team`.`id` = `user_team`.`team_id`) WHERE (`user_team`.`user_id` = ?) "
      "ORDER BY `team`.`created_at` ASC";
  // The inner join leaves out memberships whose team row does not exist; the rest come with the
  // oldest team first.
  auto st = prepare(conn, Query{sql, {std::string(user_id)}});
  if (!st) return std::unexpected(st.error());
  return collect_rows<std::pair<TeamRow, UserTeamRow>>(
      *st, [](const Statement& s) -> SqlResult<std::pair<TeamRow, UserTeamRow>> {
        // Both readers decode the same current row; `id` is the team's and `team_id` the
        // membership's, so those names do not collide.
        auto team = read_team_row(s, "team_created_at", "team_updated_at");
        if (!team) return std::unexpected(team.error());
        auto membership = read_user_team_row(s, "membership_created_at");
        if (!membership) return std::unexpected(membership.error());
        return std::pair{std::move(*team), std::move(*membership)};
      });
}

SqlResult<std::optional<UserTeamRow>> find_membership(Connection& conn, std::string_view user_id,
                                                      std::string_view team_id) {
  static const std::string sql =
      "SELECT " + user_team_columns() +
      " FROM `user_team` WHERE ((`user_team`.`user_id` = ?) AND (`user_team`.`team_id` = ?)) "
      "LIMIT ?";
  // The order is user, team, limit; the first two are both texts, so swapping them would raise no
  // error and just look up the wrong pair.
  auto st = prepare(conn, Query{sql, {std::string(user_id), std::string(team_id), int64_t{1}}});
  if (!st) return std::unexpected(st.error());
  return fetch_optional<UserTeamRow>(
      *st, [](const Statement& s) { return read_user_team_row(s, "created_at"); });
}

}  // namespace kestrin::db
