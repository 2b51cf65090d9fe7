#include "core/entity/fields.hpp"

#include <cstdint>
#include <cstdio>

#include "core/entity/entity.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace core::entity::fields {

namespace {

// The digits of s[at, at + n) as a number; -1 when any is not a digit.
int FieldDigits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<std::chrono::year_month_day> FieldDateAt(std::string_view s) {
  const int y = FieldDigits(s, 0, 4), m = FieldDigits(s, 5, 2), d = FieldDigits(s, 8, 2);
  if (s.size() < 10 || y < 0 || m < 0 || d < 0 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::optional<TimePoint> ParseInstant(std::string_view text) {
  const std::string_view s = kernel::text::TrimSpace(text);
  auto date = FieldDateAt(s);
  if (!date || s.size() < 20 || s[10] != 'T') return std::nullopt;
  const int h = FieldDigits(s, 11, 2), mi = FieldDigits(s, 14, 2), se = FieldDigits(s, 17, 2);
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59 || s[13] != ':' || s[16] != ':') return std::nullopt;
  std::size_t at = 19;
  std::chrono::milliseconds fraction{0};
  if (s[at] == '.') {
    std::size_t digits = 0;
    std::int64_t ms = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits) {
      if (digits < 3) ms = ms * 10 + (s[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t d = digits; d < 3; ++d) ms *= 10;
    fraction = std::chrono::milliseconds(ms);
  }
  std::chrono::minutes offset{0};
  if (at + 1 == s.size() && s[at] == 'Z') {
    // UTC
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const int oh = FieldDigits(s, at + 1, 2), om = FieldDigits(s, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = std::chrono::minutes(oh * 60 + om);
    if (s[at] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const auto local = std::chrono::sys_days(*date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(se) + fraction;
  return std::chrono::time_point_cast<TimePoint::duration>(local - offset);
}

std::string FormatInstant(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::chrono::year_month_day> ParseDate(std::string_view text) {
  const std::string_view s = kernel::text::TrimSpace(text);
  if (s.size() != 10) return std::nullopt;
  return FieldDateAt(s);
}

std::string FormatDate(const std::chrono::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::optional<std::chrono::seconds> ParseClock(std::string_view text) {
  const std::string_view s = kernel::text::TrimSpace(text);
  if (s.size() != 5 && s.size() != 8) return std::nullopt;
  const int h = FieldDigits(s, 0, 2), m = FieldDigits(s, 3, 2), sec = s.size() == 8 ? FieldDigits(s, 6, 2) : 0;
  if (s[2] != ':' || (s.size() == 8 && s[5] != ':')) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
  return std::chrono::seconds(h * 3600 + m * 60 + sec);
}

std::string FormatClock(std::chrono::seconds since_midnight) {
  const auto t = since_midnight.count();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(t / 3600 % 100), static_cast<int>(t / 60 % 60),
                static_cast<int>(t % 60));
  return buf;
}

}  // namespace core::entity::fields

namespace core::entity {

std::string Lower(std::string_view text) { return kernel::text::ToLowerASCII(text); }

}  // namespace core::entity

namespace core::entity::detail {

std::string RealText(double v) {
  std::string out;
  kernel::json::AppendDouble(out, v);
  return out;
}
std::string InstantText(TimePoint t) { return fields::FormatInstant(t); }
std::string DateText(const std::chrono::year_month_day& d) { return fields::FormatDate(d); }
std::string ClockText(std::chrono::seconds t) { return fields::FormatClock(t); }

}  // namespace core::entity::detail
