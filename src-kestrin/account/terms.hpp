// Acceptance of the terms of use: the one terms version the backend knows, whether a user id has
// accepted it, and recording an acceptance once. A user id is compared byte for byte; no user row
// is needed.
//
// Promises: an acceptance is recorded at most once per user and version. The look-up and the
// insert of accept_terms run in one IMMEDIATE transaction, and a unique violation of the insert
// (an acceptance written meanwhile by another writer) counts as already accepted, so two
// acceptances at the same moment both succeed and leave one row. The stored time of the first
// acceptance never changes.
//
// Thread-safety: the functions use the connection they are given, one thread at a time.
#pragma once

#include <expected>
#include <string_view>

#include "db/sqlite.hpp"
#include "db/timestamp.hpp"

namespace kestrin::account {

inline constexpr std::string_view kCurrentEulaVersion = "1.0";

// Whether `user_id` has accepted the current version.
db::SqlResult<bool> has_accepted_terms(db::Connection& conn, std::string_view user_id);

struct TermsAcceptance {
  // An acceptance of the current version existed before this call.
  bool already_accepted = false;
  // UTC time written now; meaningful only when !already_accepted.
  db::Timestamp accepted_at;
};

struct TermsFailure {
  enum class Stage { Lookup, Insert };
  Stage stage = Stage::Lookup;
  db::SqlError error;
};

// Records that `user_id` accepts the current version, unless it already has.
std::expected<TermsAcceptance, TermsFailure> accept_terms(db::Connection& conn,
                                                          std::string_view user_id);

}  // namespace kestrin::account
