// The sign-in token, session phase and credential methods against the backend's own stores (the
// file stores beside the test's keyring file), checked through the HTTP routes that share them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "credentials/file_store.hpp"
#include "credentials/scope.hpp"
#include "db/research_projects.hpp"
#include "grpc/backend_fixture.hpp"
#include "support/http_client.hpp"

namespace kestrin::grpc {
namespace {

using kestrin::test::HeaderList;
using Stub = ::kestrin::EnvManager::Stub;

class AccountMethodsTest : public GrpcBackendTest {
 protected:
  void SetUp() override { start_grpc(); }

  kestrin::test::HttpReply http(std::string_view method, std::string_view target,
                                std::string_view body = {}, HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return kestrin::test::request(port(), method, target, headers, body);
  }
  std::string phase_of(std::string_view session_id) {
    auto r = http("GET", fmt::format("/api/research-sessions/{}/phase", session_id));
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  std::string path(std::string_view method) const {
    return fmt::format("/kestrin.EnvManager/{}", method);
  }

  std::vector<std::string> set(int32_t type, std::string_view entity,
                               std::vector<std::pair<std::string, std::string>> entries) {
    ::kestrin::SetCredentialsRequest request;
    request.set_type(type);
    request.set_entity_id(std::string(entity));
    for (auto& [k, v] : entries) {
      auto* e = request.add_credentials();
      e->set_key(k);
      e->set_value(v);
    }
    ::kestrin::SetCredentialsResponse response;
    auto s = client().unary(&Stub::SetCredentials, request, response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return {response.names().begin(), response.names().end()};
  }
  std::vector<std::string> names(int32_t type, std::string_view entity) {
    ::kestrin::ListCredentialNamesRequest request;
    request.set_type(type);
    request.set_entity_id(std::string(entity));
    ::kestrin::ListCredentialNamesResponse response;
    auto s = client().unary(&Stub::ListCredentialNames, request, response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return {response.names().begin(), response.names().end()};
  }
  std::optional<std::string> value(int32_t type, std::string_view entity, std::string_view name) {
    ::kestrin::GetCredentialValueRequest request;
    request.set_type(type);
    request.set_entity_id(std::string(entity));
    request.set_property_name(std::string(name));
    ::kestrin::GetCredentialValueResponse response;
    auto s = client().unary(&Stub::GetCredentialValue, request, response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    if (!response.has_value()) return std::nullopt;
    return response.value();
  }
  bool remove(int32_t type, std::string_view entity, std::optional<std::string> name) {
    ::kestrin::DeleteCredentialsRequest request;
    request.set_type(type);
    request.set_entity_id(std::string(entity));
    if (name) request.set_property_name(*name);
    ::kestrin::DeleteCredentialsResponse response;
    auto s = client().unary(&Stub::DeleteCredentials, request, response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return response.deleted();
  }
  std::map<std::string, std::string> env_vars(std::string_view session_id,
                                              std::optional<std::string> project_id) {
    ::kestrin::GetSessionCredentialEnvVarsRequest request;
    request.set_session_id(std::string(session_id));
    if (project_id) request.set_project_id(*project_id);
    ::kestrin::GetSessionCredentialEnvVarsResponse response;
    auto s = client().unary(&Stub::GetSessionCredentialEnvVars, request, response);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return {response.env_vars().begin(), response.env_vars().end()};
  }
  std::filesystem::path entry_file(std::string_view service, std::string_view account) const {
    return credentials::CredentialFileStore(*config_.keyring_path).entry_path(service, account);
  }
  void add_project(const std::string& id) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn.has_value());
    auto row = db::new_research_project_row("P", std::nullopt);
    row.id = id;
    ASSERT_TRUE(db::execute_research_project_insert(conn->get(), row).has_value());
  }
};

TEST_F(AccountMethodsTest, TokensStoredOverHttpAreReadOverGrpc) {
  log::CaptureSink sink;
  ASSERT_EQ(http("POST", "/auth/access-token", R"({"token":"tok-access-7"})").status, 200);
  ASSERT_EQ(http("POST", "/auth/refresh-token", R"({"token":"tok-refresh-7"})").status, 200);

  ::kestrin::GetAccessTokenResponse access;
  ASSERT_TRUE(client().unary(&Stub::GetAccessToken, ::kestrin::Empty(), access).ok());
  EXPECT_EQ(access.token(), "tok-access-7");
  EXPECT_FALSE(access.has_error());
  ::kestrin::GetRefreshTokenResponse refresh;
  ASSERT_TRUE(client().unary(&Stub::GetRefreshToken, ::kestrin::Empty(), refresh).ok());
  EXPECT_EQ(refresh.token(), "tok-refresh-7");
  EXPECT_FALSE(refresh.has_error());

  // The refresh token is read afresh each time: once deleted it is missing at the next call.
  ASSERT_EQ(http("DELETE", "/auth/refresh-token").status, 200);
  refresh.Clear();
  ASSERT_TRUE(client().unary(&Stub::GetRefreshToken, ::kestrin::Empty(), refresh).ok());
  EXPECT_FALSE(refresh.has_token());
  EXPECT_EQ(refresh.error(), "Keyring error: No refresh token found");

  // An empty token in the store (the sign-in route refuses one, an older store may hold it) is a
  // token: the field is present and empty, with no error.
  ASSERT_EQ(http("POST", "/auth/access-token", R"({"token":""})").status, 400);
  ASSERT_TRUE(backend_->runtime().tokens->store_access_token(""));
  auto empty = client().call(path("GetAccessToken"), {""});
  EXPECT_EQ(empty.code, ::grpc::StatusCode::OK);
  EXPECT_EQ(empty.body, std::string("\x0A\x00", 2));

  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.message.find("tok-"), std::string::npos) << r.message;
  }
}

TEST_F(AccountMethodsTest, AbsentTokensAnswerOkWithTheStoresReason) {
  const std::string access_error = "Keyring error: No access token found";
  const std::string refresh_error = "Keyring error: No refresh token found";
  struct Case {
    std::string method;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"GetAccessToken", "", "\x12\x24" + access_error},
      {"GetRefreshToken", "", "\x12\x25" + refresh_error},
      // Fields of the empty request are skipped.
      {"GetAccessToken", std::string("\x28\x01\x0A\x01x", 5), "\x12\x24" + access_error},
      {"GetRefreshToken", std::string("\x28\x01", 2), "\x12\x25" + refresh_error},
  };
  for (const Case& c : cases) {
    auto r = client().call(path(c.method), {c.request});
    EXPECT_EQ(r.code, ::grpc::StatusCode::OK) << c.method << ": " << r.message;
    EXPECT_EQ(r.body, c.body) << c.method;
  }
}

TEST_F(AccountMethodsTest, SessionPhasesAreSeenThroughThePhaseRoute) {
  auto set_phase = [&](std::string_view session, std::string_view phase) {
    ::kestrin::SetSessionPhaseRequest request;
    request.set_session_id(std::string(session));
    request.set_phase(std::string(phase));
    ::kestrin::Empty response;
    auto s = client().unary(&Stub::SetSessionPhase, request, response);
    EXPECT_TRUE(s.ok()) << s.error_message();
  };
  auto clear_phase = [&](std::string_view session) {
    ::kestrin::ClearSessionPhaseRequest request;
    request.set_session_id(std::string(session));
    auto r = client().call(path("ClearSessionPhase"), {request.SerializeAsString()});
    EXPECT_EQ(r.code, ::grpc::StatusCode::OK) << r.message;
    EXPECT_EQ(r.body, "");
  };

  EXPECT_EQ(phase_of("s-1"), R"({"phase":null})");
  set_phase("s-1", "writing_code");
  set_phase("s-1", "running_code");
  EXPECT_EQ(phase_of("s-1"), R"({"phase":"running_code"})");
  // Any text is stored unchanged, the empty one too, for sessions the database does not know.
  set_phase("s-2", "reading the manual");
  EXPECT_EQ(phase_of("s-2"), R"({"phase":"reading the manual"})");
  set_phase("s-2", "");
  EXPECT_EQ(phase_of("s-2"), R"({"phase":""})");

  clear_phase("s-1");
  EXPECT_EQ(phase_of("s-1"), R"({"phase":null})");
  clear_phase("s-1");
  clear_phase("never-had-one");
  EXPECT_EQ(phase_of("s-2"), R"({"phase":""})");
}

TEST_F(AccountMethodsTest, CredentialsAreSharedWithTheCredentialRoutes) {
  log::CaptureSink sink;
  const HeaderList user = {{"X-User-Id", "u-1"}};
  // The route normalises names; the methods keep them as sent.
  ASSERT_EQ(
      http("POST", "/api/credentials/user", R"({"name":"api-key","value":"v-route"})", user).status,
      201);

  // "user_u-1" and "u-1" name the same user; a later entry of a name wins.
  EXPECT_EQ(set(1, "user_u-1", {{"token", "v-t1"}, {"a", "v-1"}, {"a", "v-2"}, {"DB_PASS", "v-p"}}),
            (std::vector<std::string>{"API_KEY", "DB_PASS", "a", "token"}));
  EXPECT_EQ(value(1, "u-1", "API_KEY"), "v-route");
  EXPECT_EQ(value(1, "u-1", "a"), "v-2");
  EXPECT_EQ(value(1, "u-1", "api_key"), std::nullopt);  // names are matched exactly

  auto listed = http("GET", "/api/credentials/user", {}, user);
  EXPECT_EQ(listed.body,
            R"({"secrets":[{"name":"API_KEY"},{"name":"DB_PASS"},{"name":"a"},{"name":"token"}]})");
  EXPECT_EQ(http("DELETE", "/api/credentials/user/DB_PASS", {}, user).status, 204);
  EXPECT_EQ(names(1, "u-1"), (std::vector<std::string>{"API_KEY", "a", "token"}));

  EXPECT_TRUE(remove(1, "u-1", "API_KEY"));
  EXPECT_FALSE(remove(1, "u-1", "API_KEY"));
  EXPECT_FALSE(remove(1, "u-1", ""));  // the empty name is a name, and not stored
  EXPECT_EQ(http("GET", "/api/credentials/user", {}, user).body,
            R"({"secrets":[{"name":"a"},{"name":"token"}]})");

  // A project's record set over HTTP is what its processes would get.
  add_project("p1");
  ASSERT_EQ(
      http("POST", "/api/credentials/project/p1", R"({"name":"key","value":"v-proj"})").status,
      201);
  const std::string project_key = credentials::project_credential_scope("p1");
  auto vars = env_vars("", "p1");
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(vars.at(project_key)), nlohmann::json({{"KEY", "v-proj"}}));

  for (const auto& r : sink.records()) {
    EXPECT_EQ(r.message.find("v-"), std::string::npos) << r.message;
  }
}

TEST_F(AccountMethodsTest, TypeAndEntitySelectTheRecord) {
  struct Case {
    int32_t type;
    std::string entity;
    std::string_view service;
    std::string account;
  };
  const Case cases[] = {
      {0, "a-b c", credentials::kSessionService, credentials::session_credential_scope("a_b_c")},
      {3, "a_b_c", credentials::kSessionService, credentials::session_credential_scope("a_b_c")},
      {-1, "a b-c", credentials::kSessionService, credentials::session_credential_scope("a_b_c")},
      {1, "user_x", credentials::kUserService, credentials::user_credential_scope("x")},
      {2, "p-2", credentials::kProjectService, credentials::project_credential_scope("p_2")},
      {2, "", credentials::kProjectService, credentials::project_credential_scope("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("type {} entity '{}'", c.type, c.entity));
    set(c.type, c.entity, {{fmt::format("n{}", c.type), "v"}});
    EXPECT_TRUE(std::filesystem::exists(entry_file(c.service, c.account)));
  }
  // The three session spellings share one record.
  EXPECT_EQ(names(0, "a_b_c"), (std::vector<std::string>{"n-1", "n0", "n3"}));
  EXPECT_EQ(names(1, "x"), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(names(2, ""), (std::vector<std::string>{"n2"}));
}

TEST_F(AccountMethodsTest, RecordsComeAndGoAsWholes) {
  // Nothing stored: every read is an answer, not an error.
  EXPECT_TRUE(names(0, "s-9").empty());
  EXPECT_EQ(value(0, "s-9", "x"), std::nullopt);
  EXPECT_TRUE(env_vars("s-9", std::nullopt).empty());
  EXPECT_TRUE(remove(0, "s-9", std::nullopt));
  EXPECT_FALSE(remove(0, "s-9", "x"));

  // An empty list writes an empty record, and lists what is there.
  EXPECT_TRUE(set(0, "s-9", {}).empty());
  EXPECT_TRUE(std::filesystem::exists(
      entry_file(credentials::kSessionService, credentials::session_credential_scope("s-9"))));
  EXPECT_EQ(set(0, "s-9", {{"b", "v-b"}}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(set(0, "s-9", {}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(value(0, "s-9", "b"), "v-b");
  set(0, "s-9", {{"e", ""}});
  auto empty_value = client().call(path("GetCredentialValue"), {std::string("\x12\x03s-9\x1A\x01"
                                                                            "e",
                                                                            8)});
  EXPECT_EQ(empty_value.body, std::string("\x0A\x00", 2));

  // The session's record as a process gets it: one variable named by the account key; an empty
  // project id counts as none, a project id wins over the session.
  const std::string session_key = credentials::session_credential_scope("s-9");
  for (auto project : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto vars = env_vars("s-9", project);
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(vars.at(session_key)),
              nlohmann::json({{"b", "v-b"}, {"e", ""}}));
  }
  EXPECT_TRUE(env_vars("s-9", "p-none").empty());

  // Removing the last name removes the record.
  EXPECT_TRUE(remove(0, "s-9", "b"));
  EXPECT_TRUE(remove(0, "s-9", "e"));
  EXPECT_FALSE(std::filesystem::exists(entry_file(credentials::kSessionService, session_key)));
  EXPECT_TRUE(names(0, "s-9").empty());
  EXPECT_TRUE(env_vars("s-9", std::nullopt).empty());

  // Without a name the whole record goes.
  set(0, "s-9", {{"x", "1"}, {"y", "2"}});
  EXPECT_TRUE(remove(0, "s-9", std::nullopt));
  EXPECT_TRUE(names(0, "s-9").empty());
}

TEST_F(AccountMethodsTest, FailuresAnswerTheirStatusAndText) {
  set(2, "p-ok", {{"kept", "v"}});
  // A file where the session service's folder belongs: writes there fail, reads find nothing.
  const auto blocked = entry_file(credentials::kSessionService, "x").parent_path();
  { std::ofstream(blocked) << "x"; }

  ::kestrin::SetCredentialsRequest set_request;
  set_request.set_entity_id("s-1");
  auto* entry = set_request.add_credentials();
  entry->set_key("k");
  entry->set_value("v");
  ::kestrin::DeleteCredentialsRequest delete_request;
  delete_request.set_entity_id("s-1");
  delete_request.set_property_name("k");

  struct Case {
    std::string method;
    std::string request;
    ::grpc::StatusCode code;
    std::string text;  // the status text, or its start when it ends in "..."
    std::string body = {};
  };
  const std::string decode = "failed to decode Protobuf message: ";
  const Case cases[] = {
      {"SetCredentials", set_request.SerializeAsString(), ::grpc::StatusCode::INTERNAL,
       "Keyring error: Failed to create credential directory..."},
      // The record cannot be read, so there is no name to remove: no write is tried.
      {"DeleteCredentials", delete_request.SerializeAsString(), ::grpc::StatusCode::OK, ""},
      {"ListCredentialNames", std::string("\x08\x00", 2), ::grpc::StatusCode::OK, ""},
      {"SetCredentials", std::string("\x0A\x00", 2), ::grpc::StatusCode::INTERNAL,
       decode + "SetCredentialsRequest.type: invalid wire type: LengthDelimited (expected "
                "Varint)"},
      {"SetCredentials", std::string("\x1A\x03\x0A\x01\xFF", 5), ::grpc::StatusCode::INTERNAL,
       decode + "CredentialEntry.key: SetCredentialsRequest.credentials: invalid string value: "
                "data is not UTF-8 encoded"},
      {"ListCredentialNames", std::string("\x12\x01\xFF", 3), ::grpc::StatusCode::INTERNAL,
       decode + "ListCredentialNamesRequest.entity_id: invalid string value: data is not UTF-8 "
                "encoded"},
      {"GetCredentialValue", std::string("\x1A\x05", 2), ::grpc::StatusCode::INTERNAL,
       decode + "GetCredentialValueRequest.property_name: buffer underflow"},
      {"DeleteCredentials", std::string("\x1A\x01\xC3", 3), ::grpc::StatusCode::INTERNAL,
       decode + "DeleteCredentialsRequest.property_name: invalid string value: data is not UTF-8 "
                "encoded"},
      {"GetSessionCredentialEnvVars", std::string("\x10\x01", 2), ::grpc::StatusCode::INTERNAL,
       decode + "GetSessionCredentialEnvVarsRequest.project_id: invalid wire type: Varint "
                "(expected LengthDelimited)"},
      {"SetSessionPhase", std::string("\x12\x01\xFF", 3), ::grpc::StatusCode::INTERNAL,
       decode + "SetSessionPhaseRequest.phase: invalid string value: data is not UTF-8 encoded"},
      {"ClearSessionPhase", std::string("\x0A\x01\xFF", 3), ::grpc::StatusCode::INTERNAL,
       decode + "ClearSessionPhaseRequest.session_id: invalid string value: data is not UTF-8 "
                "encoded"},
      {"GetAccessToken", std::string("\x00", 1), ::grpc::StatusCode::INTERNAL,
       decode + "invalid tag value: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = client().call(path(c.method), {c.request});
    EXPECT_EQ(r.code, c.code) << r.message;
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(r.message.starts_with(c.text.substr(0, c.text.size() - 3))) << r.message;
    } else {
      EXPECT_EQ(r.message, c.text);
    }
    EXPECT_EQ(r.body, c.body);
  }
  // A body without a message never reaches a method.
  for (std::string method : {"GetRefreshToken", "SetSessionPhase", "DeleteCredentials"}) {
    auto r = client().call(path(method), {});
    EXPECT_EQ(r.code, ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.message, "Missing request message.");
  }
  // The other scopes' records are untouched.
  EXPECT_EQ(value(2, "p-ok", "kept"), "v");
}

}  // namespace
}  // namespace kestrin::grpc
