// FxClientError: the failure of the client of the self-hosted deployment platform, raised by its
// HTTP calls, GraphQL answers, app lookups, git commands and file operations. Its display texts
// travel into HTTP error bodies, gRPC statuses and the messages of other errors, so they are
// fixed: a prefix for the kind followed directly by the value, nothing after it. A wrapped HTTP
// or operating-system error shows its own display text. Immutable values; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "http_client/http_client.hpp"

namespace kestrin::fx_client {

struct FxClientError {
  struct GitFailure {
    int32_t exit_code = 0;
    std::string output;
    bool operator==(const GitFailure&) const = default;
  };
  enum class Kind { Http, GraphQl, AppNotFound, GitCommandFailed, Io };

  Kind kind = Kind::GraphQl;
  // The HTTP client's error (Http), a message (GraphQl), the app's slug (AppNotFound), the
  // command's exit code and output (GitCommandFailed) or the system's error (Io: its code, or the
  // text of a failure that has none, such as a process that could not start or a task that
  // failed).
  std::variant<http_client::HttpError, std::string, GitFailure, std::error_code> value;

  static FxClientError http(http_client::HttpError e) { return {Kind::Http, std::move(e)}; }
  static FxClientError graphql(std::string message) { return {Kind::GraphQl, std::move(message)}; }
  static FxClientError app_not_found(std::string slug) {
    return {Kind::AppNotFound, std::move(slug)};
  }
  static FxClientError git_command_failed(int32_t exit_code, std::string output) {
    return {Kind::GitCommandFailed, GitFailure{exit_code, std::move(output)}};
  }
  static FxClientError io(std::error_code ec) { return {Kind::Io, ec}; }
  static FxClientError io(std::string text) { return {Kind::Io, std::move(text)}; }

  // "HTTP error: {}", "GraphQL error: {}", "App not found: {}", "Git command failed (exit {}):
  // {}" (the exit code in decimal, then the output) or "IO error: {}".
  std::string display() const;
};

}  // namespace kestrin::fx_client

template <>
struct fmt::formatter<kestrin::fx_client::FxClientError> : fmt::formatter<std::string_view> {
  auto format(const kestrin::fx_client::FxClientError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
