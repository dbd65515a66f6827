// The error vocabulary of deployments, shared by the packaging, both publish flows and the
// deployment routes: CloudClientError (the hosted deployment service's client), DeployError (every
// deployment step below the HTTP handler) and PublishOutcome (what one successful publish hands
// to the route that records it). Display texts travel into HTTP error bodies and log lines, so
// they are fixed. Immutable values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fx_client/error.hpp"

namespace kestrin::deploy {

struct CloudClientError {
  // Declaration order is part of the contract.
  enum class Kind { Unauthorized, Forbidden, NotFound, Client, External };

  Kind kind = Kind::External;
  uint16_t status = 0;  // Client only
  // The resource label (NotFound), the reply body (Client) or the failure text (External).
  std::string text;

  static CloudClientError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
  static CloudClientError forbidden() { return {Kind::Forbidden, 0, {}}; }
  static CloudClientError not_found(std::string label) {
    return {Kind::NotFound, 0, std::move(label)};
  }
  static CloudClientError client(uint16_t status, std::string body) {
    return {Kind::Client, status, std::move(body)};
  }
  static CloudClientError external(std::string text) { return {Kind::External, 0, std::move(text)}; }

  // "Authentication failed", "Access forbidden", "{} not found", "Client error ({}): {}" or
  // "External service error: {}".
  std::string display() const;

  bool operator==(const CloudClientError&) const = default;
};

struct DeployError {
  // Declaration order is part of the contract.
  enum class Kind { Database, Package, Cloud, Fx, MissingInput, NoAccessToken, MissingAppId };

  Kind kind = Kind::Package;
  // The database library's error text (Database) or the message (Package), the hosted client's
  // error (Cloud), the self-hosted client's error (Fx); nothing for the other three.
  std::variant<std::monostate, std::string, CloudClientError, fx_client::FxClientError> value;

  static DeployError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static DeployError package(std::string text) { return {Kind::Package, std::move(text)}; }
  static DeployError cloud(CloudClientError e) { return {Kind::Cloud, std::move(e)}; }
  static DeployError fx(fx_client::FxClientError e) { return {Kind::Fx, std::move(e)}; }
  static DeployError missing_input() { return {Kind::MissingInput, std::monostate{}}; }
  static DeployError no_access_token() { return {Kind::NoAccessToken, std::monostate{}}; }
  static DeployError missing_app_id() { return {Kind::MissingAppId, std::monostate{}}; }

  const CloudClientError* cloud_error() const { return std::get_if<CloudClientError>(&value); }
  const fx_client::FxClientError* fx_error() const {
    return std::get_if<fx_client::FxClientError>(&value);
  }

  // "Database error: {}", "Failed to build deployment package: {}", the hosted client's own
  // text, "Flarn Enterprise error: {}", "Either app_filename or output_json must be provided",
  // "No deployment platform access token available" or "Vexora Cloud did not return an app id
  // for the deployment".
  std::string display() const;
};

struct PublishOutcome {
  std::string app_id;    // the hosted app's id, or the self-hosted app's slug
  std::string platform;  // "vexora_cloud" or "flarn_enterprise"
  std::optional<std::string> app_url;
  std::optional<std::string> host;  // self-hosted only
  std::optional<std::string> slug;  // self-hosted only

  bool operator==(const PublishOutcome&) const = default;
};

inline constexpr const char* kPlatformVexoraCloud = "vexora_cloud";
inline constexpr const char* kPlatformFlarnEnterprise = "flarn_enterprise";

}  // namespace kestrin::deploy
