#pragma once
// Pieces of the JSON wire format that every job message of this process
// shares (the e-mail and the file-processing envelopes): times, member
// readers and writers, and sorted maps.
//
//   json::object o;
//   core::queue::wire::PutText(o, "trace_id", job.trace_id);        // left out when empty
//   o.emplace("created_at", core::queue::FormatInstant(job.created_at));
//   auto read = core::queue::wire::ReadString(obj, "bucket", job.bucket);
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace core::queue {

// A point in time in UTC to the millisecond: the system's one instant type.
using Instant = kernel::Instant;

// The current time to the millisecond.
Instant NowInstant();

// RFC 3339 with the milliseconds as a fraction when there are any, trailing
// zeros dropped, "Z"; nullopt gives "0001-01-01T00:00:00Z" (the zero time).
std::string FormatInstant(const std::optional<Instant>& t);
// Reads RFC 3339 text with any offset into UTC (kernel::ParseRFC3339AnyYear,
// a finer fraction kept to the millisecond); the zero time gives nullopt, any
// other instant outside years 1000 to 9999 is refused ("year out of range").
kernel::Result<std::optional<Instant>> ParseInstant(std::string_view text);

namespace wire {

// The first `bytes` bytes of SHA-256 over data, as lower-case hex.
std::string SHA256Hex(std::string_view data, std::size_t bytes);

// A copy of value with the keys of every object, at every depth, in sorted
// order (the order maps are written in).
boost::json::value Sorted(const boost::json::value& value);
boost::json::object SortedMap(const std::map<std::string, std::string>& map);

// Writes the member only when value is not empty.
void PutText(boost::json::object& o, std::string_view key, const std::string& value);

// Readers of one member of a JSON object; a missing or null member leaves
// out unchanged. A member of another type fails with
// "json: cannot unmarshal <kind> into field <key> of type <type>".
kernel::Result<void> ReadString(const boost::json::object& o, std::string_view key, std::string& out);
kernel::Result<void> ReadBool(const boost::json::object& o, std::string_view key, bool& out);
kernel::Result<void> ReadInt(const boost::json::object& o, std::string_view key, std::int64_t& out);
kernel::Result<void> ReadStrings(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);
kernel::Result<void> ReadStringMap(const boost::json::object& o, std::string_view key,
                                   std::map<std::string, std::string>& out);
// An RFC 3339 member; missing, null or empty leaves out unchanged.
kernel::Result<void> ReadInstant(const boost::json::object& o, std::string_view key, std::optional<Instant>& out);
kernel::Error TypeError(const boost::json::value& got, std::string_view key, std::string_view type);

// The JSON text as a value, or "json: <parser's reason>".
kernel::Result<boost::json::value> Parse(std::string_view text);

}  // namespace wire
}  // namespace core::queue
