// Helpers the OTLP signals share: attribute values into their wire messages, times as Unix
// nanoseconds, and the key/value lists of resources and headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "otlp/trace.pb.h"
#include "telemetry/telemetry.hpp"

namespace kestrin::telemetry {

uint64_t unix_nanos(std::chrono::system_clock::time_point t);
void set_any(otlp::AnyValue* out, const Value& v);
void add_attr(google::protobuf::RepeatedPtrField<otlp::KeyValue>* list, const std::string& key,
              const Value& v);
// Sets `key` in the list, replacing its value when present.
void set_or_replace(std::vector<std::pair<std::string, std::string>>& list, std::string key,
                    std::string value);
// Whether `a` equals the lower-case `b`, ignoring the case of `a`'s ASCII letters.
bool lower_equals(std::string_view a, std::string_view b);
// Appends the "k=v,..." header list to `headers`, skipping names already present.
void add_headers(std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view list);

}  // namespace kestrin::telemetry
