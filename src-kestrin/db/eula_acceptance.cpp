#include "db/eula_acceptance.hpp"

#include "db/query.hpp"

namespace kestrin::db {

SqlResult<std::optional<EulaAcceptanceRow>> find_eula_acceptance(Connection& conn,
                                                                 std::string_view user_id,
                                                                 std::string_view version) {
  static const std::string sql =
      "SELECT " +
      qualified_list("eula_acceptance", {"id", "user_id", "eula_version", "accepted_at"}) +
      " FROM `eula_acceptance` WHERE ((`eula_acceptance`.`user_id` = ?) AND "
      "(`eula_acceptance`.`eula_version` = ?)) LIMIT ?";
  auto st = prepare(conn, Query{sql, {std::string(user_id), std::string(version), int64_t{1}}});
  if (!st) return std::unexpected(st.error());
  return fetch_optional<EulaAcceptanceRow>(
      *st, [](const Statement& s) -> SqlResult<EulaAcceptanceRow> {
        EulaAcceptanceRow row;
        KESTRIN_DB_READ(row.id, s.text_col("id"));
        KESTRIN_DB_READ(row.user_id, s.text_col("user_id"));
        KESTRIN_DB_READ(row.eula_version, s.text_col("eula_version"));
        KESTRIN_DB_READ(row.accepted_at, timestamp_col(s, "accepted_at"));
        return row;
      });
}

SqlResult<int64_t> insert_eula_acceptance(Connection& conn, const EulaAcceptanceRow& row) {
  InsertValues v;
  v.add("id", row.id)
      .add("user_id", row.user_id)
      .add("eula_version", row.eula_version)
      .add("accepted_at", timestamp_value(row.accepted_at));
  return execute(conn, insert_query(InsertMode::Plain, "eula_acceptance", std::move(v)));
}

}  // namespace kestrin::db
