// The one JSON module of the backend. Reading is strict: a document must be exactly one value
// (whitespace around it allowed), an object may not repeat a key, nesting is limited, and every
// error carries the line and column at which reading stopped. Invalid UTF-8 fails no write and,
// unless the reader is told to refuse it, no read: each ill-formed sequence becomes U+FFFD.
// Writers are compact, either with keys in ascending order (`nlohmann::json`) or in the order the
// document declares them (`nlohmann::ordered_json`). The typed readers give the exact texts that
// record decoders show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::json {

// Where reading stopped: `line` counts from 1; `column` counts the characters (not bytes) read
// on that line, so the offending character itself is included and 0 means the start of a line.
struct Position {
  size_t line = 0;
  size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct JsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string display() const;
};

struct ReadOptions {
  // Arrays and objects nested this many levels deep or more are refused ("[]" is one level).
  size_t max_depth = 128;
  // Consulted when an object repeats a key; `parent` is the JSON pointer of that object ("" for
  // the top level). Returning true lets the later member replace the earlier one. Unset: every
  // repeated key is an error.
  std::function<bool(std::string_view parent, std::string_view key)> allow_duplicate_key = nullptr;
  // Stored texts are read repaired whatever they hold; false refuses a text with an ill-formed
  // UTF-8 sequence instead ("invalid UTF-8", at the first such byte), for input that its sender
  // can still correct.
  bool repair_invalid_utf8 = true;
};

std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text,
                                                      const ReadOptions& options = {});
std::expected<nlohmann::ordered_json, JsonError> parse_strict_ordered(
    std::string_view text, const ReadOptions& options = {});

// The fast reader, for hot paths whose input is small and almost always well-formed (the chunks
// of a streamed reply). Same grammar as parse_strict: one value, white space around it and
// nothing else after it (a NUL byte anywhere is refused). It differs in that a repeated key is
// accepted (the later member wins), nesting is not limited, invalid UTF-8 is refused rather
// than replaced, and a failure gives no reason: a caller that needs one reads the text again
// with parse_strict.
std::optional<nlohmann::json> parse_fast(std::string_view text);
// parse_fast keeping the document's key order; a repeated key keeps the place of its first member.
std::optional<nlohmann::ordered_json> parse_fast_ordered(std::string_view text);

// Where each value of a parsed document ended, so that a record decoder working on the tree can
// report where a value it refuses ended. Kept compactly whatever the document's shape: one small
// record per value (its parent, its key or index, its end offset) and the text itself; a line and
// column are worked out only when asked for.
class ValueEnds {
 public:
  // The end of the value at the JSON pointer `pointer` ("" for the root, "/a/0" ...), or of its
  // nearest recorded ancestor; {0, 0} for a document without values.
  Position end_of(std::string_view pointer) const;

 private:
  friend struct ValueEndsWriter;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Node {
    size_t parent;     // kNone for the root
    size_t key_begin;  // the member's key in keys_, or the element's index
    uint32_t key_size;
    bool keyed;  // a member of an object (else an element of an array, or the root)
    size_t end;  // offset into text_ just after the value
  };
  std::vector<Node> nodes_;
  std::string keys_;
  std::string text_;
};

// A parsed document together with the end of each of its values.
struct LocatedDocument {
  nlohmann::ordered_json value;
  ValueEnds ends;
  Position end_of(std::string_view pointer) const { return ends.end_of(pointer); }
};
std::expected<LocatedDocument, JsonError> parse_strict_located(std::string_view text,
                                                               const ReadOptions& options = {});

// One JSON pointer segment ("~" and "/" escaped).
std::string pointer_segment(std::string_view key);

// Compact text (no whitespace at all). Control characters are escaped, everything else,
// non-ASCII included, is written as UTF-8; invalid UTF-8 becomes U+FFFD.
std::string dump_sorted(const nlohmann::json& value);
std::string dump_ordered(const nlohmann::ordered_json& value);
// Indented by `indent` spaces per level, one member or element per line, "key": value.
std::string dump_ordered_pretty(const nlohmann::ordered_json& value, int indent = 2);
// Appends `text` as a JSON string, as the compact writers write a string. Whether it went out as
// it is: false when it was not valid UTF-8 and so reads back with U+FFFD in its place.
bool append_string(std::string& out, std::string_view text);

// Typed readers for record decoding. Integers must be JSON integers (1.0 and 1e3 are not) in the
// target's range; the error texts name what was expected and what was found.
std::expected<int32_t, std::string> as_i32(const nlohmann::json& v);
std::expected<int64_t, std::string> as_i64(const nlohmann::json& v);
std::expected<uint16_t, std::string> as_u16(const nlohmann::json& v);
std::expected<uint32_t, std::string> as_u32(const nlohmann::json& v);
std::expected<uint64_t, std::string> as_u64(const nlohmann::json& v);
std::expected<double, std::string> as_f64(const nlohmann::json& v);
std::expected<bool, std::string> as_bool(const nlohmann::json& v);
std::expected<std::string, std::string> as_string(const nlohmann::json& v);

std::expected<int32_t, std::string> as_i32(const nlohmann::ordered_json& v);
std::expected<int64_t, std::string> as_i64(const nlohmann::ordered_json& v);
std::expected<uint16_t, std::string> as_u16(const nlohmann::ordered_json& v);
std::expected<uint32_t, std::string> as_u32(const nlohmann::ordered_json& v);
std::expected<uint64_t, std::string> as_u64(const nlohmann::ordered_json& v);
std::expected<double, std::string> as_f64(const nlohmann::ordered_json& v);
std::expected<bool, std::string> as_bool(const nlohmann::ordered_json& v);
std::expected<std::string, std::string> as_string(const nlohmann::ordered_json& v);

// "null", "a boolean", "an integer", "a floating-point number", "a string", "an array",
// "an object": the wording the typed readers use for what they found.
std::string_view kind_name(const nlohmann::json& v);
std::string_view kind_name(const nlohmann::ordered_json& v);

}  // namespace kestrin::json
