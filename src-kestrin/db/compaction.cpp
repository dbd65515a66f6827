#include "db/compaction.hpp"

#include "common/uuid.hpp"
#include "db/table_names.hpp"

namespace kestrin::db {
namespace {

Query by_session_limit_one(std::string select_list, std::string_view session_id) {
  return Query{"SELECT " + select_list + " FROM " + quote_ident(tables::kCompactionSummaries) +
                   " WHERE (" + qualified(tables::kCompactionSummaries, "session_id") +
                   " = ?) LIMIT ?",
               {std::string(session_id), int64_t{1}}};
}

}  // namespace

Query select_compaction_summary_id_sql(std::string_view session_id) {
  return by_session_limit_one(qualified(tables::kCompactionSummaries, "id"), session_id);
}

Query select_compaction_summary_sql(std::string_view session_id) {
  return by_session_limit_one(
      qualified_list(
          tables::kCompactionSummaries,
          {"id", "session_id", "summary", "compacted_up_to_sequence", "created_at", "updated_at"}),
      session_id);
}

Query update_compaction_summary_sql(std::string_view summary, int32_t compacted_up_to_sequence,
                                    const Timestamp& updated_at, std::string_view id) {
  return Query{"UPDATE " + quote_ident(tables::kCompactionSummaries) + " SET " +
                   quote_ident("summary") + " = ?, " + quote_ident("compacted_up_to_sequence") +
                   " = ?, " + quote_ident("updated_at") + " = ? WHERE (" +
                   qualified(tables::kCompactionSummaries, "id") + " = ?)",
               {std::string(summary), int64_t{compacted_up_to_sequence},
                timestamp_value(updated_at), std::string(id)}};
}

Query insert_compaction_summary_sql(const NewCompactionSummary& row) {
  InsertValues v;
  v.add("id", row.id)
      .add("session_id", row.session_id)
      .add("summary", row.summary)
      .add("compacted_up_to_sequence", int64_t{row.compacted_up_to_sequence})
      .add("created_at", timestamp_value(row.created_at));
  write_updated_at_column(v, row.updated_at);
  return insert_query(InsertMode::Plain, tables::kCompactionSummaries, std::move(v));
}

SqlResult<SessionCompactionSummaryRow> read_compaction_summary_row(const Statement& st) {
  SessionCompactionSummaryRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.session_id, st.text_col("session_id"));
  KESTRIN_DB_READ(row.summary, st.text_col("summary"));
  KESTRIN_DB_READ(row.compacted_up_to_sequence, int32_col(st, "compacted_up_to_sequence"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(row.updated_at, timestamp_col(st, "updated_at"));
  return row;
}

SqlResult<std::optional<std::string>> load_compaction_summary_id(Connection& conn,
                                                                 std::string_view session_id) {
  auto st = prepare(conn, select_compaction_summary_id_sql(session_id));
  if (!st) return std::unexpected(st.error());
  return fetch_optional<std::string>(*st, [](const Statement& s) { return s.text_col("id"); });
}

SqlResult<std::optional<SessionCompactionSummaryRow>> load_compaction_summary(
    Connection& conn, std::string_view session_id) {
  auto st = prepare(conn, select_compaction_summary_sql(session_id));
  if (!st) return std::unexpected(st.error());
  return fetch_optional<SessionCompactionSummaryRow>(*st, read_compaction_summary_row);
}

SqlResult<void> store_compaction_summary(Connection& conn, std::string_view session_id,
                                         std::string_view summary, int32_t compacted_up_to_sequence,
                                         const Timestamp& now) {
  auto id = load_compaction_summary_id(conn, session_id);
  if (!id) return std::unexpected(id.error());
  SqlResult<int64_t> r =
      *id ? execute(conn,
                    update_compaction_summary_sql(summary, compacted_up_to_sequence, now, **id))
          : execute(conn, insert_compaction_summary_sql(NewCompactionSummary{
                              new_uuid_v4(), std::string(session_id), std::string(summary),
                              compacted_up_to_sequence, now, now}));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kestrin::db
