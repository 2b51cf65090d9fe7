/*
 * Changes letter case by walking a text one code point at a time: DecodeUTF8 reads a character, a
 * GLib function maps it and AppendUTF8 writes the result. The lower and upper case functions
 * differ just in the mapping they hand to MapLetters. No state is kept between calls.
 */
#include "kernel/text_unicode.hpp"

#include <glib.h>

#include "kernel/text.hpp"

namespace kernel::text {

namespace {

// s with every character passed through map (GLib's simple case mapping of
// one code point); ASCII takes the short way, a byte that begins no valid
// UTF-8 sequence becomes U+FFFD.
template <class Map>
std::string MapLetters(std::string_view s, Map map) {
  std::string out;
  // A first guess only, since a mapped character can change its length: U+023A takes two bytes,
  // its lower case U+2C65 three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto mapped = static_cast<char32_t>(map(static_cast<gunichar>(cp)));
    // A mapping result of 0 or above U+10FFFF keeps the original character; AppendUTF8 would
    // silently drop the latter.
    AppendUTF8(out, mapped == 0 || mapped > 0x10FFFF ? cp : mapped);
    i += n;
  }
  return out;
}

}  // namespace

// The range of cp sets the length: U+00C4 is below 0x800 and becomes C3 84, from 0xC0 | 3 and 0x80
// | 4.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToLowerUnicode(std::string_view s) {
  return MapLetters(s, [](gunichar c) { return g_unichar_tolower(c); });
}

std::string ToUpperUnicode(std::string_view s) {
  return MapLetters(s, [](gunichar c) { return g_unichar_toupper(c); });
}

}  // namespace kernel::text
