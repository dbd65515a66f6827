#include "agent/actions/code_blocks/code_blocks.hpp"

#include "agent/actions/patterns.hpp"
#include "agent/actions/unicode_text.hpp"
#include "common/logging.hpp"

namespace kestrin::agent::actions::code_blocks {

namespace {

constexpr std::string_view kTarget = "kestrin::agent::actions::code_blocks";

const Pattern& block_pattern() {
  static const Pattern p(
      R"((?s)<(execute_python|writeup|flarn_app)>(.*?)</(execute_python|writeup|flarn_app)>)");
  return p;
}
const Pattern& title_pattern() {
  static const Pattern p(R"((?s)<title>(.*?)</title>)");
  return p;
}
const Pattern& filename_pattern() {
  static const Pattern p(R"((?s)<filename>(.*?)</filename>)");
  return p;
}
const Pattern& content_pattern() {
  static const Pattern p(R"((?s)<code>\n?(.*?)(?:</code>|$))");
  return p;
}

// Lower is stronger: a block closed with a stronger kind's tag becomes that kind.
int precedence(std::string_view kind) {
  if (kind == "flarn_app") return 0;
  if (kind == "execute_python") return 1;
  return 2;
}

}  // namespace

std::vector<CodeBlockMatch> extract_code_blocks(std::string_view text, std::string_view kind) {
  std::vector<CodeBlockMatch> out;
  for_each_match<1>(block_pattern(), text, [&](const Match<1>& m) {
    std::string_view whole = m.groups[0];
    // Whole match is "<open>body</close>" with both names from the fixed alternatives.
    std::size_t open_end = whole.find('>');
    std::string_view open = whole.substr(1, open_end - 1);
    std::size_t close_begin = whole.rfind("</");
    std::string_view close = whole.substr(close_begin + 2, whole.size() - close_begin - 3);
    std::string_view body = whole.substr(open_end + 1, close_begin - open_end - 1);

    std::string_view settled = precedence(close) < precedence(open) ? close : open;
    if (settled != kind) return;
    if (open != close) {
      log::warn(kTarget, "<{}> block closed with </{}> — treating as <{}>", open, close, settled);
    }

    CodeBlockMatch r;
    r.start = m.start;
    r.end = m.end;
    if (auto t = first_element(title_pattern(), body, 7, 8)) r.title = trim_unicode(*t);
    if (auto f = first_element(filename_pattern(), body, 10, 11)) {
      std::string_view name = trim_unicode(*f);
      if (!name.empty()) r.filename = std::string(name);
    }
    if (auto c = first_match<1>(content_pattern(), body)) {
      if (body.find("</code>") == std::string_view::npos) {
        log::warn(kTarget, "<{}> block is missing </code> closing tag", kind);
      }
      std::string_view code = c->groups[0].substr(6);  // after "<code>"
      if (code.starts_with('\n')) code.remove_prefix(1);
      if (code.ends_with("</code>")) code.remove_suffix(7);
      while (code.ends_with('\n')) code.remove_suffix(1);
      r.code = code;
    }
    out.push_back(std::move(r));
  });
  return out;
}

research::CodeBlockFields to_fields(CodeBlockMatch&& m) {
  return research::CodeBlockFields{std::move(m.title), std::move(m.filename), std::move(m.code)};
}

}  // namespace kestrin::agent::actions::code_blocks
