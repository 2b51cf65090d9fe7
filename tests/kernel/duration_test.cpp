/*
 * Pins the text and JSON forms of a nanosecond duration with tables of cases: what the parser
 * accepts, the exact error text for what it refuses, and what the formatter writes. Each formatter
 * row is parsed again, so the two functions are held to be inverses on those rows. The later tests
 * cover the Duration value around the same span, from unit accessors and rounding to reading JSON,
 * whose syntax failures carry the parser's own text behind a prefix.
 */
#include "kernel/duration.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace {

using namespace std::chrono_literals;
using kernel::Duration;
using std::chrono::nanoseconds;

// With 64-bit counts this is 9223372036854775807 ns, and kMin lies one further from zero, so kMin
// has no positive counterpart. The sign, Abs and rounding cases below turn on that.
constexpr nanoseconds kMax = nanoseconds::max();
constexpr nanoseconds kMin = nanoseconds::min();

// Serves two tables in opposite directions: text is the input when parsing and the expected output
// when formatting.
struct GoodCase {
  const char* text;
  nanoseconds want;
};

TEST(ParseDuration, AcceptsTheSyntax) {
  // Several rows guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // whole digits need integer arithmetic. 0.3333333333333333333h is 1199999999999.99999988 ns yet
  // must give 20min, so the fraction cannot simply be cut to whole nanoseconds. The long 0.1000...
  // row has more fraction digits than a signed 64-bit integer can hold, and the surplus must not
  // count as overflow.
  const GoodCase cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"-2m", -2min},
      {"300ms", 300ms},
      {"10ns", 10ns},
      {"7us", 7us},
      {"7\xC2\xB5s", 7us},  // micro sign
      {"7\xCE\xBCs", 7us},  // Greek small mu
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.004s", 1004ms},
      {"-1.5h30m", -(90min + 30min)},  // the sign applies to the whole
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"9007199254740993ns", nanoseconds{9007199254740993}},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    auto got = kernel::ParseDuration(c.text);
    // Reading got-> below needs a value, so a refusal ends the test here. The message calls
    // error() only when the assertion has failed.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct BadCase {
  const char* text;
  const char* error;
};

TEST(ParseDuration, RefusesWithTheSyntaxErrorText) {
  // A bare "0" is accepted but "00" is not, so zero without a unit is one exact spelling. A unit
  // name runs on to the next digit or dot, which is why "1h 30m" complains about "h " with its
  // blank. Overflow can arise in the digits (99999999999999999999s), in the scaling (3000000h) or
  // only in the sum: 2562047h fits, and adding 48m passes the limit of 47m16.854775807s.
  const BadCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"-5", R"(time: missing unit in duration "-5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"-", R"(time: invalid duration "-")"},
      {"+-5s", R"(time: invalid duration "+-5s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"00", R"(time: missing unit in duration "00")"},
      // No blanks anywhere.
      {" 5s", R"(time: invalid duration " 5s")"},
      {"5s ", R"(time: unknown unit "s " in duration "5s ")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      // Beyond the signed 64-bit nanosecond range.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      // Bytes outside printable ASCII are written as \x escapes.
      {"5\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"5\"", R"(time: unknown unit "\"" in duration "5\"")"},
  };
  for (const auto& c : cases) {
    auto got = kernel::ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST(FormatDuration, WritesWhatParseReadsBack) {
  // Below one second a single unit with a fraction is used, as in 2.2ms. From one second on,
  // leading zero units are dropped but lower ones are kept, as in 1h0m0s. The kMin row needs a
  // magnitude of 2^63, which plain signed negation cannot produce.
  const GoodCase cases[] = {
      {"0s", 0ns},
      {"1ns", 1ns},
      {"1.1\xC2\xB5s", 1100ns},
      {"2.2ms", 2200us},
      {"3.3s", 3300ms},
      {"-4m5s", -(4min + 5s)},
      {"4m5.001s", 4min + 5001ms},
      {"5h6m7.001s", 5h + 6min + 7001ms},
      {"8m0.000000001s", 8min + 1ns},
      {"1h0m0s", 1h},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel::FormatDuration(c.want), c.text);
    auto back = kernel::ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.want.count()) << c.text;
  }
}

TEST(DurationRecord, AccessorsAreThoseOfTheSpan) {
  Duration d(90min + 30s);
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5 + 30.0 / 3600);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90.5);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5430);
  EXPECT_EQ(d.Milliseconds(), 5430000);
  EXPECT_EQ(d.Microseconds(), 5430000000);
  EXPECT_EQ(d.Nanoseconds(), 5430000000000);
  EXPECT_EQ(d.String(), "1h30m30s");
  // -1500us is -1.5ms. Whole-unit accessors cut toward zero and give -1, where flooring would give
  // -2.
  EXPECT_EQ(Duration(-1500us).Milliseconds(), -1);
  EXPECT_EQ(Duration(-3s).Abs(), Duration(3s));
  // The true magnitude of kMin is one more than kMax, so Abs settles for kMax instead of
  // overflowing.
  EXPECT_EQ(Duration(kMin).Abs(), Duration(kMax));
}

struct RoundCase {
  nanoseconds d, m, want;
};

TEST(DurationRecord, TruncateAndRound) {
  // A zero or negative step leaves the span as it is. Otherwise the remainder is dropped toward
  // zero, so -1m50s by 1min gives -1min, not -2min.
  const RoundCase truncate[] = {
      {1min, -7s, 1min},        {1min, 0s, 1min},    {1min + 10s, 10s, 1min + 10s},
      {2min + 10s, 1min, 2min}, {10min, 3min, 9min}, {-(1min + 50s), 1min, -1min},
  };
  for (const auto& c : truncate) {
    EXPECT_EQ(Duration(c.d).Truncate(Duration(c.m)).Span().count(), c.want.count()) << c.d.count();
  }
  // Halves go away from zero: -1m30s becomes -2min. kMax is 9223372036.85s, nearest to the even
  // second below it, so that row fits. kMax - 1s is about 2562047h47m16s, whose nearest hour,
  // 2562048h, is out of range, so the result stops at kMax.
  const RoundCase round[] = {
      {1min + 10s, 1min, 1min},
      {1min + 30s, 1min, 2min},
      {1min + 50s, 1min, 2min},
      {-(1min + 30s), 1min, -2min},
      {-(1min + 10s), 1min, -1min},
      {1min, 0s, 1min},
      {kMax, 2s, nanoseconds{9223372036000000000}},
      {kMin, 2s, nanoseconds{-9223372036000000000}},
      {kMax - 1s, 1h, kMax},
      {kMin + 1s, 1h, kMin},
  };
  for (const auto& c : round) {
    EXPECT_EQ(Duration(c.d).Round(Duration(c.m)).Span().count(), c.want.count()) << c.d.count();
  }
}

TEST(DurationRecord, ReadsJSONTextOrNull) {
  struct Case {
    const char* json;
    nanoseconds want;
    const char* error;  // nullptr when it reads
  };
  // The empty string reads as zero here although ParseDuration refuses it, so it has to be handled
  // before the parser is called. Numbers are refused, not taken as a count of nanoseconds.
  const Case cases[] = {
      {R"("90s")", 90s, nullptr},
      {R"("")", 0ns, nullptr},
      {"null", 0ns, nullptr},
      {R"("0")", 0ns, nullptr},
      {R"("5")", 0ns, R"(invalid duration "5": time: missing unit in duration "5")"},
      {R"(" 5s")", 0ns, R"(invalid duration " 5s": time: invalid duration " 5s")"},
      {"90", 0ns, "json: cannot unmarshal number into value of type string"},
      {"true", 0ns, "json: cannot unmarshal bool into value of type string"},
      {R"(["1s"])", 0ns, "json: cannot unmarshal array into value of type string"},
  };
  for (const auto& c : cases) {
    auto got = Duration::FromJSON(boost::json::parse(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Message();
      EXPECT_EQ(got->Span().count(), c.want.count()) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().Message(), c.error) << c.json;
    }
  }
}

TEST(QuoteText, EscapesLikeADoubleQuotedLiteral) {
  EXPECT_EQ(kernel::Quote("/etc/app.json"), R"("/etc/app.json")");
  EXPECT_EQ(kernel::Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(kernel::Quote("tab\tnl\n\x01\x7f"), R"("tab\tnl\n\x01\x7f")");
  EXPECT_EQ(kernel::Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");  // printable UTF-8 stays
  // 0xFF cannot occur in UTF-8 and 0xC3 lacks its continuation byte, so both are escaped, while
  // the complete pair in the row above is kept.
  EXPECT_EQ(kernel::Quote("bad\xFF\xC3"), R"("bad\xff\xc3")");
}

}  // namespace
