/*
 * Builds the errors that reading a record reports. Each builder leaves the pointer empty, meaning
 * the value at hand, and nested then extends it as the error travels outwards through the
 * enclosing values.
 */
#include "json/record_reader.hpp"

#include <fmt/format.h>

namespace kestrin::json {
namespace {

std::string quoted_list(const std::vector<std::string_view>& items) {
  std::string list;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("\"{}\"", items[i]);
  }
  return list;
}

}  // namespace

RecordError missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key), ""};
}

RecordError invalid_type(std::string_view key, std::string_view found, std::string_view expected) {
  return {fmt::format("field `{}`: expected {}, found {}", key, expected, found), ""};
}

RecordError unknown_variant(std::string_view found, const std::vector<std::string_view>& expected) {
  return {fmt::format("unknown variant \"{}\", expected one of {}", found, quoted_list(expected)),
          ""};
}

RecordError tag_not_a_string(std::string_view key, std::string_view found,
                             const std::vector<std::string_view>& expected) {
  return {
      fmt::format("field `{}`: expected one of {}, found {}", key, quoted_list(expected), found),
      ""};
}

// Segments go in front because the innermost level is added first: "" with segment 2 gives /2,
// then with tags gives /tags/2. The segment is not escaped here, so object keys must already have
// passed through pointer_segment.
RecordError nested(RecordError e, std::string_view segment) {
  e.pointer = fmt::format("/{}{}", segment, e.pointer);
  return e;
}

namespace record_detail {

// Turns success into an empty optional, since a FieldResult holds a value only on failure.
FieldResult field_failure(std::string_view key, std::expected<void, std::string> r) {
  if (r) return std::nullopt;
  return RecordError{fmt::format("field `{}`: {}", key, r.error()), ""};
}

}  // namespace record_detail
}  // namespace kestrin::json
