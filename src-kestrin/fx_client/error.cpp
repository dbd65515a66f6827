/*
 * Renders an error as its fixed prefix plus the stored value, with kind choosing which variant
 * alternative is read; a mismatched pair would make std::get throw, so errors should come from the
 * factory functions.
 */
#include "fx_client/error.hpp"

namespace kestrin::fx_client {

std::string FxClientError::display() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + std::get<http_client::HttpError>(value).display();
    case Kind::GraphQl:
      return "GraphQL error: " + std::get<std::string>(value);
    case Kind::AppNotFound:
      return "App not found: " + std::get<std::string>(value);
    case Kind::GitCommandFailed: {
      const auto& g = std::get<GitFailure>(value);
      return fmt::format("Git command failed (exit {}): {}", g.exit_code, g.output);
    }
    case Kind::Io:
      // Io is the one kind with two possible alternatives, so the text is probed for before the
      // error code.
      if (const auto* text = std::get_if<std::string>(&value)) return "IO error: " + *text;
      return "IO error: " + std::get<std::error_code>(value).message();
  }
  return {};
}

}  // namespace kestrin::fx_client
