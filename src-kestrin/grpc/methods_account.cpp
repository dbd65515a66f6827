#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

MethodResult get_access_token(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<Empty>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("GetAccessToken");
}

MethodResult get_refresh_token(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<Empty>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("GetRefreshToken");
}

MethodResult set_session_phase(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<SetSessionPhaseRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("SetSessionPhase");
}

MethodResult clear_session_phase(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<ClearSessionPhaseRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ClearSessionPhase");
}

MethodResult set_credentials(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<SetCredentialsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("SetCredentials");
}

MethodResult list_credential_names(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<ListCredentialNamesRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ListCredentialNames");
}

MethodResult get_credential_value(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<GetCredentialValueRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("GetCredentialValue");
}

MethodResult delete_credentials(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<DeleteCredentialsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("DeleteCredentials");
}

MethodResult get_session_credential_env_vars(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<GetSessionCredentialEnvVarsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("GetSessionCredentialEnvVars");
}

}  // namespace kestrin::grpc::methods
