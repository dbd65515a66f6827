/*
 * Turns deployment errors into display text by switching on their kind, with the outer error
 * delegating to the nested client errors for their details.
 */
#include "deploy/deploy_error.hpp"

#include <fmt/format.h>

namespace kestrin::deploy {

// NotFound expects text to name the missing thing, so "App" reads "App not found". Only Client
// shows the status.
std::string CloudClientError::display() const {
  switch (kind) {
    case Kind::Unauthorized:
      return "Authentication failed";
    case Kind::Forbidden:
      return "Access forbidden";
    case Kind::NotFound:
      return fmt::format("{} not found", text);
    case Kind::Client:
      return fmt::format("Client error ({}): {}", status, text);
    case Kind::External:
      break;
  }
  return fmt::format("External service error: {}", text);
}

// The kind must agree with the alternative held in value, since std::get throws
// std::bad_variant_access on a mismatch. The last three kinds have fixed texts and never read
// value.
std::string DeployError::display() const {
  switch (kind) {
    case Kind::Database:
      return fmt::format("Database error: {}", std::get<std::string>(value));
    case Kind::Package:
      return fmt::format("Failed to build deployment package: {}", std::get<std::string>(value));
    case Kind::Cloud:
      return std::get<CloudClientError>(value).display();
    case Kind::Fx:
      return fmt::format("Flarn Enterprise error: {}",
                         std::get<fx_client::FxClientError>(value).display());
    case Kind::MissingInput:
      return "Either app_filename or output_json must be provided";
    case Kind::NoAccessToken:
      return "No deployment platform access token available";
    case Kind::MissingAppId:
      break;
  }
  return "Vexora Cloud did not return an app id for the deployment";
}

}  // namespace kestrin::deploy
