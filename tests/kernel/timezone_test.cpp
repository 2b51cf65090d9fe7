/*
 * Checks which names Normalize accepts and what it returns: the name without surrounding blanks,
 * or one of two errors. Blank input gives the error for a missing name, and the other refused
 * names give the one for an invalid timezone.
 */
#include "kernel/timezone.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace tz = kernel::timezone;

TEST(Timezone, AcceptsKnownNamesTrimmed) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"  Europe/Berlin\t\n", "Europe/Berlin"},
      {"\u00a0Europe/Berlin\u2003", "Europe/Berlin"},  // Unicode spaces are blanks too
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {"Etc/GMT+5", "Etc/GMT+5"},
      {"UTC", "UTC"},
      {" Local ", "Local"},
  };
  for (const auto& c : cases) {
    auto got = tz::Normalize(c.input);
    // The streamed text is evaluated only when the assertion fails, so error() is called just when
    // there is no value.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Timezone, EmptyNamesGiveErrEmpty) {
  for (std::string input : {"", "   ", "\t\n"}) {
    auto got = tz::Normalize(input);
    ASSERT_FALSE(got.has_value()) << '"' << input << '"';
    EXPECT_TRUE(got.error().Is(tz::ErrEmpty()));
    EXPECT_EQ(got.error().Message(), "timezone is required");
  }
}

TEST(Timezone, UnknownAndUnsafeNamesGiveErrInvalid) {
  // Several of these, such as "Europe//Berlin", would open a real zone file if joined to the
  // database directory, so testing that a file exists is not enough. The string with a NUL is 15
  // bytes long; read as a C string it would end after 13 and look like a valid name.
  const std::string cases[] = {
      "Mars/Olympus_Mons",
      "europe/berlin",  // names are case-sensitive
      "Europe",         // a directory, not a zone
      "zone.tab",       // a file of the database that is no zone
      "../../etc/passwd",
      "/etc/passwd",
      "/usr/share/zoneinfo/Europe/Berlin",  // absolute, even when it names a zone
      "Europe/../../x",
      "Europe/../Europe/Berlin",  // resolves to a real zone file
      "../zoneinfo/Europe/Berlin",
      "./Europe/Berlin",
      "Europe//Berlin",
      "Europe/Berlin/",
      "Europe\\Berlin",
      std::string("Europe/Berlin\0x", 15),
      "Europe/Berlin;rm",
      std::string(300, 'A'),
  };
  for (const auto& input : cases) {
    auto got = tz::Normalize(input);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_TRUE(got.error().Is(tz::ErrInvalid())) << input;
    // If both errors matched, a caller that tests for ErrEmpty first would report an unknown name
    // as a missing one.
    EXPECT_FALSE(got.error().Is(tz::ErrEmpty())) << input;
    EXPECT_EQ(got.error().Message(), "timezone must be a valid IANA timezone");
  }
}

}  // namespace
