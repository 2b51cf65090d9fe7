#include "org/places.hpp"

#include <utility>

#include "core/entity/frame.hpp"
#include "org/facility.hpp"
#include "org/federal_state.hpp"
#include "org/hospital.hpp"
#include "org/icao.hpp"
#include "org/land.hpp"

namespace org {

namespace e = core::entity;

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
  return [pool = std::move(pool), guards = std::move(guards)](kernel::http::Router& v1) {
    // The usage check's tables and columns are probed once, as the routes go up.
    ProbeFederalStateUsage(kernel::Context::Background(), *pool);
    e::Mount(v1, FederalStateEntity(), pool, guards);
  };
}

std::vector<std::string> LandPermissionKeys() { return e::PermissionKeys(LandEntity()); }
std::vector<std::string> FederalStatePermissionKeys() { return e::PermissionKeys(FederalStateEntity()); }

std::vector<e::ErrorRow> PlaceErrorTable(const std::string& prefix, std::vector<e::ErrorRow> own_first,
                                         std::vector<e::ErrorRow> own_last) {
  const std::string p = prefix + "_";
  std::vector<e::ErrorRow> rows = {
      {400, e::Title, {"invalid json"}, p + "INVALID_JSON"},
      {400, e::Title, {"create failed"}, p + "CREATE_FAILED"},
      {400, e::Title, {"update failed"}, p + "UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, p + "DELETE_FAILED"},
      {400, e::Title, {"list failed"}, p + "LIST_FAILED"},
      {400, e::Otherwise, {}, p + "INVALID_PAYLOAD"},
      {404, e::Otherwise, {}, p + "NOT_FOUND"},
      {409, e::Otherwise, {}, p + "RELATION_DELETE_ERROR"},
  };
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
  rows.push_back({422, e::Otherwise, {}, p + "INVALID_PAYLOAD"});
  rows.push_back({e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"});
  return rows;
}

}  // namespace org
