#include <gtest/gtest.h>

#include "credentials/credential_name.hpp"
#include "credentials/scope.hpp"

namespace kestrin::credentials {
namespace {

TEST(AccountKeys, FollowTheScopeRules) {
  struct Case {
    std::string (*rule)(std::string_view);
    std::string id;
    std::string key;
  };
  const Case cases[] = {
      {&project_credential_scope, "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
       "PROJECT_1B4E28BA_2FA1_11D2_883F_0016D3CCA427"},
      {&session_credential_scope, "ab c-d", "SESSION_AB_C_D"},
      {&dataview_credential_scope, "v-1", "DATAVIEW_V_1"},
      // Only a leading lower-case "user_" is dropped, and only once.
      {&user_credential_scope, "user_01abc", "USER_01ABC"},
      {&user_credential_scope, "user_", "USER_"},
      {&user_credential_scope, "USER_01abc", "USER_USER_01ABC"},
      {&user_credential_scope, "users", "USER_USERS"},
      {&user_credential_scope, "user_user_x", "USER_USER_X"},
      {&user_credential_scope, "ab-12", "USER_AB_12"},
      {&user_credential_scope, "AB 12", "USER_AB_12"},
      {&user_credential_scope, "user_ab-12", "USER_AB_12"},
      {&user_credential_scope, "USER_ab-12", "USER_USER_AB_12"},
      // Full Unicode upper-casing; tabs, dots and other characters stay.
      {&project_credential_scope,
       "stra\xC3\x9F"
       "e",
       "PROJECT_STRASSE"},
      {&project_credential_scope, "\xC3\xA9t\xC3\xA9", "PROJECT_\xC3\x89T\xC3\x89"},
      {&session_credential_scope, "a\tb.c", "SESSION_A\tB.C"},
      {&session_credential_scope, "", "SESSION_"},
      // An ill-formed byte is kept; the text around it is still mapped.
      {&session_credential_scope,
       "a\xFF"
       "b",
       "SESSION_A\xFF"
       "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.rule(c.id), c.key);
  }
}

TEST(AccountKeys, ScopeNumbersPickServiceAndRule) {
  EXPECT_EQ(credential_store_for_scope(1, "user_a"),
            (ServiceAndAccount{std::string(kUserService), "USER_A"}));
  EXPECT_EQ(credential_store_for_scope(2, "p-1"),
            (ServiceAndAccount{std::string(kProjectService), "PROJECT_P_1"}));
  for (int32_t n : {0, 3, 7, -1}) {
    EXPECT_EQ(credential_store_for_scope(n, "s"),
              (ServiceAndAccount{std::string(kSessionService), "SESSION_S"}));
  }
}

TEST(CredentialNames, NormaliseOrRefuse) {
  struct Case {
    std::string name;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"my-api key", "MY_API_KEY"},
      {"  token  ", "TOKEN"},
      {"\xC2\xA0token\xE2\x80\x83", "TOKEN"},  // no-break and em spaces are white space too
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"-", "_"},
      {"db-pass", "DB_PASS"},
      {"_private", "_PRIVATE"},
      {"Z9", "Z9"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1KEY", std::nullopt},
      {"a.b", std::nullopt},
      {"\xC3\xBC"
       "ber",
       std::nullopt},
      {"a\tb", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_credential_name(c.name), c.normal);
  }
}

}  // namespace
}  // namespace kestrin::credentials
