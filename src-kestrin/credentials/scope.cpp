#include "credentials/scope.hpp"

#include "common/unicode_case.hpp"

namespace kestrin::credentials {
namespace {

std::string account_key(std::string_view prefix, std::string_view id) {
  std::string raw;
  raw.reserve(prefix.size() + id.size());
  raw.append(prefix);
  raw.append(id);
  for (char& c : raw) {
    if (c == '-' || c == ' ') c = '_';
  }
  return to_upper_full(raw);
}

}  // namespace

CredentialScope scope_from_number(int32_t number) {
  switch (number) {
    case 1:
      return CredentialScope::User;
    case 2:
      return CredentialScope::Project;
    default:
      return CredentialScope::Session;
  }
}

std::string_view service_of(CredentialScope scope) {
  switch (scope) {
    case CredentialScope::Session:
      return kSessionService;
    case CredentialScope::User:
      return kUserService;
    case CredentialScope::Project:
      return kProjectService;
    case CredentialScope::DataView:
      return kDataViewService;
  }
  return kSessionService;
}

std::string session_credential_scope(std::string_view session_id) {
  return account_key("session_", session_id);
}

std::string project_credential_scope(std::string_view project_id) {
  return account_key("project_", project_id);
}

std::string user_credential_scope(std::string_view user_id) {
  if (user_id.starts_with("user_")) user_id.remove_prefix(5);
  return account_key("user_", user_id);
}

std::string dataview_credential_scope(std::string_view dataview_id) {
  return account_key("dataview_", dataview_id);
}

ServiceAndAccount credential_store_for_scope(int32_t scope_number, std::string_view owner_id) {
  CredentialScope scope = scope_from_number(scope_number);
  std::string account;
  switch (scope) {
    case CredentialScope::User:
      account = user_credential_scope(owner_id);
      break;
    case CredentialScope::Project:
      account = project_credential_scope(owner_id);
      break;
    default:
      account = session_credential_scope(owner_id);
      break;
  }
  return {std::string(service_of(scope)), std::move(account)};
}

}  // namespace kestrin::credentials
