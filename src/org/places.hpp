#pragma once
// The place catalogues of the organisation module (countries, federal
// states, ICAO locations, hospitals, facilities): their tables, their route
// files and the code rows and sort rules their families share.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "kernel/sortkey.hpp"

namespace org {

// The tables of lands, federal states, ICAO locations, hospitals and
// facilities (states reference lands; ICAO locations both).
std::vector<core::db::Table> PlaceTables();

// The /land routes (slot Land) and the /federal-state routes (slot
// FederalState) on pool behind guards, and the keys they ask for.
core::routes::RouteFile LandRouteFile(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards);
core::routes::RouteFile FederalStateRouteFile(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards);
std::vector<std::string> LandPermissionKeys();
std::vector<std::string> FederalStatePermissionKeys();

// The /icao (slot ICAO), /hospital (slot Hospital) and /facilities (slot
// Facility) routes on pool behind guards, and the keys they ask for.
core::routes::RouteFile IcaoRouteFile(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards);
core::routes::RouteFile HospitalRouteFile(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards);
core::routes::RouteFile FacilityRouteFile(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards);
std::vector<std::string> IcaoPermissionKeys();
std::vector<std::string> HospitalPermissionKeys();
std::vector<std::string> FacilityPermissionKeys();

// The sort allow-list of a place table: "sortkey" the Catalog order over
// is_active and sortkey falling back to the column fallback, then one rule
// per entry, its keys ordering by its column.
std::vector<kernel::sortkey::SortRule> PlaceSortRules(
    const std::string& table, const std::string& fallback,
    const std::vector<std::pair<std::vector<std::string>, std::string>>& columns);

// The rows every place family "<prefix>_..." shares: the 400 rows by the
// title of the failed step ("Invalid JSON", "Create failed", ...), 404 and
// 409; then the family's own.
std::vector<core::entity::ErrorRow> PlaceFailureRows(const std::string& prefix,
                                                     std::vector<core::entity::ErrorRow> own = {});

// The code table of a place family "<prefix>_...": the 400 rows by title,
// 404 and 409, then the 422 rows by detail with the family's own ones
// (own_first before the id rows, own_last after the name row), the 422
// fallback and INTERNAL_SERVER_ERROR for every other status.
std::vector<core::entity::ErrorRow> PlaceErrorTable(const std::string& prefix,
                                                    std::vector<core::entity::ErrorRow> own_first,
                                                    std::vector<core::entity::ErrorRow> own_last);

}  // namespace org
