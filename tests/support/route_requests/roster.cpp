// The roster routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

namespace {

// The binary id of a placeholder's text, for setup statements.
std::string Bin(const std::string& placeholder) { return "UNHEX(REPLACE('" + placeholder + "', '-', ''))"; }

// A takeover of a helicopter of its own (a booked one is refused), with
// its reserve aircraft, inspection, crew and flight.
constexpr const char* kTakeoverCreate =
    R"({"data":{"type":"takeover","attributes":{"base_id":"{bases}","duty_date":"{day}","notes":"takeover {n}",)"
    R"("helicopter_id":"{new.5}","roster_detail":{"doctor":[{"id":"{admin}"}],"other_person":[{"name":"Guest {n}"}]},)"
    R"("inspection":{"inspection_date":"{day}","before":{"fuel_amount":300,"fuel_unit":"KG","file_checklist":[]},)"
    R"("prepare":{"notam_briefing":true,"file_checklist":[]}}}}})";

}  // namespace

// Both takeover creates send the same body, and each needs HelicopterOfItsOwn as its setup, since
// that body names the helicopter as {new.5}. The duty roster create needs no setup: its base and
// doctor are already there, and {day} and {n} supply the rest.
std::vector<RouteRequest> RosterRouteRequests() {
  // The takeover get is given a {takeover_acs} id, but update and delete are given the id of a
  // flight. The delete therefore inserts the takeover as {new} first, then the flight as {new.2}
  // pointing to it through takeover_ac_id, and sends {new.2}. The crew delete names a roster, a
  // role and a user, so its setup inserts a row with exactly those three: {duty_rosters.2},
  // 'rescuer' and {admin}. Changing one of them in the body means changing it in the setup too.
  // The roster update and the roster delete use other rosters, {duty_rosters} and
  // {duty_rosters.16}.
  return {
      {"POST", "/api/v1/reserve-acs/takeovers/create", "/api/v1/reserve-acs/takeovers/create", kTakeoverCreate,
       HelicopterOfItsOwn()},
      {"POST", "/api/v1/takeovers/create", "/api/v1/takeovers/create", kTakeoverCreate, HelicopterOfItsOwn()},
      {"GET", "/api/v1/takeovers/get-all", "/api/v1/takeovers/get-all"},
      {"GET", "/api/v1/takeovers/get/:id", "/api/v1/takeovers/get/{takeover_acs}"},
      {"PATCH", "/api/v1/takeovers/update/:id", "/api/v1/takeovers/update/{flights}",
       R"({"data":{"type":"takeover","attributes":{"base_id":"{bases}","notes":"changed {n}",)"
       R"("roster_detail":{"other_person":[{"name":"Guest {n}"}]}}}})"},
      {"DELETE",
       "/api/v1/takeovers/delete/:id",
       "/api/v1/takeovers/delete/{new.2}",
       "",
       {"INSERT INTO `takeover_acs` (`id`, `base_id`) VALUES (" + Bin("{new}") + ", " + Bin("{bases}") + ")",
        "INSERT INTO `flights` (`id`, `date`, `takeover_ac_id`) VALUES (" + Bin("{new.2}") + ", '{day}', " +
            Bin("{new}") + ")"}},
      {"POST", "/api/v1/duty-roster/create", "/api/v1/duty-roster/create",
       R"({"data":{"type":"duty_roster","attributes":{"base_id":"{bases}","duty_date":"{day}",)"
       R"("roster_detail":{"doctor":[{"id":"{admin}"}],"other_person":[{"name":"Guest {n}"}]}}}})"},
      {"GET", "/api/v1/duty-roster/get-all", "/api/v1/duty-roster/get-all"},
      {"GET", "/api/v1/duty-roster/get-all/dt", "/api/v1/duty-roster/get-all/dt"},
      {"PATCH", "/api/v1/duty-roster/update", "/api/v1/duty-roster/update",
       R"({"data":{"type":"duty_roster","id":"{duty_rosters}","attributes":{)"
       R"("roster_detail":{"other_person":[{"name":"Guest {n}"}]}}}})"},
      {"DELETE", "/api/v1/duty-roster/delete", "/api/v1/duty-roster/delete", R"({"data":{"id":"{duty_rosters.16}"}})"},
      {"DELETE",
       "/api/v1/duty-roster/crew",
       "/api/v1/duty-roster/crew",
       R"({"data":{"id":"{duty_rosters.2}","attributes":{"roster_detail":{"rescuer":[{"id":"{admin}"}]}}}})",
       {"INSERT INTO `duty_roster_crews` (`id`, `roster_id`, `user_id`, `role_code`) VALUES (" + Bin("{new}") + ", " +
        Bin("{duty_rosters.2}") + ", " + Bin("{admin}") + ", 'rescuer')"}},
  };
}

}  // namespace testenv
