#pragma once
// The one type of a moment in time that this system stores, answers and
// reads: a count of milliseconds since 1970-01-01T00:00:00Z (UTC). It holds
// every value a datetime(3) column can (years 1000 to 9999, milliseconds)
// and far beyond, so nothing read or computed wraps; the clock's own
// time_point counts nanoseconds in 64 bits and ends in 1677 and 2262, which
// is why it is converted once, where the current time enters (NowInstant).
//
//   kernel::Instant now = kernel::NowInstant();                        // the clock, to the millisecond
//   auto t = kernel::ParseRFC3339("1000-01-01T00:30:00+01:00");        // none: 0999-12-31T23:30:00Z
//   auto u = kernel::ParseRFC3339("9999-12-31T23:59:59.9999Z");        // 9999-12-31T23:59:59.999Z
//   kernel::FormatRFC3339(*u);                                          // "9999-12-31T23:59:59Z"
//   kernel::FormatRFC3339Fraction(*u);                                  // "9999-12-31T23:59:59.999Z"
//
// The reader and the writers are small pure functions: no allocation but the
// answer's text, no locale, no time zone database.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kernel {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The first and the last instant the system accepts from outside and stores:
// 1000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
inline constexpr Instant kFirstInstant{std::chrono::sys_days{std::chrono::year{1000} / 1 / 1}};
inline constexpr Instant kLastInstant{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::days{1} -
                                      std::chrono::milliseconds{1}};

// Whether t lies in [kFirstInstant, kLastInstant].
constexpr bool InInstantRange(Instant t) { return t >= kFirstInstant && t <= kLastInstant; }

// The current time, floored to the millisecond.
Instant NowInstant();
// A time of the clock (or of any duration) as an instant, floored to the
// millisecond. Every clock value fits.
template <class Duration>
constexpr Instant ToInstant(std::chrono::sys_time<Duration> t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

// t moved by span (a duration of any unit, a configured TTL say), the span
// floored to the millisecond first: the sum of an instant and a span in
// nanoseconds would be counted in nanoseconds and could wrap.
template <class Rep, class Period>
constexpr Instant InstantAfter(Instant t, std::chrono::duration<Rep, Period> span) {
  return t + std::chrono::floor<std::chrono::milliseconds>(span);
}

// RFC 3339 date-time text, read exactly as given (callers trim):
// "YYYY-MM-DDTHH:MM:SS", then an optional fraction of one or more digits,
// then "Z" or a numeric offset "+HH:MM" / "-HH:MM" (hours 00-23, minutes
// 00-59). The day must exist (February 29 only in leap years), hours 00-23,
// minutes and seconds 00-59; the letters "T" and "Z" are upper case. The
// fraction is kept to the millisecond by truncation. The offset is applied,
// and the UTC result must lie in [kFirstInstant, kLastInstant]: an offset
// that moves the day over either end is refused, never wrapped or clamped.
// None for any other text.
std::optional<Instant> ParseRFC3339(std::string_view text);

// The same grammar without the range check: any four-digit year, the UTC
// result may fall before year 1000 or after 9999. For readers that give a
// meaning of their own to such a value (a message's zero time
// "0001-01-01T00:00:00Z") before they refuse the rest.
std::optional<Instant> ParseRFC3339AnyYear(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (the fraction is dropped).
// Years outside 0000-9999 are written with as many digits (and the sign) as
// they need.
std::string FormatRFC3339(Instant t);
// The same with the milliseconds as a fraction when they are not zero,
// trailing zeros dropped: "2026-03-12T03:04:05.5Z".
std::string FormatRFC3339Fraction(Instant t);

}  // namespace kernel
