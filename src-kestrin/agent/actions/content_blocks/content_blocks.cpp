#include "agent/actions/content_blocks/content_blocks.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::agent::actions::content_blocks {

namespace {

constexpr std::string_view kStructure = ",:[]{}";

// Decodes one scalar value at `i`; an ill-formed subsequence reads as one U+FFFD.
char32_t next_char(std::string_view s, std::size_t i, std::size_t& len) {
  utf8::Decoded d = utf8::decode(s, i);
  len = d.length;
  return d.code_point;
}

void append_json_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      if (c < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        utf8::append(out, c);
      }
  }
}

bool is_structure(char32_t c) {
  return c < 0x80 && kStructure.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> repair_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t c = next_char(text, i, len);
    if (is_structure(c) || utf8::is_white_space(c)) {
      utf8::append(out, c);
      i += len;
      continue;
    }
    if (c == '\'' || c == '"') {
      const char32_t quote = c;
      i += len;
      out += '"';
      bool closed = false;
      while (i < text.size()) {
        c = next_char(text, i, len);
        i += len;
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= text.size()) {
            append_json_escaped(out, '\\');
            break;
          }
          char32_t e = next_char(text, i, len);
          i += len;
          append_json_escaped(out, e == 'n' ? U'\n' : e == 'r' ? U'\r' : e == 't' ? U'\t' : e);
          continue;
        }
        append_json_escaped(out, c);
      }
      if (!closed) return std::nullopt;
      out += '"';
      continue;
    }
    // A bare word runs to the next structure or white-space character.
    std::size_t start = i;
    while (i < text.size()) {
      c = next_char(text, i, len);
      if (is_structure(c) || utf8::is_white_space(c)) break;
      i += len;
    }
    std::string_view word = text.substr(start, i - start);
    if (word == "True") {
      out += "true";
    } else if (word == "False") {
      out += "false";
    } else if (word == "None") {
      out += "null";
    } else {
      // Kept as written; ill-formed bytes would only make the second parse fail.
      out += word;
    }
  }
  return out;
}

std::string unwrap_content_block_text(std::string_view text) {
  if (text.size() <= 1 || !text.starts_with("[{")) return std::string(text);
  // Content-block lists carry no meaning in repeated keys; the later one wins as in a plain map.
  json::ReadOptions options;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto parsed = json::parse_strict(text, options);
  if (!parsed) {
    auto repaired = repair_json_text(text);
    if (!repaired) return std::string(text);
    parsed = json::parse_strict(*repaired, options);
    if (!parsed) return std::string(text);
  }
  if (!parsed->is_array()) return std::string(text);
  std::string joined;
  bool any_text_part = false;
  // Every element an object with a string "type": a list of content blocks, even without text.
  bool block_list = !parsed->empty();
  for (const auto& part : *parsed) {
    auto type = part.is_object() ? part.find("type") : part.end();
    const bool is_block = part.is_object() && type != part.end() && type->is_string();
    block_list = block_list && is_block;
    if (!is_block || *type != "text") continue;
    auto body = part.find("text");
    if (body == part.end() || !body->is_string()) continue;
    if (any_text_part) joined += '\n';
    joined += body->get_ref<const std::string&>();
    any_text_part = true;
  }
  // A list of blocks without a text part (an image alone) has no text to show; any other array
  // is a reply of its own and stays as it came.
  if (!any_text_part && !block_list) return std::string(text);
  return joined;
}

}  // namespace kestrin::agent::actions::content_blocks
