/*
 * Rewrites the stored text of a step into the written form without building a `StepContent`.
 * `Tape` scans the text once into a flat list of nodes that view it, and refuses whatever is not
 * in the writers' own form; `Writer` then walks the field tables and copies the raw values in
 * declaration order. A false result means that this short way does not apply to the text, and the
 * output is cut back to its former length. The nodes point into the stored text, which therefore
 * has to stay unchanged until the writing is done.
 */
#include "research/stored_step_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "json/json.hpp"
#include "json/string_scan.hpp"

namespace kestrin::research {
namespace {

// ---------------------------------------------------------------------------------------------
// The text's structure: one pass over it, each value a node in document order, a container's
// nodes right after it.

enum class NodeType : uint8_t { Null, Bool, Int, Float, String, Array, Object };

// In {"a":[1,2],"b":3} node 0 is the object with count 2 and end 5, node 1 the array with end 4,
// nodes 2 and 3 its items and node 4 the value of "b". Going to `end` thus skips a whole subtree
// and lands on the next sibling.
struct Node {
  NodeType type = NodeType::Null;
  uint32_t end = 0;       // one past the last node of this node's subtree
  uint32_t count = 0;     // a container's members or items
  std::string_view key;   // an object member's key, quotes excluded
  std::string_view raw;   // the value's text
};

// Stands for a member that is not there; 0 would not do, being the index of the root.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Deeper texts are left to the full read.
constexpr int kMaxDepth = 64;
// Integers of more digits may not fit the readers' 64-bit forms.
constexpr size_t kMaxIntegerDigits = 18;
// The nodes kept between steps on a thread; a larger tape is given back after its step.
constexpr size_t kKeptNodes = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters of a string's text (quotes excluded) in the writers' own form: the escapes
// \" \\ \b \t \n \f \r and \u00xx.
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {
        unsigned code = 0;
        std::from_chars(raw.data() + i + 1, raw.data() + i + 5, code, 16);
        out.push_back(static_cast<char>(code));
        i += 4;
        break;
      }
      default:  // a quote or a backslash
        out.push_back(e);
        break;
    }
  }
}

// Whether key `b` follows key `a` in the order of an object's keys as stored (ascending bytes
// of the characters, not of their escapes).
bool ascending(std::string_view a, bool a_escaped, std::string_view b, bool b_escaped) {
  // Without escapes the raw bytes are the characters and can be compared in place. With them the
  // order may differ: a key starting with a line feed (byte 10) sorts before "A" (65), but its
  // escaped text starts with a backslash (92) and would sort after it.
  if (!a_escaped && !b_escaped) return a < b;
  // Kept per thread so that their memory is reused; there are two because both keys are needed at
  // once.
  thread_local std::string x;
  thread_local std::string y;
  unescape(a, x);
  unescape(b, y);
  return x < y;
}

// A recursive descent over the text with `i_` as the one cursor. A method that accepts a token or
// value leaves the cursor just past it; a refused value ends the whole read, so neither cursor nor
// nodes are rolled back.
class Tape {
 public:
  explicit Tape(std::vector<Node>& nodes) : nodes_(nodes) { nodes_.clear(); }

  // True when `text` is one compact value (blanks allowed around it) whose every string, number
  // and key is in the writers' own form and whose objects list their keys in ascending order.
  bool read(std::string_view text) {
    s_ = text;
    i_ = 0;
    skip_blanks();
    if (!value(0)) return false;
    skip_blanks();
    // Text left over after the value refuses the read.
    return i_ == s_.size();
  }

  const Node& operator[](uint32_t i) const { return nodes_[i]; }

 private:
  // Called just before and after the root value. A blank between the tokens inside is not skipped,
  // so an indented text is refused.
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // After a member or an item: a comma (`more` then) or the container's `closer`, passed over.
  bool separator(char closer, bool& more) {
    // A comma before the closer, as in [1,], is refused one step later: `more` is true, and the
    // next value or key does not start with a bracket or brace that closes.
    more = at(',');
    if (!more && !at(closer)) return false;
    ++i_;
    return true;
  }

  // Returns an index and not a reference, because nodes added later may move the vector's storage.
  uint32_t open(NodeType type) {
    nodes_.push_back(Node{type, 0, 0, {}, {}});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  // Has to run after the whole subtree has been added and with the cursor just past the value,
  // since `end` and `raw` are taken from those two positions.
  void close(uint32_t node, uint32_t count, size_t start) {
    nodes_[node].end = static_cast<uint32_t>(nodes_.size());
    nodes_[node].count = count;
    nodes_[node].raw = s_.substr(start, i_ - start);
  }

  bool string_token(std::string_view& token, bool& escaped) {
    const json::StringToken t = json::scan_string(s_, i_);
    if (t.end == 0 || !t.own_form) return false;
    token = s_.substr(i_, t.end - i_);
    // Pure ASCII is well-formed UTF-8 by definition, so the check is run just for tokens with
    // other bytes.
    if (t.non_ascii && !json::well_formed_utf8(token)) return false;
    escaped = t.escaped;
    i_ = t.end;
    return true;
  }

  bool literal(std::string_view word, NodeType type) {
    // Near the end of the text `substr` gives a shorter piece, which then differs from the word,
    // so a cut-off "tru" is refused without reading past the end.
    if (s_.substr(i_, word.size()) != word) return false;
    const size_t start = i_;
    const uint32_t node = open(type);
    i_ += word.size();
    close(node, 0, start);
    return true;
  }

  // Looks ahead with `j` and moves the cursor once the number is accepted. It also receives the
  // characters that start no JSON value, which fail for want of a digit.
  bool number() {
    const size_t start = i_;
    size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    const size_t digits = j;
    while (j < s_.size() && is_digit(s_[j])) ++j;
    if (j == digits) return false;
    // Counted without the sign. The largest integer of 18 digits, 999999999999999999, lies below
    // 2^63, so the conversion to `int64_t` in `Writer::value` cannot overflow.
    const size_t integer_digits = j - digits;
    bool integral = true;
    if (j < s_.size() && s_[j] == '.') {
      integral = false;
      const size_t from = ++j;
      while (j < s_.size() && is_digit(s_[j])) ++j;
      if (j == from) return false;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      integral = false;
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      const size_t from = j;
      while (j < s_.size() && is_digit(s_[j])) ++j;
      if (j == from) return false;
    }
    const std::string_view token = s_.substr(start, j - start);
    NodeType type = NodeType::Int;
    if (integral) {
      // No leading zero and no "-0": the writers write neither.
      if (integer_digits > kMaxIntegerDigits) return false;
      // A lone "0" passes: one digit, and no sign before it. "07" fails on the digit count and
      // "-0" on `digits > start`.
      if (s_[digits] == '0' && (integer_digits > 1 || digits > start)) return false;
    } else {
      // A fraction or an exponent stands as it is only when it is the writers' shortest form
      // of the number it reads as.
      double d = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
      if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(d)) {
        return false;
      }
      // "1.50" reads as 1.5, is written as "1.5" and is therefore refused. The same comparison
      // catches the leading zero of "01.5", which the integer branch does not see.
      if (json::dump_sorted(nlohmann::json(d)) != token) return false;
      type = NodeType::Float;
    }
    const uint32_t node = open(type);
    i_ = j;
    close(node, 0, start);
    return true;
  }

  // The root has depth 0; a value at depth 64 is still taken and one at 65 refuses the text, which
  // bounds the recursion. A container's node is opened before its children are read, which puts
  // the nodes in document order.
  bool value(int depth) {
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    const size_t start = i_;
    switch (s_[i_]) {
      case '"': {
        std::string_view token;
        bool escaped = false;
        const uint32_t node = open(NodeType::String);
        if (!string_token(token, escaped)) return false;
        close(node, 0, start);
        return true;
      }
      case '{': {
        const uint32_t node = open(NodeType::Object);
        ++i_;
        uint32_t count = 0;
        std::string_view last;
        bool last_escaped = false;
        bool more = !at('}');
        // The closer of an empty object is passed over here, because `separator`, which does it
        // otherwise, is not called when the loop does not run.
        if (!more) ++i_;
        while (more) {
          if (!at('"')) return false;
          std::string_view key;
          bool escaped = false;
          if (!string_token(key, escaped)) return false;
          key = key.substr(1, key.size() - 2);
          // The comparison is strict, so a repeated key is refused just like one out of order.
          if (count > 0 && !ascending(last, last_escaped, key, escaped)) return false;
          last = key;
          last_escaped = escaped;
          if (!at(':')) return false;
          ++i_;
          // The index the member's value is about to get. The key is stored after the value has
          // been read, because the node does not exist before that.
          const auto member = static_cast<uint32_t>(nodes_.size());
          if (!value(depth + 1)) return false;
          nodes_[member].key = key;
          ++count;
          if (!separator('}', more)) return false;
        }
        close(node, count, start);
        return true;
      }
      case '[': {
        const uint32_t node = open(NodeType::Array);
        ++i_;
        uint32_t count = 0;
        bool more = !at(']');
        if (!more) ++i_;
        while (more) {
          if (!value(depth + 1)) return false;
          ++count;
          if (!separator(']', more)) return false;
        }
        close(node, count, start);
        return true;
      }
      case 't':
        return literal("true", NodeType::Bool);
      case 'f':
        return literal("false", NodeType::Bool);
      case 'n':
        return literal("null", NodeType::Null);
      default:
        return number();
    }
  }

  std::vector<Node>& nodes_;
  std::string_view s_;
  size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The records as their readers read them and their writers write them: fields in declaration
// order, each with the JSON it takes and what an absent field is written as.

enum class Kind : uint8_t {
  Text,        // a string
  Bool,        // true or false
  I32,         // an integer in the signed 32-bit range
  I64,         // an integer
  TextList,    // an array of strings
  Free,        // any value, kept as it stands
  FreeList,    // an array of any values
  Record,      // an object of `record`
  RecordList,  // an array of objects of `record`
  BlockList,   // an array of action blocks, each told by its "type"
};

// Required: absent or null refuses the read. Optional: absent or null is written as null.
// Defaulted: absent is written as `absent`, null refuses the read.
enum class Need : uint8_t { Required, Optional, Defaulted };

// Declared ahead because the two types refer to each other: a field may point to a record, and a
// record lists fields.
struct Record;

// `absent` is JSON text that is copied as it is, so a default string includes its quotes. `record`
// is set for the kinds `Record` and `RecordList` and stays null for the rest.
struct Field {
  std::string_view key;
  Kind kind;
  Need need;
  std::string_view absent = {};
  const Record* record = nullptr;
};

// Holds just a view of its fields, which is why each field list is a named constant of static
// lifetime. The order in that list is the order in which the fields are written.
struct Record {
  std::span<const Field> fields;
};

struct Tagged {
  std::string_view tag;
  const Record* record;
};

constexpr Field req(std::string_view key, Kind kind = Kind::Text) {
  return Field{key, kind, Need::Required};
}
constexpr Field opt(std::string_view key, Kind kind = Kind::Text) {
  return Field{key, kind, Need::Optional};
}
constexpr Field def(std::string_view key, Kind kind, std::string_view absent) {
  return Field{key, kind, Need::Defaulted, absent};
}
// Stores the address of `record`, so it has to be given one of the constants below and not a
// temporary.
constexpr Field nested(std::string_view key, Kind kind, Need need, const Record& record,
                       std::string_view absent = {}) {
  return Field{key, kind, need, absent, &record};
}

// Records nested in steps and blocks.
constexpr Field kQuestionOptionFields[] = {req("value"), req("label")};
constexpr Record kQuestionOption{kQuestionOptionFields};
constexpr Field kQuestionFields[] = {
    req("id"), req("type"), req("text"), opt("placeholder"),
    nested("options", Kind::RecordList, Need::Defaulted, kQuestionOption, "[]")};
constexpr Record kQuestion{kQuestionFields};
constexpr Field kCredentialFieldFields[] = {req("key"), req("context")};
constexpr Record kCredentialField{kCredentialFieldFields};
constexpr Field kSkillExpansionFields[] = {req("skill_key"), req("prompt_snapshot"),
                                           def("builtin", Kind::Bool, "false")};
constexpr Record kSkillExpansion{kSkillExpansionFields};
constexpr Field kNoteItemFields[] = {req("type"), req("text")};
constexpr Record kNoteItem{kNoteItemFields};
constexpr Field kChartReviewFields[] = {req("has_issues", Kind::Bool), opt("issue_summary"),
                                        opt("fix_suggestion")};
constexpr Record kChartReview{kChartReviewFields};

// The payloads of the action blocks, after their "type".
constexpr Field kCodeBlockFields[] = {req("title"), opt("filename"), req("code")};
// One table for three tags, as the three code kinds share a payload type. A block without
// "filename" is written with null there.
constexpr Record kCodeBlock{kCodeBlockFields};
constexpr Field kAskUserBlockFields[] = {
    req("context"), nested("questions", Kind::RecordList, Need::Required, kQuestion)};
constexpr Record kAskUserBlock{kAskUserBlockFields};
// "key" and "context" are required on the block itself, even when an entry of "credentials" has
// them.
constexpr Field kSetCredentialBlockFields[] = {
    nested("credentials", Kind::RecordList, Need::Defaulted, kCredentialField, "[]"), req("key"),
    req("context")};
constexpr Record kSetCredentialBlock{kSetCredentialBlockFields};
constexpr Field kReadFileBlockFields[] = {req("path")};
constexpr Record kReadFileBlock{kReadFileBlockFields};
constexpr Field kEditFileBlockFields[] = {req("path"), req("title"),
                                          def("replace_all", Kind::Bool, "false"),
                                          req("old_string"), req("new_string")};
constexpr Record kEditFileBlock{kEditFileBlockFields};
constexpr Field kOverwriteFileBlockFields[] = {req("path"), req("title"), req("code")};
constexpr Record kOverwriteFileBlock{kOverwriteFileBlockFields};
constexpr Field kRerunFileBlockFields[] = {req("path"), req("title")};
constexpr Record kRerunFileBlock{kRerunFileBlockFields};
// The raw string is two quote characters, so a missing title is written as an empty JSON string.
constexpr Field kInstallDependencyBlockFields[] = {def("title", Kind::Text, R"("")"),
                                                   def("packages", Kind::TextList, "[]"),
                                                   def("find_links", Kind::TextList, "[]")};
constexpr Record kInstallDependencyBlock{kInstallDependencyBlockFields};
constexpr Field kRemoveDependencyBlockFields[] = {def("title", Kind::Text, R"("")"),
                                                  def("packages", Kind::TextList, "[]")};
constexpr Record kRemoveDependencyBlock{kRemoveDependencyBlockFields};
constexpr Field kListDependenciesBlockFields[] = {def("title", Kind::Text, R"("")")};
constexpr Record kListDependenciesBlock{kListDependenciesBlockFields};
constexpr Field kTodosBlockFields[] = {def("items", Kind::TextList, "[]")};
constexpr Record kTodosBlock{kTodosBlockFields};
constexpr Field kDoneBlockFields[] = {opt("context"), opt("methodology"),
                                      def("limitations", Kind::TextList, "[]"),
                                      opt("follow_up_prompt"),
                                      def("follow_ups", Kind::TextList, "[]")};
constexpr Record kDoneBlock{kDoneBlockFields};
constexpr Field kThinkingBlockFields[] = {def("text", Kind::Text, R"("")")};
constexpr Record kThinkingBlock{kThinkingBlockFields};
constexpr Field kUnwrappedBlockFields[] = {req("text")};
constexpr Record kUnwrappedBlock{kUnwrappedBlockFields};

// Searched by tag, so the order of the entries has no effect here, unlike in `BlockKind`.
constexpr std::array<Tagged, 16> kBlocks = {{
    {"execute_python", &kCodeBlock},
    {"writeup", &kCodeBlock},
    {"flarn_app", &kCodeBlock},
    {"ask_user", &kAskUserBlock},
    {"set_credential", &kSetCredentialBlock},
    {"read_file", &kReadFileBlock},
    {"edit_file", &kEditFileBlock},
    {"overwrite_file", &kOverwriteFileBlock},
    {"rerun_file", &kRerunFileBlock},
    {"install_dependency", &kInstallDependencyBlock},
    {"remove_dependency", &kRemoveDependencyBlock},
    {"list_dependencies", &kListDependenciesBlock},
    {"todos", &kTodosBlock},
    {"done", &kDoneBlock},
    {"thinking", &kThinkingBlock},
    {"unwrapped", &kUnwrappedBlock},
}};

// The step contents, after their "content_type".
constexpr Field kHumanFields[] = {
    req("text"), def("hidden", Kind::Bool, "false"), def("uploaded_files", Kind::TextList, "[]"),
    def("source", Kind::Text, R"("typed")"),
    nested("skill_expansions", Kind::RecordList, Need::Defaulted, kSkillExpansion, "[]")};
constexpr Record kHuman{kHumanFields};
// "hidden" comes after "parsed" here and before "uploaded_files" in a human step, as in the
// matching `put` overloads.
constexpr Field kAssistantFields[] = {req("text"), def("premature_done", Kind::Bool, "false"),
                                      def("parsed", Kind::BlockList, "[]"),
                                      def("hidden", Kind::Bool, "false")};
constexpr Record kAssistant{kAssistantFields};
// Keys, order, needs and defaults have to agree with `read_fields` and `put` for the same kind in
// step_content.cpp, or the two ways of writing one row give different texts. This goes for the
// other contents too.
constexpr Field kExecutePythonFields[] = {
    req("status"),
    opt("title"),
    def("code", Kind::Text, R"("")"),
    def("filename", Kind::Text, R"("")"),
    opt("output", Kind::Free),
    opt("summary"),
    opt("elapsed_ms", Kind::I64),
    nested("notes", Kind::RecordList, Need::Defaulted, kNoteItem, "[]"),
    nested("chart_review", Kind::Record, Need::Optional, kChartReview),
    def("exit_code", Kind::I32, "0"),
    opt("version", Kind::I32)};
constexpr Record kExecutePython{kExecutePythonFields};
constexpr Field kWriteupFields[] = {
    req("status"),
    opt("title"),
    def("code", Kind::Text, R"("")"),
    def("filename", Kind::Text, R"("")"),
    opt("output", Kind::Free),
    opt("summary"),
    opt("elapsed_ms", Kind::I64),
    nested("notes", Kind::RecordList, Need::Defaulted, kNoteItem, "[]"),
    def("exit_code", Kind::I32, "0"),
    opt("version", Kind::I32)};
constexpr Record kWriteup{kWriteupFields};
// "output" is text here but free in the two records above, so an object stored under it refuses
// the step.
constexpr Field kFlarnAppFields[] = {
    req("status"),
    opt("title"),
    def("code", Kind::Text, R"("")"),
    def("filename", Kind::Text, R"("")"),
    def("output", Kind::Text, R"("")"),
    def("exit_code", Kind::I32, "0"),
    opt("elapsed_ms", Kind::I64),
    opt("port", Kind::I32),
    opt("screenshot"),
    nested("chart_review", Kind::Record, Need::Optional, kChartReview),
    opt("version", Kind::I32)};
constexpr Record kFlarnApp{kFlarnAppFields};
constexpr Field kAskUserFields[] = {req("status"), req("output"),
                                    def("responses", Kind::FreeList, "[]")};
constexpr Record kAskUser{kAskUserFields};
constexpr Field kSetCredentialFields[] = {req("status"), req("output")};
constexpr Record kSetCredential{kSetCredentialFields};
constexpr Field kReadFileFields[] = {req("status"), req("path"), def("code", Kind::Text, R"("")"),
                                     opt("version", Kind::I32), opt("error")};
constexpr Record kReadFile{kReadFileFields};
constexpr Field kDependencyFields[] = {req("status"), req("action"), req("output"),
                                       def("dependencies", Kind::TextList, "[]"),
                                       opt("promoted", Kind::Bool)};
constexpr Record kDependency{kDependencyFields};
// "details" is not listed, so `fields` alone would drop it; `Writer::content` looks for it first.
constexpr Field kSystemFields[] = {req("event"), opt("message"), opt("title"), opt("detail")};
constexpr Record kSystem{kSystemFields};

constexpr std::array<Tagged, 10> kContents = {{
    {"human", &kHuman},
    {"assistant", &kAssistant},
    {"result_execute_python", &kExecutePython},
    {"result_writeup", &kWriteup},
    {"result_flarn_app", &kFlarnApp},
    {"result_ask_user", &kAskUser},
    {"result_set_credential", &kSetCredential},
    {"result_read_file", &kReadFile},
    {"result_dependencies", &kDependency},
    {"system", &kSystem},
}};

// ---------------------------------------------------------------------------------------------
// The written form, from the tape by the tables.

class Writer {
 public:
  // Appends to `out` as it goes and leaves the partial text there on failure; the caller has to
  // cut it off.
  Writer(const Tape& tape, std::string& out) : tape_(tape), out_(out) {}

  bool content(uint32_t object) {
    // The tables hold addresses of constants, so the record found also tells the kind; the
    // comparison with `&kSystem` below relies on that.
    const Record* record = tagged(object, "content_type", kContents);
    if (!record) return false;
    // The agent's cut-off notice keeps its reply text under "details", which the reader takes
    // for the detail: such rows are read in full.
    if (record == &kSystem && member(object, "details") != kNone) return false;
    out_ += R"({"content_type":)";
    out_ += tape_[member(object, "content_type")].raw;
    // Passes false for `first` because the tag is already written, so the first field needs a
    // comma before it.
    if (!fields(*record, object, false)) return false;
    out_.push_back('}');
    return true;
  }

 private:
  // The member of `object` named `key`.
  uint32_t member(uint32_t object, std::string_view key) const {
    // The first member is the node right after the object, and each further one starts at the
    // `end` of the one before, so nested values are not searched. An empty object gives `kNone` at
    // once.
    uint32_t at = object + 1;
    for (uint32_t k = 0; k < tape_[object].count; ++k) {
      if (tape_[at].key == key) return at;
      at = tape_[at].end;
    }
    return kNone;
  }

  // The record named by the string member `key` of `object`.
  template <size_t N>
  const Record* tagged(uint32_t object, std::string_view key,
                       const std::array<Tagged, N>& table) const {
    // A value that is not an object, a tag that is missing or not a string, and an unknown tag all
    // give null, which the callers turn into a refusal.
    if (tape_[object].type != NodeType::Object) return nullptr;
    const uint32_t tag = member(object, key);
    if (tag == kNone || tape_[tag].type != NodeType::String) return nullptr;
    const std::string_view raw = tape_[tag].raw;
    const std::string_view text = raw.substr(1, raw.size() - 2);
    for (const Tagged& t : table) {
      if (t.tag == text) return t.record;
    }
    return nullptr;
  }

  // Goes by the record and not by the object, which gives the declaration order and drops members
  // the record does not list. A system row with just "event":"x" becomes
  // "event":"x","message":null,"title":null,"detail":null after its tag.
  bool fields(const Record& record, uint32_t object, bool first) {
    for (const Field& f : record.fields) {
      out_ += first ? "\"" : ",\"";
      first = false;
      out_ += f.key;
      out_ += "\":";
      const uint32_t m = member(object, f.key);
      if (m == kNone) {
        if (f.need == Need::Required) return false;
        // A default is copied straight from the table and is not checked against the field's kind.
        out_ += f.need == Need::Optional ? std::string_view("null") : f.absent;
        continue;
      }
      if (tape_[m].type == NodeType::Null) {
        // Null does not count as absent for a defaulted field: a missing "hidden" is written as
        // false, while "hidden":null refuses the step.
        if (f.need != Need::Optional) return false;
        out_ += "null";
        continue;
      }
      if (!value(f, m)) return false;
    }
    return true;
  }

  // An empty array passes, whatever the type. Nested containers count as one item each, since the
  // step to the next item goes by `end`.
  bool items_are(uint32_t array, NodeType type) const {
    uint32_t at = array + 1;
    for (uint32_t k = 0; k < tape_[array].count; ++k) {
      if (tape_[at].type != type) return false;
      at = tape_[at].end;
    }
    return true;
  }

  bool object(const Record& record, uint32_t node) {
    if (tape_[node].type != NodeType::Object) return false;
    out_.push_back('{');
    if (!fields(record, node, true)) return false;
    out_.push_back('}');
    return true;
  }

  // A block of unknown type refuses the whole step and not just the block, because the false is
  // passed up through `each_item`, `value` and `fields`.
  bool block(uint32_t node) {
    const Record* record = tagged(node, "type", kBlocks);
    if (!record) return false;
    out_ += R"({"type":)";
    out_ += tape_[member(node, "type")].raw;
    if (!fields(*record, node, false)) return false;
    out_.push_back('}');
    return true;
  }

  // `each` has to append the text of the item at the index it is given; the brackets and commas
  // are added here.
  template <class Each>
  bool each_item(uint32_t array, Each&& each) {
    if (tape_[array].type != NodeType::Array) return false;
    out_.push_back('[');
    uint32_t at = array + 1;
    for (uint32_t k = 0; k < tape_[array].count; ++k) {
      if (k > 0) out_.push_back(',');
      if (!each(at)) return false;
      at = tape_[at].end;
    }
    out_.push_back(']');
    return true;
  }

  // Kinds that break out of the switch are copied as raw text at the end. Records, record lists
  // and blocks return early, because their keys have to be put in a different order.
  bool value(const Field& f, uint32_t node) {
    const Node& v = tape_[node];
    switch (f.kind) {
      case Kind::Text:
        if (v.type != NodeType::String) return false;
        break;
      case Kind::Bool:
        if (v.type != NodeType::Bool) return false;
        break;
      case Kind::I32: {
        if (v.type != NodeType::Int) return false;
        int64_t n = 0;
        std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), n);
        // The conversion before it succeeds, as an `Int` node has at most 18 digits. 2147483647
        // passes and 2147483648 refuses the step.
        if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
          return false;
        }
        break;
      }
      case Kind::I64:
        if (v.type != NodeType::Int) return false;
        break;
      case Kind::TextList:
        if (v.type != NodeType::Array || !items_are(node, NodeType::String)) return false;
        break;
      // Taken with its keys in ascending order at all depths, which is also how `opt_json` hands
      // on such a value when the step is read in full.
      case Kind::Free:
        break;
      case Kind::FreeList:
        if (v.type != NodeType::Array) return false;
        break;
      case Kind::Record:
        return object(*f.record, node);
      case Kind::RecordList:
        return each_item(node, [&](uint32_t item) { return object(*f.record, item); });
      case Kind::BlockList:
        return each_item(node, [&](uint32_t item) { return block(item); });
    }
    // Copying is enough because `Tape` has accepted only strings and numbers spelled as the
    // writers spell them.
    out_ += v.raw;
    return true;
  }

  const Tape& tape_;
  std::string& out_;
};

}  // namespace

// `stored` must not view the text of `out`, since appending may move that buffer while the nodes
// still point into it.
bool append_written_from_stored(std::string_view stored, std::string& out) {
  thread_local std::vector<Node> nodes;
  Tape tape(nodes);
  bool written = false;
  // Taken before anything is appended, so that what the caller already had in `out` survives a
  // refusal.
  const size_t mark = out.size();
  if (tape.read(stored)) {
    Writer writer(tape, out);
    written = writer.content(0);
    if (!written) out.resize(mark);
  }
  // Assigning an empty vector gives the memory back, which `clear` would not do. It has to come
  // last, as the tape and the writer work on these nodes.
  if (nodes.capacity() > kKeptNodes) nodes = std::vector<Node>();
  return written;
}

}  // namespace kestrin::research
