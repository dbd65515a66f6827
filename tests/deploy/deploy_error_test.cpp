/*
 * Pins the exact text that each listed kind of deploy error displays, by building one error per
 * row and comparing its display() with the expected string.
 */
#include "deploy/deploy_error.hpp"

#include <gtest/gtest.h>

using kestrin::deploy::CloudClientError;
using kestrin::deploy::DeployError;
using kestrin::fx_client::FxClientError;

TEST(DeployError, DisplayTexts) {
  // Cloud client errors show their own text with no prefix, so not_found("app") reads "app not
  // found" and client(409, "conflict") puts the status in brackets. Database, package and fx
  // errors get a prefix naming their source. The last three take no argument and have fixed texts.
  const std::pair<DeployError, std::string> cases[] = {
      {DeployError::database("disk I/O error"), "Database error: disk I/O error"},
      {DeployError::package("no app.py"), "Failed to build deployment package: no app.py"},
      {DeployError::cloud(CloudClientError::unauthorized()), "Authentication failed"},
      {DeployError::cloud(CloudClientError::forbidden()), "Access forbidden"},
      {DeployError::cloud(CloudClientError::not_found("app")), "app not found"},
      {DeployError::cloud(CloudClientError::client(409, "conflict")), "Client error (409): conflict"},
      {DeployError::cloud(CloudClientError::external("timed out")),
       "External service error: timed out"},
      {DeployError::fx(FxClientError::app_not_found("sales")),
       "Flarn Enterprise error: App not found: sales"},
      {DeployError::missing_input(), "Either app_filename or output_json must be provided"},
      {DeployError::no_access_token(), "No deployment platform access token available"},
      {DeployError::missing_app_id(), "Vexora Cloud did not return an app id for the deployment"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}
