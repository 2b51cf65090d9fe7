#pragma once
// What every database record shares: the byte form of identifiers and the
// before-create rule that gives a new row its identifier.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.hpp"

namespace core::schema {

using Bytes = std::vector<std::uint8_t>;
using core::db::TimePoint;

// created_at, created_by, updated_at, updated_by: stamped by the data layer,
// the by-columns holding the acting user's id where the writer knows it.
struct AuditFields {
  std::optional<TimePoint> created_at;
  Bytes created_by;
  std::optional<TimePoint> updated_at;
  Bytes updated_by;
};

// Gives an empty identifier a fresh UUIDv7; a preset one stays unchanged.
void AssignIdIfEmpty(Bytes& id);

}  // namespace core::schema
