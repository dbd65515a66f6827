// The handlers of kestrin.EnvManager's methods, by area; env_manager.cpp puts them in the
// method table. Each decodes its request with decode_request<>, does its work through the
// backend's own functions and answers reply(response) or a status.
#pragma once

#include <string_view>

#include "grpc/method.hpp"

namespace kestrin::grpc::methods {

// Environments, dependencies, project activation, the Python runtime and session package files
// (methods_environment.cpp).
MethodResult update_env_vars(const MethodContext& context, std::string_view request);
MethodResult activate_project(const MethodContext& context, std::string_view request);
MethodResult deactivate_project(const MethodContext& context, std::string_view request);
MethodResult list_dependencies(const MethodContext& context, std::string_view request);
MethodResult update_dependencies(const MethodContext& context, std::string_view request);
MethodResult update_dependencies_no_sync(const MethodContext& context, std::string_view request);
MethodResult ensure_python(const MethodContext& context, std::string_view request);
MethodResult get_session_venv_package_files(const MethodContext& context, std::string_view request);

// App previews and Python runs (methods_preview.cpp).
MethodResult start_preview(const MethodContext& context, std::string_view request);
MethodResult stop_preview(const MethodContext& context, std::string_view request);
MethodResult restart_preview(const MethodContext& context, std::string_view request);
MethodResult get_preview_status(const MethodContext& context, std::string_view request);
MethodResult trigger_preview_restart(const MethodContext& context, std::string_view request);
MethodResult execute_python(const MethodContext& context, std::string_view request);

// Sign-in tokens, session phases and credentials (methods_account.cpp).
MethodResult get_access_token(const MethodContext& context, std::string_view request);
MethodResult get_refresh_token(const MethodContext& context, std::string_view request);
MethodResult set_session_phase(const MethodContext& context, std::string_view request);
MethodResult clear_session_phase(const MethodContext& context, std::string_view request);
MethodResult set_credentials(const MethodContext& context, std::string_view request);
MethodResult list_credential_names(const MethodContext& context, std::string_view request);
MethodResult get_credential_value(const MethodContext& context, std::string_view request);
MethodResult delete_credentials(const MethodContext& context, std::string_view request);
MethodResult get_session_credential_env_vars(const MethodContext& context,
                                             std::string_view request);

// Artifacts, their outputs, research projects and promotion (methods_artifacts.cpp).
MethodResult create_artifact(const MethodContext& context, std::string_view request);
MethodResult create_artifact_output(const MethodContext& context, std::string_view request);
MethodResult update_artifact_output_notes(const MethodContext& context, std::string_view request);
MethodResult create_research_project(const MethodContext& context, std::string_view request);
MethodResult update_research_project(const MethodContext& context, std::string_view request);
MethodResult promote_artifact(const MethodContext& context, std::string_view request);

// The agent's prompt and context operations and its code and app steps (methods_agent.cpp).
MethodResult summarize_result(const MethodContext& context, std::string_view request);
MethodResult expand_skills(const MethodContext& context, std::string_view request);
MethodResult compact_session(const MethodContext& context, std::string_view request);
MethodResult execute_code_block(const MethodContext& context, std::string_view request);
MethodResult execute_flarn_app_block(const MethodContext& context, std::string_view request);
MethodResult get_system_prompt(const MethodContext& context, std::string_view request);

}  // namespace kestrin::grpc::methods
