#pragma once
// The fleet module: its tables for the migration, and the helicopter
// lookup it serves to the file manager's image endpoints.
#include <memory>
#include <vector>

#include "core/db/table.hpp"
#include "files/record_lookups.hpp"
#include "fleet/helicopters/helicopter.hpp"

namespace fleet {

// Every table of the module.
std::vector<core::db::Table> Tables();

// The helicopter's designation through the service's GetByID; service must
// not be null.
std::shared_ptr<files::HelicopterLookup> NewHelicopterFileLookup(std::shared_ptr<helicopter::Service> service);

}  // namespace fleet
