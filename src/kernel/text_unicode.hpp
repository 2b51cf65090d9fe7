#pragma once
// Unicode letter case for texts that people write: names, codes, e-mail
// addresses, search and filter texts. The one place the system case-maps
// user text; kernel/text.hpp's ASCII helpers are for texts that are ASCII by
// definition (header names, permission keys, hex, UUIDs, protocol tokens).
// The mapping is Unicode's simple case mapping from GLib, one character to
// one character whatever the process's locale ("ß" stays "ß", never "SS"), so
// a text keeps its number of characters and fits the column it came from.
#include <string>
#include <string_view>

namespace kernel::text {

// s with every character mapped to its simple Unicode lower case ("ÄRZTE.PDF"
// gives "ärzte.pdf", "ΣΟΦΊΑ" gives "σοφία"; one character always maps to one).
// A byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
std::string ToLowerUnicode(std::string_view s);
// The same with every character mapped to its simple upper case ("łódź"
// gives "ŁÓDŹ", "zürich" gives "ZÜRICH"; "ß" has none and stays).
std::string ToUpperUnicode(std::string_view s);

// Appends the UTF-8 encoding of cp; nothing for a value above U+10FFFF.
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace kernel::text
