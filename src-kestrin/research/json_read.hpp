// The reading rules shared by every record of the research data model: keys matched exactly,
// unknown keys skipped, a missing required key, a value of the wrong JSON kind, null for a field
// that is not optional, or an integer out of range fails the whole read. The messages name the
// offending key and what was found; records add none of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::research {

struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

namespace json_read {

using Json = nlohmann::json;
using Error = std::optional<ReadError>;

ReadError invalid_type(std::string_view key, const Json& v, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError unknown_variant(std::string_view found, const std::vector<std::string_view>& expected);
// A tag member that is not a string at all.
ReadError tag_not_a_string(std::string_view key, const Json& v,
                           const std::vector<std::string_view>& expected);

Error convert(const Json& v, std::string& out, std::string_view key);
Error convert(const Json& v, bool& out, std::string_view key);
Error convert(const Json& v, std::int32_t& out, std::string_view key);
Error convert(const Json& v, std::int64_t& out, std::string_view key);
// A JSON value is kept as it stands, numbers included.
Error convert(const Json& v, Json& out, std::string_view key);

template <class T>
Error convert(const Json& v, std::optional<T>& out, std::string_view key) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto e = convert(v, value, key)) return e;
  out = std::move(value);
  return std::nullopt;
}

template <class T>
Error convert(const Json& v, std::vector<T>& out, std::string_view key) {
  if (!v.is_array()) return invalid_type(key, v, "an array");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    if (auto e = convert(element, item, key)) return e;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

// Reads the fields of one JSON object. Calls chain in declaration order; after the first
// failure the later calls do nothing, so `error()` is the first failure in field order.
class Fields {
 public:
  // Fails unless `v` is an object (the positional array form is not accepted).
  Fields(const Json& v, std::string_view record);

  const Json* find(std::string_view key) const;

  template <class T>
  Fields& required(std::string_view key, T& out) {
    if (error_) return *this;
    const Json* v = find(key);
    if (!v) {
      error_ = missing_field(key);
    } else {
      error_ = convert(*v, out, key);
    }
    return *this;
  }

  template <class T>
  Fields& optional(std::string_view key, std::optional<T>& out) {
    if (error_) return *this;
    const Json* v = find(key);
    if (!v) {
      out.reset();
    } else {
      error_ = convert(*v, out, key);
    }
    return *this;
  }

  // An absent key gives `def`; null is not accepted.
  template <class T, class D>
  Fields& defaulted(std::string_view key, T& out, D&& def) {
    if (error_) return *this;
    const Json* v = find(key);
    if (!v) {
      out = std::forward<D>(def);
    } else {
      error_ = convert(*v, out, key);
    }
    return *this;
  }

  const Error& error() const { return error_; }

 private:
  const Json* object_ = nullptr;
  Error error_;
};

}  // namespace json_read
}  // namespace kestrin::research
