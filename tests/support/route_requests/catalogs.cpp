// The catalogs routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

// Each catalog has a create, two lists, an update and a delete, and no entry has a setup
// statement. The updates change row 0 and the deletes name row 19, so the row an update needs is
// not the one a delete removes. Rows count from 0, which means that each table with a delete here
// must be seeded with at least 20 rows; with fewer, Resolve throws before anything is sent. A
// placeholder takes the name of the table and not of the route: the opc routes work on
// {hems_opcs}, and {opc} would throw as an unknown table.
std::vector<RouteRequest> CatalogsRouteRequests() {
  // The created medicine is linked to reactions 0 and 1, while the update gives medicine 0 the
  // reactions 2 and 3; the delete of reaction 19 touches none of these. The score of a new
  // reaction stands without quotes, so that it becomes a JSON number: n = 12 gives "score":12, and
  // the three braces after the placeholder close the attributes, the data and the document. The
  // insurer's state has no placeholder and is sent just as written, unlike its land_id, which
  // becomes a seeded id. With n = 40 the notice is named "Notice 40" and dated 2030-02-10.
  return {
      // A medicine with its group, its reaction and two linked reactions.
      {"POST", "/api/v1/medicine/create", "/api/v1/medicine/create",
       R"({"data":{"type":"medicine","attributes":{"name":"Medicine {n}","dose":"5 mg",)"
       R"("medicine_group_id":"{medicine_groups}","motor_reaction_id":"{motor_reactions}",)"
       R"("motor_reaction_ids":["{motor_reactions}","{motor_reactions.1}"]}}})"},
      {"GET", "/api/v1/medicine/get-all", "/api/v1/medicine/get-all"},
      {"GET", "/api/v1/medicine/get-all/dt", "/api/v1/medicine/get-all/dt"},
      {"PATCH", "/api/v1/medicine/update/:uuid", "/api/v1/medicine/update/{medicines}",
       R"({"data":{"type":"medicine","id":"{medicines}","attributes":{"name":"Medicine {n}",)"
       R"("motor_reaction_ids":["{motor_reactions.2}","{motor_reactions.3}"]}}})"},
      {"DELETE", "/api/v1/medicine/delete/:uuid", "/api/v1/medicine/delete/{medicines.19}"},

      {"POST", "/api/v1/medicine-group/create", "/api/v1/medicine-group/create",
       R"({"data":{"type":"medicine_group","attributes":{"name":"Group {n}"}}})"},
      {"GET", "/api/v1/medicine-group/get-all", "/api/v1/medicine-group/get-all"},
      {"GET", "/api/v1/medicine-group/get-all/dt", "/api/v1/medicine-group/get-all/dt"},
      {"PATCH", "/api/v1/medicine-group/update/:uuid", "/api/v1/medicine-group/update/{medicine_groups}",
       R"({"data":{"type":"medicine_group","id":"{medicine_groups}","attributes":{"name":"Group {n}"}}})"},
      {"DELETE", "/api/v1/medicine-group/delete/:uuid", "/api/v1/medicine-group/delete/{medicine_groups.19}"},

      {"POST", "/api/v1/motor-reaction/create", "/api/v1/motor-reaction/create",
       R"({"data":{"type":"motor_reaction","attributes":{"name":"Reaction {n}","score":{n}}}})"},
      {"GET", "/api/v1/motor-reaction/get-all", "/api/v1/motor-reaction/get-all"},
      {"GET", "/api/v1/motor-reaction/get-all/dt", "/api/v1/motor-reaction/get-all/dt"},
      {"PATCH", "/api/v1/motor-reaction/update/:uuid", "/api/v1/motor-reaction/update/{motor_reactions}",
       R"({"data":{"type":"motor_reaction","id":"{motor_reactions}","attributes":{"name":"Reaction {n}"}}})"},
      {"DELETE", "/api/v1/motor-reaction/delete/:uuid", "/api/v1/motor-reaction/delete/{motor_reactions.19}"},

      {"POST", "/api/v1/vocation/create", "/api/v1/vocation/create",
       R"({"data":{"type":"vocation","attributes":{"name":"Vocation {n}"}}})"},
      {"GET", "/api/v1/vocation/get-all", "/api/v1/vocation/get-all"},
      {"GET", "/api/v1/vocation/get-all/dt", "/api/v1/vocation/get-all/dt"},
      {"PATCH", "/api/v1/vocation/update/:uuid", "/api/v1/vocation/update/{vocations}",
       R"({"data":{"type":"vocation","id":"{vocations}","attributes":{"name":"Vocation {n}"}}})"},
      {"DELETE", "/api/v1/vocation/delete/:uuid", "/api/v1/vocation/delete/{vocations.19}"},

      {"POST", "/api/v1/opc/create", "/api/v1/opc/create",
       R"({"data":{"type":"opc","attributes":{"title":"OPC {n}"}}})"},
      {"GET", "/api/v1/opc/get-all", "/api/v1/opc/get-all"},
      {"GET", "/api/v1/opc/get-all/dt", "/api/v1/opc/get-all/dt"},
      {"PATCH", "/api/v1/opc/update/:uuid", "/api/v1/opc/update/{hems_opcs}",
       R"({"data":{"type":"opc","id":"{hems_opcs}","attributes":{"title":"OPC {n}"}}})"},
      {"DELETE", "/api/v1/opc/delete/:uuid", "/api/v1/opc/delete/{hems_opcs.19}"},

      {"POST", "/api/v1/health-insurance-companies/create", "/api/v1/health-insurance-companies/create",
       R"({"data":{"type":"health_insurance_company","attributes":{"name":"Insurer {n}","land_id":"{lands}",)"
       R"("state":"federal_state 0 federal_states"}}})"},
      {"GET", "/api/v1/health-insurance-companies/get-all", "/api/v1/health-insurance-companies/get-all"},
      {"GET", "/api/v1/health-insurance-companies/get-all/dt", "/api/v1/health-insurance-companies/get-all/dt"},
      {"PATCH", "/api/v1/health-insurance-companies/update/:uuid",
       "/api/v1/health-insurance-companies/update/{health_insurance_companies}",
       R"({"data":{"type":"health_insurance_company","id":"{health_insurance_companies}",)"
       R"("attributes":{"name":"Insurer {n}"}}})"},
      {"DELETE", "/api/v1/health-insurance-companies/delete/:uuid",
       "/api/v1/health-insurance-companies/delete/{health_insurance_companies.19}"},

      {"POST", "/api/v1/dul/create", "/api/v1/dul/create",
       R"({"data":{"type":"dul","attributes":{"name":"Notice {n}","date":"{day}","base_id":"{bases}"}}})"},
      {"GET", "/api/v1/dul/get-all", "/api/v1/dul/get-all"},
      {"GET", "/api/v1/dul/get-all/dt", "/api/v1/dul/get-all/dt"},
      {"GET", "/api/v1/dul/get/:id", "/api/v1/dul/get/{duls}"},
      {"PATCH", "/api/v1/dul/update/:id", "/api/v1/dul/update/{duls}",
       R"({"data":{"type":"dul","id":"{duls}","attributes":{"name":"Notice {n}","info":"changed"}}})"},
      {"DELETE", "/api/v1/dul/delete/:id", "/api/v1/dul/delete/{duls.19}"},
  };
}

}  // namespace testenv
