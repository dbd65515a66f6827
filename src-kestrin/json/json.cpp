#include "json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/utf8.hpp"

namespace kestrin::json {
namespace {

// The input side of the parser: a plain character iterator that also publishes how far the
// parser has read, so that errors found by the handler (not only by the lexer) have a position.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    if (furthest && p > *furthest) *furthest = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const TrackingIterator& o) const { return p == o.p; }
  bool operator!=(const TrackingIterator& o) const { return p != o.p; }
};

Position position_at(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Position pos{1, 0};
  for (size_t i = 0; i < offset; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++pos.line;
      pos.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++pos.column;
    }
  }
  return pos;
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Strips the library's "[json.exception...] parse error at line L, column C: " prefix; the
// position is reported by JsonError itself.
std::string lexer_message(const std::string& what) {
  std::string_view w = what;
  if (auto at = w.find("parse error"); at != std::string_view::npos) {
    if (auto colon = w.find(": ", at); colon != std::string_view::npos) w.remove_prefix(colon + 2);
  } else if (auto close = w.find("] "); close != std::string_view::npos) {
    w.remove_prefix(close + 2);
  }
  return std::string(w);
}

template <class J>
constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

// An object of the declared-order kind is a vector of members: finding a key in it is a scan. An
// object past this many members gets an index of its keys' hashes, so that reading one stays
// linear in the number of its members.
constexpr size_t kIndexFrom = 8;

}  // namespace

// Records the ends of values as the reader meets them (the friend of ValueEnds).
struct ValueEndsWriter {
  static constexpr size_t kNone = ValueEnds::kNone;
  static void set_text(ValueEnds& e, std::string_view text) { e.text_.assign(text); }
  static size_t add(ValueEnds& e, size_t parent, bool keyed, std::string_view key, size_t index) {
    ValueEnds::Node n{parent, index, 0, keyed, 0};
    if (keyed) {
      n.key_begin = e.keys_.size();
      n.key_size = static_cast<uint32_t>(key.size());
      e.keys_.append(key);
    }
    e.nodes_.push_back(n);
    return e.nodes_.size() - 1;
  }
  static void end(ValueEnds& e, size_t node, size_t offset) { e.nodes_[node].end = offset; }
  static void clear(ValueEnds& e) {
    e.nodes_.clear();
    e.keys_.clear();
    e.text_.clear();
  }
};

namespace {

template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // `later_wins`: every repeated key is accepted, its later member replacing the earlier one,
  // without asking the options (the fast reader's rule).
  StrictBuilder(std::string_view text, const ReadOptions& options, const char** furthest,
                ValueEnds* ends, bool later_wins)
      : text_(text),
        options_(options),
        furthest_(furthest),
        ends_(ends),
        later_wins_(later_wins),
        track_segments_(!later_wins && static_cast<bool>(options.allow_duplicate_key)) {}

  bool null() { return scalar(J(nullptr), false); }
  bool boolean(bool v) { return scalar(J(v), false); }
  bool number_integer(number_integer_t v) { return scalar(J(v), true); }
  bool number_unsigned(number_unsigned_t v) { return scalar(J(v), true); }
  bool number_float(number_float_t v, const string_t&) { return scalar(J(v), true); }
  bool string(string_t& v) { return scalar(J(std::move(v)), false); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (J* existing = find_member(f, k)) {
      if (!later_wins_ &&
          (!options_.allow_duplicate_key || !options_.allow_duplicate_key(pointer_of_top(), k))) {
        return fail(fmt::format("duplicate key \"{}\"", k));
      }
      pending_ = existing;
    } else {
      pending_ = add_member(f, k);
    }
    if (ends_ || track_segments_) pending_key_ = k;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (error_) return false;  // the handler's own refusal is already recorded
    std::string message = done_ && frames_.empty() ? "trailing characters after the JSON value"
                                                   : lexer_message(ex.what());
    Position pos = position_at(text_, position);
    error_ = JsonError{std::move(message), pos.line, pos.column};
    return false;
  }

  std::optional<JsonError>& error() { return error_; }
  J& root() { return root_; }

 private:
  struct Frame {
    J* value;
    // This container's own JSON pointer segment, escaped; kept only when a repeated key must be
    // reported with the pointer of its object.
    std::string segment;
    size_t next_index = 0;
    size_t node = ValueEndsWriter::kNone;
    // Hashes of the keys of a large declared-order object, to the members' positions.
    std::unique_ptr<std::unordered_multimap<size_t, size_t>> index;
  };

  size_t consumed() const { return static_cast<size_t>(*furthest_ - text_.data()); }

  bool fail(std::string message) {
    Position pos = position_at(text_, consumed());
    error_ = JsonError{std::move(message), pos.line, pos.column};
    return false;
  }

  // The JSON pointer of the innermost open container, built only when it is reported.
  std::string pointer_of_top() const {
    std::string out;
    for (size_t i = 1; i < frames_.size(); ++i) {
      out += '/';
      out += frames_[i].segment;
    }
    return out;
  }

  J* find_member(Frame& f, const string_t& k) {
    if constexpr (kOrdered<J>) {
      auto& members = static_cast<typename J::object_t::Container&>(
          f.value->template get_ref<typename J::object_t&>());
      if (!f.index) {
        for (auto& m : members) {
          if (m.first == k) return &m.second;
        }
        return nullptr;
      }
      auto [lo, hi] = f.index->equal_range(std::hash<std::string_view>{}(k));
      for (auto it = lo; it != hi; ++it) {
        if (members[it->second].first == k) return &members[it->second].second;
      }
      return nullptr;
    } else {
      auto& members = f.value->template get_ref<typename J::object_t&>();
      auto it = members.find(k);
      return it == members.end() ? nullptr : &it->second;
    }
  }

  J* add_member(Frame& f, const string_t& k) {
    if constexpr (kOrdered<J>) {
      // Appended to the members directly: the map's own insert would scan for the key again.
      auto& members = static_cast<typename J::object_t::Container&>(
          f.value->template get_ref<typename J::object_t&>());
      members.emplace_back(k, J());
      if (!f.index && members.size() >= kIndexFrom) {
        f.index = std::make_unique<std::unordered_multimap<size_t, size_t>>();
        for (size_t i = 0; i < members.size(); ++i) {
          f.index->emplace(std::hash<std::string_view>{}(members[i].first), i);
        }
      } else if (f.index) {
        f.index->emplace(std::hash<std::string_view>{}(k), members.size() - 1);
      }
      return &members.back().second;
    } else {
      return &(*f.value)[k];
    }
  }

  // Places `v` where the next value goes; returns it and the record of its end, if kept.
  std::pair<J*, size_t> place(J&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      size_t node = ends_ ? ValueEndsWriter::add(*ends_, ValueEndsWriter::kNone, false, {}, 0)
                          : ValueEndsWriter::kNone;
      return {&root_, node};
    }
    Frame& f = frames_.back();
    size_t node = ValueEndsWriter::kNone;
    if (f.value->is_array()) {
      if (ends_) node = ValueEndsWriter::add(*ends_, f.node, false, {}, f.next_index);
      ++f.next_index;
      f.value->push_back(std::move(v));
      return {&f.value->back(), node};
    }
    if (ends_) node = ValueEndsWriter::add(*ends_, f.node, true, pending_key_, 0);
    *pending_ = std::move(v);
    return {pending_, node};
  }

  void record_end(size_t node, bool number) {
    if (!ends_ || node == ValueEndsWriter::kNone) return;
    size_t end = consumed();
    // Numbers are delimited by the character after them, which the lexer has already read.
    if (number && end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    ValueEndsWriter::end(*ends_, node, end);
  }

  bool scalar(J&& v, bool number) {
    auto [_, node] = place(std::move(v));
    record_end(node, number);
    if (frames_.empty()) done_ = true;
    return true;
  }

  bool open(J&& v) {
    if (frames_.size() + 1 >= options_.max_depth) {
      return fail(fmt::format("nesting of {} or more levels is not accepted", options_.max_depth));
    }
    std::string segment;
    if (track_segments_ && !frames_.empty()) {
      const Frame& parent = frames_.back();
      segment = parent.value->is_array() ? std::to_string(parent.next_index)
                                         : pointer_segment(pending_key_);
    }
    auto [placed, node] = place(std::move(v));
    frames_.push_back(Frame{placed, std::move(segment), 0, node, nullptr});
    return true;
  }

  bool close() {
    record_end(frames_.back().node, false);
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  const ReadOptions& options_;
  const char** furthest_;
  ValueEnds* ends_;
  bool later_wins_;
  bool track_segments_;
  J root_;
  std::vector<Frame> frames_;
  J* pending_ = nullptr;
  std::string pending_key_;
  bool done_ = false;
  std::optional<JsonError> error_;
};

// One reading of `text`; on failure `stopped` is how far the reader had got.
template <class J>
std::expected<J, JsonError> parse_once(std::string_view text, const ReadOptions& options,
                                       ValueEnds* ends, size_t& stopped, bool later_wins = false) {
  const char* furthest = text.data();
  StrictBuilder<J> builder(text, options, &furthest, ends, later_wins);
  TrackingIterator first{text.data(), &furthest};
  TrackingIterator last{text.data() + text.size(), nullptr};
  bool ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  stopped = static_cast<size_t>(furthest - text.data());
  if (!ok || builder.error()) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    Position pos = position_at(text, text.size());
    return std::unexpected(JsonError{"invalid JSON", pos.line, pos.column});
  }
  // The library's lexer takes a NUL byte for the end of the input, so whatever follows one would
  // pass unseen. No JSON text holds a raw NUL, so one left after a complete value is trailing.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    Position pos = position_at(text, nul + 1);
    stopped = nul;
    return std::unexpected(
        JsonError{"trailing characters after the JSON value", pos.line, pos.column});
  }
  if (ends) ValueEndsWriter::set_text(*ends, text);
  return std::move(builder.root());
}

// The text is read as it stands first. The library's lexer checks the UTF-8 of every string, and
// outside strings only ASCII can be valid, so a text it reads whole is well-formed and needs no
// repair; a text that fails where everything before is well-formed fails the same way once
// repaired. Only a failure after an ill-formed sequence means reading the repaired text instead.
// So the text is scanned once, and a text refused early (a body that is no JSON at all) is never
// read to its end.
template <class J>
std::expected<J, JsonError> parse_impl(std::string_view input, const ReadOptions& options,
                                       ValueEnds* ends) {
  size_t stopped = 0;
  auto read = parse_once<J>(input, options, ends, stopped);
  if (read) return read;
  // Four bytes past the stop: the longest sequence the lexer may have been in the middle of.
  const std::string_view seen = input.substr(0, std::min(input.size(), stopped + 4));
  const size_t valid = utf8::valid_prefix(seen);
  if (!options.repair_invalid_utf8) {
    // Only an ill-formed byte the reader got to is the reason it stopped.
    if (valid >= stopped) return read;
    Position pos = position_at(input, valid + 1);
    return std::unexpected(JsonError{"invalid UTF-8", pos.line, pos.column});
  }
  if (valid == seen.size()) return read;
  if (ends) ValueEndsWriter::clear(*ends);
  const std::string repaired = utf8::repair(input);
  return parse_once<J>(repaired, options, ends, stopped);
}

template <class J>
std::string dump_impl(const J& value, int indent) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// The compact writer: the same text as the library's compact dump (escapes, number forms,
// member order, U+FFFD for invalid UTF-8), written in runs instead of byte by byte, since stored
// documents are mostly long strings. A string's writer says whether the text went out as it is
// (false: it was not valid UTF-8).
template <class J>
bool write_compact_string(std::string& out, std::string_view s) {
  if (!utf8::is_valid(s)) {
    // The library's own replacement rules, for the rare invalid text.
    out += J(std::string(s)).dump(-1, ' ', false, J::error_handler_t::replace);
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
  return true;
}

template <class J>
void write_compact(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      out += "null";
      return;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case J::value_t::string:
      write_compact_string<J>(out, v.template get_ref<const std::string&>());
      return;
    case J::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const J& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_string<J>(out, it.key());
        out.push_back(':');
        write_compact(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      // Floating-point numbers (shortest form, ".0" for whole values, null when not finite) and
      // anything else: the library's own form.
      out += dump_impl(v, -1);
      return;
  }
}

template <class J>
std::string dump_compact(const J& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

template <class J>
std::string_view kind_of(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return "a boolean";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
      return "an integer";
    case J::value_t::number_float:
      return "a floating-point number";
    case J::value_t::string:
      return "a string";
    case J::value_t::array:
      return "an array";
    case J::value_t::object:
      return "an object";
    default:
      return "binary data";
  }
}

template <class T>
std::string_view integer_name() {
  if constexpr (std::is_same_v<T, int32_t>) return "a signed 32-bit integer";
  if constexpr (std::is_same_v<T, int64_t>) return "a signed 64-bit integer";
  if constexpr (std::is_same_v<T, uint16_t>) return "an unsigned 16-bit integer";
  if constexpr (std::is_same_v<T, uint32_t>) return "an unsigned 32-bit integer";
  if constexpr (std::is_same_v<T, uint64_t>) return "an unsigned 64-bit integer";
}

template <class T, class J>
std::expected<T, std::string> as_integer(const J& v) {
  std::string_view want = integer_name<T>();
  if (v.is_number_float()) {
    return std::unexpected(
        fmt::format("expected {}, found the floating-point number {}", want, v.dump()));
  }
  if (!v.is_number_integer()) {
    return std::unexpected(fmt::format("expected {}, found {}", want, kind_of(v)));
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("integer {} is out of range for {}", u, want));
    }
    return static_cast<T>(u);
  }
  int64_t i = v.template get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
    return std::unexpected(fmt::format("integer {} is out of range for {}", i, want));
  }
  return static_cast<T>(i);
}

template <class J>
std::expected<double, std::string> as_double(const J& v) {
  if (!v.is_number()) {
    return std::unexpected(fmt::format("expected a number, found {}", kind_of(v)));
  }
  return v.template get<double>();
}

template <class J>
std::expected<bool, std::string> as_boolean(const J& v) {
  if (!v.is_boolean()) {
    return std::unexpected(fmt::format("expected a boolean, found {}", kind_of(v)));
  }
  return v.template get<bool>();
}

template <class J>
std::expected<std::string, std::string> as_text(const J& v) {
  if (!v.is_string()) {
    return std::unexpected(fmt::format("expected a string, found {}", kind_of(v)));
  }
  return v.template get<std::string>();
}

}  // namespace

std::string JsonError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

Position ValueEnds::end_of(std::string_view pointer) const {
  if (nodes_.empty()) return {};
  size_t at = 0;  // the root
  // Each segment names a child of the value reached so far: the last one recorded under that key
  // (a repeated key's later member is the one that stayed) or at that index.
  while (!pointer.empty() && pointer.front() == '/') {
    pointer.remove_prefix(1);
    size_t slash = pointer.find('/');
    std::string_view raw = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    std::string key;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        key += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        key += raw[i];
      }
    }
    size_t index = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
    const bool numeric = ec == std::errc() && end == key.data() + key.size() && !key.empty();
    size_t found = kNone;
    for (size_t i = at + 1; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.parent != at) continue;
      bool match = n.keyed ? std::string_view(keys_).substr(n.key_begin, n.key_size) == key
                           : numeric && n.key_begin == index;
      if (match) found = i;
    }
    if (found == kNone) break;
    at = found;
  }
  return position_at(text_, nodes_[at].end);
}

std::string pointer_segment(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text,
                                                      const ReadOptions& options) {
  return parse_impl<nlohmann::json>(text, options, nullptr);
}

std::optional<nlohmann::ordered_json> parse_fast_ordered(std::string_view text) {
  // The library's own reader of this kind finds each key by a scan of the members before it,
  // which makes a large object quadratic; the declared-order builder indexes large objects.
  ReadOptions unlimited;
  unlimited.max_depth = std::numeric_limits<size_t>::max();
  size_t stopped = 0;
  auto v = parse_once<nlohmann::ordered_json>(text, unlimited, nullptr, stopped,
                                              /*later_wins=*/true);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::expected<nlohmann::ordered_json, JsonError> parse_strict_ordered(std::string_view text,
                                                                      const ReadOptions& options) {
  return parse_impl<nlohmann::ordered_json>(text, options, nullptr);
}

std::expected<LocatedDocument, JsonError> parse_strict_located(std::string_view text,
                                                               const ReadOptions& options) {
  LocatedDocument doc;
  auto value = parse_impl<nlohmann::ordered_json>(text, options, &doc.ends);
  if (!value) return std::unexpected(std::move(value.error()));
  doc.value = std::move(*value);
  return doc;
}

bool append_string(std::string& out, std::string_view text) {
  return write_compact_string<nlohmann::json>(out, text);
}

std::string dump_sorted(const nlohmann::json& value) { return dump_compact(value); }
std::string dump_ordered(const nlohmann::ordered_json& value) { return dump_compact(value); }
std::string dump_ordered_pretty(const nlohmann::ordered_json& value, int indent) {
  return dump_impl(value, indent);
}

std::expected<int32_t, std::string> as_i32(const nlohmann::json& v) {
  return as_integer<int32_t>(v);
}
std::expected<int64_t, std::string> as_i64(const nlohmann::json& v) {
  return as_integer<int64_t>(v);
}
std::expected<uint16_t, std::string> as_u16(const nlohmann::json& v) {
  return as_integer<uint16_t>(v);
}
std::expected<uint32_t, std::string> as_u32(const nlohmann::json& v) {
  return as_integer<uint32_t>(v);
}
std::expected<uint64_t, std::string> as_u64(const nlohmann::json& v) {
  return as_integer<uint64_t>(v);
}
std::expected<double, std::string> as_f64(const nlohmann::json& v) { return as_double(v); }
std::expected<bool, std::string> as_bool(const nlohmann::json& v) { return as_boolean(v); }
std::expected<std::string, std::string> as_string(const nlohmann::json& v) { return as_text(v); }

std::expected<int32_t, std::string> as_i32(const nlohmann::ordered_json& v) {
  return as_integer<int32_t>(v);
}
std::expected<int64_t, std::string> as_i64(const nlohmann::ordered_json& v) {
  return as_integer<int64_t>(v);
}
std::expected<uint16_t, std::string> as_u16(const nlohmann::ordered_json& v) {
  return as_integer<uint16_t>(v);
}
std::expected<uint32_t, std::string> as_u32(const nlohmann::ordered_json& v) {
  return as_integer<uint32_t>(v);
}
std::expected<uint64_t, std::string> as_u64(const nlohmann::ordered_json& v) {
  return as_integer<uint64_t>(v);
}
std::expected<double, std::string> as_f64(const nlohmann::ordered_json& v) { return as_double(v); }
std::expected<bool, std::string> as_bool(const nlohmann::ordered_json& v) { return as_boolean(v); }
std::expected<std::string, std::string> as_string(const nlohmann::ordered_json& v) {
  return as_text(v);
}

std::string_view kind_name(const nlohmann::json& v) { return kind_of(v); }
std::string_view kind_name(const nlohmann::ordered_json& v) { return kind_of(v); }

}  // namespace kestrin::json
