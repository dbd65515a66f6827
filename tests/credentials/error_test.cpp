// The fixed display texts of the credential store's error.
#include "credentials/error.hpp"

#include <gtest/gtest.h>

namespace kestrin::credentials {
namespace {

TEST(CredentialErrorText, PrefixThenTheMessageAsItStands) {
  struct Case {
    CredentialError error;
    std::string text;
  };
  const Case cases[] = {
      {CredentialError::keyring("PROJECT_X: entry locked"),
       "Keyring error: PROJECT_X: entry locked"},
      {CredentialError::keyring(""), "Keyring error: "},
      // A store that is missing altogether reads as any failed write; only its kind differs.
      {CredentialError::unavailable("S/A: no Secret Service answers on the session bus"),
       "Keyring error: S/A: no Secret Service answers on the session bus"},
      // The credential store says "Serialize", never "Serialization".
      {CredentialError::serialize("key must be a string"), "Serialize error: key must be a string"},
      {CredentialError::serialize("line one\nline two"), "Serialize error: line one\nline two"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace kestrin::credentials
