#pragma once
// Time spans written as duration text ("90s", "1h30m", "1.5h", "-300ms").
//
// A span is a signed 64-bit count of nanoseconds. ParseDuration reads the
// duration syntax used by the configuration file, the per-route overrides and
// the environment; Duration is the record that configuration keys are read
// through.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "kernel/error.hpp"

namespace kernel {

// Parses duration text: an optional sign, then one or more <number><unit>
// pairs with nothing between them. Units: ns, us (also µs and μs), ms, s, m, h.
// A lone "0" (signed or not) is zero; blanks are not allowed anywhere.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Formats a span the way ParseDuration reads it back: "1h30m0s", "1.5s",
// "300ms", "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds span);

// The text in double quotes, with backslash escapes for quotes, backslashes
// and unprintable characters (invalid UTF-8 bytes as \xNN).
std::string Quote(std::string_view text);

// One span, read from a JSON text in duration syntax.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::chrono::nanoseconds span) : span_(span) {}

  constexpr std::chrono::nanoseconds Span() const { return span_; }

  Duration Abs() const;
  double Hours() const;
  double Minutes() const;
  double Seconds() const;
  std::int64_t Milliseconds() const;
  std::int64_t Microseconds() const;
  std::int64_t Nanoseconds() const { return span_.count(); }
  // Rounds halfway values away from zero; saturates instead of overflowing.
  // A multiple of zero or less returns the span unchanged.
  Duration Round(Duration multiple) const;
  // Rounds toward zero; a multiple of zero or less returns the span unchanged.
  Duration Truncate(Duration multiple) const;
  std::string String() const { return FormatDuration(span_); }

  // Reads a JSON string in duration syntax; the empty string and null give
  // zero. Any other JSON type is refused with a type error, a text that does
  // not parse with "invalid duration %q: <syntax error>".
  static Result<Duration> FromJSON(const boost::json::value& value);

  friend constexpr bool operator==(Duration, Duration) = default;

 private:
  std::chrono::nanoseconds span_{0};
};

}  // namespace kernel
