#include "db/users.hpp"

#include "db/query.hpp"

namespace kestrin::db {
namespace {

const std::string& user_columns() {
  static const std::string cols = qualified_list(
      "user", {"id", "external_id", "auth_method", "selected_team_id", "created_at", "updated_at"});
  return cols;
}

SqlResult<UserRow> read_user_row(const Statement& st) {
  UserRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.external_id, st.text_col("external_id"));
  KESTRIN_DB_READ(row.auth_method, st.text_col("auth_method"));
  KESTRIN_DB_READ(row.selected_team_id, st.opt_text_col("selected_team_id"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  return row;
}

SqlResult<std::optional<UserRow>> fetch_user(Connection& conn, const Query& q) {
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return fetch_optional<UserRow>(*st, read_user_row);
}

}  // namespace

SqlResult<std::optional<UserRow>> find_user_by_external_id(Connection& conn,
                                                           std::string_view external_id,
                                                           std::string_view auth_method) {
  static const std::string sql = "SELECT " + user_columns() +
                                 " FROM `user` WHERE ((`user`.`external_id` = ?) AND "
                                 "(`user`.`auth_method` = ?)) LIMIT ?";
  return fetch_user(conn,
                    Query{sql, {std::string(external_id), std::string(auth_method), int64_t{1}}});
}

SqlResult<std::optional<UserRow>> find_user_by_id(Connection& conn, std::string_view id) {
  static const std::string sql =
      "SELECT " + user_columns() + " FROM `user` WHERE (`user`.`id` = ?) LIMIT ?";
  return fetch_user(conn, Query{sql, {std::string(id), int64_t{1}}});
}

SqlResult<int64_t> insert_user(Connection& conn, std::string_view id, std::string_view external_id,
                               std::string_view auth_method, const Timestamp& now) {
  InsertValues v;
  v.add("id", std::string(id))
      .add("external_id", std::string(external_id))
      .add("auth_method", std::string(auth_method))
      .add("created_at", timestamp_value(now))
      .add("updated_at", timestamp_value(now));
  return execute(conn, insert_query(InsertMode::Plain, "user", std::move(v)));
}

SqlResult<int64_t> update_selected_team(Connection& conn, std::string_view user_id,
                                        const std::optional<std::string>& team_id,
                                        const Timestamp& updated_at) {
  return execute(conn, Query{"UPDATE `user` SET `selected_team_id` = ?, `updated_at` = ? "
                             "WHERE (`user`.`id` = ?)",
                             {team_id ? Value(*team_id) : Value(Null{}),
                              timestamp_value(updated_at), std::string(user_id)}});
}

}  // namespace kestrin::db
