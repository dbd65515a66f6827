#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

MethodResult update_env_vars(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<EnvVarsUpdate>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("UpdateEnvVars");
}

MethodResult activate_project(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<EnvironmentConfig>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ActivateProject");
}

MethodResult deactivate_project(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<DeactivateProjectRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("DeactivateProject");
}

MethodResult list_dependencies(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<ListDependenciesArg>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ListDependencies");
}

MethodResult update_dependencies(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<UpdateDependenciesArg>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("UpdateDependencies");
}

MethodResult update_dependencies_no_sync(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<UpdateDependenciesArg>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("UpdateDependenciesNoSync");
}

MethodResult ensure_python(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<Empty>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("EnsurePython");
}

MethodResult get_session_venv_package_files(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<GetSessionVenvPackageFilesRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("GetSessionVenvPackageFiles");
}

}  // namespace kestrin::grpc::methods
