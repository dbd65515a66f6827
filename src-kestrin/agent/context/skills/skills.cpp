/*
 * Finds skill references in a prompt and pairs each known one with its prompt text. The documents
 * compiled into the program are normalised to LF, split into key and body, and kept in maps that
 * are built on first use and then only read. Expansion runs in two stages: skill_reference_keys
 * picks candidate words out of the text, then expand_inline_skills looks each one up among the
 * built-in documents and, failing that, in the custom skills table. That table is read at most
 * once per call, and only when some candidate is not built in.
 */
#include "agent/context/skills/skills.hpp"

#include <array>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "db/custom_skills.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::agent::context::skills {

namespace documents {
// Embedded by the build from skills/builtin/.
std::string_view skill_flarn_app();
std::string_view skill_data_provenance();
std::string_view skill_data_quality();
std::string_view skill_export();
std::string_view skill_six_charts();
std::string_view skill_spot_check();
std::string_view skill_suggest();
std::string_view skill_verify();
std::string_view skill_writeup();
}  // namespace documents

namespace {

namespace kdb = kestrin::db;
constexpr std::string_view kSkillsTarget = "kestrin::agent::skills";

struct Builtin {
  std::string_view key;
  std::string_view description;
  std::string_view (*document)();
};

// Gives the order that builtin_skill_keys returns. The array size is spelled out: an entry added
// without raising it does not compile, while an entry removed without lowering it leaves a last
// element whose null `document` would be called.
const std::array<Builtin, 9>& builtins() {
  static const std::array<Builtin, 9> all = {{
      {"flarn-app", "Build an interactive Flarn app from this analysis",
       &documents::skill_flarn_app},
      {"data-provenance", "Audit data sources, assumptions, and decisions made in this session",
       &documents::skill_data_provenance},
      {"data-quality", "Audit data for nulls, duplicates, outliers, and silent row loss",
       &documents::skill_data_quality},
      {"export", "Export data to CSV, Excel, or Parquet", &documents::skill_export},
      {"six-charts", "Generate six different views of the data", &documents::skill_six_charts},
      {"spot-check", "Verify computed results by tracing them back to raw data",
       &documents::skill_spot_check},
      {"suggest", "Suggest what to explore or do next", &documents::skill_suggest},
      {"verify", "Run a verification checklist against the data and analysis",
       &documents::skill_verify},
      {"writeup", "Generate a narrative report of the analysis", &documents::skill_writeup},
  }};
  return all;
}

// Drops a carriage return only when a line feed follows, so "a\r\nb" becomes "a\nb" and a lone
// "\r" stays. parse_skill_document needs this because it looks for "---\n" exactly.
std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Compares single bytes, which is enough in UTF-8: the bytes of a multi-byte character are never
// equal to an ASCII mark.
bool is_trailing_punctuation(char c) {
  switch (c) {
    case '!':
    case '"':
    case '\'':
    case ')':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?':
    case ']':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<SkillDocument> parse_skill_document(std::string_view text) {
  if (text.size() <= 3 || !text.starts_with("---\n")) return std::nullopt;
  std::string_view rest = text.substr(4);
  // The search starts after the opening line and needs a line feed before the closing dashes, so
  // front matter without any line between the two markers gives none. For "---\nkey:
  // verify\n---\n\nText", `front` is "key: verify" and `body` becomes "Text" once its leading line
  // feeds are removed.
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view front = rest.substr(0, close);
  std::string_view body = rest.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  while (body.starts_with('\n')) body.remove_prefix(1);

  std::optional<std::string_view> key;
  size_t start = 0;
  // The first "key:" line wins. On the last line `end` is front.size(), so `start` moves one past
  // it and the loop ends.
  while (start <= front.size() && !key) {
    size_t end = front.find('\n', start);
    if (end == std::string_view::npos) end = front.size();
    std::string_view line = front.substr(start, end - start);
    if (line.starts_with("key:")) key = utf8::trim(line.substr(4));
    start = end + 1;
  }
  if (!key) return std::nullopt;
  // Both views point into `text`, so the caller must keep that buffer alive or copy them.
  return SkillDocument{*key, body};
}

const std::unordered_map<std::string, std::string>& builtin_skill_documents() {
  static const std::unordered_map<std::string, std::string> map = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& b : builtins()) {
      std::string text = to_lf(b.document());
      if (auto doc = parse_skill_document(text)) {
        // The map is filed under the key in the document's front matter, not under Builtin::key,
        // so the two must agree for a listed skill to be found. The strings are copied because
        // `text` ends with this iteration.
        m.insert_or_assign(std::string(doc->key), std::string(doc->body));
      }
    }
    return m;
  }();
  return map;
}

const std::unordered_map<std::string, std::string>& builtin_skills_table() {
  static const std::unordered_map<std::string, std::string> map = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& b : builtins()) m.emplace(std::string(b.key), std::string(b.description));
    return m;
  }();
  return map;
}

const std::vector<std::string>& builtin_skill_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& b : builtins()) k.emplace_back(b.key);
    return k;
  }();
  return keys;
}

// The views point into `text`, and repeated references are kept. "/verify," gives "verify";
// "(/verify)" gives nothing because the word does not begin with "/"; "/usr/bin" is dropped
// because a key may not contain a slash.
std::vector<std::string_view> skill_reference_keys(std::string_view text) {
  std::vector<std::string_view> keys;
  size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take the word up to the next white space.
    auto d = utf8::decode(text, i);
    if (utf8::is_white_space(d.code_point)) {
      i += d.length;
      continue;
    }
    size_t start = i;
    while (i < text.size()) {
      auto c = utf8::decode(text, i);
      if (utf8::is_white_space(c.code_point)) break;
      i += c.length;
    }
    std::string_view word = text.substr(start, i - start);
    if (!word.starts_with('/') || word.size() == 1) continue;
    std::string_view key = word.substr(1);
    while (!key.empty() && is_trailing_punctuation(key.back())) key.remove_suffix(1);
    if (key.empty() || key.find_first_of("/\\") != std::string_view::npos) continue;
    keys.push_back(key);
  }
  return keys;
}

kdb::SqlResult<std::vector<research::SkillExpansion>> expand_inline_skills(std::string_view text,
                                                                           kdb::Connection& conn) {
  telemetry::ScopedSpan span("expand_inline_skills", std::string(kSkillsTarget));
  span.set("text_len", text.size());
  std::vector<research::SkillExpansion> out;
  auto keys = skill_reference_keys(text);
  if (keys.empty()) return out;

  // Unset until the first key that is not built in. For "/verify /foo /bar" the first key needs no
  // read, "/foo" loads the table and "/bar" uses the same map.
  std::optional<std::unordered_map<std::string, std::string>> custom;
  const auto& builtin = builtin_skill_documents();
  for (std::string_view key : keys) {
    std::string k(key);
    if (auto it = builtin.find(k); it != builtin.end()) {
      out.push_back({k, it->second, true});
      continue;
    }
    if (!custom) {
      auto rows = kdb::load_custom_skill_rows(conn, kdb::select_all_custom_skills_sql());
      if (!rows) {
        span.add_event("custom skills read failed",
                       {{"error", telemetry::Value(rows.error().display())}},
                       telemetry::Level::Warn);
        log::warn(kSkillsTarget, "custom skills read failed: {}", rows.error().display());
        // A failed read fails the whole call, and the expansions already gathered are dropped with
        // it.
        return std::unexpected(rows.error());
      }
      custom.emplace();
      for (auto& r : *rows) custom->insert_or_assign(r.key, std::move(r.prompt));
    }
    // A word that matches no skill, such as "/tmp", is passed over without an error and stays
    // plain text.
    if (auto it = custom->find(k); it != custom->end()) out.push_back({k, it->second, false});
  }
  return out;
}

}  // namespace kestrin::agent::context::skills
