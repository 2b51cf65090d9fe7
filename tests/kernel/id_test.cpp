/*
 * Pins how kernel::Id stores, orders, hashes and prints 16 bytes, and what the uuidv7 generators
 * put into them. Generated ids are checked through their bytes: time in the first six, version in
 * the high half of byte 6, variant in the top bits of byte 8. The fixed sample kSample carries the
 * exact text and error cases, while fresh ids are sent through ToString and Parse to show that
 * both directions agree. The last test runs the version 4 generator on several threads and
 * compares the results once all have joined.
 */
#include "kernel/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kernel::Id;
namespace uuidv7 = kernel::uuidv7;

// Folds the first six bytes, highest first, into a 48-bit count of milliseconds. For kSample the
// bytes 01 8f 3a bc de f0 give 0x018f3abcdef0.
std::uint64_t MillisOf(const Id& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id[i];
  return ms;
}

TEST(Uuidv7, NewHasTimeVersionAndVariantLayout) {
  // Cut to whole milliseconds like the time inside an id, so an id made within this same
  // millisecond compares equal and not lower.
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::set<Id> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuidv7::New();
    ASSERT_TRUE(id.has_value());
    // The shift drops the low half of the byte, which is not part of the version: 0x7a >> 4 is 7.
    EXPECT_EQ((*id)[6] >> 4, 7) << "version nibble";
    // 0x80 to 0xBF are exactly the bytes whose top two bits are 10, the variant mark.
    EXPECT_GE((*id)[8], 0x80);
    EXPECT_LE((*id)[8], 0xBF);
    EXPECT_GE(MillisOf(*id), static_cast<std::uint64_t>(before));
    seen.insert(*id);
  }
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The set sorts by byte order and the time leads the bytes, so the last element carries the
  // latest time. Checking it alone bounds every id from above.
  EXPECT_LE(MillisOf(*seen.rbegin()), static_cast<std::uint64_t>(after));
  EXPECT_EQ(seen.size(), 200u) << "random bits must differ";
}

TEST(Uuidv7, SameMillisecondSharesPrefixAndLaterMillisecondSortsAfter) {
  // Retry until two ids land in one millisecond (almost always the first try).
  bool same_found = false;
  // Two calls can fall on either side of a millisecond tick, so a pair with different times proves
  // nothing and is drawn again. The loop ends at the first matching pair.
  for (int attempt = 0; attempt < 100 && !same_found; ++attempt) {
    auto a = uuidv7::New().value();
    auto b = uuidv7::New().value();
    if (MillisOf(a) == MillisOf(b)) {
      same_found = true;
      // Only the six time bytes have to agree; the inequality below needs the rest to differ.
      EXPECT_TRUE(std::equal(a.Data().begin(), a.Data().begin() + 6, b.Data().begin()));
      EXPECT_NE(a, b);
    }
  }
  EXPECT_TRUE(same_found);

  auto first = uuidv7::New().value();
  // The wait puts the second id in a later millisecond, so the time bytes decide the order before
  // any random byte is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = uuidv7::New().value();
  EXPECT_LT(first, second) << "byte order follows time across milliseconds";
}

TEST(Uuidv7, MustNewGivesVersion7) {
  auto id = uuidv7::MustNew();
  EXPECT_FALSE(id.Empty());
  EXPECT_EQ(id[6] >> 4, 7);
}

// A well-formed version 7 value: byte 6 is 0x7a and byte 8 is 0x9d. Its bytes can be read straight
// off the text, in groups of 4, 2, 2, 2 and 6.
const Id::Bytes kSample{0x01, 0x8f, 0x3a, 0xbc, 0xde, 0xf0, 0x7a, 0xbc, 0x9d, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};

TEST(Id, CanonicalTextRoundTrips) {
  Id id(kSample);
  EXPECT_EQ(id.ToString(), "018f3abc-def0-7abc-9def-0123456789ab");
  EXPECT_EQ(Id::Parse(id.ToString()).value(), id);
  EXPECT_EQ(Id::FromBytes(std::span<const std::uint8_t>(kSample)).value(), id);

  auto fresh = uuidv7::New().value();
  EXPECT_EQ(Id::Parse(fresh.ToString()).value(), fresh);
}

TEST(Id, EmptyIsItsOwnState) {
  const Id empty;
  // Sixteen zero bytes given explicitly, as opposed to no bytes given at all. The two must stay
  // apart in equality, order, text and hash.
  const Id zero(Id::Bytes{});
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(zero.Empty()) << "the all-zero id is an id";
  EXPECT_NE(empty, zero);
  EXPECT_LT(empty, zero) << "the empty id sorts first";
  EXPECT_EQ(empty.ToString(), "");
  EXPECT_EQ(zero.ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_NE(std::hash<Id>{}(empty), std::hash<Id>{}(zero));
}

TEST(Id, OrderAndHashFollowEveryByte) {
  Id::Bytes low = kSample, high = kSample;
  // Only the last byte differs, 0xab against 0xac, so a comparison or hash that stopped early
  // would take the two for the same id. The addition is done in int, hence the cast back.
  high[15] = static_cast<std::uint8_t>(high[15] + 1);
  EXPECT_LT(Id(low), Id(high));
  // The low id goes in twice and must collapse into one entry, leaving two.
  std::unordered_set<Id> set{Id(low), Id(high), Id(low)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Id(high)));
}

TEST(Id, FromBytesRefusesWrongLengths) {
  // Nothing at all, and one byte on either side of the required 16.
  for (std::size_t n : {0u, 15u, 17u}) {
    std::vector<std::uint8_t> bytes(n, 0xAB);
    auto id = Id::FromBytes(bytes);
    ASSERT_FALSE(id.has_value()) << n;
    EXPECT_EQ(id.error().Message(), "invalid uuid length");
    EXPECT_FALSE(Id::FromBytes(std::string(n, 'x')).has_value()) << n;
  }
}

TEST(Id, ParseCases) {
  const Id expected(kSample);
  struct Case {
    std::string text;
    std::string error;  // empty: parses to expected
  };
  // Length is counted in bytes and checked before any character, so the 37-byte text reports its
  // length and not its bad byte. Once the length is 36, the first bad digit is named: as a code
  // point when it is ASCII, as a raw byte when it is 0x80 or above.
  const Case cases[] = {
      {"018f3abc-def0-7abc-9def-0123456789ab", ""},
      {"018F3ABC-DEF0-7ABC-9DEF-0123456789AB", ""},
      {"018f3abcxdef0_7abc 9def+0123456789ab", ""},  // separators are not examined
      {"018f3abc-def0-7abc-9def-0123456789a", "invalid uuid string length"},
      {"018f3abc-def0-7abc-9def-0123456789abc", "invalid uuid string length"},
      {" 018f3abc-def0-7abc-9def-0123456789ab", "invalid uuid string length"},  // not trimmed
      {"", "invalid uuid string length"},
      // 35 characters, 36 bytes: "é" is two bytes in UTF-8.
      {"018f3abc-def0-7abc-9def-0123456789\xc3\xa9", "invalid uuid character: byte 0xC3"},
      // 36 characters, 37 bytes.
      {"018f3abc-def0-7abc-9def-0123456789a\xc3\xa9", "invalid uuid string length"},
      {"018g3abc-def0-7abc-9def-0123456789ab", "invalid uuid character: U+0067 'g'"},
      {"018f3abc-def0-7abc-9def-0123456789aZ", "invalid uuid character: U+005A 'Z'"},
      {"{18f3abc-def0-7abc-9def-0123456789ab", "invalid uuid character: U+007B '{'"},
  };
  for (const auto& c : cases) {
    auto id = Id::Parse(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error().Message();
      EXPECT_EQ(*id, expected) << c.text;
    } else {
      ASSERT_FALSE(id.has_value()) << c.text;
      EXPECT_EQ(id.error().Message(), c.error) << c.text;
    }
  }
}

// Parse checks length and hex digits only. The version digits here are 0 and f, and both texts are
// still accepted.
TEST(Id, ParseAcceptsAnyVersionAndVariant) {
  EXPECT_TRUE(Id::Parse("00000000-0000-0000-0000-000000000000").has_value());
  EXPECT_TRUE(Id::Parse("ffffffff-ffff-ffff-ffff-ffffffffffff").has_value());
}

TEST(Uuidv7, NewV4StringIsCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string text = uuidv7::NewV4String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[23], '-');
    // With groups of 8, 4, 4, 4 and 12 digits, the third group starts at 8+1+4+1 = 14 and the
    // fourth at 19. These are the version and variant digits.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    // Upper case would fail here, and would also break the round trip below, since ToString writes
    // lower case.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    auto id = Id::Parse(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->ToString(), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Uuidv7, NewV4StringsFromManyThreadsNeverRepeat) {
  // Each thread draws from its own reserve of random bytes: across refills
  // and threads no id comes twice and every one stays version 4.
  constexpr int kThreads = 8;
  constexpr int kEach = 40'000;
  // Sized before the threads start, so the outer vector never moves and each thread writes only
  // its own element. That is why no lock is needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&drawn, t] {
      drawn[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(uuidv7::NewV4String());
    });
  }
  // All writers must have finished before the lists are read below.
  for (auto& t : threads) t.join();
  std::unordered_set<std::string> seen;
  for (const auto& list : drawn) {
    for (const auto& text : list) {
      ASSERT_EQ(text[14], '4') << text;
      ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
      // insert reports false in second for a text already present, so the first repeat stops the
      // test and is printed.
      ASSERT_TRUE(seen.insert(text).second) << "repeated: " << text;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
