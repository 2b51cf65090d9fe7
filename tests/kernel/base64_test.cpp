/*
 * Checks the two base64 alphabets by round trip and by refusal. Valid text runs through encoder
 * and decoder in both directions; malformed text must give an error whose message names the byte
 * index where decoding stopped. Inputs and expected text sit in tables, so a new case is one more
 * row.
 */
#include "kernel/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kernel::base64::DecodeStd;
using kernel::base64::DecodeURL;
using kernel::base64::EncodeStd;
using kernel::base64::EncodeURL;

// Converts char by char, so "\xfb" becomes 0xFB even where char is signed.
std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string plain, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStd(B(c.plain)), c.standard);
    EXPECT_EQ(EncodeURL(B(c.plain)), c.url);
    auto standard = DecodeStd(c.standard);
    // A failed result has no value to dereference, so the test stops here before the next line
    // reads it.
    ASSERT_TRUE(standard) << c.standard;
    EXPECT_EQ(*standard, B(c.plain));
    auto url = DecodeURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, B(c.plain));
  }
}

TEST(Base64, RefusesWhatNoEncoderWritesAndNamesTheOffendingByte) {
  struct Case {
    bool url;
    std::string text, error;
  };
  // In "Zh" the h is 33, binary 100001; a single byte uses just the top two bits of the second
  // character, so the last four must be zero, and byte 1 is named.
  const Case cases[] = {
      {true, "Zg==", "illegal base64 data at input byte 2"},       // padding in the unpadded form
      {true, "Zm9v+/", "illegal base64 data at input byte 4"},     // standard alphabet
      {true, "Zm 9v", "illegal base64 data at input byte 2"},      // blank
      {true, "Zm9vY", "illegal base64 data at input byte 4"},      // a length no encoder makes
      {true, "Zh", "illegal base64 data at input byte 1"},         // unused bits set
      {false, "Zg", "illegal base64 data at input byte 2"},        // padding missing
      {false, "Zg=a", "illegal base64 data at input byte 2"},      // padding in the middle
      {false, "Z===", "illegal base64 data at input byte 1"},      // too much padding
      {false, "-_-_", "illegal base64 data at input byte 0"},      // URL alphabet
      {false, "Zh==", "illegal base64 data at input byte 1"},      // unused bits set
      {false, "Zm9v\r\n", "illegal base64 data at input byte 4"},  // line breaks
  };
  for (const auto& c : cases) {
    auto r = c.url ? DecodeURL(c.text) : DecodeStd(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

}  // namespace
