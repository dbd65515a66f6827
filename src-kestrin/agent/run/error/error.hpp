// AgentError: the failure of an agent step or of one of the operations it calls. It carries the
// outermost message, which is what an error step stores and what the agent's logs print, and the
// chain of causes beneath it for diagnostics. One kind is told apart by type: an exhausted AI
// usage allowance, which the loop stores as its own system step. Thread-safety: a plain value.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::agent::run::error {

inline constexpr std::string_view kInsufficientCreditsText = "AI usage limit reached";

struct AgentError {
  enum class Kind {
    Other,
    // The gateway reported that the user's credits are used up; the gateway's text is not kept.
    InsufficientCredits,
  };

  Kind kind = Kind::Other;
  std::string message;
  std::vector<std::string> causes;  // innermost last

  static AgentError other(std::string message) { return {Kind::Other, std::move(message), {}}; }
  // `message` over `cause` (the cause's own display text).
  static AgentError with_cause(std::string message, std::string cause) {
    return {Kind::Other, std::move(message), {std::move(cause)}};
  }
  static AgentError insufficient_credits() {
    return {Kind::InsufficientCredits, std::string(kInsufficientCreditsText), {}};
  }

  bool is_insufficient_credits() const { return kind == Kind::InsufficientCredits; }
  // The outermost message only.
  const std::string& display() const { return message; }
  // The message and every cause, joined by ": " (for debug logs).
  std::string chain() const;
};

}  // namespace kestrin::agent::run::error

template <>
struct fmt::formatter<kestrin::agent::run::error::AgentError> : fmt::formatter<std::string_view> {
  auto format(const kestrin::agent::run::error::AgentError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
