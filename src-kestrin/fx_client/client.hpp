// FxClient: one conversation with the self-hosted deployment platform, made for one deployment
// operation and dropped with it. It knows the platform's host (as the user configured it, without
// scheme or trailing "/"), the sign-in token it authenticates with, its HTTP client (one request
// at most `request_timeout` long, no user agent, no default headers) and what the git upload
// needs (the child registry, the backend's stop token, the git limits).
//
// Addresses: "https://api-{host}/graphql" and "https://{host}/GIT/{slug}", or, when the install
// names a base address (SELF_HOSTED_PLATFORM_BASE_URL), "{base}/graphql" and "{base}/GIT/{slug}";
// the host stays the user's either way, for records and the app's address. A base must be https,
// or plain http to this machine (127.0.0.0/8, "localhost", "[::1]"), where the token never leaves
// it. A slug always travels as one percent-encoded path segment.
//
// The token is held as a Secret and is refused when it holds a control character, so it can
// never split a header line, HTTP's or git's.
//
// Thread-safety: an FxClient is used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/redact.hpp"
#include "http_client/http_client.hpp"
#include "platform/process.hpp"

namespace kestrin::fx_client {

struct GitUploadSettings {
  // Looked up on the PATH unless it holds a "/".
  std::string program = "git";
  // The overall limit of one git command; a push of a large app on a slow line fits well inside.
  std::chrono::milliseconds command_time_limit{std::chrono::minutes(30)};
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` is given up.
  uint32_t low_speed_limit = 1000;
  std::chrono::seconds low_speed_time{60};
  // Between SIGTERM and SIGKILL when a command is ended early.
  std::chrono::milliseconds stop_grace{2000};
};

// Install-time settings of every client of the platform (KestrinConfig holds them).
struct FxPlatformSettings {
  // SELF_HOSTED_PLATFORM_BASE_URL without trailing "/"; empty: the host's own addresses.
  std::string base_url;
  std::chrono::milliseconds request_timeout{30'000};
  GitUploadSettings git;
};

// Whether `address` is "http://" followed by a loopback host (127.0.0.0/8 in dotted-quad form,
// "localhost", "[::1]"), an optional port and an optional path.
bool is_loopback_http_address(std::string_view address);

// Removes every leading "https://", then every leading "http://", then every trailing "/".
std::string strip_fx_address(std::string_view address);

// The slug as one path segment: every byte but letters, digits, "-", "_" and "~" percent-encoded
// (dots too, so "." and ".." cannot climb).
std::string slug_path_segment(std::string_view slug);

// True for a token that may travel in a header line: no byte below 0x20 but tab, and no DEL.
bool usable_token(std::string_view token);

struct FxClient {
  std::string host;
  std::string graphql_url;
  Secret token;
  http_client::HttpClient http_client;
  FxPlatformSettings settings;
  // The registry the git commands are started through; null: the upload fails with Io.
  std::shared_ptr<platform::ChildRegistry> children;
  // The backend's stop: requests and git commands end early when it is requested.
  std::stop_token stop;

  // Whether the platform is reached over plain http (a loopback base address).
  bool plain_http() const;
  // "https://{host}/GIT/{slug}", or "{base}/GIT/{slug}".
  std::string git_url(std::string_view slug) const;
};

// The client for `host` (normalised with strip_fx_address) and `token`; the error text when the
// token cannot travel in a header or the base address is not allowed.
std::expected<FxClient, std::string> make_fx_client(
    std::string_view host, Secret token, FxPlatformSettings settings,
    std::shared_ptr<platform::ChildRegistry> children, std::stop_token stop);

}  // namespace kestrin::fx_client
