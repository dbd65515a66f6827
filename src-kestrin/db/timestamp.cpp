#include "db/timestamp.hpp"

#include <fmt/format.h>

namespace kestrin::db {
namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The range a four-digit year can write: 0000-01-01 00:00:00 to 9999-12-31 23:59:59.
const int64_t kMinSeconds = sys_seconds(sys_days(year(0) / January / 1)).time_since_epoch().count();
const int64_t kMaxSeconds =
    sys_seconds(sys_days(year(9999) / December / 31)).time_since_epoch().count() + 86'399;

std::string invalid(std::string_view text) { return fmt::format("Invalid datetime {}", text); }

__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::expected<Timestamp, std::string> from_unix_nanos(__int128 total, std::string_view text) {
  __int128 secs = total / kNanosPerSecond;
  __int128 rem = total % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  if (secs < kMinSeconds || secs > kMaxSeconds) return std::unexpected(invalid(text));
  return Timestamp{static_cast<int64_t>(secs), static_cast<uint32_t>(rem)};
}

// A cursor over the text with the fixed-width digit reads the formats need.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool peek_is(char c) const { return i < s.size() && s[i] == c; }
  std::optional<unsigned> digits(size_t n) {
    if (s.size() - i < n) return std::nullopt;
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return v;
  }
};

// Date, ' ' or 'T', HH:MM, optional :SS, optional fraction (after seconds only), then nothing,
// "Z", or an offset "+HH:MM" / "+HHMM".
std::optional<std::expected<Timestamp, std::string>> parse_iso(std::string_view text) {
  Cursor c{text};
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d || !(c.eat(' ') || c.eat('T'))) return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi) return std::nullopt;
  unsigned sec = 0;
  uint32_t nanos = 0;
  if (c.eat(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    sec = *s;
    if (c.eat('.')) {
      size_t n = 0;
      while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        // Digits beyond the nanosecond are below what any clock here can tell apart.
        if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(c.s[c.i] - '0');
        ++n;
        ++c.i;
      }
      if (n == 0) return std::nullopt;
      for (size_t k = n; k < 9; ++k) nanos *= 10;
    }
  }
  int64_t offset_seconds = 0;
  if (c.eat('Z')) {
  } else if (c.peek_is('+') || c.peek_is('-')) {
    int sign = c.eat('+') ? 1 : (c.eat('-'), -1);
    auto oh = c.digits(2);
    if (!oh) return std::nullopt;
    c.eat(':');
    auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_seconds = sign * static_cast<int64_t>(*oh * 3600 + *om * 60);
  }
  if (!c.done()) return std::nullopt;

  auto local = Timestamp::from_civil(static_cast<int>(*y), *mo, *d, *h, *mi, sec, nanos);
  if (!local) return std::expected<Timestamp, std::string>(std::unexpected(invalid(text)));
  // The offset says how far local time runs ahead of UTC; subtracting it gives UTC.
  __int128 total = (static_cast<__int128>(local->unix_seconds) - offset_seconds) * kNanosPerSecond +
                   local->nanos;
  return from_unix_nanos(total, text);
}

// A decimal number [+-]digits[.digits], read exactly and taken as a Julian day.
std::optional<std::expected<Timestamp, std::string>> parse_julian_day(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits_start = i;
  constexpr int kFracDigits = 15;
  __int128 whole = 0, frac = 0;
  int int_digits = 0, frac_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Eight significant digits already reach far beyond year 9999; more only means out of range,
    // and keeping them would overflow the nanosecond arithmetic below.
    if (int_digits < 9) whole = whole * 10 + (text[i] - '0');
    if (whole != 0) ++int_digits;
    ++i;
  }
  bool any_int = i > digits_start;
  bool any_frac = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (frac_digits < kFracDigits) {
        frac = frac * 10 + (text[i] - '0');
        ++frac_digits;
      }
      any_frac = true;
      ++i;
    }
  }
  if (i != text.size() || (!any_int && !any_frac)) return std::nullopt;
  if (int_digits > 8) return std::expected<Timestamp, std::string>(std::unexpected(invalid(text)));
  __int128 scale = 1;
  for (int k = 0; k < kFracDigits; ++k) scale *= 10;
  for (int k = frac_digits; k < kFracDigits; ++k) frac *= 10;
  __int128 scaled = whole * scale + frac;
  if (negative) scaled = -scaled;
  // Julian day 2440587.5 is 1970-01-01 00:00:00 UTC.
  const __int128 epoch = static_cast<__int128>(24405875) * (scale / 10);
  // Days to nanoseconds, rounded to the nearest nanosecond: x * 86400e9 / scale.
  __int128 num = (scaled - epoch) * 86400 * kNanosPerSecond * 2;
  __int128 den = scale * 2;
  __int128 ns = floor_div(num + scale, den);
  return from_unix_nanos(ns, text);
}

SqlError decode_error(std::string_view column, std::string message) {
  return SqlError{SQLITE_MISMATCH,
                  fmt::format("error occurred while decoding column \"{}\": {}", column, message)};
}

std::expected<Timestamp, std::string> julian_day_or_invalid(const std::string& text) {
  if (auto r = parse_julian_day(text)) return *r;
  return std::unexpected(invalid(text));
}

SqlResult<std::optional<Timestamp>> read_timestamp(const Statement& st, std::string_view name,
                                                   bool nullable) {
  auto i = st.column_index(name);
  if (!i) return std::unexpected(i.error());
  Value v = st.get_value(*i);
  if (std::holds_alternative<Null>(v) && nullable) return std::optional<Timestamp>();
  std::expected<Timestamp, std::string> t;
  if (auto* s = std::get_if<std::string>(&v)) {
    t = parse_timestamp(*s);
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    t = julian_day_or_invalid(fmt::format("{}", *n));
  } else if (auto* r = std::get_if<double>(&v)) {
    t = julian_day_or_invalid(fmt::format("{}", *r));
  } else {
    return std::unexpected(decode_error(
        name,
        fmt::format("expected TEXT, found {}", std::holds_alternative<Null>(v) ? "NULL" : "BLOB")));
  }
  if (!t) return std::unexpected(decode_error(name, t.error()));
  return std::optional<Timestamp>(*t);
}

// "YYYY-MM-DD{sep}HH:MM:SS"
std::string format_whole_seconds(const Timestamp& t, char sep) {
  auto days = static_cast<int64_t>(floor_div(t.unix_seconds, 86'400));
  int64_t rest = t.unix_seconds - days * 86'400;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                     rest / 3600, (rest / 60) % 60, rest % 60);
}

}  // namespace

Timestamp Timestamp::now() {
  auto t = time_point_cast<nanoseconds>(system_clock::now());
  auto ticks = t.time_since_epoch().count();
  ticks -= ((ticks % 100) + 100) % 100;
  return from_sys(sys_time<nanoseconds>(nanoseconds(ticks)));
}

Timestamp Timestamp::from_sys(sys_time<nanoseconds> t) {
  auto secs = floor<seconds>(t);
  return Timestamp{secs.time_since_epoch().count(), static_cast<uint32_t>((t - secs).count())};
}

std::expected<Timestamp, std::string> Timestamp::from_civil(int y, unsigned mo, unsigned d,
                                                            unsigned h, unsigned mi, unsigned s,
                                                            uint32_t ns) {
  year_month_day ymd{year(y), month(mo), day(d)};
  if (y < 0 || y > 9999 || !ymd.ok() || h > 23 || mi > 59 || s > 59 || ns >= kNanosPerSecond) {
    return std::unexpected(
        fmt::format("Invalid datetime {:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s));
  }
  int64_t days = sys_days(ymd).time_since_epoch().count();
  return Timestamp{days * 86'400 + h * 3600 + mi * 60 + s, ns};
}

sys_time<nanoseconds> Timestamp::to_sys() const {
  return sys_time<nanoseconds>(seconds(unix_seconds) + nanoseconds(nanos));
}

std::string format_timestamp(const Timestamp& t) {
  std::string out = format_whole_seconds(t, ' ');
  if (t.nanos == 0) return out;
  if (t.nanos % 1'000'000 == 0) return out + fmt::format(".{:03}", t.nanos / 1'000'000);
  if (t.nanos % 1'000 == 0) return out + fmt::format(".{:06}", t.nanos / 1'000);
  return out + fmt::format(".{:09}", t.nanos);
}

std::string format_utc_timestamp(const Timestamp& t) { return format_whole_seconds(t, 'T') + 'Z'; }

std::expected<Timestamp, std::string> parse_timestamp(std::string_view text) {
  if (auto r = parse_iso(text)) return *r;
  if (auto r = parse_julian_day(text)) return *r;
  return std::unexpected(invalid(text));
}

SqlResult<Timestamp> timestamp_col(const Statement& st, std::string_view name) {
  auto r = read_timestamp(st, name, false);
  if (!r) return std::unexpected(r.error());
  return **r;
}

SqlResult<std::optional<Timestamp>> opt_timestamp_col(const Statement& st, std::string_view name) {
  return read_timestamp(st, name, true);
}

}  // namespace kestrin::db
