// The read routes over the deployment records and the removal of a stale record:
//  - GET /api/research-projects/artifacts/{artifact_id}/deployment: the artifact's record, or
//    204 with an empty body;
//  - GET /api/research-projects/{project_id}/artifact-deployments: the records of a project's
//    artifacts, reservations included, straight from the table;
//  - remove_stale_artifact_deployment: deletes the record of an app its target no longer knows,
//    never one younger than 60 seconds nor one whose app the hosted service still lists.
// No connection is held across a call to a deployment target.
//
// Thread-safety: plain functions; each call takes its own pooled connections.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/error.hpp"
#include "handlers/artifact_deployments/records.hpp"
#include "handlers/server_state.hpp"
#include "http_server/http_types.hpp"

namespace kestrin::handlers::artifact_deployments {

// The youngest record that may be taken for stale.
inline constexpr int64_t kStaleRecordMinAgeSeconds = 60;

// {"id","artifact_id","app_id","platform","host","slug","created_at","updated_at",
//  "version_number"}, times as "YYYY-MM-DDTHH:MM:SSZ".
nlohmann::ordered_json deployment_record_json(const ArtifactDeployment& row);
// {"artifact_id","app_id","platform","created_at","updated_at","version_number"}
nlohmann::ordered_json deployment_list_item_json(const ArtifactDeployment& row);

// True when it deleted the row of `row.app_id` (also when another request deleted it first).
db::DbResult<bool> remove_stale_artifact_deployment(const ServerState& state,
                                                    std::string_view artifact_id,
                                                    const ArtifactDeployment& row,
                                                    bool still_listed);

http_server::Response get_artifact_deployment(http_server::Request& request,
                                              const ServerStatePtr& state);
http_server::Response list_project_artifact_deployments(http_server::Request& request,
                                                        const ServerStatePtr& state);

}  // namespace kestrin::handlers::artifact_deployments
