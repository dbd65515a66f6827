/*
 * Exposes the handlers that manage Python environments: variables, activation, dependencies, the
 * interpreter and a session's package files. Each method decodes its request, calls one handler
 * and copies the result into the generated response. Methods that run uv through the backend first
 * build a UvContext and are refused when the backend's services are missing; the others do not
 * look at the context at all. A handler can fail in two ways, with a status that ends the call or
 * with an error text inside a normal response, and which of them applies depends on the handler.
 */
#include "grpc/methods.hpp"
#include "handlers/activate_project.hpp"
#include "handlers/deactivate_project.hpp"
#include "handlers/ensure_python.hpp"
#include "handlers/list_dependencies.hpp"
#include "handlers/session_venv_package_files.hpp"
#include "handlers/update_dependencies.hpp"
#include "handlers/update_env_vars.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {
namespace {

namespace deps = handlers::update_dependencies;

// The children the environment's uv runs are registered with, and the stop that ends them; none
// on a server without the backend's services.
std::expected<uv_commands::UvContext, ::grpc::Status> uv_context(const MethodContext& context) {
  // The runtime is tested before its member, since a server without the backend's services may
  // have no runtime to look into. UNAVAILABLE tells the client that the service is missing, not
  // that its request was wrong.
  if (!context.runtime || !context.runtime->children) {
    return std::unexpected(
        status(::grpc::StatusCode::UNAVAILABLE, "the backend's services are not running"));
  }
  // The call's own stop goes in, so work started for this call is tied to it. The last member
  // keeps its default.
  return uv_commands::UvContext{*context.runtime->children, context.stop, {}};
}

// Shared by both update methods, so the synced and unsynced variants read the request in the same
// way.
deps::UpdateDependenciesArg dependencies_arg(const ::kestrin::UpdateDependenciesArg& request) {
  return {request.env_name(), request.dependencies()};
}

// Separates two kinds of failure: an error status from the handler ends the call, while an error
// text in its result travels in a successful response. A client must therefore check the error
// field even when the call succeeds.
MethodResult dependencies_reply(
    const std::expected<deps::UpdateDependenciesResponse, Status>& result) {
  if (!result) return std::unexpected(status(result.error()));
  ::kestrin::UpdateDependenciesResponse response;
  if (result->error) response.set_error(*result->error);
  return reply(response);
}

}  // namespace

// Works without the backend's services, since the handler gets only the environment's name and the
// variables as sent.
MethodResult update_env_vars(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<::kestrin::EnvVarsUpdate>(bytes);
  if (!request) return std::unexpected(request.error());
  auto updated =
      handlers::update_env_vars::update_env_vars({request->env_name(), request->env_vars()});
  if (!updated) return std::unexpected(status(updated.error()));
  ::kestrin::Environment response;
  response.set_name(updated->name);
  response.set_path(updated->path);
  return reply(response);
}

// Unlike update_dependencies, a failure of the handler here always ends the call with a status;
// the response holds nothing but the connection details of the services.
MethodResult activate_project(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::EnvironmentConfig>(bytes);
  if (!request) return std::unexpected(request.error());
  // Path and variables start out without a value and are filled below only when the client sent
  // them, so an empty text that was sent still counts as given.
  handlers::activate_project::EnvironmentConfig config{
      request->name(), request->env_type(), {}, {}};
  if (request->has_path()) config.path = request->path();
  if (request->has_env_vars()) config.env_vars = request->env_vars();
  // Built after decoding, so a malformed request is reported as such even on a server that has no
  // services.
  auto uv = uv_context(context);
  if (!uv) return std::unexpected(uv.error());
  auto activated = handlers::activate_project::activate_project(*uv, config);
  if (!activated) return std::unexpected(status(activated.error()));
  ::kestrin::EnvironmentConnectionInformation response;
  // The services keep the handler's order. A service without a name leaves the field unset, so
  // clients must not rely on one being there.
  for (const auto& service : activated->services) {
    auto* out = response.add_services();
    out->set_host(service.host);
    out->set_port(service.port);
    if (service.name) out->set_name(*service.name);
  }
  return reply(response);
}

// Once the request is decoded the call does not end with an error status: a failed deactivation
// shows as `success` false, with a text if the handler gave one.
MethodResult deactivate_project(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<::kestrin::DeactivateProjectRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto done = handlers::deactivate_project::deactivate_project({request->project_id()});
  ::kestrin::DeactivateProjectResponse response;
  response.set_success(done.success);
  if (done.error) response.set_error(*done.error);
  return reply(response);
}

// The dependencies come back as the handler's single value; a failed listing is a status, never an
// empty response.
MethodResult list_dependencies(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<::kestrin::ListDependenciesArg>(bytes);
  if (!request) return std::unexpected(request.error());
  auto listed = handlers::list_dependencies::list_dependencies({request->env_name()});
  if (!listed) return std::unexpected(status(listed.error()));
  ::kestrin::ListDependenciesResponse response;
  response.set_dependencies(listed->dependencies);
  return reply(response);
}

// Needs the backend's services because the handler is given the uv context; compare
// update_dependencies_no_sync, which does without.
MethodResult update_dependencies(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<::kestrin::UpdateDependenciesArg>(bytes);
  if (!request) return std::unexpected(request.error());
  auto uv = uv_context(context);
  if (!uv) return std::unexpected(uv.error());
  return dependencies_reply(deps::update_dependencies(*uv, dependencies_arg(*request)));
}

// Takes no UvContext, so it also answers on a server where update_dependencies would return
// UNAVAILABLE. The argument and the reply are the same.
MethodResult update_dependencies_no_sync(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<::kestrin::UpdateDependenciesArg>(bytes);
  if (!request) return std::unexpected(request.error());
  return dependencies_reply(deps::update_dependencies_no_sync(dependencies_arg(*request)));
}

// The request carries no data but is still decoded, so bytes that do not parse are refused. The
// path is set whether or not there is an error, so a client should look at the error first.
MethodResult ensure_python(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<::kestrin::Empty>(bytes);
  if (!request) return std::unexpected(request.error());
  auto ensured = handlers::ensure_python::ensure_python();
  ::kestrin::EnsurePythonResponse response;
  response.set_python_path(ensured.python_path);
  if (ensured.error) response.set_error(*ensured.error);
  return reply(response);
}

// Both file texts are returned together or the call fails with the handler's status; there is no
// answer with just one of them marked as missing.
MethodResult get_session_venv_package_files(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<::kestrin::GetSessionVenvPackageFilesRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto files =
      handlers::session_venv_package_files::get_session_venv_package_files({request->session_id()});
  if (!files) return std::unexpected(status(files.error()));
  ::kestrin::GetSessionVenvPackageFilesResponse response;
  response.set_pyproject_toml(files->pyproject_toml);
  response.set_uv_lock(files->uv_lock);
  return reply(response);
}

}  // namespace kestrin::grpc::methods
