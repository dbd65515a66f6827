/*
 * Turns the JSON text of a step into a `StepContent` and back. Reading parses the text, looks up
 * "content_type" among the tags and hands the fields to the `read_fields` overload at that
 * position; writing puts the tag first and lets a `put` overload add the payload. A tag's
 * position, the `StepKind` value and the variant index are the same number, so the three orders
 * must change together. The JSON type passed as template argument settles the key order:
 * nlohmann::json sorts keys, ordered_json keeps them as inserted.
 */
#include "research/step_content.hpp"

#include <algorithm>
#include <array>

#include "json/json.hpp"
#include "research/json_write.hpp"

namespace kestrin::research {

using Json = nlohmann::json;

namespace {

// Indexed by `StepKind`: position 8, "result_dependencies", belongs to `DependencyResult`. Moving
// an entry changes which payload a stored row is read into.
constexpr std::array<std::string_view, 10> kStepTags = {
    "human",
    "assistant",
    "result_execute_python",
    "result_writeup",
    "result_flarn_app",
    "result_ask_user",
    "result_set_credential",
    "result_read_file",
    "result_dependencies",
    "system",
};

template <class T>
using Vec = std::vector<T>;

// The defaults repeat the initializers of the struct, so a row holding just its tag and "text"
// reads equal to a fresh `HumanStepContent` with that text.
json::FieldResult read_fields(Fields& f, HumanStepContent& p) {
  return f.required("text", p.text)
      .defaulted("hidden", p.hidden, false)
      .defaulted("uploaded_files", p.uploaded_files, Vec<std::string>{})
      .defaulted("source", p.source, std::string("typed"))
      .defaulted("skill_expansions", p.skill_expansions, Vec<SkillExpansion>{})
      .error();
}

// The elements of "parsed" are read as whole blocks, so one block that cannot be read fails the
// step.
json::FieldResult read_fields(Fields& f, AssistantStepContent& p) {
  return f.required("text", p.text)
      .defaulted("premature_done", p.premature_done, false)
      .defaulted("parsed", p.parsed, Vec<ParsedBlock>{})
      .defaulted("hidden", p.hidden, false)
      .error();
}

// Of these fields "status" alone has to be present. "output" is kept as a free JSON value, so its
// shape is not checked here.
json::FieldResult read_fields(Fields& f, ExecutePythonResultContent& p) {
  return f.required("status", p.status)
      .optional("title", p.title)
      .defaulted("code", p.code, std::string{})
      .defaulted("filename", p.filename, std::string{})
      .optional("output", p.output)
      .optional("summary", p.summary)
      .optional("elapsed_ms", p.elapsed_ms)
      .defaulted("notes", p.notes, Vec<NoteItem>{})
      .optional("chart_review", p.chart_review)
      .defaulted("exit_code", p.exit_code, 0)
      .optional("version", p.version)
      .error();
}

// The fields of the python result less "chart_review"; if a stored writeup has that member, it is
// skipped as an unknown key and is gone once the step is written again.
json::FieldResult read_fields(Fields& f, WriteupResultContent& p) {
  return f.required("status", p.status)
      .optional("title", p.title)
      .defaulted("code", p.code, std::string{})
      .defaulted("filename", p.filename, std::string{})
      .optional("output", p.output)
      .optional("summary", p.summary)
      .optional("elapsed_ms", p.elapsed_ms)
      .defaulted("notes", p.notes, Vec<NoteItem>{})
      .defaulted("exit_code", p.exit_code, 0)
      .optional("version", p.version)
      .error();
}

// "output" is text here, with an empty default, so an object or null that does not fail under the
// two kinds above fails the read of this one.
json::FieldResult read_fields(Fields& f, FlarnAppResultContent& p) {
  return f.required("status", p.status)
      .optional("title", p.title)
      .defaulted("code", p.code, std::string{})
      .defaulted("filename", p.filename, std::string{})
      .defaulted("output", p.output, std::string{})
      .defaulted("exit_code", p.exit_code, 0)
      .optional("elapsed_ms", p.elapsed_ms)
      .optional("port", p.port)
      .optional("screenshot", p.screenshot)
      .optional("chart_review", p.chart_review)
      .optional("version", p.version)
      .error();
}

json::FieldResult read_fields(Fields& f, AskUserResultContent& p) {
  return f.required("status", p.status)
      .required("output", p.output)
      .defaulted("responses", p.responses, Vec<Json>{})
      .error();
}

json::FieldResult read_fields(Fields& f, SetCredentialResultContent& p) {
  return f.required("status", p.status).required("output", p.output).error();
}

json::FieldResult read_fields(Fields& f, ReadFileResultContent& p) {
  return f.required("status", p.status)
      .required("path", p.path)
      .defaulted("code", p.code, std::string{})
      .optional("version", p.version)
      .optional("error", p.error)
      .error();
}

json::FieldResult read_fields(Fields& f, DependencyResultContent& p) {
  return f.required("status", p.status)
      .required("action", p.action)
      .required("output", p.output)
      .defaulted("dependencies", p.dependencies, Vec<std::string>{})
      .optional("promoted", p.promoted)
      .error();
}

// "detail" wins when a row has both spellings. Since `put` knows the field only as "detail", a row
// read from "details" changes its key when it is written again.
json::FieldResult read_fields(Fields& f, SystemStepContent& p) {
  f.required("event", p.event)
      .optional("message", p.message)
      .optional("title", p.title)
      .optional("detail", p.detail);
  // The agent stores its cut-off notice's reply text under "details"; such rows are kept as
  // they are and read as the detail.
  if (!p.detail) f.optional("details", p.detail);
  // Asked for after the possible second lookup, so that a "details" of the wrong JSON kind fails
  // the read as well.
  return f.error();
}

// Turns the runtime `index` into a compile-time one by counting `I` up from 0: for index 3 the
// instances 0, 1 and 2 pass the call on and instance 3 reads a `WriteupResultContent`. `out` is
// assigned after the payload has been read in full, so a failed read leaves it as it was.
template <std::size_t I>
json::FieldResult read_kind(Fields& f, std::size_t index, StepContent& out) {
  // The bound is the number of variant alternatives and ends the recursion at compile time. A new
  // kind needs it raised together with the tag table.
  if constexpr (I < 10) {
    if (index != I) return read_kind<I + 1>(f, index, out);
    std::variant_alternative_t<I, decltype(StepContent::value)> payload;
    if (auto e = read_fields(f, payload)) return e;
    out.value.template emplace<I>(std::move(payload));
    return std::nullopt;
  } else {
    // Needs an index of 10 or more, which `read_step_content` turns away as an unknown tag before
    // calling.
    return ReadError{"unreachable step kind"};
  }
}

// Converts between the two JSON types. Objects inside the value arrive with sorted keys and keep
// that order in an ordered_json too, so only the records' own fields follow declaration order.
template <class J>
J opt_json(const std::optional<Json>& v) {
  return v ? J(*v) : J(nullptr);
}
template <class J, class T>
J opt_value(const std::optional<T>& v) {
  // An empty option becomes null instead of being left out, so the set of keys written depends on
  // the kind alone and not on the values.
  return v ? J(*v) : J(nullptr);
}
template <class J, class T>
J opt_record(const std::optional<T>& v) {
  return v ? to_json_value<J>(*v) : J(nullptr);
}

using json_write::list;
using json_write::optional_text;
using json_write::text_list;

// In the `put` overloads the order of the assignments is the key order of the written form. The
// field tables in stored_step_text.cpp produce the same form without these functions, so a field
// added or moved here has to be added or moved there.
template <class J>
void put(J& o, const HumanStepContent& p) {
  o["text"] = p.text;
  o["hidden"] = p.hidden;
  o["uploaded_files"] = text_list<J>(p.uploaded_files);
  o["source"] = p.source;
  o["skill_expansions"] = list<J>(p.skill_expansions);
}

template <class J>
void put(J& o, const AssistantStepContent& p) {
  o["text"] = p.text;
  o["premature_done"] = p.premature_done;
  J parsed = J::array();
  // `J` is passed down to the blocks, so a step and its blocks share one key order: both sorted,
  // or both with their tag first.
  for (const auto& b : p.parsed) parsed.push_back(to_json_value<J>(b));
  o["parsed"] = std::move(parsed);
  o["hidden"] = p.hidden;
}

// The four fields that open all three code results. It has to be called before the other
// assignments, or they would end up behind them in the written form.
template <class J, class P>
void put_code_result_head(J& o, const P& p) {
  o["status"] = p.status;
  o["title"] = optional_text<J>(p.title);
  o["code"] = p.code;
  o["filename"] = p.filename;
}

template <class J>
void put(J& o, const ExecutePythonResultContent& p) {
  put_code_result_head(o, p);
  o["output"] = opt_json<J>(p.output);
  o["summary"] = optional_text<J>(p.summary);
  o["elapsed_ms"] = opt_value<J>(p.elapsed_ms);
  o["notes"] = list<J>(p.notes);
  o["chart_review"] = opt_record<J>(p.chart_review);
  o["exit_code"] = p.exit_code;
  o["version"] = opt_value<J>(p.version);
}

template <class J>
void put(J& o, const WriteupResultContent& p) {
  put_code_result_head(o, p);
  o["output"] = opt_json<J>(p.output);
  o["summary"] = optional_text<J>(p.summary);
  o["elapsed_ms"] = opt_value<J>(p.elapsed_ms);
  o["notes"] = list<J>(p.notes);
  o["exit_code"] = p.exit_code;
  o["version"] = opt_value<J>(p.version);
}

template <class J>
void put(J& o, const FlarnAppResultContent& p) {
  put_code_result_head(o, p);
  o["output"] = p.output;
  o["exit_code"] = p.exit_code;
  o["elapsed_ms"] = opt_value<J>(p.elapsed_ms);
  o["port"] = opt_value<J>(p.port);
  o["screenshot"] = optional_text<J>(p.screenshot);
  o["chart_review"] = opt_record<J>(p.chart_review);
  o["version"] = opt_value<J>(p.version);
}

template <class J>
void put(J& o, const AskUserResultContent& p) {
  o["status"] = p.status;
  o["output"] = p.output;
  J responses = J::array();
  // Parentheses matter here: with braces, nlohmann can take the single value for a list and wrap
  // it in an array.
  for (const auto& r : p.responses) responses.push_back(J(r));
  o["responses"] = std::move(responses);
}

template <class J>
void put(J& o, const SetCredentialResultContent& p) {
  o["status"] = p.status;
  o["output"] = p.output;
}

template <class J>
void put(J& o, const ReadFileResultContent& p) {
  o["status"] = p.status;
  o["path"] = p.path;
  o["code"] = p.code;
  o["version"] = opt_value<J>(p.version);
  o["error"] = optional_text<J>(p.error);
}

template <class J>
void put(J& o, const DependencyResultContent& p) {
  o["status"] = p.status;
  o["action"] = p.action;
  o["output"] = p.output;
  o["dependencies"] = text_list<J>(p.dependencies);
  o["promoted"] = opt_value<J>(p.promoted);
}

template <class J>
void put(J& o, const SystemStepContent& p) {
  o["event"] = p.event;
  o["message"] = optional_text<J>(p.message);
  o["title"] = optional_text<J>(p.title);
  o["detail"] = optional_text<J>(p.detail);
}

// For a system step ordered_json gives content_type, event, message, title, detail, while
// nlohmann::json gives content_type, detail, event, message, title from the same assignments.
template <class J>
J content_json(const StepContent& c) {
  J o = J::object();
  o["content_type"] = c.content_type();
  std::visit([&](const auto& p) { put(o, p); }, c.value);
  return o;
}

}  // namespace

// The index is not checked, so `kind` has to be one of the ten enumerators.
std::string_view step_content_tag(StepKind kind) {
  return kStepTags[static_cast<std::size_t>(kind)];
}

// The checks run from the outside in: the value is an object, the tag is there, it is a string, it
// is a known one. Each has its own error, and the payload is not looked at until the kind is
// settled.
ReadResult<StepContent> read_step_content(const Json& value) {
  Fields f(value, "StepContent");
  if (f.error()) return std::unexpected(*f.error());
  const Json* tag = f.find("content_type");
  if (!tag) return std::unexpected(json::missing_field("content_type"));
  std::vector<std::string_view> tags(kStepTags.begin(), kStepTags.end());
  if (!tag->is_string()) {
    return std::unexpected(json::tag_not_a_string("content_type", json::kind_name(*tag), tags));
  }
  const auto& text = tag->get_ref<const std::string&>();
  // One past the last tag stands for not found. The tags differ from one another, so the loop can
  // run on after a match without changing the result.
  std::size_t index = kStepTags.size();
  for (std::size_t i = 0; i < kStepTags.size(); ++i) {
    if (kStepTags[i] == text) index = i;
  }
  if (index == kStepTags.size()) return std::unexpected(json::unknown_variant(text, tags));
  StepContent out;
  if (auto e = read_kind<0>(f, index, out)) return std::unexpected(std::move(*e));
  return out;
}

namespace {

// Gives an empty payload of the kind at `index`, by the same counting as `read_kind`. It is needed
// just for the keys such a payload is written with.
template <std::size_t I = 0>
StepContent default_of_kind(std::size_t index) {
  if constexpr (I < std::variant_size_v<decltype(StepContent::value)>) {
    if (index != I) return default_of_kind<I + 1>(index);
    StepContent c;
    c.value.template emplace<I>();
    return c;
  } else {
    return {};
  }
}

// The members of a stored step whose values are not records of ours: the free JSON values
// (outputs, answers) and members the kind does not have, which are skipped unread. Inside them
// a repeated key is data, not a fault; the later member wins, as in any JSON object model.
std::vector<std::string> free_members(const Json& doc) {
  std::vector<std::string> out;
  // Without a known tag the list stays empty, which makes the last parse in
  // `deserialize_step_content` refuse repeated keys everywhere.
  if (!doc.is_object()) return out;
  auto tag = doc.find("content_type");
  if (tag == doc.end() || !tag->is_string()) return out;
  auto kind = std::find(kStepTags.begin(), kStepTags.end(), tag->get_ref<const std::string&>());
  if (kind == kStepTags.end()) return out;
  const auto index = static_cast<std::size_t>(kind - kStepTags.begin());
  // Works as the list of known keys because a default payload is written with all its fields,
  // empty options included as null.
  const Json known = step_content_stored_json(default_of_kind(index));
  const bool free_output = index == static_cast<std::size_t>(StepKind::ExecutePythonResult) ||
                           index == static_cast<std::size_t>(StepKind::WriteupResult);
  const bool free_responses = index == static_cast<std::size_t>(StepKind::AskUserResult);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    if (!known.contains(key) || (free_output && key == "output") ||
        (free_responses && key == "responses")) {
      // Kept as a JSON pointer from the root, "/output" for the member "output", to be compared
      // with the parent path the parser reports.
      out.push_back("/" + json::pointer_segment(key));
    }
  }
  return out;
}

}  // namespace

// Parses once in the usual case. If the strict parse fails, a second one accepts repeated keys to
// learn the kind, and a third allows them just inside the free members of that kind; its document
// is the one read.
ReadResult<StepContent> deserialize_step_content(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (doc) return read_step_content(*doc);
  // Where the free values sit depends on the kind, which is known only once the text has been
  // read; a text that fails for another reason than a repeated key fails here with that reason.
  json::ReadOptions lenient;
  lenient.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto any = json::parse_strict(text, lenient);
  if (!any) return std::unexpected(ReadError(any.error().display()));
  const std::vector<std::string> free = free_members(*any);
  json::ReadOptions options;
  options.allow_duplicate_key = [&free](std::string_view parent, std::string_view) {
    for (const std::string& root : free) {
      // For the root "/output" the parents "/output" and "/output/rows" match, while "/outputs"
      // does not because of the slash test. The index is in range: a parent that starts with the
      // root and differs from it is longer.
      if (parent == root || (parent.starts_with(root) && parent[root.size()] == '/')) return true;
    }
    return false;
  };
  auto read = json::parse_strict(text, options);
  if (!read) return std::unexpected(ReadError(read.error().display()));
  return read_step_content(*read);
}

nlohmann::ordered_json step_content_ordered_json(const StepContent& content) {
  return content_json<nlohmann::ordered_json>(content);
}

std::string serialize_step_content(const StepContent& content) {
  return json::dump_ordered(step_content_ordered_json(content));
}

Json step_content_stored_json(const StepContent& content) { return content_json<Json>(content); }

std::string stored_step_content_text(const StepContent& content) {
  return json::dump_sorted(step_content_stored_json(content));
}

}  // namespace kestrin::research
