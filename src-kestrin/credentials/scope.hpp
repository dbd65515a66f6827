// Owners of credential records and their addresses in the credential store: each kind of owner
// (scope) has a service name and an account-key rule. An account key is the scope's prefix and
// the owner's id with every "-" and every blank (U+0020) turned into "_", the whole upper-cased
// by the full Unicode mapping. These functions are the only place the keys are formed: every
// caller (routes, code runs, deletions, deployments) uses them. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::credentials {

inline constexpr std::string_view kSessionService = "com.vexora.studio:credentials.session";
inline constexpr std::string_view kUserService = "com.vexora.studio:credentials.user";
inline constexpr std::string_view kProjectService = "com.vexora.studio:credentials.project";
inline constexpr std::string_view kDataViewService = "vexora_studio_data_credentials";

enum class CredentialScope { Session, User, Project, DataView };

// 1 is the user scope, 2 the project scope; every other number the session scope.
CredentialScope scope_from_number(int32_t number);
std::string_view service_of(CredentialScope scope);

std::string session_credential_scope(std::string_view session_id);
std::string project_credential_scope(std::string_view project_id);
// A leading lower-case "user_" of the id is dropped before the prefix is added.
std::string user_credential_scope(std::string_view user_id);
std::string dataview_credential_scope(std::string_view dataview_id);

struct ServiceAndAccount {
  std::string service;
  std::string account;
  bool operator==(const ServiceAndAccount&) const = default;
};

ServiceAndAccount credential_store_for_scope(int32_t scope_number, std::string_view owner_id);

}  // namespace kestrin::credentials
