#include "kernel/text_trim.hpp"

#include <cstdint>

namespace kernel::text {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length in bytes of the white space character that starts s, or 0.
std::size_t LeadingSpace(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return IsSpaceRune(b(0)) ? 1 : 0;
  // Overlong forms (an ASCII blank in two or three bytes) are invalid UTF-8,
  // not white space: the minimum code point of each length is checked.
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    char32_t r = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    return r >= 0x80 && IsSpaceRune(r) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    char32_t r = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return r >= 0x800 && IsSpaceRune(r) ? 3 : 0;
  }
  return 0;
}

// Length in bytes of the white space character that ends s, or 0.
std::size_t TrailingSpace(std::string_view s) {
  // A UTF-8 character is at most 3 bytes here; find where the last one starts.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto lead = static_cast<std::uint8_t>(s[s.size() - n]);
    if ((lead & 0xC0) == 0x80) continue;  // continuation byte
    std::string_view last = s.substr(s.size() - n);
    return LeadingSpace(last) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace kernel::text
