/*
 * Holds the table that ties each gRPC path of the service to its request type, its handler, the
 * place the handler runs and the text for a handler that throws. A caller takes the table from
 * env_manager_methods, looks a path up with find_method and gets an entry to act on. Handlers
 * share one signature, context and request bytes in, response bytes or a status out, so the table
 * can hold them as plain function pointers. Only the health check is implemented here; the other
 * handlers come from the methods namespace. The table is constant, so lookups need no lock.
 */
#include "grpc/env_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc {

// Gives the error side of MethodResult, so a handler can return it directly. For "StartPreview"
// the caller sees UNIMPLEMENTED with "StartPreview is not available in this backend yet".
MethodResult not_available(std::string_view method) {
  // The leading :: is needed: inside kestrin a bare grpc names kestrin::grpc, not the gRPC
  // library.
  return std::unexpected(status(::grpc::StatusCode::UNIMPLEMENTED,
                                fmt::format("{} is not available in this backend yet", method)));
}

namespace {

using namespace ::kestrin;  // the generated messages

// Answers without touching the context, so it neither waits nor depends on the state of any
// backend service, which is what lets its table entry run as Work::InCall.
MethodResult health_check(const MethodContext&, std::string_view bytes) {
  // Empty has no fields to read, but the bytes are decoded all the same, so a malformed request
  // gets the decode error's INTERNAL status instead of an OK answer.
  auto request = decode_request<Empty>(bytes);
  if (!request) return std::unexpected(request.error());
  HealthCheckResponse response;
  // This is a field of the response message, separate from the gRPC status of the call.
  response.set_status("OK");
  return reply(response);
}

// Entries are positional: name, path, request type, handler, work, failure text. The request type
// must be the message the handler decodes, as Empty is for health_check. The size is fixed at 36:
// one entry more does not compile, but one fewer leaves a last entry with an empty path and null
// pointers, so change the number together with the list. Choose InCall only for a handler that
// never waits, since it occupies the server's own thread. In the failure text {} takes the
// exception's text: "boom" thrown by update_env_vars reads "update_env_vars task panicked: boom",
// while a bare "{}" passes on "boom" alone.
constexpr std::array<Method, 36> kMethods{{
    {"UpdateEnvVars", "/kestrin.EnvManager/UpdateEnvVars", &EnvVarsUpdate::descriptor,
     methods::update_env_vars, Work::Blocking, "update_env_vars task panicked: {}"},
    {"ActivateProject", "/kestrin.EnvManager/ActivateProject", &EnvironmentConfig::descriptor,
     methods::activate_project, Work::Long, "activate_project task panicked: {}"},
    {"DeactivateProject", "/kestrin.EnvManager/DeactivateProject",
     &DeactivateProjectRequest::descriptor, methods::deactivate_project, Work::Blocking,
     "deactivate_project task panicked: {}"},
    {"ListDependencies", "/kestrin.EnvManager/ListDependencies", &ListDependenciesArg::descriptor,
     methods::list_dependencies, Work::Blocking, "list_dependencies task panicked: {}"},
    {"UpdateDependencies", "/kestrin.EnvManager/UpdateDependencies",
     &UpdateDependenciesArg::descriptor, methods::update_dependencies, Work::Long,
     "update_dependencies task panicked: {}"},
    {"UpdateDependenciesNoSync", "/kestrin.EnvManager/UpdateDependenciesNoSync",
     &UpdateDependenciesArg::descriptor, methods::update_dependencies_no_sync, Work::Blocking,
     "update_dependencies_no_sync task panicked: {}"},
    {"HealthCheck", "/kestrin.EnvManager/HealthCheck", &Empty::descriptor, health_check,
     Work::InCall, "health_check task panicked: {}"},
    {"EnsurePython", "/kestrin.EnvManager/EnsurePython", &Empty::descriptor, methods::ensure_python,
     Work::Long, "ensure_python task panicked: {}"},
    {"StartPreview", "/kestrin.EnvManager/StartPreview", &StartPreviewRequest::descriptor,
     methods::start_preview, Work::Long, "start_preview task panicked: {}"},
    {"StopPreview", "/kestrin.EnvManager/StopPreview", &StopPreviewRequest::descriptor,
     methods::stop_preview, Work::Blocking, "stop_preview task panicked: {}"},
    {"RestartPreview", "/kestrin.EnvManager/RestartPreview", &RestartPreviewRequest::descriptor,
     methods::restart_preview, Work::Blocking, "restart_preview task panicked: {}"},
    {"GetPreviewStatus", "/kestrin.EnvManager/GetPreviewStatus",
     &GetPreviewStatusRequest::descriptor, methods::get_preview_status, Work::Blocking,
     "get_preview_status task panicked: {}"},
    {"TriggerPreviewRestart", "/kestrin.EnvManager/TriggerPreviewRestart",
     &TriggerPreviewRestartRequest::descriptor, methods::trigger_preview_restart, Work::Blocking,
     "trigger_preview_restart task panicked: {}"},
    {"ExecutePython", "/kestrin.EnvManager/ExecutePython", &ExecutePythonRequest::descriptor,
     methods::execute_python, Work::Long, "execute_python task panicked: {}"},
    {"GetAccessToken", "/kestrin.EnvManager/GetAccessToken", &Empty::descriptor,
     methods::get_access_token, Work::Blocking, "Failed to spawn blocking task: {}"},
    {"GetRefreshToken", "/kestrin.EnvManager/GetRefreshToken", &Empty::descriptor,
     methods::get_refresh_token, Work::Blocking, "Failed to spawn blocking task: {}"},
    {"GetSessionVenvPackageFiles", "/kestrin.EnvManager/GetSessionVenvPackageFiles",
     &GetSessionVenvPackageFilesRequest::descriptor, methods::get_session_venv_package_files,
     Work::Blocking, "get_session_venv_package_files task panicked: {}"},
    {"SetSessionPhase", "/kestrin.EnvManager/SetSessionPhase", &SetSessionPhaseRequest::descriptor,
     methods::set_session_phase, Work::InCall, "set_session_phase task panicked: {}"},
    {"ClearSessionPhase", "/kestrin.EnvManager/ClearSessionPhase",
     &ClearSessionPhaseRequest::descriptor, methods::clear_session_phase, Work::InCall,
     "clear_session_phase task panicked: {}"},
    {"SetCredentials", "/kestrin.EnvManager/SetCredentials", &SetCredentialsRequest::descriptor,
     methods::set_credentials, Work::Blocking, "{}"},
    {"ListCredentialNames", "/kestrin.EnvManager/ListCredentialNames",
     &ListCredentialNamesRequest::descriptor, methods::list_credential_names, Work::Blocking, "{}"},
    {"GetCredentialValue", "/kestrin.EnvManager/GetCredentialValue",
     &GetCredentialValueRequest::descriptor, methods::get_credential_value, Work::Blocking, "{}"},
    {"DeleteCredentials", "/kestrin.EnvManager/DeleteCredentials",
     &DeleteCredentialsRequest::descriptor, methods::delete_credentials, Work::Blocking, "{}"},
    {"GetSessionCredentialEnvVars", "/kestrin.EnvManager/GetSessionCredentialEnvVars",
     &GetSessionCredentialEnvVarsRequest::descriptor, methods::get_session_credential_env_vars,
     Work::Blocking, "{}"},
    {"CreateArtifact", "/kestrin.EnvManager/CreateArtifact", &CreateArtifactRequest::descriptor,
     methods::create_artifact, Work::Blocking, "create_artifact task panicked: {}"},
    {"CreateArtifactOutput", "/kestrin.EnvManager/CreateArtifactOutput",
     &CreateArtifactOutputRequest::descriptor, methods::create_artifact_output, Work::Blocking,
     "create_artifact_output task panicked: {}"},
    {"UpdateArtifactOutputNotes", "/kestrin.EnvManager/UpdateArtifactOutputNotes",
     &UpdateArtifactOutputNotesRequest::descriptor, methods::update_artifact_output_notes,
     Work::Blocking, "update_artifact_output_notes task panicked: {}"},
    {"CreateResearchProject", "/kestrin.EnvManager/CreateResearchProject",
     &CreateResearchProjectRequest::descriptor, methods::create_research_project, Work::Blocking,
     "create_research_project task panicked: {}"},
    {"UpdateResearchProject", "/kestrin.EnvManager/UpdateResearchProject",
     &UpdateResearchProjectRequest::descriptor, methods::update_research_project, Work::Blocking,
     "update_research_project task panicked: {}"},
    {"SummarizeResult", "/kestrin.EnvManager/SummarizeResult", &SummarizeResultRequest::descriptor,
     methods::summarize_result, Work::Blocking, "summarize_result task panicked: {}"},
    {"ExpandSkills", "/kestrin.EnvManager/ExpandSkills", &ExpandSkillsRequest::descriptor,
     methods::expand_skills, Work::Blocking, "expand_skills task panicked: {}"},
    {"PromoteArtifact", "/kestrin.EnvManager/PromoteArtifact", &PromoteArtifactRequest::descriptor,
     methods::promote_artifact, Work::Blocking, "promote_artifact task panicked: {}"},
    {"CompactSession", "/kestrin.EnvManager/CompactSession", &CompactSessionRequest::descriptor,
     methods::compact_session, Work::Long, "compact_session task panicked: {}"},
    {"ExecuteCodeBlock", "/kestrin.EnvManager/ExecuteCodeBlock",
     &ExecuteCodeBlockRequest::descriptor, methods::execute_code_block, Work::Long,
     "execute_code_block lookup panicked: {}"},
    {"ExecuteFlarnAppBlock", "/kestrin.EnvManager/ExecuteFlarnAppBlock",
     &ExecuteFlarnAppBlockRequest::descriptor, methods::execute_flarn_app_block, Work::Long,
     "execute_flarn_app_block lookup panicked: {}"},
    {"GetSystemPrompt", "/kestrin.EnvManager/GetSystemPrompt", &GetSystemPromptRequest::descriptor,
     methods::get_system_prompt, Work::Blocking, "get_system_prompt task panicked: {}"},
}};

}  // namespace

// A view of the static table, not a copy, so the span and pointers to its entries stay valid while
// the program runs.
std::span<const Method> env_manager_methods() { return kMethods; }

// Compares the whole path, case and leading slash included: "/kestrin.EnvManager/HealthCheck"
// finds its entry, "HealthCheck" alone does not. The search is linear and the first match wins, so
// a second entry with the same path would never be reached. An empty table gives nullptr.
const Method* find_method(std::span<const Method> table, std::string_view path) {
  auto it =
      std::find_if(table.begin(), table.end(), [&](const Method& m) { return m.path == path; });
  // The pointer leads into the storage behind the span and must not outlive it. Callers have to
  // test for nullptr before using the handler.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace kestrin::grpc
