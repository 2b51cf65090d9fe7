#include "kernel/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kernel::text::TrimSpace;

TEST(TrimSpace, TrimsAsciiAndUnicodeBlanksOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  Europe/Berlin \n", "Europe/Berlin"},
      {"a b", "a b"},
      // NEL, NBSP, ogham space, en quad, hair space, line and paragraph
      // separators, narrow NBSP, medium math space, ideographic space.
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      // Zero width space (U+200B) and the BOM are not white space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // Overlong encodings of blanks are invalid UTF-8, not white space.
      {"\xC0\xA0x\xC0\x89", "\xC0\xA0x\xC0\x89"},
      {"\xE0\x80\xA0x\xE0\x80\x8A", "\xE0\x80\xA0x\xE0\x80\x8A"},
      // Lone lead and continuation bytes stay.
      {"\xC2x\xA0", "\xC2x\xA0"},
      {" \xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(TrimSpace(c.in)), c.want) << testing::PrintToString(c.in);
  }
}

TEST(CutBytes, CutsInBytesButNeverInsideACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},          // é would be split
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},  // fits exactly
      {"a\xF0\x9F\x9A\x81z", 4, "a"},   // a 4-byte character cut after 3 of its bytes
      {"a\xF0\x9F\x9A\x81z", 5, "a\xF0\x9F\x9A\x81"},
      {"\xE2\x82\xAC", 1, ""},
      {"ab\xA9\xA9\xA9\xA9", 4, "ab\xA9\xA9"},  // stray continuation bytes are cut as bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(kernel::text::CutBytes(c.in, c.max)), c.want) << testing::PrintToString(c.in) << c.max;
  }
}

TEST(CutCharacters, KeepsTheFirstCharactersWhole) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},          // two-byte characters count once
      {"a\xF0\x9F\x9A\x81z", 2, "a\xF0\x9F\x9A\x81"},                // a 4-byte character is one
      {"a\xA9\xA9" "b", 3, "a\xA9\xA9"},                               // stray bytes count one each
      {"\xE2\x82\xAC", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(kernel::text::CutCharacters(c.in, c.max)), c.want)
        << testing::PrintToString(c.in) << c.max;
  }
}

TEST(DecodeUTF8, TakesShortestFormsOfScalarValuesOnly) {
  struct Case {
    std::string in;
    std::size_t length;  // 0: invalid
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9x", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x9A\x81", 4, 0x1F681},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},              // continuation byte first
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},      // cut short
      {"\xE2\x28\xA1", 0, 0},  // not a continuation byte
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(kernel::text::DecodeUTF8(c.in, cp), c.length) << testing::PrintToString(c.in);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    }
  }
}

TEST(ToValidUTF8, ReplacesEachInvalidByteAndKeepsValidText) {
  EXPECT_EQ(kernel::text::ToValidUTF8("Grüße \xF0\x9F\x9A\x81"), "Grüße \xF0\x9F\x9A\x81");
  EXPECT_EQ(kernel::text::ToValidUTF8("a\xFF"
                                      "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(kernel::text::ToValidUTF8("\xC0\xA0"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

// Only A-Z and a-z change: the bytes of UTF-8 letters (C3 89 is an E with
// acute accent, C3 A9 its small form) and the neighbours of the letter ranges
// ('@', '[', '`', '{') stay.
TEST(ASCIICase, ChangesOnlyASCIILetters) {
  using kernel::text::EqualFoldASCII;
  using kernel::text::HasPrefixFoldASCII;
  EXPECT_EQ(kernel::text::ToLowerASCII("AZaz09@[`{ \xC3\x89"), "azaz09@[`{ \xC3\x89");
  EXPECT_EQ(kernel::text::ToUpperASCII("AZaz09@[`{ \xC3\xA9"), "AZAZ09@[`{ \xC3\xA9");
  EXPECT_EQ(kernel::text::ToLowerASCII('Q'), 'q');
  EXPECT_EQ(kernel::text::ToUpperASCII('\xA9'), '\xA9');

  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // not ASCII letters
  EXPECT_FALSE(EqualFoldASCII("@", "`"));                // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(EqualFoldASCII("[", "{"));

  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://host", "https://"));
  EXPECT_TRUE(HasPrefixFoldASCII("abc", ""));
  EXPECT_FALSE(HasPrefixFoldASCII("http", "https"));
}

}  // namespace
