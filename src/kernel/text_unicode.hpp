#pragma once
// Unicode letter case for texts that people name things with (folder and
// file names). Kept apart from kernel/text.hpp, whose helpers are ASCII.
#include <string>
#include <string_view>

namespace kernel::text {

// s with every character mapped to its simple Unicode lower case ("ÄRZTE.PDF"
// gives "ärzte.pdf", "ΣΟΦΊΑ" gives "σοφία"; one character always maps to one).
// A byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
std::string ToLowerUnicode(std::string_view s);

// Appends the UTF-8 encoding of cp; nothing for a value above U+10FFFF.
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace kernel::text
