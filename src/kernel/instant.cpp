/*
 * Turns RFC 3339 text into UTC millisecond instants and back with plain calendar arithmetic.
 * Reading checks the fixed columns first, then an optional fraction and the zone, and applies the
 * offset last; the range check is a separate step on that UTC result. The two formatters share one
 * fixed-width writer and fall back to snprintf when the year does not fit four digits.
 */
#include "kernel/instant.hpp"

#include <cstdint>
#include <cstdio>

#include "kernel/digits.hpp"

namespace kernel {

namespace {

// Writes t's UTC date and time to the second into out[0, 19) as
// "YYYY-MM-DDTHH:MM:SS"; false (nothing written) for a year outside 0-9999.
bool WriteSeconds(Instant t, char* out) {
  using namespace std::chrono;
  // Floor, not truncation, so that moments before 1970 land in the right second: -1 ms gives
  // 1969-12-31T23:59:59, where truncation would give 1970-01-01T00:00:00.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return false;
  const hh_mm_ss hms{secs - day};
  const auto put = [&](std::size_t at, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10)
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<unsigned>(y), 4);
  out[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  out[10] = 'T';
  put(11, static_cast<unsigned>(hms.hours().count()), 2);
  out[13] = ':';
  put(14, static_cast<unsigned>(hms.minutes().count()), 2);
  out[16] = ':';
  put(17, static_cast<unsigned>(hms.seconds().count()), 2);
  return true;
}

// The date and time to the second of a year that WriteSeconds cannot write.
std::string WideSeconds(Instant t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string Seconds(Instant t) {
  std::string out(19, '0');
  if (!WriteSeconds(t, out.data())) return WideSeconds(t);
  return out;
}

}  // namespace

int DigitsAt(std::string_view s, std::size_t at, std::size_t n) {
  // -1 stands for both too little text and a non-digit; real values are zero or more, so callers
  // test for below zero.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Instant NowInstant() { return ToInstant(std::chrono::system_clock::now()); }

std::optional<Instant> ParseRFC3339AnyYear(std::string_view s) {
  using namespace std::chrono;
  // Twenty is the shortest valid text, 19 characters and a "Z". Testing the size first keeps the
  // indexes here and s[19] below inside the text.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const int y = DigitsAt(s, 0, 4), mo = DigitsAt(s, 5, 2), d = DigitsAt(s, 8, 2);
  const int h = DigitsAt(s, 11, 2), mi = DigitsAt(s, 14, 2), se = DigitsAt(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Month 0 or 13, day 0 and days such as 2023-02-29 stop here; DigitsAt only proved that these
  // are digits.
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (s[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits) {
      // Later digits are checked but dropped, so ".9999" gives 999 and a long fraction cannot
      // overflow ms.
      if (digits < 3) ms = ms * 10 + (s[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions: ".5" reads 5, then 50, then 500.
    for (std::size_t k = digits; k < 3; ++k) ms *= 10;
  }
  minutes offset{0};
  // Both forms must end the text, so trailing characters, or no zone at all, are refused.
  if (at + 1 == s.size() && s[at] == 'Z') {
    // UTC
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const int oh = DigitsAt(s, at + 1, 2), om = DigitsAt(s, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // A positive offset means local time is ahead of UTC, hence the subtraction in the return:
    // 00:30 at +01:00 becomes 23:30 the day before.
    offset = minutes(oh * 60 + om);
    if (s[at] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Milliseconds in 64 bits reach some 292 million years either way: years
  // 0000 to 9999 and any offset cannot overflow here.
  return Instant{sys_days(date)} + hours(h) + minutes(mi) + seconds(se) + milliseconds(ms) - offset;
}

std::optional<Instant> ParseRFC3339(std::string_view text) {
  auto t = ParseRFC3339AnyYear(text);
  if (!t || !InInstantRange(*t)) return std::nullopt;
  return t;
}

std::string FormatRFC3339(Instant t) {
  // WriteSeconds fills the first 19 places and leaves the twentieth, the "Z", as it is.
  std::string out(20, 'Z');
  if (!WriteSeconds(t, out.data())) return WideSeconds(t) + 'Z';
  return out;
}

std::string FormatRFC3339Fraction(Instant t) {
  using namespace std::chrono;
  std::string out = Seconds(t);
  const auto ms = (t - floor<seconds>(t)).count();  // 0 to 999
  if (ms != 0) {
    char frac[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), 0};
    // ms is not zero, so a non-zero digit stops the trimming before the dot: 50 gives ".050", then
    // ".05".
    std::string_view f(frac, 4);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace kernel
