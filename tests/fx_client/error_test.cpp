// The fixed display texts of the deployment platform client's error.
#include "fx_client/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrin::fx_client {
namespace {

TEST(FxClientErrorText, PrefixThenTheValuesOwnText) {
  http_client::HttpError refused{http_client::HttpFailure::Connect, false, "https://fx.example/q",
                                 "Connection refused", std::nullopt, 0};
  const std::error_code missing(ENOENT, std::generic_category());
  struct Case {
    FxClientError error;
    std::string text;
  };
  const Case cases[] = {
      {FxClientError::http(refused), "HTTP error: " + refused.display()},
      {FxClientError::graphql("field `apps` not found"), "GraphQL error: field `apps` not found"},
      {FxClientError::app_not_found("sales-dash"), "App not found: sales-dash"},
      {FxClientError::git_command_failed(128, "fatal: not a git repository"),
       "Git command failed (exit 128): fatal: not a git repository"},
      {FxClientError::git_command_failed(-1, "killed"), "Git command failed (exit -1): killed"},
      {FxClientError::git_command_failed(1, "a\nb"), "Git command failed (exit 1): a\nb"},
      {FxClientError::io(missing), "IO error: " + missing.message()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  EXPECT_EQ(refused.display(),
            "error sending request for url (https://fx.example/q): Connection refused");
}

}  // namespace
}  // namespace kestrin::fx_client
