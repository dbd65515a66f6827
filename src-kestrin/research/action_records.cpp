/*
 * Reads and writes the leaf records nested in action blocks. Each reader chains its fields through
 * one `Fields` object and returns the first failure; the key passed in goes unused, so a message
 * names the record's own field. Each writer emits the keys its reader looks up, so a key renamed
 * on one side must be renamed on the other.
 */
#include "research/action_records.hpp"

#include "research/json_write.hpp"

namespace kestrin::research {

json::FieldResult convert(const nlohmann::json& v, CodeBlockFields& out, std::string_view) {
  return Fields(v, "CodeBlockFields")
      .required("title", out.title)
      .optional("filename", out.filename)
      .required("code", out.code)
      .error();
}

json::FieldResult convert(const nlohmann::json& v, QuestionOption& out, std::string_view) {
  return Fields(v, "QuestionOption")
      .required("value", out.value)
      .required("label", out.label)
      .error();
}

// Absent `options` reads as an empty list, but null fails because the list reader wants an array.
// Fields land straight in `out`, so a failure can leave it half filled.
json::FieldResult convert(const nlohmann::json& v, Question& out, std::string_view) {
  return Fields(v, "Question")
      .required("id", out.id)
      .required("type", out.type)
      .required("text", out.text)
      .optional("placeholder", out.placeholder)
      .defaulted("options", out.options, std::vector<QuestionOption>{})
      .error();
}

json::FieldResult convert(const nlohmann::json& v, CredentialField& out, std::string_view) {
  return Fields(v, "CredentialField")
      .required("key", out.key)
      .required("context", out.context)
      .error();
}

// Adds to the caller's object instead of returning a new one, so keys already set, such as the
// block's "type", stay ahead in the ordered form.
template <class J>
void put_fields(J& o, const CodeBlockFields& r) {
  o["title"] = r.title;
  o["filename"] = json_write::optional_text<J>(r.filename);
  o["code"] = r.code;
}

template <class J>
J to_json_value(const QuestionOption& r) {
  J o = J::object();
  o["value"] = r.value;
  o["label"] = r.label;
  return o;
}

template <class J>
J to_json_value(const Question& r) {
  J o = J::object();
  o["id"] = r.id;
  o["type"] = r.type;
  o["text"] = r.text;
  o["placeholder"] = json_write::optional_text<J>(r.placeholder);
  o["options"] = json_write::list<J>(r.options);
  return o;
}

template <class J>
J to_json_value(const CredentialField& r) {
  J o = J::object();
  o["key"] = r.key;
  o["context"] = r.context;
  return o;
}

// The template bodies exist only in this source file, so a writer used elsewhere needs its line
// here or linking fails.
#define KESTRIN_RESEARCH_INSTANTIATE(J)                    \
  template void put_fields<J>(J&, const CodeBlockFields&); \
  template J to_json_value<J>(const QuestionOption&);      \
  template J to_json_value<J>(const Question&);            \
  template J to_json_value<J>(const CredentialField&);
KESTRIN_RESEARCH_INSTANTIATE(nlohmann::json)
KESTRIN_RESEARCH_INSTANTIATE(nlohmann::ordered_json)
#undef KESTRIN_RESEARCH_INSTANTIATE

}  // namespace kestrin::research
