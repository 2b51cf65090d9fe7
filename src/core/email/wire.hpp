#pragma once
// Pieces of the e-mail wire format shared by the job, the envelope and the
// serializer. Internal to core/email.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kernel/error.hpp"

namespace core::email::wire {

// The first `bytes` bytes of SHA-256 over data, as lower-case hex.
std::string SHA256Hex(std::string_view data, std::size_t bytes);

// A copy of value with the keys of every object, at every depth, in sorted
// order (the order maps are written in).
boost::json::value Sorted(const boost::json::value& value);
boost::json::object SortedMap(const std::map<std::string, std::string>& map);

// Readers of one member of a JSON object; a missing or null member leaves
// out unchanged. A member of another type fails with
// "json: cannot unmarshal <kind> into field <key> of type <type>".
kernel::Result<void> ReadString(const boost::json::object& o, std::string_view key, std::string& out);
kernel::Result<void> ReadBool(const boost::json::object& o, std::string_view key, bool& out);
kernel::Result<void> ReadStrings(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);
kernel::Result<void> ReadStringMap(const boost::json::object& o, std::string_view key,
                                   std::map<std::string, std::string>& out);
kernel::Error TypeError(const boost::json::value& got, std::string_view key, std::string_view type);

// The JSON text as a value, or "json: <parser's reason>".
kernel::Result<boost::json::value> Parse(std::string_view text);

}  // namespace core::email::wire
