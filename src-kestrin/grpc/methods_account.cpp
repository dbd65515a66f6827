#include <map>
#include <optional>
#include <string>

#include "credentials/scope.hpp"
#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

namespace {

// The backend installs both stores before it serves; a context without them (a server started
// on its own) answers as a store that cannot be reached.
const auth::TokenStore* token_store(const MethodContext& context) {
  return context.runtime ? context.runtime->tokens.get() : nullptr;
}

std::expected<const credentials::CredentialStore*, ::grpc::Status> credential_store(
    const MethodContext& context) {
  if (context.runtime && context.runtime->credentials) return context.runtime->credentials.get();
  return std::unexpected(status(
      ::grpc::StatusCode::INTERNAL,
      credentials::CredentialError::keyring("the credential store is not available").display()));
}

// Every outcome of the store is an answer: the token, or the reason there is none.
template <class Response>
MethodResult token_reply(const MethodContext& context,
                         auth::TokenResult (auth::TokenStore::*read)() const,
                         std::string_view none_text) {
  const auth::TokenStore* store = token_store(context);
  auth::TokenResult result =
      store ? (store->*read)()
            : std::unexpected(auth::AuthError::keyring("the token store is not available"));
  Response response;
  if (!result) {
    response.set_error(result.error().display());
  } else if (result->token) {
    response.set_token(result->token->expose());
  } else {
    response.set_error(std::string(none_text));
  }
  return reply(response);
}

void set_names(google::protobuf::RepeatedPtrField<std::string>* out,
               std::vector<std::string> names) {
  for (auto& name : names) out->Add(std::move(name));
}

}  // namespace

MethodResult get_access_token(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<Empty>(bytes);
  if (!request) return std::unexpected(request.error());
  return token_reply<GetAccessTokenResponse>(context, &auth::TokenStore::get_access_token,
                                             "No access token found");
}

MethodResult get_refresh_token(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<Empty>(bytes);
  if (!request) return std::unexpected(request.error());
  return token_reply<GetRefreshTokenResponse>(context, &auth::TokenStore::get_refresh_token,
                                              "No refresh token found");
}

// Any text is stored as given, also for a session the database does not know: a local client
// may report phases of its own.
MethodResult set_session_phase(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<SetSessionPhaseRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  if (context.runtime && context.runtime->session_phases) {
    context.runtime->session_phases->set_session_phase(request->session_id(), request->phase());
  }
  return reply(Empty());
}

MethodResult clear_session_phase(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<ClearSessionPhaseRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  if (context.runtime && context.runtime->session_phases) {
    context.runtime->session_phases->set_session_phase(request->session_id(), std::nullopt);
  }
  return reply(Empty());
}

// Names and values are kept exactly as sent: unlike the credential routes, a local client's
// names are not normalised.
MethodResult set_credentials(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<SetCredentialsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto store = credential_store(context);
  if (!store) return std::unexpected(store.error());
  auto record = credentials::credential_store_for_scope(request->type(), request->entity_id());
  std::map<std::string, std::string> secrets;
  for (const auto& entry : request->credentials()) secrets[entry.key()] = entry.value();
  auto written = (*store)->set_credential(record.service, record.account, secrets);
  if (!written) {
    return std::unexpected(status(::grpc::StatusCode::INTERNAL, written.error().display()));
  }
  SetCredentialsResponse response;
  set_names(response.mutable_names(),
            (*store)->list_credential_names(record.service, record.account));
  return reply(response);
}

MethodResult list_credential_names(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<ListCredentialNamesRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto store = credential_store(context);
  if (!store) return std::unexpected(store.error());
  auto record = credentials::credential_store_for_scope(request->type(), request->entity_id());
  ListCredentialNamesResponse response;
  set_names(response.mutable_names(),
            (*store)->list_credential_names(record.service, record.account));
  return reply(response);
}

MethodResult get_credential_value(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<GetCredentialValueRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto store = credential_store(context);
  if (!store) return std::unexpected(store.error());
  auto record = credentials::credential_store_for_scope(request->type(), request->entity_id());
  GetCredentialValueResponse response;
  if (auto value =
          (*store)->get_credential(record.service, record.account, request->property_name())) {
    response.set_value(std::move(*value));
  }
  return reply(response);
}

// Without a name the whole record goes, and the answer is true whether or not one was stored.
MethodResult delete_credentials(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<DeleteCredentialsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto store = credential_store(context);
  if (!store) return std::unexpected(store.error());
  auto record = credentials::credential_store_for_scope(request->type(), request->entity_id());
  DeleteCredentialsResponse response;
  if (!request->has_property_name()) {
    (*store)->delete_credential_entry(record.service, record.account);
    response.set_deleted(true);
    return reply(response);
  }
  auto removed =
      (*store)->remove_credential(record.service, record.account, request->property_name());
  if (!removed) {
    return std::unexpected(status(::grpc::StatusCode::INTERNAL, removed.error().display()));
  }
  response.set_deleted(*removed);
  return reply(response);
}

// The record as the backend hands it to the processes it starts: one variable named by the
// account key, holding the record's JSON object. A project id, when given, wins over the session.
MethodResult get_session_credential_env_vars(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<GetSessionCredentialEnvVarsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto store = credential_store(context);
  if (!store) return std::unexpected(store.error());
  const bool for_project = request->has_project_id() && !request->project_id().empty();
  std::map<std::string, std::string> vars =
      for_project
          ? (*store)->load_credentials(credentials::kProjectService,
                                       credentials::project_credential_scope(request->project_id()))
          : (*store)->load_credentials(
                credentials::kSessionService,
                credentials::session_credential_scope(request->session_id()));
  GetSessionCredentialEnvVarsResponse response;
  for (auto& [name, value] : vars) (*response.mutable_env_vars())[name] = std::move(value);
  return reply(response);
}

}  // namespace kestrin::grpc::methods
