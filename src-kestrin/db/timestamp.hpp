// Database times: UTC date and time without offset, stored as text "YYYY-MM-DD HH:MM:SS" with
// a fraction of 3, 6 or 9 digits when the time is not a whole second. Readers also accept the
// ISO 8601 variants other writers leave behind ('T' separator, minutes only, "Z", "+HH:MM"
// offsets, which are converted to UTC) and Julian day numbers. Nanosecond precision over the
// years 0000 to 9999, so nothing read is silently shortened.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace kestrin::db {

// A point in UTC; `nanos` is always below one second.
struct Timestamp {
  int64_t unix_seconds = 0;
  uint32_t nanos = 0;

  // The system clock in UTC at a resolution of 100 ns.
  static Timestamp now();
  static Timestamp from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  // Civil UTC fields; fails with "Invalid datetime ..." when a field is out of range.
  static std::expected<Timestamp, std::string> from_civil(int year, unsigned month, unsigned day,
                                                          unsigned hour, unsigned minute,
                                                          unsigned second, uint32_t nanos = 0);
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;

  auto operator<=>(const Timestamp&) const = default;
};

// "%F %T" plus ".fff", ".ffffff" or ".fffffffff" (the fewest digits that hold the value).
std::string format_timestamp(const Timestamp& t);

// The JSON form of answers: "YYYY-MM-DDTHH:MM:SSZ", whole seconds (a fraction is dropped, not
// rounded).
std::string format_utc_timestamp(const Timestamp& t);

// Accepts the stored form and its ISO 8601 variants, then a decimal Julian day number; anything
// else fails with "Invalid datetime {text}".
std::expected<Timestamp, std::string> parse_timestamp(std::string_view text);

// The bound form of a timestamp.
inline Value timestamp_value(const Timestamp& t) { return format_timestamp(t); }
inline Value opt_timestamp_value(const std::optional<Timestamp>& t) {
  return t ? Value(format_timestamp(*t)) : Value(Null{});
}

// Column reads by name. Text is parsed as above; a number stored by another writer is a Julian
// day, as SQLite's own date functions take it. Failures are decoding errors naming the column.
SqlResult<Timestamp> timestamp_col(const Statement& st, std::string_view name);
SqlResult<std::optional<Timestamp>> opt_timestamp_col(const Statement& st, std::string_view name);

}  // namespace kestrin::db
