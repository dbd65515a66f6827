/*
 * Builds the error messages and scalar conversions that the chained record reader in the header
 * relies on. A `Fields` looks up a key, the `convert` overload for the target type checks the
 * value, and the first error is kept and stops the later reads.
 */
#include "research/json_read.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace kestrin::research::json_read {

ReadError invalid_type(std::string_view key, const Json& v, std::string_view expected) {
  return {fmt::format("field `{}`: expected {}, found {}", key, expected, json::kind_name(v))};
}

ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

namespace {

// Quotes each item and puts a comma between neighbours: the items a and b give "a", "b", and an
// empty list gives an empty string.
std::string quoted_list(const std::vector<std::string_view>& items) {
  std::string list;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("\"{}\"", items[i]);
  }
  return list;
}

}  // namespace

ReadError unknown_variant(std::string_view found, const std::vector<std::string_view>& expected) {
  return {fmt::format("unknown variant \"{}\", expected one of {}", found, quoted_list(expected))};
}

ReadError tag_not_a_string(std::string_view key, const Json& v,
                           const std::vector<std::string_view>& expected) {
  return {fmt::format("field `{}`: expected one of {}, found {}", key, quoted_list(expected),
                      json::kind_name(v))};
}

namespace {

// Turns a checked conversion into the reader's convention, where no value means success. The key
// is prefixed to the error here, and `out` is assigned only on success.
template <class T>
Error take(std::expected<T, std::string> r, T& out, std::string_view key) {
  if (!r) return ReadError{fmt::format("field `{}`: {}", key, r.error())};
  out = std::move(*r);
  return std::nullopt;
}

}  // namespace

Error convert(const Json& v, std::string& out, std::string_view key) {
  return take(json::as_string(v), out, key);
}

Error convert(const Json& v, bool& out, std::string_view key) {
  return take(json::as_bool(v), out, key);
}

Error convert(const Json& v, std::int32_t& out, std::string_view key) {
  return take(json::as_i32(v), out, key);
}

Error convert(const Json& v, std::int64_t& out, std::string_view key) {
  return take(json::as_i64(v), out, key);
}

Error convert(const Json& v, Json& out, std::string_view) {
  out = v;
  return std::nullopt;
}

// Keeps a pointer to `v`, not a copy, so the JSON value must outlive this reader and its copies.
Fields::Fields(const Json& v, std::string_view record) {
  if (v.is_object()) {
    object_ = &v;
  } else {
    error_ =
        ReadError{fmt::format("expected {} as an object, found {}", record, json::kind_name(v))};
  }
}

// Null means either an absent key or a value that was no object; check `error()` first to tell
// them apart. A key holding JSON null still gives a non-null pointer.
const Json* Fields::find(std::string_view key) const {
  if (!object_) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

}  // namespace kestrin::research::json_read
