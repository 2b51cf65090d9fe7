#pragma once
// What every database record shares: the identifier type, the byte strings
// that are not identifiers, and the before-create rule that gives a new row
// its identifier.
// (core/schema/: the application core's records and schema work, built on the
// data layer's table declarations of core/db/table.hpp.)
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/id.hpp"
#include "kernel/instant.hpp"

namespace core::schema {

using kernel::Id;
// Hashes, salts, sealed texts: bytes that are not identifiers.
using Bytes = std::vector<std::uint8_t>;
// A moment in UTC to the millisecond, as the data layer reads and writes it
// (core::db::TimePoint, kernel::Instant).
using TimePoint = kernel::Instant;

// created_at, created_by, updated_at, updated_by: stamped by the data layer,
// the by-columns holding the acting user's id where the writer knows it.
struct AuditFields {
  std::optional<TimePoint> created_at;
  Id created_by;
  std::optional<TimePoint> updated_at;
  Id updated_by;
};

// Gives an empty identifier a fresh UUIDv7; a preset one stays unchanged.
void AssignIdIfEmpty(Id& id);

}  // namespace core::schema
