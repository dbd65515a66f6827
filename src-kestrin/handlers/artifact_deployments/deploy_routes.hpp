// POST and PUT /api/research-projects/artifacts/{artifact_id}/deployments: the first
// publication of an artifact's output as an app, and its re-publication to the app its record
// names.
//
// The first publication reserves the artifact's record before anything leaves the machine; the
// reservation is this request's alone (it remembers its own marker), becomes the record after a
// successful publish, and is released on every other way out of the request. The
// re-publication needs a finished record; it releases a reservation it finds only when that is
// older than the grace period (an abandoned first publication) and refuses a younger one as a
// deployment in flight.
//
// Thread-safety: plain functions; each call takes its own pooled connections and holds none
// while a deployment target is called.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "handlers/artifact_deployments/records.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::artifact_deployments {

// How old a reservation must be before a re-publication takes it for abandoned.
inline constexpr std::chrono::seconds kDefaultReservationGrace{15 * 60};

// The grace period of the running backend (its settings), else the default.
std::chrono::seconds reservation_grace();

// Whether `row` is a reservation whose first publication may still be under way: one younger than
// the grace period. Nothing may take such a row for abandoned or stale; its publication would
// end with an app and no record.
bool reservation_may_be_in_flight(const ArtifactDeployment& row);

// The display name of an artifact path: the stem, "_" and "-" as blanks, each word with its
// first character upper-cased; empty when nothing is left.
std::string derive_app_name(std::string_view artifact_path);

http_server::Response deploy_artifact(http_server::Request& request, const ServerStatePtr& state);
http_server::Response redeploy_artifact(http_server::Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers::artifact_deployments
