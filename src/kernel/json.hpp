#pragma once
// The one JSON encoder of every answer: object members in their insertion
// order (build records in declared order, maps with sorted keys), "<", ">",
// "&", U+2028 and U+2029 written as \u escapes, no trailing newline.
#include <string>

#include <boost/json/fwd.hpp>

namespace kernel::json {

std::string Encode(const boost::json::value& value);

}  // namespace kernel::json
