#include "grpc/env_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "grpc/wire_decode.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc {
namespace {

using namespace ::kestrin;  // the generated messages

// Decodes the request as its method does, so that a malformed request gets the same answer now
// as once the method is served; then says plainly that it is not.
template <class Request>
MethodResult unwired(const Method& method, std::string_view bytes) {
  Request request;
  if (auto error = decode_message(bytes, request)) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, *error));
  }
  return std::unexpected(
      ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                     fmt::format("{} is not available in this backend yet", method.name)));
}

MethodResult health_check(const Method&, std::string_view bytes) {
  Empty request;
  if (auto error = decode_message(bytes, request)) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, *error));
  }
  HealthCheckResponse response;
  response.set_status("OK");
  return response.SerializeAsString();
}

constexpr std::array<Method, 36> kMethods{{
    {"UpdateEnvVars", "/kestrin.EnvManager/UpdateEnvVars", &EnvVarsUpdate::descriptor,
     unwired<EnvVarsUpdate>},
    {"ActivateProject", "/kestrin.EnvManager/ActivateProject", &EnvironmentConfig::descriptor,
     unwired<EnvironmentConfig>},
    {"DeactivateProject", "/kestrin.EnvManager/DeactivateProject",
     &DeactivateProjectRequest::descriptor, unwired<DeactivateProjectRequest>},
    {"ListDependencies", "/kestrin.EnvManager/ListDependencies", &ListDependenciesArg::descriptor,
     unwired<ListDependenciesArg>},
    {"UpdateDependencies", "/kestrin.EnvManager/UpdateDependencies",
     &UpdateDependenciesArg::descriptor, unwired<UpdateDependenciesArg>},
    {"UpdateDependenciesNoSync", "/kestrin.EnvManager/UpdateDependenciesNoSync",
     &UpdateDependenciesArg::descriptor, unwired<UpdateDependenciesArg>},
    {"HealthCheck", "/kestrin.EnvManager/HealthCheck", &Empty::descriptor, health_check},
    {"EnsurePython", "/kestrin.EnvManager/EnsurePython", &Empty::descriptor, unwired<Empty>},
    {"StartPreview", "/kestrin.EnvManager/StartPreview", &StartPreviewRequest::descriptor,
     unwired<StartPreviewRequest>},
    {"StopPreview", "/kestrin.EnvManager/StopPreview", &StopPreviewRequest::descriptor,
     unwired<StopPreviewRequest>},
    {"RestartPreview", "/kestrin.EnvManager/RestartPreview", &RestartPreviewRequest::descriptor,
     unwired<RestartPreviewRequest>},
    {"GetPreviewStatus", "/kestrin.EnvManager/GetPreviewStatus",
     &GetPreviewStatusRequest::descriptor, unwired<GetPreviewStatusRequest>},
    {"TriggerPreviewRestart", "/kestrin.EnvManager/TriggerPreviewRestart",
     &TriggerPreviewRestartRequest::descriptor, unwired<TriggerPreviewRestartRequest>},
    {"ExecutePython", "/kestrin.EnvManager/ExecutePython", &ExecutePythonRequest::descriptor,
     unwired<ExecutePythonRequest>},
    {"GetAccessToken", "/kestrin.EnvManager/GetAccessToken", &Empty::descriptor, unwired<Empty>},
    {"GetRefreshToken", "/kestrin.EnvManager/GetRefreshToken", &Empty::descriptor, unwired<Empty>},
    {"GetSessionVenvPackageFiles", "/kestrin.EnvManager/GetSessionVenvPackageFiles",
     &GetSessionVenvPackageFilesRequest::descriptor, unwired<GetSessionVenvPackageFilesRequest>},
    {"SetSessionPhase", "/kestrin.EnvManager/SetSessionPhase", &SetSessionPhaseRequest::descriptor,
     unwired<SetSessionPhaseRequest>},
    {"ClearSessionPhase", "/kestrin.EnvManager/ClearSessionPhase",
     &ClearSessionPhaseRequest::descriptor, unwired<ClearSessionPhaseRequest>},
    {"SetCredentials", "/kestrin.EnvManager/SetCredentials", &SetCredentialsRequest::descriptor,
     unwired<SetCredentialsRequest>},
    {"ListCredentialNames", "/kestrin.EnvManager/ListCredentialNames",
     &ListCredentialNamesRequest::descriptor, unwired<ListCredentialNamesRequest>},
    {"GetCredentialValue", "/kestrin.EnvManager/GetCredentialValue",
     &GetCredentialValueRequest::descriptor, unwired<GetCredentialValueRequest>},
    {"DeleteCredentials", "/kestrin.EnvManager/DeleteCredentials",
     &DeleteCredentialsRequest::descriptor, unwired<DeleteCredentialsRequest>},
    {"GetSessionCredentialEnvVars", "/kestrin.EnvManager/GetSessionCredentialEnvVars",
     &GetSessionCredentialEnvVarsRequest::descriptor, unwired<GetSessionCredentialEnvVarsRequest>},
    {"CreateArtifact", "/kestrin.EnvManager/CreateArtifact", &CreateArtifactRequest::descriptor,
     unwired<CreateArtifactRequest>},
    {"CreateArtifactOutput", "/kestrin.EnvManager/CreateArtifactOutput",
     &CreateArtifactOutputRequest::descriptor, unwired<CreateArtifactOutputRequest>},
    {"UpdateArtifactOutputNotes", "/kestrin.EnvManager/UpdateArtifactOutputNotes",
     &UpdateArtifactOutputNotesRequest::descriptor, unwired<UpdateArtifactOutputNotesRequest>},
    {"CreateResearchProject", "/kestrin.EnvManager/CreateResearchProject",
     &CreateResearchProjectRequest::descriptor, unwired<CreateResearchProjectRequest>},
    {"UpdateResearchProject", "/kestrin.EnvManager/UpdateResearchProject",
     &UpdateResearchProjectRequest::descriptor, unwired<UpdateResearchProjectRequest>},
    {"SummarizeResult", "/kestrin.EnvManager/SummarizeResult", &SummarizeResultRequest::descriptor,
     unwired<SummarizeResultRequest>},
    {"ExpandSkills", "/kestrin.EnvManager/ExpandSkills", &ExpandSkillsRequest::descriptor,
     unwired<ExpandSkillsRequest>},
    {"PromoteArtifact", "/kestrin.EnvManager/PromoteArtifact", &PromoteArtifactRequest::descriptor,
     unwired<PromoteArtifactRequest>},
    {"CompactSession", "/kestrin.EnvManager/CompactSession", &CompactSessionRequest::descriptor,
     unwired<CompactSessionRequest>},
    {"ExecuteCodeBlock", "/kestrin.EnvManager/ExecuteCodeBlock",
     &ExecuteCodeBlockRequest::descriptor, unwired<ExecuteCodeBlockRequest>},
    {"ExecuteFlarnAppBlock", "/kestrin.EnvManager/ExecuteFlarnAppBlock",
     &ExecuteFlarnAppBlockRequest::descriptor, unwired<ExecuteFlarnAppBlockRequest>},
    {"GetSystemPrompt", "/kestrin.EnvManager/GetSystemPrompt", &GetSystemPromptRequest::descriptor,
     unwired<GetSystemPromptRequest>},
}};

}  // namespace

std::span<const Method> methods() { return kMethods; }

const Method* find_method(std::string_view path) {
  auto it = std::find_if(kMethods.begin(), kMethods.end(),
                         [&](const Method& m) { return m.path == path; });
  return it == kMethods.end() ? nullptr : &*it;
}

}  // namespace kestrin::grpc
