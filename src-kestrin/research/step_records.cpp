/*
 * Reads the small records nested in a step from JSON and writes them back. Each `convert` fills
 * its record field by field and returns the reader's error, if there is one; each `to_json_value`
 * sets the keys in declaration order and writes null for an empty option.
 */
#include "research/step_records.hpp"

#include "research/json_write.hpp"

namespace kestrin::research {

// "builtin" may be missing and then reads as false; the other two fields have no default.
json::FieldResult convert(const nlohmann::json& v, SkillExpansion& out, std::string_view) {
  return Fields(v, "SkillExpansion")
      .required("skill_key", out.skill_key)
      .required("prompt_snapshot", out.prompt_snapshot)
      .defaulted("builtin", out.builtin, false)
      .error();
}

json::FieldResult convert(const nlohmann::json& v, NoteItem& out, std::string_view) {
  return Fields(v, "NoteItem").required("type", out.type).required("text", out.text).error();
}

json::FieldResult convert(const nlohmann::json& v, ChartReview& out, std::string_view) {
  return Fields(v, "ChartReview")
      .required("has_issues", out.has_issues)
      .optional("issue_summary", out.issue_summary)
      .optional("fix_suggestion", out.fix_suggestion)
      .error();
}

template <class J>
J to_json_value(const SkillExpansion& r) {
  J o = J::object();
  o["skill_key"] = r.skill_key;
  o["prompt_snapshot"] = r.prompt_snapshot;
  o["builtin"] = r.builtin;
  return o;
}

template <class J>
J to_json_value(const NoteItem& r) {
  J o = J::object();
  o["type"] = r.type;
  o["text"] = r.text;
  return o;
}

template <class J>
J to_json_value(const ChartReview& r) {
  J o = J::object();
  o["has_issues"] = r.has_issues;
  o["issue_summary"] = json_write::optional_text<J>(r.issue_summary);
  o["fix_suggestion"] = json_write::optional_text<J>(r.fix_suggestion);
  return o;
}

#define KESTRIN_RESEARCH_INSTANTIATE(J)               \
  template J to_json_value<J>(const SkillExpansion&); \
  template J to_json_value<J>(const NoteItem&);       \
  template J to_json_value<J>(const ChartReview&);
// The template bodies are in this source and not in the header, so other sources can link only
// against the JSON types instantiated here.
KESTRIN_RESEARCH_INSTANTIATE(nlohmann::json)
KESTRIN_RESEARCH_INSTANTIATE(nlohmann::ordered_json)
#undef KESTRIN_RESEARCH_INSTANTIATE

}  // namespace kestrin::research
