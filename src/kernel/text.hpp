#pragma once
// Small text helpers shared by request, configuration and environment readers:
// white space, integers, UTF-8 repair and cuts, and ASCII letter case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kernel::text {

// The text without leading and trailing white space: ASCII blanks, tabs and
// line breaks, and the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpace(std::string_view s);
// TrimSpace(s) as a string of its own.
std::string Trimmed(std::string_view s);

// A decimal integer with an optional "+" or "-", nothing else around it (no
// blanks); nullopt when the text is not one or is out of range.
std::optional<std::int64_t> ParseInt(std::string_view text);

// The kernel's one UTF-8 decoder: the length of the valid sequence at the
// start of s (1 to 4), or 0 when s starts with a byte that does not begin one
// (or s is empty). Overlong forms, surrogates and code points above U+10FFFF
// are invalid. cp gets the code point.
std::size_t DecodeUTF8(std::string_view s, char32_t& cp);

// s with every byte that does not begin a valid UTF-8 sequence (see
// DecodeUTF8) replaced by U+FFFD; valid text is returned unchanged.
std::string ToValidUTF8(std::string_view s);

// The first max bytes of s; when that cut would split a character of valid
// UTF-8, the cut moves back to the character's first byte.
std::string_view CutBytes(std::string_view s, std::size_t max);
// The first max characters of s, counted as the validator's length rules
// count them (a byte that begins no valid UTF-8 sequence is one character);
// never ends inside a character.
std::string_view CutCharacters(std::string_view s, std::size_t max);

// ASCII case: only the letters A-Z and a-z change; every other byte, UTF-8
// included, stays as it is, and no locale is consulted. For protocol tokens,
// header names, settings and other texts whose letters are ASCII by
// definition; not for people's names or other free text.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// a and b equal when ASCII letters are compared without their case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// text begins with prefix, ASCII letters compared without their case.
bool HasPrefixFoldASCII(std::string_view text, std::string_view prefix);

}  // namespace kernel::text
