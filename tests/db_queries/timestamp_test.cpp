/*
 * Checks the conversion between Timestamp values and text in both directions, and the reading of
 * timestamps from SQLite columns. A Timestamp holds UTC seconds counted from 1970 plus
 * nanoseconds. The parse cases are compared through format_timestamp, so they rely on the format
 * that the first test pins down. A random round trip then covers the years 0 to 9999.
 */
#include "db/timestamp.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/assert_ok.hpp"

namespace kestrin::db {
namespace {

Timestamp civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                uint32_t ns = 0) {
  auto t = Timestamp::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(TimestampFormat, FractionHasFewestOfThreeSixNineDigits) {
  struct Case {
    uint32_t nanos;
    const char* text;
  };
  // Digits come in groups of three and zeros inside a group stay: 100'000'000 gives ".100".
  // 123'456'700 is not a whole number of microseconds, so it needs all nine.
  const Case cases[] = {
      {0, "2026-03-23 12:00:05"},
      {123'000'000, "2026-03-23 12:00:05.123"},
      {100'000'000, "2026-03-23 12:00:05.100"},
      {123'456'000, "2026-03-23 12:00:05.123456"},
      {123'456'700, "2026-03-23 12:00:05.123456700"},
      {1, "2026-03-23 12:00:05.000000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(civil(2026, 3, 23, 12, 0, 5, c.nanos)), c.text);
  }
  EXPECT_EQ(format_timestamp(civil(0, 1, 1, 0, 0, 0)), "0000-01-01 00:00:00");
  // Before 1970 the seconds are negative but the nanoseconds still count forward: this is second
  // -1 plus 500'000'000 ns, written as .500.
  EXPECT_EQ(format_timestamp(civil(1969, 12, 31, 23, 59, 59, 500'000'000)),
            "1969-12-31 23:59:59.500");
}

TEST(TimestampParse, AcceptedForms) {
  struct Case {
    const char* text;
    const char* utc;  // the stored form of the value read
  };
  // A tenth fraction digit is dropped. An offset is subtracted to reach UTC, so 00:30+05:30
  // becomes 19:00 on the day before. Julian days begin at noon, so 2460000 is 12:00 and a fraction
  // of .5 is midnight. In 2460000.500011574, the 0.000011574 of a day past midnight times 86400
  // gives 0.9999936 seconds.
  const Case cases[] = {
      // The stored form with 0, 3, 6 and 9 fraction digits, and other digit counts.
      {"2026-03-23 12:00:05", "2026-03-23 12:00:05"},
      {"2026-03-23 12:00:05.123", "2026-03-23 12:00:05.123"},
      {"2026-03-23 12:00:05.123456", "2026-03-23 12:00:05.123456"},
      {"2026-03-23 12:00:05.123456789", "2026-03-23 12:00:05.123456789"},
      {"2026-03-23 12:00:05.5", "2026-03-23 12:00:05.500"},
      {"2026-03-23 12:00:05.1234567891", "2026-03-23 12:00:05.123456789"},
      // Minutes only, 'T' separator, "Z".
      {"2026-03-23 12:07", "2026-03-23 12:07:00"},
      {"2026-03-23 12:07Z", "2026-03-23 12:07:00"},
      {"2026-03-23T12:07", "2026-03-23 12:07:00"},
      {"2026-03-23T12:07Z", "2026-03-23 12:07:00"},
      {"2026-03-23T12:00:05", "2026-03-23 12:00:05"},
      {"2025-01-02T03:04:05Z", "2025-01-02 03:04:05"},
      {"2026-03-23 12:00:05Z", "2026-03-23 12:00:05"},
      {"2026-03-23 12:00:05.250Z", "2026-03-23 12:00:05.250"},
      {"2026-03-23T12:00:05.123456789Z", "2026-03-23 12:00:05.123456789"},
      // Offsets are converted to UTC, across day and year boundaries, never dropped.
      {"2026-03-23 12:00:05+02:00", "2026-03-23 10:00:05"},
      {"2026-03-23 12:00:05.75-01:30", "2026-03-23 13:30:05.750"},
      {"2026-03-23 12:07+00:00", "2026-03-23 12:07:00"},
      {"2026-03-23T00:30+05:30", "2026-03-22 19:00:00"},
      {"2026-01-01T01:00:00+02:00", "2025-12-31 23:00:00"},
      {"2026-12-31T23:30:00.5-01:00", "2027-01-01 00:30:00.500"},
      {"2026-03-23T12:00:05+0200", "2026-03-23 10:00:05"},
      // Leap day.
      {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},
      // Julian day numbers.
      {"2440587.5", "1970-01-01 00:00:00"},
      {"2460000", "2023-02-24 12:00:00"},
      {"2460000.25", "2023-02-24 18:00:00"},
      {"2460000.5000115740740741", "2023-02-25 00:00:01"},
      {"2460000.500011574", "2023-02-25 00:00:00.999993600"},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp(c.text);
    ASSERT_OK(t) << c.text;
    EXPECT_EQ(format_timestamp(*t), c.utc) << c.text;
  }
}

TEST(TimestampParse, GarbageIsInvalidDatetime) {
  // A field out of range is refused and not carried over into the next one. A fraction needs
  // seconds before it, and blanks at either end are not trimmed. "1e5" would do as a
  // floating-point number but is not accepted as a Julian day.
  const char* cases[] = {
      "",
      "yesterday",
      "2026-03-23",
      "2026/03/23 12:00:00",
      "2026-3-23 12:00:00",
      "2026-13-01 00:00:00",
      "2026-00-10 00:00:00",
      "2023-02-29 00:00:00",
      "2026-04-31 00:00:00",
      "2026-03-23 24:00:00",
      "2026-03-23 12:60",
      "2026-03-23 12:00:61",
      "2026-03-23 12:00:05.",
      "2026-03-23 12:05.5",
      "2026-03-23 12:00:05 ",
      " 2026-03-23 12:00:05",
      "2026-03-23x12:00:05",
      "2026-03-23 12:00:05+25:00",
      "2026-03-23 12:00:05+02:",
      "2026-03-23 12:00:05ZZ",
      "0000-01-01 00:30+01:00",  // before year 0 in UTC
      "1e5",
      "12.5.3",
      "-",
      ".",
      "99999999999999",  // a Julian day far beyond year 9999
      "999999999",       // long enough to overflow the day-to-nanosecond arithmetic
      "12345678901.5",
      "0",  // Julian day 0 lies before year 0
  };
  for (const char* text : cases) {
    auto t = parse_timestamp(text);
    // The streamed part is evaluated only when the assertion fails, which is when t does hold a
    // value to format.
    ASSERT_FALSE(t.has_value()) << text << " read as " << format_timestamp(*t);
    // The message repeats the input unchanged, blanks and the empty string included.
    EXPECT_EQ(t.error(), std::string("Invalid datetime ") + text);
  }
}

TEST(TimestampParse, RoundTripsWhatItWrites) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 gen(42);
  // The limits are the first and the last second that a four-digit year can express.
  const int64_t lo = Timestamp::from_civil(0, 1, 1, 0, 0, 0)->unix_seconds;
  const int64_t hi = Timestamp::from_civil(9999, 12, 31, 23, 59, 59)->unix_seconds;
  std::uniform_int_distribution<int64_t> secs(lo, hi);
  std::uniform_int_distribution<uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 2000; ++i) {
    uint32_t ns = nanos(gen);
    // Makes the shorter forms turn up as well, since random nanoseconds nearly always need nine
    // digits. Here 123'456'789 becomes 123'000'000, which is written with three digits; the next
    // line gives times without a fraction.
    if (i % 4 == 1) ns -= ns % 1'000'000;
    if (i % 4 == 2) ns = 0;
    Timestamp t{secs(gen), ns};
    auto back = parse_timestamp(format_timestamp(t));
    ASSERT_TRUE(back.has_value()) << format_timestamp(t);
    EXPECT_EQ(*back, t) << format_timestamp(t);
  }
}

TEST(TimestampNow, HasHundredNanosecondResolution) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Timestamp::now().nanos % 100, 0u);
  auto a = Timestamp::now();
  auto b = Timestamp::now();
  // Two readings may fall into the same 100 ns step, so equal values are allowed.
  EXPECT_LE(a, b);
}

TEST(TimestampColumn, ReadsTextNumbersAndRefusesTheRest) {
  auto conn = Connection::open("file::memory:");
  ASSERT_TRUE(conn.has_value());
  // One row holds a column for each kind of value, so a single step serves all the checks below.
  auto st = conn->prepare(
      "SELECT '2025-01-02T03:04:05Z' AS t, 2440588.5 AS real_day, 2440588 AS int_day, "
      "NULL AS empty, 'soon' AS bad, x'00' AS blob");
  ASSERT_OK(st);
  ASSERT_TRUE(st->step().value());

  EXPECT_EQ(format_timestamp(timestamp_col(*st, "t").value()), "2025-01-02 03:04:05");
  EXPECT_EQ(format_timestamp(timestamp_col(*st, "real_day").value()), "1970-01-02 00:00:00");
  // A whole day number is noon, so the integer reads as 12:00 on January 1, half a day before the
  // real number above.
  EXPECT_EQ(format_timestamp(timestamp_col(*st, "int_day").value()), "1970-01-01 12:00:00");
  EXPECT_EQ(opt_timestamp_col(*st, "empty").value(), std::nullopt);

  // The same null that opt_timestamp_col reads as absent is an error here, and the message names
  // the column.
  auto null_err = timestamp_col(*st, "empty");
  ASSERT_FALSE(null_err.has_value());
  EXPECT_NE(null_err.error().message.find("\"empty\""), std::string::npos);
  auto bad = timestamp_col(*st, "bad");
  ASSERT_FALSE(bad.has_value());
  // The parser's own message is carried inside the column error.
  EXPECT_NE(bad.error().message.find("Invalid datetime soon"), std::string::npos);
  EXPECT_FALSE(timestamp_col(*st, "blob").has_value());
  auto missing = timestamp_col(*st, "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Column `absent` was not present in query");
}

}  // namespace
}  // namespace kestrin::db
