// The fleet routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

namespace {

// A helicopter file {new} of the first helicopter, naming a seeded attachment
// nothing else names.
const std::string kHelicopterFile =
    "INSERT INTO helicopter_files (id, section, position, helicopter_id, file_attachment_id, created_at, updated_at) "
    "VALUES (UNHEX(REPLACE('{new}', '-', '')), 'bfi', 1, UNHEX(REPLACE('{helicopters}', '-', '')), "
    "UNHEX(REPLACE('{attachments.16}', '-', '')), NOW(), NOW())";

// A pending upload intent {new} of the administrator's for a PDF, and the
// object its client put in the store: what the create completes.
const std::string kPendingIntent =
    "INSERT INTO `file_upload_intents` (`id`, `name`, `name_normalized`, `extension`, `size_bytes`, `mime_type`, "
    "`bucket`, `object_key`, `status`, `expires_at`, `created_at`, `created_by`, `updated_at`, `updated_by`) VALUES ("
    "UNHEX(REPLACE('{new}', '-', '')), 'heli {n}.pdf', 'heli {n}.pdf', 'pdf', 4, 'application/pdf', 'oskren-files', "
    "'files/route-requests/{new}.pdf', 'pending', NOW(3) + INTERVAL 1 HOUR, NOW(3), UNHEX(REPLACE('{admin}', '-', "
    "'')), NOW(3), UNHEX(REPLACE('{admin}', '-', '')))";

// Builds the request that turns a finished upload into a helicopter file. The placeholder {new}
// ties three things together: the id of the intent row in kPendingIntent, the key of the stored
// object and upload_intent_uuid in the body. All three must expand to the same id within one send,
// or the create would name an intent or an object that was not put there.
RouteRequest CreateFromIntent() {
  // The members are filled by position: method, route pattern, concrete target, body and setup
  // statements. The file name is free to differ from the name of the intent: with {n} as 7 the
  // body says f7.pdf while the intent row says "heli 7.pdf".
  RouteRequest r{"POST", "/api/v1/helicopter-files/create", "/api/v1/helicopter-files/create",
                 R"({"data":{"type":"helicopter_file","attributes":{"section":"bfi","position":1,)"
                 R"("helicopter_id":"{helicopters}","upload_intent_uuid":"{new}","file_name":"f{n}.pdf"}}})",
                 {kPendingIntent}};
  // Key, size and type repeat object_key, size_bytes (4) and mime_type of kPendingIntent. Change
  // them in both places together, so that the stored object still matches what the intent row
  // announces.
  r.objects = {{"files/route-requests/{new}.pdf", 4, "application/pdf"}};
  // No other fleet entry sets this flag; the rest leave it at its default.
  r.file_worker = true;
  return r;
}

}  // namespace

// Lists the fleet requests as templates: the placeholders stay unexpanded in the returned strings.
// The setup texts are namespace-scope strings built at program start, so call this after static
// initialisation and not from an initialiser in another source file, where their order is not
// fixed.
std::vector<RouteRequest> FleetRouteRequests() {
  // Reads and updates name the plain row, such as {helicopters} or {fleet_statuses}, while the
  // deletes of these tables name row .16, so that a delete does not take away the row its
  // neighbours need. The id in an update body repeats the id in its target. Where {n} stands
  // without quotes it must expand to a number: with 12, "position" becomes the number 12, whereas
  // "due" becomes the string "12".
  return {
      {"POST", "/api/v1/helicopters/create", "/api/v1/helicopters/create",
       R"({"data":{"type":"helicopter","attributes":{"designation":"Heli {n}","identifier":"OK-{n}","type":"EC135",)"
       R"("engine_1":"E1","engine_2":"E2","consumption_lt_min":3.5,"nr1":true,"utc_offset":1,"note":"n"}}})"},
      {"POST", "/api/v1/helicopters/:id/reports/next-number", "/api/v1/helicopters/{helicopters}/reports/next-number"},
      {"GET", "/api/v1/helicopters/get-all", "/api/v1/helicopters/get-all"},
      {"GET", "/api/v1/helicopters/get-all/dt", "/api/v1/helicopters/get-all/dt"},
      {"GET", "/api/v1/helicopters/get/:id", "/api/v1/helicopters/get/{helicopters}"},
      {"PATCH", "/api/v1/helicopters/update/:id", "/api/v1/helicopters/update/{helicopters}",
       R"({"data":{"type":"helicopter","id":"{helicopters}","attributes":{"note":"note {n}","nr2":true}}})"},
      {"DELETE", "/api/v1/helicopters/delete/:id", "/api/v1/helicopters/delete/{helicopters.16}"},
      // The upload routes need the object storage of the file manager.
      {"POST", "/api/v1/helicopter-files/upload", "/api/v1/helicopter-files/upload",
       R"({"data":{"type":"helicopter_file_upload","attributes":{"name":"f{n}.pdf","content_type":"application/pdf",)"
       R"("size_bytes":100}}})"},
      {"POST", "/api/v1/helicopter-files/cancel-upload", "/api/v1/helicopter-files/cancel-upload",
       R"({"data":[{"type":"helicopter_file_cancel_upload","attributes":{"upload_intent_uuid":"{file_upload_intents.16}"}}]})"},
      CreateFromIntent(),
      {"GET", "/api/v1/helicopter-files/get-all", "/api/v1/helicopter-files/get-all"},
      {"GET", "/api/v1/helicopter-files/get/:helicopter_id", "/api/v1/helicopter-files/get/{helicopters}"},
      // The seeding leaves helicopter_files empty (its section admits three
      // values only): these two make their row in setup.
      {"PATCH", "/api/v1/helicopter-files/update", "/api/v1/helicopter-files/update",
       R"({"data":{"type":"helicopter_file","id":"{new}","attributes":{"section":"afi","position":{n}}}})",
       {kHelicopterFile}},
      {"DELETE", "/api/v1/helicopter-files/delete", "/api/v1/helicopter-files/delete",
       R"({"data":{"type":"helicopter_file","id":"{new}"}})", {kHelicopterFile}},
      {"POST", "/api/v1/fleet-status/create", "/api/v1/fleet-status/create",
       R"({"data":{"type":"fleet_status","attributes":{"helicopter_id":"{helicopters}","mcf":true,"nsr":false,)"
       R"("maintenance_schedules":[{"inspection_type":"A/F","type":"100h","due":"{n}","ext":"0"}]}}})"},
      {"GET", "/api/v1/fleet-status/get/:id", "/api/v1/fleet-status/get/{fleet_statuses}"},
      {"GET", "/api/v1/fleet-status/get-all", "/api/v1/fleet-status/get-all"},
      {"GET", "/api/v1/fleet-status/get-all/dt", "/api/v1/fleet-status/get-all/dt"},
      {"GET", "/api/v1/fleet-status/history/:helicopter_id", "/api/v1/fleet-status/history/{helicopters}"},
      {"POST", "/api/v1/fleet-status/mark-serviced/:id", "/api/v1/fleet-status/mark-serviced/{fleet_statuses}"},
      {"PATCH", "/api/v1/fleet-status/update/:id", "/api/v1/fleet-status/update/{fleet_statuses}",
       R"({"data":{"type":"fleet_status","id":"{fleet_statuses}","attributes":{"mcf":false,)"
       R"("maintenance_schedules":[{"inspection_type":"A/F","type":"50h","due":"{n}","ext":"1"}]}}})"},
      {"DELETE", "/api/v1/fleet-status/delete/:id", "/api/v1/fleet-status/delete/{fleet_statuses.16}"},
  };
}

}  // namespace testenv
