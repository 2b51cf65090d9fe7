// The org routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

// Each group covers one resource and mostly leans on seeded rows: a new federal state names
// {lands}, and a new airfield names both {lands} and {federal_states}. The hospital routes take
// their ids from {no_icao_codes}. {n} sets the names of one send apart from those of the next, so
// with n = 7 a base is sent as "Base 7" with the abbreviation "B7". The base attributes are shared
// by create and update and hold neither outer braces nor a trailing comma: the text before them
// opens three objects, and the "}}}" after them closes attributes, data and the whole body.
std::vector<RouteRequest> OrgRouteRequests() {
  // The seeded bases are HEMS bases (support/seeded_tables.hpp).
  const std::string base_attributes =
      R"("base":"Base {n}","base_abbreviation":"B{n}","base_category":"hems",)"
      R"("responsible_flight_rescuer_contact_ids":["{admin}"],"chief_physician_in_charge_contact_ids":["{users}"])";
  // Most deletes take a late seeded row such as {facilities.19}, away from the row the updates
  // use. The land delete makes its own row, coded '~12' when n is 12, so no other row refers to
  // it. Moving a code aside gives '~' and the last seven hex digits of the id: one ending in
  // 0A1B2C3D becomes '~A1B2C3D', which cannot match two letters. The tail is used because
  // time-ordered ids made together share their leading digits. In the land update the move must
  // come before the assignment, or the unique code could still be held by another land.
  return {
      {"POST", "/api/v1/facilities/create", "/api/v1/facilities/create",
       R"({"data":{"type":"facility","attributes":{"category":"hangar","name":"Facility {n}","type":"hall"}}})"},
      {"GET", "/api/v1/facilities/get-all", "/api/v1/facilities/get-all"},
      {"GET", "/api/v1/facilities/get-all/dt", "/api/v1/facilities/get-all/dt"},
      {"GET", "/api/v1/facilities/get/:uuid", "/api/v1/facilities/get/{facilities}"},
      {"PATCH", "/api/v1/facilities/update/:uuid", "/api/v1/facilities/update/{facilities}",
       R"({"data":{"type":"facility","id":"{facilities}","attributes":{"name":"Facility {n}"}}})"},
      {"DELETE", "/api/v1/facilities/delete/:uuid", "/api/v1/facilities/delete/{facilities.19}"},

      {"POST", "/api/v1/bases/create", "/api/v1/bases/create?category_type=hems",
       R"({"data":{"type":"base_create","attributes":{)" + base_attributes + "}}}"},
      {"GET", "/api/v1/bases/get-all", "/api/v1/bases/get-all"},
      {"GET", "/api/v1/bases/get-all/dt", "/api/v1/bases/get-all/dt"},
      {"GET", "/api/v1/bases/get/:uuid", "/api/v1/bases/get/{bases}?category_type=hems"},
      {"PATCH", "/api/v1/bases/update/:uuid", "/api/v1/bases/update/{bases}?category_type=hems",
       R"({"data":{"type":"base_update","id":"{bases}","attributes":{)" + base_attributes + "}}}"},
      {"DELETE", "/api/v1/bases/delete/:uuid", "/api/v1/bases/delete/{bases.19}?category_type=hems"},

      {"POST", "/api/v1/hospital/create", "/api/v1/hospital/create",
       R"({"data":{"type":"hospital","attributes":{"name":"Hospital {n}"}}})"},
      {"GET", "/api/v1/hospital/get-all", "/api/v1/hospital/get-all"},
      {"GET", "/api/v1/hospital/get-all/dt", "/api/v1/hospital/get-all/dt"},
      {"PATCH", "/api/v1/hospital/update/:uuid", "/api/v1/hospital/update/{no_icao_codes}",
       R"({"data":{"type":"hospital","id":"{no_icao_codes}","attributes":{"name":"Hospital {n}"}}})"},
      {"DELETE", "/api/v1/hospital/delete/:uuid", "/api/v1/hospital/delete/{no_icao_codes.19}"},

      {"POST", "/api/v1/federal-state/create", "/api/v1/federal-state/create",
       R"({"data":{"type":"federal_state","attributes":{"name":"State {n}","land_id":"{lands}"}}})"},
      {"GET", "/api/v1/federal-state/get-all", "/api/v1/federal-state/get-all"},
      {"GET", "/api/v1/federal-state/get-all/dt", "/api/v1/federal-state/get-all/dt"},
      {"PATCH", "/api/v1/federal-state/update/:id", "/api/v1/federal-state/update/{federal_states}",
       R"({"data":{"type":"federal_state","id":"{federal_states}","attributes":{"name":"State {n}"}}})"},
      {"DELETE", "/api/v1/federal-state/delete/:id", "/api/v1/federal-state/delete/{federal_states.19}"},

      {"POST", "/api/v1/icao/create", "/api/v1/icao/create",
       R"({"data":{"type":"icao","attributes":{"icao_code":"I{n}","name":"Airfield {n}","land_id":"{lands}",)"
       R"("federal_state_id":"{federal_states}"}}})"},
      {"GET", "/api/v1/icao/get-all", "/api/v1/icao/get-all"},
      {"GET", "/api/v1/icao/get-all/dt", "/api/v1/icao/get-all/dt"},
      {"PATCH", "/api/v1/icao/update/:uuid", "/api/v1/icao/update/{icaos}",
       R"({"data":{"type":"icao","id":"{icaos}","attributes":{"name":"Airfield {n}"}}})"},
      {"DELETE", "/api/v1/icao/delete/:uuid", "/api/v1/icao/delete/{icaos.19}"},

      // The ISO code is unique, empty or two letters: a new land takes two
      // letters of its own, once the setup has moved an older holder aside.
      {"POST", "/api/v1/land/create", "/api/v1/land/create",
       R"({"data":{"type":"land","attributes":{"name":"Land {n}","bmd_export_id":"{n}","iso_code":"{letters}"}}})",
       {"UPDATE `lands` SET `land_iso_code` = CONCAT('~', RIGHT(HEX(`id`), 7)) WHERE `land_iso_code` = '{letters}'"}},
      {"GET", "/api/v1/land/get-all", "/api/v1/land/get-all"},
      {"GET", "/api/v1/land/get-all/dt", "/api/v1/land/get-all/dt"},
      {"PATCH", "/api/v1/land/update/:id", "/api/v1/land/update/{lands}",
       R"({"data":{"type":"land","id":"{lands}","attributes":{"name":"Land {n}"}}})",
       // The seeded code is no ISO code, which an update refuses.
       {"UPDATE `lands` SET `land_iso_code` = CONCAT('~', RIGHT(HEX(`id`), 7)) WHERE `land_iso_code` = '{letters}'",
        "UPDATE `lands` SET `land_iso_code` = '{letters}' WHERE `id` = UNHEX(REPLACE('{lands}', '-', ''))"}},
      {"DELETE", "/api/v1/land/delete/:id", "/api/v1/land/delete/{new}", "",
       {"INSERT INTO `lands` (`id`, `name`, `land_iso_code`) VALUES (UNHEX(REPLACE('{new}', '-', '')), 'Gone {n}', "
        "CONCAT('~', {n}))"}},
  };
}

}  // namespace testenv
