/*
 * Updates an existing output row in one statement and uses the number of changed rows to tell an
 * unknown id from a success.
 */
#include "handlers/artifacts/update_artifact_output_notes.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "db/artifact_outputs.hpp"

namespace kestrin::handlers::artifacts::update_artifact_output_notes {

MethodResult<Empty> update_artifact_output_notes(const db::DbPool& pool,
                                                 const UpdateArtifactOutputNotesRequest& request) {
  auto conn = pool.get();
  if (!conn) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("DB connection failed: {}", conn.error().display())});
  }
  // Stops a call with neither field before an update with nothing to set is attempted. The
  // connection is taken first, so when the pool fails such a call gets the connection error
  // instead.
  if (!request.summary && !request.notes_json) {
    return std::unexpected(
        MethodStatus{StatusCode::Internal,
                     "DB update failed: There are no changes to save. This query cannot be built"});
  }
  auto changed = db::update_artifact_output_notes(conn->get(), request.output_id, request.summary,
                                                  request.notes_json);
  if (!changed) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("DB update failed: {}", changed.error().display())});
  }
  // An update that matches no row is not an SQL error; the zero count is the only sign of an
  // unknown id.
  if (*changed == 0) {
    return std::unexpected(MethodStatus{
        StatusCode::NotFound, fmt::format("artifact output not found: {}", request.output_id)});
  }
  log::info("kestrin::handlers::artifacts::update_artifact_output_notes",
            "[update_artifact_output_notes] output_id={}", request.output_id);
  return Empty{};
}

}  // namespace kestrin::handlers::artifacts::update_artifact_output_notes
