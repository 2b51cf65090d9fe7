#pragma once
// Fixed-width decimal fields of dates and clock times ("2026", "03", "59"),
// read without a locale or a conversion that accepts signs or blanks.
#include <cstddef>
#include <string_view>

namespace kernel {

// The decimal digits of s[at, at + n) as a number; -1 when one is missing or
// is not a digit.
int DigitsAt(std::string_view s, std::size_t at, std::size_t n);

}  // namespace kernel
