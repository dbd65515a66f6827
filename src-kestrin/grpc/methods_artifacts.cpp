/*
 * Exposes the artifact and research project handlers as RPCs. Each method decodes the request,
 * hands its fields with the global pool to a handler, and passes the handler's result to `reply`
 * together with a function that builds the generated message from a successful result. The methods
 * hold no state and take no connection themselves; database work is left to the handlers. Optional
 * fields keep their presence in both directions, so an absent value is not confused with an empty
 * one.
 */
#include "grpc/methods.hpp"
#include "handlers/artifacts/create_artifact.hpp"
#include "handlers/artifacts/create_artifact_output.hpp"
#include "handlers/artifacts/promote_artifact.hpp"
#include "handlers/artifacts/update_artifact_output_notes.hpp"
#include "handlers/research_projects/research_projects.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {
namespace {

namespace artifacts = handlers::artifacts;
namespace research_projects = handlers::research_projects;

// Returns a reference into the server's state, so nothing is copied and no connection is taken
// yet. The state is dereferenced without a test and must be set before these methods are called.
const db::DbPool& global_pool(const MethodContext& context) { return context.state->global_pool; }

// An optional string field as its presence says: set, an empty text included, or absent.
std::optional<std::string> present(bool has, const std::string& value) {
  // The generated getter returns an empty string for an absent field, so the value alone cannot
  // decide. For example, has=false with "" gives no value, while has=true with "" gives an empty
  // text.
  if (!has) return std::nullopt;
  return value;
}

::kestrin::Empty empty_message(const handlers::Empty&) { return {}; }

}  // namespace

// The handler's argument is filled by position here and in the methods below, so the order in the
// braces must follow the order of the handler's struct. Swapping two strings would still compile.
MethodResult create_artifact(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::CreateArtifactRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto created = artifacts::create_artifact::create_artifact(
      global_pool(context), {request->session_id(), request->path(), request->code()});
  return reply(created, [](const artifacts::create_artifact::CreateArtifactResponse& r) {
    ::kestrin::CreateArtifactResponse response;
    response.set_file_path(r.file_path);
    // Values the handler did not return stay unset in the message, so a client can test for their
    // presence instead of comparing with an empty text.
    if (r.artifact_id) response.set_artifact_id(*r.artifact_id);
    if (r.version_id) response.set_version_id(*r.version_id);
    if (r.spare_text) response.set_spare(*r.spare_text);
    return response;
  });
}

// The version id and the status are passed as plain values, so when the client omits them the
// handler sees the type's default. The snapshot, thumbnails and content type go through `present`
// and keep the difference between absent and empty.
MethodResult create_artifact_output(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::CreateArtifactOutputRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto created = artifacts::create_artifact_output::create_artifact_output(
      global_pool(context),
      {request->artifact_version_id(),
       present(request->has_output_snapshot(), request->output_snapshot()),
       present(request->has_thumbnails_json(), request->thumbnails_json()), request->status(),
       present(request->has_content_type(), request->content_type())});
  return reply(created,
               [](const artifacts::create_artifact_output::CreateArtifactOutputResponse& r) {
                 ::kestrin::CreateArtifactOutputResponse response;
                 response.set_output_id(r.output_id);
                 return response;
               });
}

// Summary and notes are independent: a request may carry one, both or neither, and the handler is
// told which. Success carries no data, hence the empty message.
MethodResult update_artifact_output_notes(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::UpdateArtifactOutputNotesRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto updated = artifacts::update_artifact_output_notes::update_artifact_output_notes(
      global_pool(context),
      {request->output_id(), present(request->has_summary(), request->summary()),
       present(request->has_notes_json(), request->notes_json())});
  return reply(updated, empty_message);
}

// The team is optional, and a project sent without one reaches the handler with no value rather
// than with an empty team id.
MethodResult create_research_project(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::CreateResearchProjectRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto created = research_projects::create_research_project_rpc(
      global_pool(context), {request->name(), present(request->has_team_id(), request->team_id())});
  return reply(created, [](const research_projects::CreateResearchProjectResponse& r) {
    ::kestrin::CreateResearchProjectResponse response;
    // The handler calls it `id`; on the wire the same value is `project_id`.
    response.set_project_id(r.id);
    return response;
  });
}

// Only the name is optional here; the project id is handed on as sent, even when empty.
MethodResult update_research_project(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::UpdateResearchProjectRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto updated = research_projects::update_research_project_rpc(
      global_pool(context), {request->project_id(), present(request->has_name(), request->name())});
  return reply(updated, empty_message);
}

// The existing version id is the one optional input, and its absence is passed on as no value, not
// as an empty id.
MethodResult promote_artifact(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::PromoteArtifactRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  // Nothing here watches the call: a caller that gives up leaves the promotion to finish its
  // writes, which are several statements that must not stop half way.
  auto promoted = artifacts::promote_artifact::promote_artifact(
      global_pool(context),
      {request->session_id(), request->step_id(), request->content_json(), request->step_type(),
       present(request->has_existing_version_id(), request->existing_version_id())});
  return reply(promoted, [](const artifacts::promote_artifact::PromoteArtifactResponse& r) {
    ::kestrin::PromoteArtifactResponse response;
    // A promotion can succeed without an output id; the client then receives a success whose field
    // is unset.
    if (r.output_id) response.set_output_id(*r.output_id);
    return response;
  });
}

}  // namespace kestrin::grpc::methods
