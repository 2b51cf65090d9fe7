#pragma once
// The texts of the entity frame's field kinds (core/entity/entity.hpp): how a
// request's text is read into an instant, a calendar date or a clock time,
// and how each is shown. Every reader refuses by giving none; the frame
// answers that with the field's refusal text.
//
//   auto t = fields::ParseInstant("2026-03-12T04:04:05.5+01:00");  // 03:04:05.500 UTC
//   fields::FormatInstant(*t);                                      // "2026-03-12T03:04:05Z"
//   fields::ParseDate("2026-02-30");                                // none: no such day
//   fields::ParseClock("24:00");                                    // none
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/instant.hpp"

namespace core::entity::fields {

using TimePoint = kernel::Instant;

// RFC 3339 text ("2026-03-12T03:04:05Z", "...05.123456+01:00"), trimmed of
// blanks, read by kernel::ParseRFC3339: a real calendar day, hours 00-23,
// minutes and seconds 00-59, any fraction (kept to the millisecond, the
// stored precision, by truncation) and "Z" or an offset of ±HH:MM; the
// instant in UTC, which must lie in years 1000 to 9999 (what a datetime
// column holds).
std::optional<TimePoint> ParseInstant(std::string_view text);
// The instant in UTC to the second with "Z": "2026-03-12T03:04:05Z".
std::string FormatInstant(TimePoint t);

// "YYYY-MM-DD", trimmed of blanks: four digits, two, two, nothing else, and a
// day that exists (February 29 only in leap years).
std::optional<std::chrono::year_month_day> ParseDate(std::string_view text);
std::string FormatDate(const std::chrono::year_month_day& d);

// "HH:MM" or "HH:MM:SS", trimmed of blanks, hours 00-23: the time since
// midnight. "24:00" is refused.
std::optional<std::chrono::seconds> ParseClock(std::string_view text);
// "HH:MM:SS".
std::string FormatClock(std::chrono::seconds since_midnight);

}  // namespace core::entity::fields
