#pragma once
// The inspections module: reserve aircraft, flight inspections and their
// three stages (before-flight inspection, flight preparation check,
// after-flight inspection), each with its store and service.
#include <vector>

#include "core/db/table.hpp"

namespace inspections {

// Every table of the module, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace inspections
