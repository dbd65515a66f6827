// Reading typed records out of parsed JSON (either key order): keys matched exactly, unknown keys
// skipped, and the first failure in field order ends the read. A failure names the field and
// what was found ("missing field `x`", "field `x`: expected a string, found null") and carries
// the JSON pointer of the value at fault, relative to the value the read started from, so that a
// caller holding a located document can tell where reading stopped.
//
// Values convert through `convert(value, out, key)`: this header has the overloads for texts,
// booleans, integers, JSON values, optionals and lists; a record type adds its own overload in
// its namespace (found by argument-dependent lookup) and reads its members with `Fields`.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace kestrin::json {

struct RecordError {
  RecordError(std::string message, std::string pointer = {})
      : message(std::move(message)), pointer(std::move(pointer)) {}

  std::string message;
  std::string pointer;  // of the value at fault; "" for the value the read started from
  const std::string& display() const { return message; }
  bool operator==(const RecordError&) const = default;
};

template <class T>
using RecordResult = std::expected<T, RecordError>;
// No value: the field was read.
using FieldResult = std::optional<RecordError>;

RecordError missing_field(std::string_view key);
RecordError invalid_type(std::string_view key, std::string_view found, std::string_view expected);
RecordError unknown_variant(std::string_view found, const std::vector<std::string_view>& expected);
// A tag member that is not a string at all.
RecordError tag_not_a_string(std::string_view key, std::string_view found,
                             const std::vector<std::string_view>& expected);

// The error moved one level down: `segment` (an object key or an array index) is put in front of
// its pointer.
RecordError nested(RecordError e, std::string_view segment);

// The two document types of the JSON module.
template <class J>
concept Document = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

namespace record_detail {
FieldResult field_failure(std::string_view key, std::expected<void, std::string> r);
}  // namespace record_detail

// Declared ahead so that each can hold the other (an optional list, a list of optionals).
template <Document J, class T>
FieldResult convert(const J& v, std::optional<T>& out, std::string_view key);
template <Document J, class T>
FieldResult convert(const J& v, std::vector<T>& out, std::string_view key);

template <Document J>
FieldResult convert(const J& v, std::string& out, std::string_view key) {
  auto r = as_string(v);
  if (!r) return record_detail::field_failure(key, std::unexpected(std::move(r.error())));
  out = std::move(*r);
  return std::nullopt;
}

template <Document J>
FieldResult convert(const J& v, bool& out, std::string_view key) {
  auto r = as_bool(v);
  if (!r) return record_detail::field_failure(key, std::unexpected(std::move(r.error())));
  out = *r;
  return std::nullopt;
}

#define KESTRIN_JSON_INTEGER_CONVERT(T, reader)                                              \
  template <Document J>                                                                      \
  FieldResult convert(const J& v, T& out, std::string_view key) {                            \
    auto r = reader(v);                                                                      \
    if (!r) return record_detail::field_failure(key, std::unexpected(std::move(r.error()))); \
    out = *r;                                                                                \
    return std::nullopt;                                                                     \
  }
KESTRIN_JSON_INTEGER_CONVERT(std::int32_t, as_i32)
KESTRIN_JSON_INTEGER_CONVERT(std::int64_t, as_i64)
KESTRIN_JSON_INTEGER_CONVERT(std::uint16_t, as_u16)
KESTRIN_JSON_INTEGER_CONVERT(std::uint32_t, as_u32)
KESTRIN_JSON_INTEGER_CONVERT(std::uint64_t, as_u64)
#undef KESTRIN_JSON_INTEGER_CONVERT

// A JSON value is kept as it stands, numbers included.
template <Document J>
FieldResult convert(const J& v, J& out, std::string_view) {
  out = v;
  return std::nullopt;
}

// Null reads as none.
template <Document J, class T>
FieldResult convert(const J& v, std::optional<T>& out, std::string_view key) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto e = convert(v, value, key)) return e;
  out = std::move(value);
  return std::nullopt;
}

template <Document J, class T>
FieldResult convert(const J& v, std::vector<T>& out, std::string_view key) {
  if (!v.is_array()) return invalid_type(key, kind_name(v), "an array");
  std::vector<T> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto e = convert(v[i], item, key)) return nested(std::move(*e), std::to_string(i));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

// The index of `v` among `names`, for enumerations stored as their texts.
template <Document J, std::size_t N>
RecordResult<std::size_t> read_choice(const J& v, std::string_view key,
                                      const std::array<std::string_view, N>& names) {
  std::string text;
  if (auto e = convert(v, text, key)) return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  RecordError e = unknown_variant(text, std::vector<std::string_view>(names.begin(), names.end()));
  e.message = "field `" + std::string(key) + "`: " + e.message;
  return std::unexpected(std::move(e));
}

// Reads the members of one JSON object. Calls chain in declaration order; after the first
// failure the later calls do nothing, so `error()` is the first failure in field order.
template <Document J>
class Fields {
 public:
  // Fails unless `v` is an object (a positional array form is not accepted).
  Fields(const J& v, std::string_view record) {
    if (v.is_object()) {
      object_ = &v;
    } else {
      error_ = RecordError("expected " + std::string(record) + " as an object, found " +
                           std::string(kind_name(v)));
    }
  }

  // Keys whose member came more than once in the text the object was read from (a reader that
  // let the later one stand): reading one of them is the failure "duplicate field `key`", while
  // unread ones are ignored like any other member the record does not name.
  Fields& refuse_repeated(std::vector<std::string> keys) {
    repeated_ = std::move(keys);
    return *this;
  }

  const J* find(std::string_view key) const {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }

  // A key that must be there.
  template <class T>
  Fields& required(std::string_view key, T& out) {
    if (error_ || refused(key)) return *this;
    if (const J* v = find(key)) {
      read(*v, key, out);
    } else {
      error_ = missing_field(key);
    }
    return *this;
  }

  // Absent and null both give none.
  template <class T>
  Fields& optional(std::string_view key, std::optional<T>& out) {
    if (error_ || refused(key)) return *this;
    if (const J* v = find(key)) {
      read(*v, key, out);
    } else {
      out.reset();
    }
    return *this;
  }

  // An absent key gives `def`; null is read as a value (and refused unless T takes it).
  template <class T, class D>
  Fields& defaulted(std::string_view key, T& out, D&& def) {
    if (error_ || refused(key)) return *this;
    if (const J* v = find(key)) {
      read(*v, key, out);
    } else {
      out = std::forward<D>(def);
    }
    return *this;
  }

  // Reads the member with `read(value) -> FieldResult` when it is there; absent: `present` says
  // whether that is a failure.
  template <class F>
  Fields& with(std::string_view key, bool present, F&& read_value) {
    if (error_ || refused(key)) return *this;
    if (const J* v = find(key)) {
      if (auto e = read_value(*v)) error_ = nested(std::move(*e), pointer_segment(key));
    } else if (present) {
      error_ = missing_field(key);
    }
    return *this;
  }

  const FieldResult& error() const { return error_; }

 private:
  template <class T>
  void read(const J& v, std::string_view key, T& out) {
    if (auto e = convert(v, out, key)) error_ = nested(std::move(*e), pointer_segment(key));
  }

  // Whether `key` is one of the repeated keys; if so, that is the failure.
  bool refused(std::string_view key) {
    for (const std::string& k : repeated_) {
      if (k == key) {
        error_ = RecordError("duplicate field `" + std::string(key) + "`");
        return true;
      }
    }
    return false;
  }

  const J* object_ = nullptr;
  FieldResult error_;
  std::vector<std::string> repeated_;
};

}  // namespace kestrin::json
