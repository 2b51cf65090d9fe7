// The inspections routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

namespace {

// The binary id of a placeholder's text, for setup statements.
std::string Bin(const std::string& placeholder) { return "UNHEX(REPLACE('" + placeholder + "', '-', ''))"; }

// A flight inspection of its own with a live reserve aircraft of a
// helicopter of its own: what the after-flight inspection writes start from.
std::vector<std::string> InspectionWithReserve() {
  // The helicopter's statements go first because PrepareSend runs the setup in list order, and the
  // reserve aircraft added below names that helicopter as {new.5}.
  auto setup = HelicopterOfItsOwn();
  // The inspection takes {new}, the id that the after-flight bodies send as flight_inspection_id.
  // Bin turns the 36-character text into 32 hex digits and then 16 bytes, as the binary id columns
  // hold it, while the date stays quoted text.
  setup.push_back("INSERT INTO `flight_inspections` (`id`, `inspection_date`) VALUES (" + Bin("{new}") + ", '{day}')");
  // Each row has a slot of its own: {new} is the inspection, {new.2} this reserve aircraft and
  // {new.5} the helicopter. A statement added later needs another slot, or two rows would share an
  // id.
  setup.push_back("INSERT INTO `reserve_acs` (`id`, `status`, `helicopter_id`, `inspection_id`) VALUES (" +
                  Bin("{new.2}") + ", 'pending', " + Bin("{new.5}") + ", " + Bin("{new}") + ")");
  // The list is returned by value, so a caller can append statements without changing what the
  // next caller gets.
  return setup;
}

// The seeded checklists name no base and their items no checklist: every
// checklist on the first base, which holds checklists, every item on the
// first checklist.
const std::vector<std::string> kChecklistsOnBase = {
    "UPDATE `bases` SET `checklist` = 1 WHERE `id` = " + Bin("{bases}"),
    "UPDATE `air_rescuer_checklists` SET `hems_base_id` = " + Bin("{bases}"),
    "UPDATE `air_rescuer_checklist_items` SET `checklist_id` = " + Bin("{air_rescuer_checklists}"),
};

// The same with only the request's own item moved to its checklist, so
// that writers of different checklists each keep their item.
std::vector<std::string> OwnItemOnItsChecklist() {
  // The first two statements are taken by position, so reordering kChecklistsOnBase changes what
  // runs here. The third gains a WHERE: without it, a sender using checklist B would move every
  // item to B, including the one a sender using checklist A is about to reorder under A.
  return {kChecklistsOnBase[0], kChecklistsOnBase[1],
          "UPDATE `air_rescuer_checklist_items` SET `checklist_id` = " + Bin("{air_rescuer_checklists}") +
              " WHERE `id` = " + Bin("{air_rescuer_checklist_items}")};
}

}  // namespace

// Entries are positional: method, route pattern, target with placeholders, body, setup. An entry
// with a setup but no body therefore passes an empty string in between, and PrepareSend then adds
// no Content-Type header. Placeholders are resolved at each send, so the table holds no fixed ids.
std::vector<RouteRequest> InspectionsRouteRequests() {
  // Update and delete start from an after-flight record that already exists, while create gets the
  // plain InspectionWithReserve, since the request itself makes that record. Both entries below
  // copy this list.
  auto with_stage = InspectionWithReserve();
  // This runs last because it names the inspection inserted before it. The update and delete
  // bodies send {new} and not {new.3}, so flight_inspection_id is what ties this row to the
  // request.
  with_stage.push_back("INSERT INTO `after_flight_inspections` (`id`, `flight_inspection_id`) VALUES (" +
                       Bin("{new.3}") + ", " + Bin("{new}") + ")");
  // The reserve aircraft create uses {new} for a flight, so it takes just the first helicopter
  // statement and adds that flight instead of an inspection. Deletes of seeded rows name a later
  // one, such as {reserve_acs.16}, apart from the plain {reserve_acs} that the get and update use.
  // Only the reorder names both a checklist and an item, hence its narrower setup; item update and
  // delete name the item alone.
  return {
      {"POST",
       "/api/v1/reserve-acs/create",
       "/api/v1/reserve-acs/create",
       R"({"data":{"type":"reserve_ac","attributes":{"helicopter_id":"{new.5}","flight_id":"{new}",)"
       R"("inspection":{"inspection_date":"{day}","before":{"fuel_amount":120,"fuel_unit":"LT","file_checklist":[]},)"
       R"("prepare":{"notam_briefing":true,"weather_briefing":true,"file_checklist":[]}}}}})",
       {HelicopterOfItsOwn()[0], "INSERT INTO `flights` (`id`, `date`) VALUES (" + Bin("{new}") + ", '{day}')"}},
      {"GET", "/api/v1/reserve-acs/get/:id", "/api/v1/reserve-acs/get/{reserve_acs}"},
      {"PATCH", "/api/v1/reserve-acs/update", "/api/v1/reserve-acs/update",
       R"({"data":{"type":"reserve_ac","id":"{reserve_acs}","attributes":{"helicopter_id":"{helicopters}",)"
       R"("inspection":{"inspection_date":"{day}","prepare":{"weather_briefing":true}}}}})"},
      {"DELETE", "/api/v1/reserve-acs/delete", "/api/v1/reserve-acs/delete",
       R"({"data":{"type":"reserve_ac","id":"{reserve_acs.16}"}})"},
      {"GET", "/api/v1/reserve-acs/get-all", "/api/v1/reserve-acs/get-all"},
      {"GET", "/api/v1/reserve-acs/get-all/dt", "/api/v1/reserve-acs/get-all/dt"},
      {"GET", "/api/v1/after-flight-inspection/get",
       "/api/v1/after-flight-inspection/get?inspection_id={flight_inspections}"},
      {"POST", "/api/v1/after-flight-inspection/create", "/api/v1/after-flight-inspection/create",
       R"({"data":{"type":"last_flights_inspection","attributes":{"flight_inspection_id":"{new}",)"
       R"("ac_oil_upload_liter":1.5,"note":"after {n}","file_checklist":[]}}})",
       InspectionWithReserve()},
      {"PATCH",
       "/api/v1/after-flight-inspection/update",
       "/api/v1/after-flight-inspection/update",
       R"({"data":{"type":"last_flights_inspection","attributes":{"flight_inspection_id":"{new}",)"
       R"("note":"after {n}","file_checklist":[]}}})",
       with_stage},
      {"DELETE", "/api/v1/after-flight-inspection/delete", "/api/v1/after-flight-inspection/delete",
       R"({"data":{"type":"last_flights_inspection","attributes":{"flight_inspection_id":"{new}"}}})", with_stage},
      {"POST", "/api/v1/air-rescuer-checklist/create", "/api/v1/air-rescuer-checklist/create",
       R"({"data":{"type":"air_rescuer_checklist_create","attributes":{"base_id":"{bases}","checklists":[)"
       R"({"scope_code":"TA","title":"Daily {n}","items":[{"name":"Oxygen {n}"},{"name":"Defibrillator"}]}]}}})",
       kChecklistsOnBase},
      {"GET", "/api/v1/air-rescuer-checklist/get-all", "/api/v1/air-rescuer-checklist/get-all"},
      {"GET", "/api/v1/air-rescuer-checklist/get-all/dt", "/api/v1/air-rescuer-checklist/get-all/dt"},
      {"GET", "/api/v1/air-rescuer-checklist/get/:uuid", "/api/v1/air-rescuer-checklist/get/{air_rescuer_checklists}",
       "", kChecklistsOnBase},
      {"PATCH", "/api/v1/air-rescuer-checklist/update/:uuid",
       "/api/v1/air-rescuer-checklist/update/{air_rescuer_checklists}",
       R"({"data":{"type":"air_rescuer_checklist_update","attributes":{"title":"Checklist {n}",)"
       R"("new_items":[{"name":"Item {n}"}]}}})",
       kChecklistsOnBase},
      {"DELETE", "/api/v1/air-rescuer-checklist/delete/:uuid",
       "/api/v1/air-rescuer-checklist/delete/{air_rescuer_checklists.16}", "", kChecklistsOnBase},
      {"POST", "/api/v1/air-rescuer-checklist/:uuid/items/create",
       "/api/v1/air-rescuer-checklist/{air_rescuer_checklists}/items/create",
       R"({"data":{"type":"air_rescuer_checklist_item_create","attributes":{"items":[{"name":"Item {n}"}]}}})",
       kChecklistsOnBase},
      {"PATCH", "/api/v1/air-rescuer-checklist/:uuid/items/reorder",
       "/api/v1/air-rescuer-checklist/{air_rescuer_checklists}/items/reorder",
       R"({"data":{"type":"air_rescuer_checklist_item_reorder","attributes":{"items":[)"
       R"({"item_uuid":"{air_rescuer_checklist_items}","position":2}]}}})",
       OwnItemOnItsChecklist()},
      {"PATCH", "/api/v1/air-rescuer-checklist/items/update/:item_uuid",
       "/api/v1/air-rescuer-checklist/items/update/{air_rescuer_checklist_items}",
       R"({"data":{"type":"air_rescuer_checklist_item_update","attributes":{"name":"Item {n}"}}})", kChecklistsOnBase},
      {"DELETE", "/api/v1/air-rescuer-checklist/items/delete/:item_uuid",
       "/api/v1/air-rescuer-checklist/items/delete/{air_rescuer_checklist_items.16}", "", kChecklistsOnBase},
  };
}

}  // namespace testenv
