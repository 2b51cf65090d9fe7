#pragma once
// Helpers that every HTTP handler family shares: audit fields, id and time
// texts, optional ids from bodies, integers from the query, the time-zone
// error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/jsonapi.hpp"

namespace kernel::handlers {

using Bytes = std::vector<std::uint8_t>;

// A copy of the request value "user_id" when it holds non-empty bytes; a
// text value is not accepted.
std::optional<Bytes> ActorUserID(const RequestValues& values);

// created_by, updated_by, deleted_by: "" for an empty id, else the user's
// display name, else the canonical text of a 16-byte id, else "".
std::string UUIDStringOrEmpty(std::span<const std::uint8_t> id);
// The same as UUIDStringOrEmpty.
std::string BytesUUIDToString(std::span<const std::uint8_t> id);

// Other ids and foreign keys: the canonical text of a 16-byte id, else "".
std::string IDString(std::span<const std::uint8_t> id);

// YYYY-MM-DDTHH:MM:SSZ in UTC (whole seconds); "" when absent or the zero
// time point (the epoch, what an unset time point holds).
std::string TimeStringOrEmpty(const std::optional<std::chrono::system_clock::time_point>& t);

// Absent or blank text: neither id nor error. Else the id of the trimmed
// text, or a 422 "invalid UUID" error object at pointer.
std::pair<std::optional<Bytes>, std::optional<jsonapi::ErrorObject>> ParseOptionalUUID(
    const std::optional<std::string>& text, std::string_view pointer);

// Blank text: nullopt (clear the reference). Else the id of the trimmed text
// or the parse error.
Result<std::optional<Bytes>> ParseNullableUUID(std::string_view text);

// A decimal integer with an optional sign, not trimmed; def for an empty text
// or one that does not parse.
std::int64_t ParseIntDefault(std::string_view text, std::int64_t def);

// One 422 error object at pointer: "timezone cannot be empty" when err is or
// wraps timezone::ErrEmpty, else "timezone must be a valid IANA timezone".
std::vector<jsonapi::ErrorObject> TimezoneValidationError(std::string_view pointer, const Error& err);

}  // namespace kernel::handlers
