/*
 * Puts the place catalogues onto the shared entity frame: each catalogue's entity description
 * yields its table, its routes and its permission keys, so the three come from one source. The
 * route functions only build a closure; nothing is mounted until that closure is called with a
 * router. The closure shares ownership of the pool, so the pool lives at least as long as the
 * closure. Apart from that, the code builds the sort rules and error rows that place families have
 * in common, with slots for a family's own rows.
 */
#include "org/places.hpp"

#include <iterator>
#include <utility>

#include "core/entity/frame.hpp"
#include "core/entity/parts.hpp"
#include "org/facility.hpp"
#include "org/federal_state.hpp"
#include "org/hospital.hpp"
#include "org/icao.hpp"
#include "org/land.hpp"

namespace org {

namespace e = core::entity;

// The order matters to whoever creates the tables in sequence: lands stand before the federal
// states that reference them, and both before the ICAO locations that reference them.
std::vector<core::db::Table> PlaceTables() {
  return {e::TableOf(LandEntity()), e::TableOf(FederalStateEntity()), e::TableOf(IcaoEntity()),
          e::TableOf(HospitalEntity()), e::TableOf(FacilityEntity())};
}

core::routes::RouteFile LandRouteFile(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
  return [pool = std::move(pool), guards = std::move(guards)](kernel::http::Router& v1) {
    e::Mount(v1, LandEntity(), pool, guards);
  };
}

core::routes::RouteFile FederalStateRouteFile(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
  // The pool is dereferenced when the closure runs, so it must not be null by then. The probe uses
  // a background context, because no request exists at mount time.
  return [pool = std::move(pool), guards = std::move(guards)](kernel::http::Router& v1) {
    // The usage check's tables and columns are probed once, as the routes go up.
    ProbeFederalStateUsage(kernel::Context::Background(), *pool);
    e::Mount(v1, FederalStateEntity(), pool, guards);
  };
}

core::routes::RouteFile IcaoRouteFile(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
  return [pool = std::move(pool), guards = std::move(guards)](kernel::http::Router& v1) {
    e::Mount(v1, IcaoEntity(), pool, guards);
  };
}

core::routes::RouteFile HospitalRouteFile(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
  return [pool = std::move(pool), guards = std::move(guards)](kernel::http::Router& v1) {
    e::Mount(v1, HospitalEntity(), pool, guards);
  };
}

core::routes::RouteFile FacilityRouteFile(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
  return [pool = std::move(pool), guards = std::move(guards)](kernel::http::Router& v1) {
    e::Mount(v1, FacilityEntity(), pool, guards);
  };
}

std::vector<std::string> LandPermissionKeys() { return e::PermissionKeys(LandEntity()); }
std::vector<std::string> FederalStatePermissionKeys() { return e::PermissionKeys(FederalStateEntity()); }
std::vector<std::string> IcaoPermissionKeys() { return e::PermissionKeys(IcaoEntity()); }
std::vector<std::string> HospitalPermissionKeys() { return e::PermissionKeys(HospitalEntity()); }
std::vector<std::string> FacilityPermissionKeys() { return e::PermissionKeys(FacilityEntity()); }

std::vector<kernel::sortkey::SortRule> PlaceSortRules(
    const std::string& table, const std::string& fallback,
    const std::vector<std::pair<std::vector<std::string>, std::string>>& columns) {
  // Names are put between backticks as they are, without escaping, so table, fallback and column
  // names must be fixed identifiers from code and not request input.
  const std::string quoted = "`" + table + "`";
  auto column = [&](const std::string& name) { return quoted + ".`" + name + "`"; };
  std::vector<kernel::sortkey::SortRule> rules = {
      {{"sortkey"},
       e::parts::CatalogOrder(column("is_active"), column(fallback), false, quoted),
       e::parts::CatalogOrder(column("is_active"), column(fallback), true, quoted)},
  };
  // Each further rule sorts by one column in both directions. For table lands, an entry with key
  // "name" and column "name" gives `lands`.`name` ASC and `lands`.`name` DESC.
  for (const auto& [keys, name] : columns) rules.push_back({keys, column(name) + " ASC", column(name) + " DESC"});
  return rules;
}

// The prefix comes without its underscore: "LAND" gives codes such as LAND_INVALID_JSON. With own
// left empty the result is just the shared rows, which is how PlaceErrorTable uses it.
std::vector<e::ErrorRow> PlaceFailureRows(const std::string& prefix, std::vector<e::ErrorRow> own) {
  const std::string p = prefix + "_";
  std::vector<e::ErrorRow> rows = {
      {400, e::Title, {"invalid json"}, p + "INVALID_JSON"},   {400, e::Title, {"create failed"}, p + "CREATE_FAILED"},
      {400, e::Title, {"update failed"}, p + "UPDATE_FAILED"}, {400, e::Title, {"delete failed"}, p + "DELETE_FAILED"},
      {400, e::Title, {"list failed"}, p + "LIST_FAILED"},     {404, e::Otherwise, {}, p + "NOT_FOUND"},
      {409, e::Otherwise, {}, p + "RELATION_DELETE_ERROR"},
  };
  rows.insert(rows.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return rows;
}

std::vector<e::ErrorRow> PlaceErrorTable(const std::string& prefix, std::vector<e::ErrorRow> own_first,
                                         std::vector<e::ErrorRow> own_last) {
  const std::string p = prefix + "_";
  std::vector<e::ErrorRow> rows = PlaceFailureRows(prefix);
  // The 400 fallback follows the 400 rows chosen by title, so that the more specific rows stand
  // first. It shares its code with the 422 fallback below.
  rows.push_back({400, e::Otherwise, {}, p + "INVALID_PAYLOAD"});
  rows.insert(rows.end(), own_first.begin(), own_first.end());
  std::vector<e::ErrorRow> common = {
      {422, e::Detail, {"id is invalid uuid", "invalid uuid"}, p + "INVALID_ID"},
      {422, e::Detail, {"id is required"}, p + "ID_REQUIRED"},
      {422, e::Detail, {"id does not match path id"}, p + "ID_MISMATCH"},
      {422, e::Detail, {"at least one attribute must be provided"}, p + "ATTRIBUTES_REQUIRED"},
      {422, e::Detail, {"name is required", "name cannot be empty"}, p + "NAME_REQUIRED"},
  };
  rows.insert(rows.end(), common.begin(), common.end());
  rows.insert(rows.end(), own_last.begin(), own_last.end());
  // Both fallbacks go in after own_last, so a family's own 422 details stay ahead of the general
  // answer. The last row covers any status and is the one code here without the prefix.
  rows.push_back({422, e::Otherwise, {}, p + "INVALID_PAYLOAD"});
  rows.push_back({e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"});
  return rows;
}

}  // namespace org
