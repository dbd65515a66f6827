// Keeping secrets out of logs, spans and debug texts. A `Secret` formats as "[REDACTED]"; the
// value is reached only through expose(), which makes every use visible in review.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrin {

inline constexpr std::string_view kRedacted = "[REDACTED]";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

// The text with the "user:password@" part removed from the authority of every URL in it
// (any scheme, slashless and backslash spellings of web schemes, scheme-relative "//" forms,
// URLs percent-encoded inside others, and a password with an unencoded '/', '?' or '#' in it,
// which reads as a port that is not a number); a text without any URL is read as one bare
// authority.
// The values of query and fragment parameters whose names look like secrets (containing "key",
// "token", "secret", "passw", "pwd", "sig" or "auth", in any case and encoding) become
// "[REDACTED]": "https://h/v1?api_key=[REDACTED]&q=1".
std::string redact_url(std::string_view url);

// For a free text that may quote addresses (a library's error message, a page's title): as
// redact_url for every URL in it, without reading the whole as one authority; and a word that
// begins with "user:password@", bare or after a scheme without slashes, as a parser's message
// quotes an address it refused ("Unsupported proxy syntax in 'me:pw@host:x'"), loses that part.
// "someone@example.com" and "mailto:someone@example.com" stay as they are.
std::string redact_text(std::string_view text);

}  // namespace kestrin

template <>
struct fmt::formatter<kestrin::Secret> : fmt::formatter<std::string_view> {
  auto format(const kestrin::Secret&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrin::kRedacted, ctx);
  }
};
