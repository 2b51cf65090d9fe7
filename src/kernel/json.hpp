#pragma once
// The one JSON encoder of every answer: object members in their insertion
// order (build records in declared order, maps with sorted keys), "<", ">",
// "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8 replaced by
// \ufffd, no trailing newline.
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace kernel::json {

// How text is escaped. Answer is the form of every HTTP answer. Log is the
// form of log records: no HTML escapes, and \b and \f written as \u0008 and
// \u000c.
enum class Style { Answer, Log };

std::string Encode(const boost::json::value& value);
std::string Encode(const boost::json::value& value, Style style);

// Appends s as one JSON string literal (quotes included).
void AppendString(std::string& out, std::string_view s, Style style = Style::Answer);

// Appends the shortest text that reads back as d: plain digits between 1e-6
// and 1e21, exponent form outside ("1e-7", "1e+21"); null for NaN and infinities.
void AppendDouble(std::string& out, double d);

// The name a decoder's type error gives the JSON type of value: "null",
// "bool", "number", "string", "array" or "object".
const char* KindName(const boost::json::value& value);

}  // namespace kernel::json
