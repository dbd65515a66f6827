/*
 * Turns each set_credential tag of a text into a block of credentials, with the tag's byte span
 * beside it. The outer tag is matched first, then the credential elements inside it, then the key
 * and context inside each of those, so a lookup can't reach into a neighbouring element.
 */
#include "agent/actions/set_credential/block.hpp"

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::agent::actions::set_credential {

namespace {

const regex::Pattern& set_credential_pattern() {
  static const regex::Pattern p(R"((?s)<set_credential>(.*?)</set_credential>)");
  return p;
}
const regex::Pattern& credential_pattern() {
  static const regex::Pattern p(R"((?s)<credential>(.*?)</credential>)");
  return p;
}
const regex::Pattern& key_pattern() {
  static const regex::Pattern p(R"((?s)<key>(.*?)</key>)");
  return p;
}
const regex::Pattern& context_pattern() {
  static const regex::Pattern p(R"((?s)<context>(.*?)</context>)");
  return p;
}

research::CredentialField field_of(std::string_view body) {
  research::CredentialField f;
  if (auto k = regex::first_element(key_pattern(), body, 5, 6)) f.key = utf8::trim(*k);
  if (auto c = regex::first_element(context_pattern(), body, 9, 10)) f.context = utf8::trim(*c);
  return f;
}

}  // namespace

std::vector<Spanned<research::SetCredentialBlock>> parse_set_credential_blocks(
    std::string_view text) {
  std::vector<Spanned<research::SetCredentialBlock>> out;
  regex::for_each_match<1>(set_credential_pattern(), text, [&](const regex::Match<1>& m) {
    // 16 and 17 are the byte lengths of the opening and closing tag, so they have to change along
    // with the pattern.
    std::string_view body = regex::inner(m.groups[0], 16, 17);
    research::SetCredentialBlock b;
    regex::for_each_match<1>(credential_pattern(), body, [&](const regex::Match<1>& c) {
      b.credentials.push_back(field_of(regex::inner(c.groups[0], 12, 13)));
    });
    // Without inner elements the whole body is read as one credential, so the list is never empty
    // and the front() calls below hold.
    if (b.credentials.empty()) b.credentials.push_back(field_of(body));
    b.key = b.credentials.front().key;
    b.context = b.credentials.front().context;
    out.push_back({m.start, m.end, std::move(b)});
  });
  return out;
}

}  // namespace kestrin::agent::actions::set_credential
