#include "kernel/text_unicode.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ToLowerUnicode, LowerCasesBeyondASCII) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ÄRZTE.PDF", "ärzte.pdf"},
      {"Straße", "straße"},
      {"ΣΟΦΊΑ", "σοφία"},
      {"ПРИВЕТ", "привет"},
      {"ÉCOLE Ünd ÇA", "école ünd ça"},
      {"already lower 123 _-.", "already lower 123 _-."},
      {"日本語 😀", "日本語 😀"},
      {"", ""},
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kernel::text::ToLowerUnicode(in), want) << in;
}

}  // namespace
