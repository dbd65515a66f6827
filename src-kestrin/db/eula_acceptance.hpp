// The `eula_acceptance` table: one row per user id and terms version (the pair is unique), with
// the UTC time of the acceptance. Rows are written once and never changed or removed here.
// Values are always bound; database failures come back unchanged.
//
// Thread-safety: the functions use the connection they are given, one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "db/timestamp.hpp"

namespace kestrin::db {

struct EulaAcceptanceRow {
  std::string id;
  std::string user_id;
  std::string eula_version;
  Timestamp accepted_at;

  bool operator==(const EulaAcceptanceRow&) const = default;
};

// The acceptance of `version` by `user_id` (compared byte for byte), or none.
SqlResult<std::optional<EulaAcceptanceRow>> find_eula_acceptance(Connection& conn,
                                                                 std::string_view user_id,
                                                                 std::string_view version);

// A second row for the same user and version fails with a unique violation.
SqlResult<int64_t> insert_eula_acceptance(Connection& conn, const EulaAcceptanceRow& row);

}  // namespace kestrin::db
