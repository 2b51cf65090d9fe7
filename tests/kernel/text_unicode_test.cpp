#include "kernel/text_unicode.hpp"

#include <gtest/gtest.h>

namespace {

// Each row: a text, its lower case and its upper case. One character always
// maps to one: letters without a simple case mapping (ß, ŉ) stay as they are.
TEST(UnicodeCase, MapsEveryLetterCharacterByCharacter) {
  const struct {
    std::string text, lower, upper;
  } cases[] = {
      {"ÄRZTE.PDF", "ärzte.pdf", "ÄRZTE.PDF"},
      {"łódź", "łódź", "ŁÓDŹ"},
      {"ŁÓDŹ", "łódź", "ŁÓDŹ"},
      {"Zürich HEMS", "zürich hems", "ZÜRICH HEMS"},
      {"ΣΟΦΊΑ", "σοφία", "ΣΟΦΊΑ"},
      {"σς", "σς", "ΣΣ"},
      {"Straße", "straße", "STRAßE"},
      {"ŉ", "ŉ", "ŉ"},
      {"ПРИВЕТ", "привет", "ПРИВЕТ"},
      {"ǅ", "ǆ", "Ǆ"},
      {"already lower 123 _-.", "already lower 123 _-.", "ALREADY LOWER 123 _-."},
      {"日本語 😀", "日本語 😀", "日本語 😀"},
      {"𐐨", "𐐨", "𐐀"},  // beyond the basic plane
      {"", "", ""},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", "A\xEF\xBF\xBD" "B"},  // an invalid byte becomes U+FFFD
      {"\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},                 // so does a cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel::text::ToLowerUnicode(c.text), c.lower) << c.text;
    EXPECT_EQ(kernel::text::ToUpperUnicode(c.text), c.upper) << c.text;
  }
}

}  // namespace
