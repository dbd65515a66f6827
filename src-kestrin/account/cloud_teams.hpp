// The hosted account service's teams of a user: the reply records, their strict reading, and the
// client that asks for them (GET {base}/api/teams with the user's bearer token).
//
// Reading: keys are matched exactly and the ones not named here are ignored with their values,
// whatever their type; a key repeated in one of the three records, a missing "teams", "team",
// "role", "id" or "name" (a missing "id" is reported before a missing "name"), a non-string
// "id", "name" or "role", a value other than a string or null for the optional team keys, and
// anything but white space after the document each fail the whole reply. Optional keys that are
// missing and those that are null are the same.
//
// Fetching: one request per call, over an HTTP client of its own that lives only for the call,
// with one overall time-out from connecting until the reply body is read; no retry. TLS
// verification stays on and nothing of the exchange is logged: the bearer token goes only into
// its header, and a token holding a byte that cannot stand in a header value (a control
// character: CR and LF among them) is refused before anything is sent. Failures are message
// texts that start with the fixed forms "Request failed: ", "Cloud API returned ", "Failed to
// parse Cloud teams response: ".
//
// Thread-safety: records are plain values; a CloudTeamsClient is immutable and safe from any
// thread, each call running on its caller's thread and ending early when its stop token stops.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/redact.hpp"

namespace kestrin::account {

struct CloudTeamResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> created_at;  // as the service writes it; never parsed
  std::optional<std::string> updated_at;
  std::optional<std::string> organization_id;

  bool operator==(const CloudTeamResponse&) const = default;
};

struct CloudMembershipResponse {
  CloudTeamResponse team;
  std::string role;

  bool operator==(const CloudMembershipResponse&) const = default;
};

struct CloudTeamsListResponse {
  std::vector<CloudMembershipResponse> teams;

  bool operator==(const CloudTeamsListResponse&) const = default;
};

// The reply body read by the rules above, or the reader's reason (with where it stopped).
std::expected<CloudTeamsListResponse, std::string> parse_cloud_teams_response(
    std::string_view body);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a
// character; the error texts of the hosted service are cut with it to 500 bytes.
std::string_view cut_error_text(std::string_view text, size_t max_bytes = 500);

struct CloudTeamsClientSettings {
  std::chrono::milliseconds timeout{30'000};
  // A reply body longer than this is not read further: a 2xx one fails as unreadable, an error
  // status keeps the start of its text. A teams list is a few hundred bytes a team.
  size_t max_reply_bytes = 4 * 1024 * 1024;
};

class CloudTeamsClient {
 public:
  // `base_url`: the hosted service's origin; trailing slashes are dropped.
  explicit CloudTeamsClient(std::string base_url, CloudTeamsClientSettings settings = {});

  const std::string& base_url() const { return base_url_; }
  const CloudTeamsClientSettings& settings() const { return settings_; }

  // The user's memberships in the service's order, or the failure's message:
  //   "Request failed: {}"                      nothing usable arrived (or the token was refused)
  //   "Cloud API returned {status} – {text}"    a status outside 200..299, with the body's text
  //                                              cut to 500 bytes
  //   "Failed to parse Cloud teams response: {}" a 2xx reply that cannot be read, or that is
  //                                              longer than the settings' max_reply_bytes
  std::expected<CloudTeamsListResponse, std::string> fetch(const Secret& access_token,
                                                           std::stop_token st = {}) const;

 private:
  std::string base_url_;
  CloudTeamsClientSettings settings_;
};

}  // namespace kestrin::account
