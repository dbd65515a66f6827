// Skills: named instructions the user invokes by writing "/" and a key as a word of a prompt
// ("/verify"). Nine are built in (documents with a small front matter, compiled into the
// program); users add custom ones in the custom_skills table. Expansion never rewrites the text:
// it returns one SkillExpansion per reference to a known skill, with a snapshot of its prompt,
// which the human step stores beside the typed text. Built-in keys win over custom ones; a text
// that names only built-in skills never touches the database.
//
// Thread-safety: the built-in maps are built once and then only read; expansion keeps no state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/query.hpp"
#include "research/step_records.hpp"

namespace kestrin::agent::context::skills {

struct SkillDocument {
  std::string_view key;
  std::string_view body;
};

// The key and body of a document with LF line ends, as parts of `text`; none when it has no
// opening "---" line, no closing "---" or no "key:" line.
std::optional<SkillDocument> parse_skill_document(std::string_view text);

// Built-in key -> prompt text, in a map built on first use.
const std::unordered_map<std::string, std::string>& builtin_skill_documents();
// Built-in key -> one-line description.
const std::unordered_map<std::string, std::string>& builtin_skills_table();
// The nine built-in keys in their fixed order.
const std::vector<std::string>& builtin_skill_keys();

// The candidate keys of a text, in order of occurrence (before any lookup).
std::vector<std::string_view> skill_reference_keys(std::string_view text);

// One record per reference to a known skill, in order; the custom-skills read error (logged).
kestrin::db::SqlResult<std::vector<research::SkillExpansion>> expand_inline_skills(
    std::string_view text, kestrin::db::Connection& conn);

}  // namespace kestrin::agent::context::skills
