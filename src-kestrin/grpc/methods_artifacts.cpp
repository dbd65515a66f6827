#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

MethodResult create_artifact(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<CreateArtifactRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("CreateArtifact");
}

MethodResult create_artifact_output(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<CreateArtifactOutputRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("CreateArtifactOutput");
}

MethodResult update_artifact_output_notes(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<UpdateArtifactOutputNotesRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("UpdateArtifactOutputNotes");
}

MethodResult create_research_project(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<CreateResearchProjectRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("CreateResearchProject");
}

MethodResult update_research_project(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<UpdateResearchProjectRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("UpdateResearchProject");
}

MethodResult promote_artifact(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<PromoteArtifactRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("PromoteArtifact");
}

}  // namespace kestrin::grpc::methods
