/*
 * Converts between text such as "1h30m" and signed nanosecond counts, and does the unit and
 * rounding arithmetic of Duration. Parsing and formatting work on an unsigned magnitude and treat
 * the sign separately, because the most negative span has a magnitude of 2^63, which no positive
 * signed value can hold. FromJSON goes through ParseDuration and adds its own context to the
 * parser's error.
 */
#include "kernel/duration.hpp"

#include <array>
#include <cstddef>
#include <limits>

#include <boost/json/value.hpp>

#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace kernel {
namespace {

using std::chrono::nanoseconds;

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // one past the largest positive span

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Quoting for syntax errors: every byte outside printable ASCII as \xNN.
std::string QuoteASCII(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // Works on bytes, not characters: the two-byte micro sign comes out as \xc2\xb5.
    if (c < 0x20 || c >= 0x7F) {
      AppendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view original) { return Error("time: invalid duration " + QuoteASCII(original)); }

// Matches the whole unit, case included; 0 means unknown, which no real unit can return.
std::uint64_t UnitOf(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // The micro prefix has two look-alike characters, U+00B5 and U+03BC, and both are accepted.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the printable UTF-8 character starting at text[i], or 0 when the
// bytes there are invalid UTF-8 or a C1 control character.
std::size_t PrintableUTF8Length(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  std::size_t n = text::DecodeUTF8(text.substr(i), cp);
  return n == 0 || (cp >= 0x80 && cp < 0xA0) ? 0 : n;
}

}  // namespace

// Unlike QuoteASCII, keeps printable UTF-8 readable and uses the short escapes for common control
// characters.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = PrintableUTF8Length(text, i);
      if (n == 0) {
        // Escapes one byte and resumes at the next, so a valid character after a broken one
        // survives. U+0085 takes two rounds and gives \xc2\x85.
        AppendHexByte(out, c);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Adds up number and unit pairs until the text is used up: "1h30m" is 3600 s plus 1800 s, so 5400
// s in nanoseconds. Units may repeat and come in any order.
Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a single zero may omit its unit. The sign is already gone, so "-0" passes too, while "00"
  // fails for want of a unit.
  if (text == "0") return nanoseconds{0};
  if (text.empty()) return Fail(Invalid(original));

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return Fail(Invalid(original));

    // Whole part; it must stay within the span range on its own.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Tested before multiplying so that the product cannot wrap. The test after it still admits
      // 2^63 itself, which a negative span needs.
      if (whole > kLimit / 10) return Fail(Invalid(original));
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) return Fail(Invalid(original));
    }
    const bool hasWhole = i > 0;
    text.remove_prefix(i);

    // Fraction; digits beyond what 63 bits hold only lose precision.
    std::uint64_t fraction = 0;
    // Ten to the power of the fraction digits kept. For "1.25h", fraction is 25 and scale 100, so
    // the fraction adds 25 * 36 s = 900 s to the hour.
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < text.size() && IsDigit(text[k]); ++k) {
        // Surplus digits are still consumed, or the unit would appear to start in the middle of
        // the number.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[k] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = k > 0;
      text.remove_prefix(k);
    }
    // "1.s" and ".5s" are both fine; a point with no digit on either side is not.
    if (!hasWhole && !hasFraction) return Fail(Invalid(original));

    std::size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + QuoteASCII(original));
    // The unit runs up to the next digit or point, so in "1h 30m" it is "h " with the blank, which
    // is unknown.
    const std::string_view unitText = text.substr(0, u);
    text.remove_prefix(u);
    const std::uint64_t unit = UnitOf(unitText);
    if (unit == 0) {
      return Fail("time: unknown unit " + QuoteASCII(unitText) + " in duration " + QuoteASCII(original));
    }

    // Dividing the limit instead of multiplying first keeps the product below from wrapping.
    if (whole > kLimit / unit) return Fail(Invalid(original));
    std::uint64_t value = whole * unit;
    if (fraction > 0) {
      // A double is exact enough here: the fraction of the largest unit is
      // below 3.6e12 nanoseconds.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) return Fail(Invalid(original));
    }
    total += value;
    if (total > kLimit) return Fail(Invalid(original));
  }
  if (negative) {
    // kLimit itself is the most negative span.
    return nanoseconds{static_cast<std::int64_t>(0 - total)};
  }
  if (total > kLimit - 1) return Fail(Invalid(original));
  return nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Writes the decimal digits of v below position w of buf, dropping trailing
// zeros of the prec fractional digits; returns the new position and the
// remaining integer part.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Turns true at the first nonzero digit from the right. With v = 1500000 and prec 6, five zeros
  // are dropped, ".5" is written and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInteger(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below would write nothing for zero, which "1h0m0s" needs.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills the buffer from its end backwards, so the smallest unit is written first. The longest
// result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string FormatDuration(nanoseconds span) {
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t d = span.count();
  const bool negative = d < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  if (negative) u = 0 - u;

  // Below one second a single smaller unit is chosen so that the integer part is not zero: 1500000
  // ns prints as "1.5ms", not "0.0015s".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign go in last byte first, because writing runs
      // backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf.data(), w, u, prec);
    w = FormatInteger(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf.data(), w, u, 9);
    // FormatFraction has reduced u to whole seconds. For 3661 this writes 1, leaves 61 minutes,
    // then writes 1 minute and 1 hour: "1h1m1s".
    w = FormatInteger(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf.data(), w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Duration Duration::Abs() const {
  const std::int64_t d = span_.count();
  if (d >= 0) return *this;
  // The minimum has no positive counterpart and negating it would overflow, so the result
  // saturates one nanosecond short.
  if (d == std::numeric_limits<std::int64_t>::min()) return Duration(nanoseconds::max());
  return Duration(nanoseconds{-d});
}

namespace {

double InUnits(std::int64_t d, std::int64_t unit) {
  // Splitting off the whole units first keeps precision that converting a large d directly could
  // lose. 90 minutes in hours is 1 + 0.5.
  return static_cast<double>(d / unit) + static_cast<double>(d % unit) / static_cast<double>(unit);
}

}  // namespace

double Duration::Hours() const { return InUnits(span_.count(), static_cast<std::int64_t>(kHour)); }
double Duration::Minutes() const { return InUnits(span_.count(), static_cast<std::int64_t>(kMinute)); }
double Duration::Seconds() const { return InUnits(span_.count(), static_cast<std::int64_t>(kSecond)); }
std::int64_t Duration::Milliseconds() const { return span_.count() / static_cast<std::int64_t>(kMillisecond); }
std::int64_t Duration::Microseconds() const { return span_.count() / static_cast<std::int64_t>(kMicrosecond); }

Duration Duration::Truncate(Duration multiple) const {
  const std::int64_t m = multiple.span_.count();
  // A zero or negative multiple leaves the span unchanged, which also avoids dividing by zero.
  if (m <= 0) return *this;
  // The remainder takes the sign of the span, so this cuts towards zero: -7 ns by 5 ns is -7 + 2 =
  // -5 ns.
  return Duration(nanoseconds{span_.count() - span_.count() % m});
}

// Rounds to the nearest multiple, halves away from zero, and saturates at the range's ends instead
// of overflowing.
Duration Duration::Round(Duration multiple) const {
  const std::int64_t d = span_.count();
  const std::int64_t m = multiple.span_.count();
  if (m <= 0) return *this;
  std::int64_t r = d % m;
  auto lessThanHalf = [m](std::int64_t x) {
    // Doubling a remainder can exceed the signed range, but fits in unsigned.
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) < static_cast<std::uint64_t>(m);
  };
  if (d < 0) {
    // Makes the remainder a magnitude. By 5 ns, -7 has r = 2 and goes to -5, while -8 has r = 3
    // and goes to -8 - 2 = -10.
    r = -r;
    if (lessThanHalf(r)) return Duration(nanoseconds{d + r});
    std::int64_t down;
    if (!__builtin_sub_overflow(d, m - r, &down)) return Duration(nanoseconds{down});
    return Duration(nanoseconds::min());
  }
  if (lessThanHalf(r)) return Duration(nanoseconds{d - r});
  std::int64_t up;
  if (!__builtin_add_overflow(d, m - r, &up)) return Duration(nanoseconds{up});
  return Duration(nanoseconds::max());
}

Result<Duration> Duration::FromJSON(const boost::json::value& value) {
  // Null and the empty string both give a default Duration, not an error; ParseDuration itself
  // would refuse empty text.
  if (value.is_null()) return Duration();
  if (!value.is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + json::KindName(value) + " into value of type string");
  }
  const std::string_view text(value.get_string());
  if (text.empty()) return Duration();
  auto parsed = ParseDuration(text);
  if (!parsed) return Fail(Error::Wrap("invalid duration " + Quote(text), parsed.error()));
  return Duration(*parsed);
}

}  // namespace kernel
