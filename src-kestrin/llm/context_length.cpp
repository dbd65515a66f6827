#include "llm/context_length.hpp"

#include <array>

namespace kestrin::llm {
namespace {

constexpr std::array<std::string_view, 14> kPhrases = {
    "context_length_exceeded", "context length exceeded",  "maximum context length",
    "token limit exceeded",    "maximum number of tokens", "too many tokens",
    "input too long",          "prompt too long",          "prompt is too long",
    "context window",          "context window full",      "context window limit",
    "exceed context limit",    "exceeds context limit",
};

}  // namespace

std::string lower_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_context_length_error(std::string_view text) {
  std::string lower = lower_for_match(text);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kestrin::llm
