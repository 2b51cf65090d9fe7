#include "kernel/text.hpp"

#include <charconv>
#include <cstdint>

namespace kernel::text {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length in bytes of the white space character that starts s, or 0. Invalid
// UTF-8 (an ASCII blank in an overlong form, say) is not white space.
std::size_t LeadingSpace(std::string_view s) {
  char32_t r = 0;
  std::size_t n = DecodeUTF8(s, r);
  return n != 0 && IsSpaceRune(r) ? n : 0;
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

std::size_t DecodeUTF8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  char32_t v = c0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) v = (v << 6) | (b(i) & 0x3F);
  cp = v;
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::optional<std::int64_t> ParseInt(std::string_view text) {
  // from_chars takes a leading "-" but not "+"; either sign must be followed
  // by a digit.
  std::string_view number = text;
  const bool plus = !number.empty() && number.front() == '+';
  if (plus) number.remove_prefix(1);
  std::string_view digits = number;
  if (!plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view CutBytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // A character is at most 4 bytes: look back up to 3 for the start of the
  // one that the cut falls into.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    const std::size_t start = max - back;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) continue;
    char32_t cp = 0;
    if (DecodeUTF8(s.substr(start), cp) > back) return s.substr(0, start);
    break;
  }
  return s.substr(0, max);
}

std::string_view CutCharacters(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < s.size(); ++n) {
    char32_t cp = 0;
    const std::size_t len = DecodeUTF8(s.substr(i), cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldASCII(text.substr(0, prefix.size()), prefix);
}

}  // namespace kernel::text
