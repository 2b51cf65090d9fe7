#pragma once
// Trimming of blanks from request and configuration text.
#include <string_view>

namespace kernel::text {

// The text without leading and trailing white space: ASCII blanks, tabs and
// line breaks, and the Unicode space characters (U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace kernel::text
