/*
 * Pins the records' time type to the data layer's at compile time and fills in missing row
 * identifiers.
 */
#include "core/schema/record.hpp"

#include <type_traits>

#include "core/db/db.hpp"
#include "kernel/uuid.hpp"

namespace core::schema {

static_assert(std::is_same_v<TimePoint, core::db::TimePoint>, "records hold times as the data layer reads them");

void AssignIdIfEmpty(Id& id) {
  if (id.Empty()) id = kernel::uuidv7::MustNew();
}

}  // namespace core::schema
