// What reading a research record gives: the value, or the record reader's failure naming the
// field at fault (json/record_reader.hpp). Every record of the data model reads by those rules:
// keys matched exactly, unknown keys skipped, a missing required key, a value of the wrong JSON
// kind, null for a field that is not optional, or an integer out of range fails the whole read.
#pragma once

#include <nlohmann/json.hpp>

#include "json/record_reader.hpp"

namespace kestrin::research {

using ReadError = json::RecordError;
template <class T>
using ReadResult = json::RecordResult<T>;
using Fields = json::Fields<nlohmann::json>;

}  // namespace kestrin::research
