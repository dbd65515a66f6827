/*
 * Implements the display texts, the model identifiers and the text forms of messages and tool
 * calls used for logs and spans. render_messages_for_log builds on message_body, role_text and
 * truncate_with_ellipsis, and tool_call_text gives calls one form wherever they are shown.
 * parse_tool_call_arguments stands apart: it turns the argument text collected from a stream into
 * JSON values.
 */
#include "llm/records.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::llm {
namespace {

// Joins several lambdas into one callable by inheriting their call operators, so that std::visit
// picks by type. A message type without a matching lambda then fails to compile instead of being
// skipped at run time.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string message_body(const LlmMessage& m) {
  return std::visit(Overloaded{
                        [](const SystemMessage& s) { return s.content; },
                        [](const UserMessage& u) {
                          return std::visit(
                              Overloaded{[](const std::string& t) { return t; },
                                         [](const std::vector<ContentPart>& parts) {
                                           std::string out;
                                           // A flag rather than out.empty(), so that an empty
                                           // first part still gets its line: parts "" and "b" give
                                           // "\nb".
                                           bool first = true;
                                           for (const ContentPart& p : parts) {
                                             if (!first) out += '\n';
                                             first = false;
                                             if (const auto* t = std::get_if<TextPart>(&p)) {
                                               out += t->text;
                                             } else {
                                               // The media type stands in for the image, which
                                               // keeps the Base64 data out of the log.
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
                            // Here an empty text takes no line of its own, so a message with only
                            // tool calls starts with the first call.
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

// Indexes by the variant's position, so the table must keep the order of the alternatives in
// LlmMessage.
std::string_view role_text(const LlmMessage& m) {
  static constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
  return kRoles[m.index()];
}

// Only the Api text shows the status: 503 with message "busy" reads "API error 503: busy". The
// authentication text is trimmed at its end because a full stop follows it, and a body ending in a
// line break would push that onto the next line.
std::string LlmError::display() const {
  switch (kind) {
    case Kind::ContextWindowExceeded:
      return fmt::format("Context window exceeded: {}", message);
    case Kind::InsufficientCredits:
      return fmt::format("Insufficient credits: {}", message);
    case Kind::Authentication:
      // The provider refused the token, or none is stored: what mends it is a new sign-in.
      return fmt::format("Authentication error: {}. Sign in again with a valid access token.",
                         utf8::trim_end(message));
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

// Both Haiku values give the same identifier, so the alias cannot be told apart once sent.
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

// Takes the map by value and moves ids and names out of it. Since an unordered_map has no fixed
// order, each call keeps its stream index, by which a caller can sort, and which of several
// malformed calls is reported is not fixed either.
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

std::string truncate_chars(std::string_view text, size_t n) {
  return std::string(utf8::truncate(text, n));
}

// With a limit of 5, "abcdefgh" gives "ab...", so the dots count towards the limit. Below 3 they
// do not fit, and max_chars - 3 would wrap round to a huge size_t, hence the plain cut.
std::string truncate_with_ellipsis(std::string_view text, size_t max_chars) {
  if (utf8::count(text) <= max_chars) return std::string(text);
  if (max_chars < 3) return truncate_chars(text, max_chars);
  std::string out = truncate_chars(text, max_chars - 3);
  out += "...";
  return out;
}

std::string tool_call_text(const ToolCall& call) {
  return fmt::format("[tool_call: {}({})]", call.name, json::dump_sorted(call.arguments));
}

// Numbers the messages from 1 and heads each with its role and full length, so a body of 1200
// characters says "chars: 1200" above its first 997 and "...". The final cut drops the end of the
// conversation: twenty bodies of 1000 characters with their headings already exceed 20000.
std::string render_messages_for_log(const std::vector<LlmMessage>& messages) {
  std::string out;
  size_t number = 0;
  for (const LlmMessage& m : messages) {
    ++number;
    std::string body = message_body(m);
    if (!out.empty()) out += '\n';
    out += fmt::format("<--- Message {} ({}, chars: {}) --->", number, role_text(m),
                       utf8::count(body));
    out += '\n';
    out += truncate_with_ellipsis(body, 1000);
  }
  return truncate_with_ellipsis(out, 20000);
}

}  // namespace kestrin::llm
