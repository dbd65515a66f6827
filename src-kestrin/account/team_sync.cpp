/*
 * Runs one sync in a fixed order: user row, team rows, membership rows, selected team. The team
 * step builds a map from hosted team id to local id, and the two later steps read it, because the
 * membership rows and the stored selection name teams by local id. Each failing database call ends
 * the sync at once, with a text that names the step in front of the database's message.
 */
#include "account/team_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/query.hpp"
#include "db/teams.hpp"
#include "db/timestamp.hpp"
#include "db/users.hpp"

namespace kestrin::account {
namespace {

// The sync's lines belong to the session sync that runs it.
constexpr std::string_view kTeamSyncTarget = "kestrin::handlers::session";

std::unexpected<std::string> failed(std::string_view what, const db::SqlError& e) {
  return std::unexpected(fmt::format("{}: {}", what, e.message));
}

}  // namespace

// The result points into the caller's vector, so it is usable only while that vector is neither
// changed nor destroyed. The role is compared exactly: "Creator" does not match.
const CloudMembershipResponse* first_creator_membership(
    const std::vector<CloudMembershipResponse>& memberships) {
  auto it = std::find_if(memberships.begin(), memberships.end(),
                         [](const CloudMembershipResponse& m) { return m.role == "creator"; });
  return it == memberships.end() ? nullptr : &*it;
}

std::expected<size_t, std::string> sync_user_teams(
    db::Connection& conn, std::string_view external_id,
    const std::vector<CloudMembershipResponse>& memberships,
    const std::optional<std::string>& org_override) {
  const db::Timestamp now = db::Timestamp::now();

  // The user.
  auto found = db::find_user_by_external_id(conn, external_id, db::kHostedAuthMethod);
  if (!found) return failed("User query failed", found.error());
  db::UserRow user;
  if (*found) {
    user = std::move(**found);
  } else {
    const std::string id = new_uuid_v4();
    if (auto r = db::insert_user(conn, id, external_id, db::kHostedAuthMethod, now); !r) {
      return failed("User insert failed", r.error());
    }
    // Reading the new row back gives both branches a full row as stored; the selection step below
    // starts from its selected_team_id and the writes use its id.
    auto reread = db::find_user_by_id(conn, id);
    if (!reread) return failed("User re-read failed", reread.error());
    // The look-up can succeed and still find nothing, so an absent row is turned into an error
    // here before it is dereferenced.
    if (!*reread) return failed("User re-read failed", db::not_found_error());
    user = std::move(**reread);
  }

  // The teams, made or refreshed in list order, as one write: a list of hundreds of teams would
  // otherwise cost a commit per team.
  std::unordered_map<std::string, std::string> local_ids;  // hosted id -> local id
  local_ids.reserve(memberships.size());
  // A return from inside the loop leaves before the commit, so a list that fails halfway does not
  // reach it with only some of its teams.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed("Team query failed", tx.error());
  for (const CloudMembershipResponse& m : memberships) {
    const CloudTeamResponse& t = m.team;
    // A hosted id listed twice finds the row its first entry inserted, since both run in this
    // transaction, and then updates it: the later name and description stand. The list A, B, A
    // leaves two map entries and the sync returns 2.
    auto team = db::find_team_by_external_id(conn, t.id);
    if (!team) return failed("Team query failed", team.error());
    std::string local_id;
    if (*team) {
      local_id = (*team)->id;
      if (auto r = db::update_team_details(conn, local_id, t.name, t.description, now); !r) {
        return failed("Team update failed", r.error());
      }
    } else {
      local_id = new_uuid_v4();
      if (auto r = db::insert_team(conn, local_id, t.id, t.name, t.description, now); !r) {
        return failed("Team insert failed", r.error());
      }
    }
    local_ids[t.id] = std::move(local_id);
  }
  // The commit has to come before the memberships are replaced: they are written in a transaction
  // of their own, and SQLite does not nest BEGIN on one connection.
  if (auto c = tx->commit(); !c) return failed("Team update failed", c.error());

  // The memberships, replaced as one.
  std::vector<db::NewMembership> rows;
  rows.reserve(memberships.size());
  for (const CloudMembershipResponse& m : memberships) {
    // at() cannot throw here, because the loop above entered the id of each listed team.
    rows.push_back({local_ids.at(m.team.id), m.role});
  }
  if (auto r = db::replace_user_memberships(conn, user.id, rows, now); !r) {
    return failed("user_team replacement failed", r.error());
  }

  // The selection.
  std::optional<std::string> selection = user.selected_team_id;
  const CloudMembershipResponse* chosen_by_org = nullptr;
  if (org_override && !memberships.empty()) {
    // A team without an organization_id cannot match, as an empty optional never equals a string.
    // An override that matches no team leaves chosen_by_org null, and the ordinary rules below
    // decide.
    auto it = std::find_if(
        memberships.begin(), memberships.end(),
        [&](const CloudMembershipResponse& m) { return m.team.organization_id == *org_override; });
    if (it != memberships.end()) chosen_by_org = &*it;
  }
  if (chosen_by_org) {
    selection = local_ids.at(chosen_by_org->team.id);
    log::info(kTeamSyncTarget, "Honoring WorkOS org override, selected_team_id -> {}", *selection);
  } else if (!memberships.empty()) {
    // The stored selection is a local id, so it is looked for among the map's values, not its
    // keys. With no stored selection this is false and a default is picked.
    const bool still_valid =
        selection && std::any_of(local_ids.begin(), local_ids.end(),
                                 [&](const auto& entry) { return entry.second == *selection; });
    if (!still_valid) {
      // Roles member, creator, creator pick the second team; roles admin, member hold no creator
      // and pick the first. front() is valid because this branch requires a non-empty list.
      const CloudMembershipResponse* m = first_creator_membership(memberships);
      if (!m) m = &memberships.front();
      selection = local_ids.at(m->team.id);
      log::info(kTeamSyncTarget, "Set default team (role={}): {} ({})", m->role, m->team.name,
                *selection);
    }
  } else if (selection) {
    selection.reset();
    log::info(kTeamSyncTarget, "Cleared selected_team_id (user has no teams)");
  }

  // The write happens on each sync that gets this far, even when the selection is unchanged, and
  // an empty selection is passed on as well.
  if (auto r = db::update_selected_team(conn, user.id, selection, now); !r) {
    return failed("User selected_team update failed", r.error());
  }
  return local_ids.size();
}

}  // namespace kestrin::account
