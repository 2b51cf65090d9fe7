#pragma once
// The place catalogues of the organisation module, countries and federal
// states: their tables, their route files and the code rows their error
// families share.
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"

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

// The code table of a place family "<prefix>_...": the 400 rows by title,
// 404 and 409, then the 422 rows by detail with the family's own ones
// (own_first before the id rows, own_last after the name row), the 422
// fallback and INTERNAL_SERVER_ERROR for every other status.
std::vector<core::entity::ErrorRow> PlaceErrorTable(const std::string& prefix,
                                                    std::vector<core::entity::ErrorRow> own_first,
                                                    std::vector<core::entity::ErrorRow> own_last);

// The fields of a place record with its own fields in front: the postal
// address, the landline and mobile numbers, the e-mail address and the note
// (texts, trimmed, left out when empty, searched and sortable), then active.
template <class R>
std::vector<core::entity::Field<R>> WithContactFields(std::vector<core::entity::Field<R>> own,
                                                      core::entity::Field<R> active) {
  namespace e = core::entity;
  own.push_back(e::Attr("address", &R::address).Size(256).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr("landline_number", &R::landline_number).Size(20).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr("mobile_number", &R::mobile_number).Size(20).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr("email", &R::email).Size(128).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr("note", &R::note).Type("text").OmitEmpty().Searchable().Sortable());
  own.push_back(std::move(active));
  return own;
}

}  // namespace org
