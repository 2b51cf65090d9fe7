/*
 * Checks the conversion between RFC 3339 text and instants of millisecond precision, for the years
 * 1000 to 9999 in UTC. The reader returns an empty optional for bad grammar and for results
 * outside that range, so one comparison covers both success and refusal. Expected values come from
 * calendar arithmetic in At and not from the reader itself. The writers are checked by reading
 * their output back and by exact text, and the last test covers the reader that has no range
 * limit.
 */
#include "kernel/instant.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using kernel::Instant;

// Builds the expected instant from a UTC date plus a time of day, with omitted parts zero. It
// applies no range check, so it can also name years the range-limited reader refuses, such as -1.
Instant At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return Instant{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// The boundary instants of the stored range, and the years a nanosecond
// clock cannot hold, read exactly or refused, never another instant.
TEST(InstantReader, BoundaryInstantsReadExactlyOrAreRefused) {
  struct Case {
    std::string text;
    std::optional<Instant> read;
  };
  // The range applies to the UTC instant, not to the written year. 1000-01-01T00:30 at +01:00 is
  // 23:30 on the last day of 999 and is refused, while 0999-12-31T23:30 at -01:00 is 00:30 in year
  // 1000 and is read. Digits beyond the millisecond are cut, not rounded: rounding .9999999 up
  // would carry the last instant into year 10000.
  const std::vector<Case> cases = {
      {"1000-01-01T00:00:00Z", At(1000, 1, 1)},
      {"1000-01-01T00:00:00.000Z", At(1000, 1, 1)},
      {"0999-12-31T23:59:59Z", std::nullopt},
      {"0999-12-31T23:59:59.999Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1500-01-01T00:00:00Z", At(1500, 1, 1)},
      {"1677-09-21T00:00:00Z", At(1677, 9, 21)},
      {"1677-09-20T23:59:59Z", At(1677, 9, 20, 23, 59, 59)},
      {"2262-04-12T00:00:00Z", At(2262, 4, 12)},
      {"2263-01-01T00:00:00Z", At(2263, 1, 1)},
      {"3026-04-20T08:00:00Z", At(3026, 4, 20, 8)},
      {"9744-04-10T12:00:00Z", At(9744, 4, 10, 12)},
      {"9999-12-31T23:59:59.999Z", At(9999, 12, 31, 23, 59, 59, 999)},
      {"9999-12-31T23:59:59.9999999Z", At(9999, 12, 31, 23, 59, 59, 999)},
      // An offset that moves the UTC day over either end.
      {"1000-01-01T00:30:00+01:00", std::nullopt},
      {"1000-01-01T00:30:00-01:00", At(1000, 1, 1, 1, 30)},
      {"0999-12-31T23:30:00-01:00", At(1000, 1, 1, 0, 30)},
      {"9999-12-31T23:30:00-01:00", std::nullopt},
      {"9999-12-31T23:30:00+01:00", At(9999, 12, 31, 22, 30)},
      {"2300-01-01T00:00:00+01:00", At(2299, 12, 31, 23)},
      {"2026-03-12T05:04:05+02:00", At(2026, 3, 12, 3, 4, 5)},
      {"2026-03-12T04:04:05.5+01:00", At(2026, 3, 12, 3, 4, 5, 500)},
      {"2026-03-12T03:04:05.123456789Z", At(2026, 3, 12, 3, 4, 5, 123)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel::ParseRFC3339(c.text), c.read) << c.text;
  }
}

TEST(InstantReader, RefusesWhatIsNotAnRFC3339DateTime) {
  // Each text but the empty one is close to a valid date-time, with a part missing, misplaced or
  // out of range. Lower-case t and z, second 60, a dot without digits, an offset without its colon
  // and stray outer spaces are all refused.
  for (const char* text : {
           "",
           "2026-03-12",
           "2026-03-12T03:04:05",
           "2026-03-12 03:04:05Z",
           "2026-03-12t03:04:05Z",
           "2026-03-12T03:04:05z",
           "2026-02-29T00:00:00Z",
           "2026-13-01T00:00:00Z",
           "2026-03-12T24:00:00Z",
           "2026-03-12T03:60:00Z",
           "2026-03-12T03:04:60Z",
           "2026-03-12T03:04:05.Z",
           "2026-03-12T03:04:05+24:00",
           "2026-03-12T03:04:05+01:60",
           "2026-03-12T03:04:05+0100",
           "2026-03-12T03:04:05Z ",
           " 2026-03-12T03:04:05Z",
           "+2026-03-12T03:04:05Z",
           "20260-03-12T03:04:05Z",
       }) {
    EXPECT_EQ(kernel::ParseRFC3339(text), std::nullopt) << text;
  }
  // The counterpart of the refused 29 February above: 2024 is a leap year and 2026 is not.
  EXPECT_EQ(kernel::ParseRFC3339("2024-02-29T00:00:00Z"), At(2024, 2, 29));
}

// What the writers give reads back as the same instant across the range;
// the whole-second writer drops the fraction.
TEST(InstantWriter, WritesReadBackAcrossTheRange) {
  for (const Instant t : {kernel::kFirstInstant, At(1677, 9, 21, 0, 12, 43, 145), At(1970, 1, 1), At(2026, 3, 12, 3, 4, 5),
                          At(2262, 4, 12), At(9744, 4, 10, 11, 5, 47, 10), kernel::kLastInstant}) {
    const std::string fraction = kernel::FormatRFC3339Fraction(t);
    EXPECT_EQ(kernel::ParseRFC3339(fraction), t) << fraction;
    // floor moves to the earlier second even before 1970, where the count is negative. For
    // 1677-09-21T00:12:43.145 it gives second 43; cutting toward zero would give 44.
    EXPECT_EQ(kernel::ParseRFC3339(kernel::FormatRFC3339(t)), floor<seconds>(t)) << fraction;
  }
  EXPECT_EQ(kernel::FormatRFC3339(kernel::kFirstInstant), "1000-01-01T00:00:00Z");
  EXPECT_EQ(kernel::FormatRFC3339(kernel::kLastInstant), "9999-12-31T23:59:59Z");
  EXPECT_EQ(kernel::FormatRFC3339Fraction(kernel::kLastInstant), "9999-12-31T23:59:59.999Z");
  // Trailing zeros of the fraction are dropped but leading ones stay: 500 ms is written .5 and 20
  // ms is written .02.
  EXPECT_EQ(kernel::FormatRFC3339Fraction(At(2026, 3, 12, 3, 4, 5, 500)), "2026-03-12T03:04:05.5Z");
  EXPECT_EQ(kernel::FormatRFC3339Fraction(At(2026, 3, 12, 3, 4, 5, 20)), "2026-03-12T03:04:05.02Z");
  // One millisecond before the epoch is a count of -1, which must still print as a positive
  // fraction of the previous second.
  EXPECT_EQ(kernel::FormatRFC3339Fraction(At(1969, 12, 31, 23, 59, 59, 999)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(kernel::FormatRFC3339(At(1500, 1, 1)), "1500-01-01T00:00:00Z");
}

TEST(InstantReader, AnyYearReaderKeepsTheGrammarWithoutTheRange) {
  EXPECT_EQ(kernel::ParseRFC3339AnyYear("0001-01-01T00:00:00Z"), At(1, 1, 1));
  // Subtracting the +01:00 offset moves half past midnight in year 0 back to 23:30 on the last day
  // of year -1, which this reader accepts.
  EXPECT_EQ(kernel::ParseRFC3339AnyYear("0000-01-01T00:30:00+01:00"), At(-1, 12, 31, 23, 30));
  EXPECT_EQ(kernel::ParseRFC3339AnyYear("0999-12-31T24:00:00Z"), std::nullopt);
  // A long span moves an instant exactly; a fine one is floored to the millisecond.
  EXPECT_EQ(kernel::InstantAfter(At(2026, 1, 1), hours{24 * 365 * 300}), At(2026, 1, 1) + hours{24 * 365 * 300});
  // 1,999,999 ns is just short of two milliseconds and adds one. The 300-year span above is
  // 109,500 days, beyond the roughly 106,751 days a signed 64-bit nanosecond count can hold, so it
  // must not pass through nanoseconds.
  EXPECT_EQ(kernel::InstantAfter(At(2026, 1, 1), nanoseconds{1'999'999}), At(2026, 1, 1, 0, 0, 0, 1));
}

}  // namespace
