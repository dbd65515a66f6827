/*
 * Passes the request's fields to the promotion and wraps the optional output id it returns,
 * turning an escaping exception into an Internal status so that none reaches the caller.
 */
#include "handlers/artifacts/promote_artifact.hpp"

#include <fmt/format.h>

#include <exception>

#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"

namespace kestrin::handlers::artifacts::promote_artifact {

MethodResult<PromoteArtifactResponse> promote_artifact(const db::DbPool& pool,
                                                       const PromoteArtifactRequest& request) {
  try {
    // Borrows the string held by the request, which outlives the call; it stays empty when no
    // version id was given.
    std::optional<std::string_view> existing;
    if (request.existing_version_id) existing = *request.existing_version_id;
    return PromoteArtifactResponse{agent::code_steps::artifact_promotion::promote_step_artifacts(
        request.session_id, request.step_id, request.content_json, request.step_type, existing,
        pool)};
  } catch (const std::exception& e) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("promote_artifact task panicked: {}", e.what())});
  } catch (...) {
    return std::unexpected(
        MethodStatus{StatusCode::Internal, "promote_artifact task panicked: unknown failure"});
  }
}

}  // namespace kestrin::handlers::artifacts::promote_artifact
