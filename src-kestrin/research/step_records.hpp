// The records nested in stored step content: an expanded skill of a human step, a generated note
// of a code result, and the vision review of a chart or an app screenshot.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "research/read_result.hpp"

namespace kestrin::research {

struct SkillExpansion {
  std::string skill_key;
  std::string prompt_snapshot;
  bool builtin = false;
  bool operator==(const SkillExpansion&) const = default;
};

struct NoteItem {
  // The note generation writes "finding" and "methodology"; seeded sessions also hold
  // "description". Any text is kept.
  std::string type;
  std::string text;
  bool operator==(const NoteItem&) const = default;
};

struct ChartReview {
  bool has_issues = false;
  std::optional<std::string> issue_summary;
  std::optional<std::string> fix_suggestion;
  bool operator==(const ChartReview&) const = default;
};

json::FieldResult convert(const nlohmann::json& v, SkillExpansion& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, NoteItem& out, std::string_view key);
json::FieldResult convert(const nlohmann::json& v, ChartReview& out, std::string_view key);

template <class J>
J to_json_value(const SkillExpansion& r);
template <class J>
J to_json_value(const NoteItem& r);
template <class J>
J to_json_value(const ChartReview& r);

}  // namespace kestrin::research
