#include "llm/records.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace kestrin::llm {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Byte offset just past the first `n` characters of `text`.
size_t prefix_bytes(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

std::string message_body(const LlmMessage& m) {
  return std::visit(Overloaded{
                        [](const SystemMessage& s) { return s.content; },
                        [](const UserMessage& u) {
                          return std::visit(
                              Overloaded{[](const std::string& t) { return t; },
                                         [](const std::vector<ContentPart>& parts) {
                                           std::string out;
                                           bool first = true;
                                           for (const ContentPart& p : parts) {
                                             if (!first) out += '\n';
                                             first = false;
                                             if (const auto* t = std::get_if<TextPart>(&p)) {
                                               out += t->text;
                                             } else {
                                               out +=
                                                   fmt::format("[image: {}]",
                                                               std::get<ImagePart>(p).media_type);
                                             }
                                           }
                                           return out;
                                         }},
                              u.content);
                        },
                        [](const AssistantMessage& a) {
                          std::string out = a.text;
                          for (const ToolCall& c : a.tool_calls) {
                            if (!out.empty()) out += '\n';
                            out += tool_call_text(c);
                          }
                          return out;
                        },
                        [](const ToolMessage& t) { return t.content; },
                    },
                    m);
}

}  // namespace

std::string_view role_text(const LlmMessage& m) {
  static constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
  return kRoles[m.index()];
}

std::string LlmError::display() const {
  switch (kind) {
    case Kind::ContextWindowExceeded:
      return fmt::format("Context window exceeded: {}", message);
    case Kind::InsufficientCredits:
      return fmt::format("Insufficient credits: {}", message);
    case Kind::Authentication:
      return fmt::format("Authentication error: {}", message);
    case Kind::RateLimit:
      return fmt::format("Rate limit: {}", message);
    case Kind::Network:
      return fmt::format("Network error: {}", message);
    case Kind::Api:
      return fmt::format("API error {}: {}", status, message);
    case Kind::Parse:
      return fmt::format("Parse error: {}", message);
    case Kind::Cancelled:
      return fmt::format("Cancelled: {}", message);
  }
  return message;
}

std::string_view model_id(LlmModel m) {
  switch (m) {
    case LlmModel::Haiku:
    case LlmModel::HaikuAlias:
      return "claude-haiku-4-5";
    case LlmModel::Sonnet:
      return "claude-sonnet-5-5";
    case LlmModel::Opus:
      return "claude-opus-5";
  }
  return "";
}

std::expected<std::vector<std::pair<uint32_t, ToolCall>>, LlmError> parse_tool_call_arguments(
    std::unordered_map<uint32_t, PartialToolCall> partials) {
  std::vector<std::pair<uint32_t, ToolCall>> out;
  out.reserve(partials.size());
  // The arguments are a free JSON value, not one of our records: a repeated key is the model's
  // slip, not a reason to fail the whole reply, so the later member wins.
  json::ReadOptions options;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  for (auto& [index, p] : partials) {
    auto args = json::parse_strict(p.arguments, options);
    if (!args) {
      return std::unexpected(LlmError::parse(
          fmt::format("Malformed tool call arguments for {}: {}", p.name, args.error().display())));
    }
    out.emplace_back(index, ToolCall{std::move(p.id), std::move(p.name), std::move(*args)});
  }
  return out;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

std::string truncate_chars(std::string_view text, size_t n) {
  return std::string(text.substr(0, prefix_bytes(text, n)));
}

std::string truncate_with_ellipsis(std::string_view text, size_t max_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  if (max_chars < 3) return truncate_chars(text, max_chars);
  std::string out = truncate_chars(text, max_chars - 3);
  out += "...";
  return out;
}

namespace {

// Length of the White_Space character that starts `s` (0 when it starts with something else).
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  unsigned char d = static_cast<unsigned char>(s[1]);
  unsigned char e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
    return 3;                                         // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character that ends `s`.
size_t trailing_space(std::string_view s) {
  size_t start = s.size();
  // Step back to the first byte of the last character.
  while (start > 0 && s.size() - start < 4) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(s[start]))) break;
  }
  size_t n = leading_space(s.substr(start));
  return n == s.size() - start ? n : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string tool_call_text(const ToolCall& call) {
  return fmt::format("[tool_call: {}({})]", call.name, json::dump_sorted(call.arguments));
}

std::string render_messages_for_log(const std::vector<LlmMessage>& messages) {
  std::string out;
  size_t number = 0;
  for (const LlmMessage& m : messages) {
    ++number;
    std::string body = message_body(m);
    if (!out.empty()) out += '\n';
    out +=
        fmt::format("<--- Message {} ({}, chars: {}) --->", number, role_text(m), char_count(body));
    out += '\n';
    out += truncate_with_ellipsis(body, 1000);
  }
  return truncate_with_ellipsis(out, 20000);
}

}  // namespace kestrin::llm
