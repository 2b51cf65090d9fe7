/*
 * Converts instants, calendar dates and clock times between text and typed values. The readers
 * trim first; dates and clock times are then checked here by length, separator and range, while
 * instants go to the kernel's parser. The writers check nothing and expect a value in range. The
 * functions in detail forward to the same writers, so both routes give the same text.
 */
#include "core/entity/fields.hpp"

#include <cstdint>
#include <cstdio>

#include "core/entity/entity.hpp"
#include "kernel/digits.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace core::entity::fields {

namespace {

// Looks at the first ten characters only; ParseDate is what refuses a longer text. The length test
// leads the condition so that s[4] and s[7] are not read from a shorter one.
std::optional<std::chrono::year_month_day> FieldDateAt(std::string_view s) {
  const int y = kernel::DigitsAt(s, 0, 4), m = kernel::DigitsAt(s, 5, 2), d = kernel::DigitsAt(s, 8, 2);
  if (s.size() < 10 || y < 0 || m < 0 || d < 0 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits alone let 2026-02-30 through; the calendar check drops it.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::optional<TimePoint> ParseInstant(std::string_view text) {
  return kernel::ParseRFC3339(kernel::text::TrimSpace(text));
}

std::string FormatInstant(TimePoint t) { return kernel::FormatRFC3339(t); }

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
  // The length picks the form, and leading zeros are required: "9:30" has four characters and is
  // refused. It also keeps the separator reads below in bounds.
  if (s.size() != 5 && s.size() != 8) return std::nullopt;
  const int h = kernel::DigitsAt(s, 0, 2), m = kernel::DigitsAt(s, 3, 2),
            sec = s.size() == 8 ? kernel::DigitsAt(s, 6, 2) : 0;
  if (s[2] != ':' || (s.size() == 8 && s[5] != ':')) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
  // "07:05:09" gives 25200 + 300 + 9 = 25509 seconds.
  return std::chrono::seconds(h * 3600 + m * 60 + sec);
}

std::string FormatClock(std::chrono::seconds since_midnight) {
  const auto t = since_midnight.count();
  char buf[16];
  // Hours wrap at 100, not at 24, to keep two digits: 90000 seconds shows as "25:00:00".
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
  // The JSON number writer is used so that a real has the same form here as in a JSON body.
  kernel::json::AppendDouble(out, v);
  return out;
}
std::string InstantText(TimePoint t) { return fields::FormatInstant(t); }
std::string DateText(const std::chrono::year_month_day& d) { return fields::FormatDate(d); }
std::string ClockText(std::chrono::seconds t) { return fields::FormatClock(t); }

}  // namespace core::entity::detail
