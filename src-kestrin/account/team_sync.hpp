// Mirroring a hosted user's memberships into the global database: the user row (found or made
// under "VEXORA_CLOUD"), one team row per hosted team (made or refreshed; never deleted), the
// user's memberships (replaced by the list as received) and the user's selected team.
//
// The selection after a sync, by the first rule that applies:
//   1. an organisation override that equals a listed team's organization_id selects the first
//      such team, even over a selection that is still valid;
//   2. a stored selection that names a listed team stays;
//   3. otherwise the first membership whose role is exactly "creator", else the first listed;
//   4. an empty list clears it.
//
// Promises: the team rows of one sync are written in one IMMEDIATE transaction, and the
// membership rows in another, so they are always either the old set or exactly the new list; the
// user row and the selection are single statements. A failure leaves the work of the earlier
// steps, which the next sync with the same list completes. Every time one sync writes is the
// same UTC instant. Values are always bound. The three selection lines are logged
// at info level under the session sync's target; failures are returned, never logged here.
//
// Thread-safety: runs on the connection it is given, one thread at a time; takes no lock of
// its own (two syncs of one user at once may have one of them fail on a unique index).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/cloud_teams.hpp"
#include "db/sqlite.hpp"

namespace kestrin::account {

// The first membership in list order whose role is exactly "creator", or none.
const CloudMembershipResponse* first_creator_membership(
    const std::vector<CloudMembershipResponse>& memberships);

// Syncs the user with this hosted id (the X-User-Id value) and returns the number of distinct
// hosted teams synced, or one of the texts "User query failed: {}", "User insert failed: {}",
// "User re-read failed: {}", "Team query failed: {}", "Team update failed: {}" (also when the
// teams' transaction cannot commit), "Team insert failed: {}", "user_team replacement failed:
// {}", "User selected_team update failed: {}" around the database's message.
std::expected<size_t, std::string> sync_user_teams(
    db::Connection& conn, std::string_view external_id,
    const std::vector<CloudMembershipResponse>& memberships,
    const std::optional<std::string>& org_override);

}  // namespace kestrin::account
