/*
 * Converts the program's attribute values and times into OTLP form and merges key/value lists. The
 * two merge helpers differ in who wins: set_or_replace lets the later value win, add_headers the
 * earlier one.
 */
#include "telemetry/otlp_values.hpp"

#include <cctype>
#include <type_traits>
#include <variant>

#include "telemetry/otlp_http.hpp"

namespace kestrin::telemetry {

uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void set_any(otlp::AnyValue* out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // The types must match exactly; an alternative added to Value without a branch here would
        // be sent with no value set.
        if constexpr (std::is_same_v<X, std::string>) out->set_string_value(x);
        if constexpr (std::is_same_v<X, int64_t>) out->set_int_value(x);
        if constexpr (std::is_same_v<X, double>) out->set_double_value(x);
        if constexpr (std::is_same_v<X, bool>) out->set_bool_value(x);
      },
      v);
}

void add_attr(google::protobuf::RepeatedPtrField<otlp::KeyValue>* list, const std::string& key,
              const Value& v) {
  otlp::KeyValue* kv = list->Add();
  kv->set_key(key);
  set_any(kv->mutable_value(), v);
}

void set_or_replace(std::vector<std::pair<std::string, std::string>>& list, std::string key,
                    std::string value) {
  for (auto& [k, v] : list) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(key), std::move(value));
}

bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower is undefined for negative char values, which non-ASCII
    // bytes can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

void add_headers(std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view list) {
  for (auto& [k, v] : parse_key_value_list(list)) {
    bool dup = false;
    // The stored name is the side that must be lower case. With "authorization" present,
    // "Authorization=x" from the list is skipped.
    for (const auto& [have, _] : headers) dup = dup || lower_equals(k, have);
    if (!dup) headers.emplace_back(std::move(k), std::move(v));
  }
}

}  // namespace kestrin::telemetry
