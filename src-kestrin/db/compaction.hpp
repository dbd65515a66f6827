// The compaction summary of a research session (at most one row per session in
// session_compaction_summaries): its four statements and the writer rule that updates the
// session's row when there is one and inserts it otherwise. The unique session_id makes a
// second concurrent insert fail instead of adding a second row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/query.hpp"

namespace kestrin::db {

struct SessionCompactionSummaryRow {
  std::string id;
  std::string session_id;
  std::string summary;
  int32_t compacted_up_to_sequence = 0;
  Timestamp created_at;
  Timestamp updated_at;

  bool operator==(const SessionCompactionSummaryRow&) const = default;
};

using NewCompactionSummary = SessionCompactionSummaryRow;

Query select_compaction_summary_id_sql(std::string_view session_id);
Query select_compaction_summary_sql(std::string_view session_id);
Query update_compaction_summary_sql(std::string_view summary, int32_t compacted_up_to_sequence,
                                    const Timestamp& updated_at, std::string_view id);
Query insert_compaction_summary_sql(const NewCompactionSummary& row);

SqlResult<SessionCompactionSummaryRow> read_compaction_summary_row(const Statement& st);

SqlResult<std::optional<std::string>> load_compaction_summary_id(Connection& conn,
                                                                 std::string_view session_id);
SqlResult<std::optional<SessionCompactionSummaryRow>> load_compaction_summary(
    Connection& conn, std::string_view session_id);

// The writer rule: with a row for the session, its summary, sequence and updated_at change;
// without one, a new row (fresh UUID, `now` as both times) is inserted.
SqlResult<void> store_compaction_summary(Connection& conn, std::string_view session_id,
                                         std::string_view summary, int32_t compacted_up_to_sequence,
                                         const Timestamp& now);

}  // namespace kestrin::db
