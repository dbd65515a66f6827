/*
 * Looks up and records a user's acceptance of the current terms version. Both functions rest on
 * the same look-up by user id and version; accept_terms does it inside a transaction and inserts a
 * row only when none is found. Its failures carry the stage at which they arose, so a caller can
 * tell a failed look-up from a failed write.
 */
#include "account/terms.hpp"

#include "common/uuid.hpp"
#include "db/eula_acceptance.hpp"
#include "db/query.hpp"

namespace kestrin::account {

db::SqlResult<bool> has_accepted_terms(db::Connection& conn, std::string_view user_id) {
  auto row = db::find_eula_acceptance(conn, user_id, kCurrentEulaVersion);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

std::expected<TermsAcceptance, TermsFailure> accept_terms(db::Connection& conn,
                                                          std::string_view user_id) {
  using Stage = TermsFailure::Stage;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(TermsFailure{Stage::Lookup, tx.error()});
  auto found = db::find_eula_acceptance(conn, user_id, kCurrentEulaVersion);
  if (!found) return std::unexpected(TermsFailure{Stage::Lookup, found.error()});
  // Nothing has been written at this point, so leaving without a commit loses nothing.
  if (*found) return TermsAcceptance{true, (*found)->accepted_at};

  db::EulaAcceptanceRow row{new_uuid_v4(), std::string(user_id), std::string(kCurrentEulaVersion),
                            db::Timestamp::now()};
  if (auto r = db::insert_eula_acceptance(conn, row); !r) {
    // The time stays at its default because the other writer's row is not read.
    if (db::is_unique_violation(r.error())) return TermsAcceptance{true, {}};
    return std::unexpected(TermsFailure{Stage::Insert, r.error()});
  }
  // A failed commit counts as an Insert failure, since the row is not recorded until the commit
  // succeeds.
  if (auto c = tx->commit(); !c) return std::unexpected(TermsFailure{Stage::Insert, c.error()});
  return TermsAcceptance{false, row.accepted_at};
}

}  // namespace kestrin::account
