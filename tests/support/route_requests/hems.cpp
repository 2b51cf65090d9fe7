// The hems routes: one valid request each (see support/route_requests.hpp).
#include "support/route_requests.hpp"

namespace testenv {

// No entry here has setup statements, so each request depends on seeded rows alone. The tables
// lean on one another: patient data names an insurance row, and an operation names an operational
// data row and a category. Those references use the plain rows, or .1 and .2 for second and third
// choices, while the deletes go to row .19. Keep that split when adding a route, since deleting a
// referenced row would pull the ground from under the creates and reads.
std::vector<RouteRequest> HemsRouteRequests() {
  // The second string keeps the router's :uuid parameter and the third holds the target to send,
  // so the two must have the same shape. An update body repeats the id of its target and sends
  // just the attributes it changes, for instance the family name alone. The operational data
  // update sends a list with one force, .2, which the create does not name. {day} has to expand to
  // a plain date, because the time is appended to it: 2030-01-31 gives 2030-01-31T10:00:00Z.
  return {
      {"POST", "/api/v1/forces-present/create", "/api/v1/forces-present/create",
       R"({"data":{"type":"forces_present","attributes":{"name":"Force {n}"}}})"},
      {"GET", "/api/v1/forces-present/get-all", "/api/v1/forces-present/get-all"},
      {"GET", "/api/v1/forces-present/get-all/dt", "/api/v1/forces-present/get-all/dt"},
      {"PATCH", "/api/v1/forces-present/update/:uuid", "/api/v1/forces-present/update/{forces_present}",
       R"({"data":{"type":"forces_present","id":"{forces_present}","attributes":{"name":"Force {n}"}}})"},
      {"DELETE", "/api/v1/forces-present/delete/:uuid", "/api/v1/forces-present/delete/{forces_present.19}"},

      {"POST", "/api/v1/insurance-patient-data/create", "/api/v1/insurance-patient-data/create",
       R"({"data":{"type":"insurance_patient_data","attributes":{)"
       R"("health_insurance_companies_id":"{health_insurance_companies}","federal_state_id":"{federal_states}"}}})"},
      {"GET", "/api/v1/insurance-patient-data/get/:uuid", "/api/v1/insurance-patient-data/get/{insurance_patient_data}"},
      {"GET", "/api/v1/insurance-patient-data/get-all", "/api/v1/insurance-patient-data/get-all"},
      {"GET", "/api/v1/insurance-patient-data/get-all/dt", "/api/v1/insurance-patient-data/get-all/dt"},
      {"PATCH", "/api/v1/insurance-patient-data/update/:uuid",
       "/api/v1/insurance-patient-data/update/{insurance_patient_data}",
       R"({"data":{"type":"insurance_patient_data","id":"{insurance_patient_data}","attributes":{)"
       R"("federal_state_id":"{federal_states.1}"}}})"},
      {"DELETE", "/api/v1/insurance-patient-data/delete/:uuid",
       "/api/v1/insurance-patient-data/delete/{insurance_patient_data.19}"},

      {"POST", "/api/v1/patient-data/create", "/api/v1/patient-data/create",
       R"({"data":{"type":"patient_data","attributes":{"family_name":"Family {n}","first_name":"First {n}",)"
       R"("gender":"female","birth_date":"1980-05-01","opc_id":"{hems_opcs}",)"
       R"("insurance_patient_data_id":"{insurance_patient_data}"}}})"},
      {"GET", "/api/v1/patient-data/get/:uuid", "/api/v1/patient-data/get/{patient_data}"},
      {"GET", "/api/v1/patient-data/get-all", "/api/v1/patient-data/get-all"},
      {"GET", "/api/v1/patient-data/get-all/dt", "/api/v1/patient-data/get-all/dt"},
      {"PATCH", "/api/v1/patient-data/update/:uuid", "/api/v1/patient-data/update/{patient_data}",
       R"({"data":{"type":"patient_data","id":"{patient_data}","attributes":{"family_name":"Family {n}"}}})"},
      {"DELETE", "/api/v1/patient-data/delete/:uuid", "/api/v1/patient-data/delete/{patient_data.19}"},

      // Operational data with its forces present.
      {"POST", "/api/v1/hems-operational-data/create", "/api/v1/hems-operational-data/create",
       R"({"data":{"type":"hems_operational_data","attributes":{"time":"{day}T10:00:00Z","location":"Site {n}",)"
       R"("land_id":"{lands}","vocation_id":"{vocations}","state_id":"{federal_states}",)"
       R"("force_present_ids":["{forces_present}","{forces_present.1}"]}}})"},
      {"GET", "/api/v1/hems-operational-data/get-all", "/api/v1/hems-operational-data/get-all"},
      {"GET", "/api/v1/hems-operational-data/get-all/dt", "/api/v1/hems-operational-data/get-all/dt"},
      {"GET", "/api/v1/hems-operational-data/get/:uuid", "/api/v1/hems-operational-data/get/{hems_operational_data}"},
      {"PATCH", "/api/v1/hems-operational-data/update/:uuid",
       "/api/v1/hems-operational-data/update/{hems_operational_data}",
       R"({"data":{"type":"hems_operational_data","id":"{hems_operational_data}","attributes":{)"
       R"("location":"Site {n}","force_present_ids":["{forces_present.2}"]}}})"},
      {"DELETE", "/api/v1/hems-operational-data/delete/:uuid",
       "/api/v1/hems-operational-data/delete/{hems_operational_data.19}"},

      {"POST", "/api/v1/hems-operation-category/create", "/api/v1/hems-operation-category/create",
       R"({"data":{"type":"hems_operation_category","attributes":{"name":"Category {n}","type":"first"}}})"},
      {"GET", "/api/v1/hems-operation-category/get-all", "/api/v1/hems-operation-category/get-all"},
      {"GET", "/api/v1/hems-operation-category/get-all/dt", "/api/v1/hems-operation-category/get-all/dt"},
      {"GET", "/api/v1/hems-operation-category/get/:uuid",
       "/api/v1/hems-operation-category/get/{hems_operation_categories}"},
      {"PATCH", "/api/v1/hems-operation-category/update/:uuid",
       "/api/v1/hems-operation-category/update/{hems_operation_categories}",
       R"({"data":{"type":"hems_operation_category","id":"{hems_operation_categories}",)"
       R"("attributes":{"name":"Category {n}","type":"secondary"}}})"},
      {"DELETE", "/api/v1/hems-operation-category/delete/:uuid",
       "/api/v1/hems-operation-category/delete/{hems_operation_categories.19}"},

      // The mission is unique to its operation: a new operation names none.
      {"POST", "/api/v1/hems-operation/create", "/api/v1/hems-operation/create",
       R"({"data":{"type":"hems_operation","attributes":{"date":"{day}T08:00:00Z",)"
       R"("operational_data_id":"{hems_operational_data}",)"
       R"("hems_operation_category_id":"{hems_operation_categories}"}}})"},
      {"GET", "/api/v1/hems-operation/get-all", "/api/v1/hems-operation/get-all"},
      {"GET", "/api/v1/hems-operation/get-all/dt", "/api/v1/hems-operation/get-all/dt"},
      {"GET", "/api/v1/hems-operation/get/:uuid", "/api/v1/hems-operation/get/{hems_operations}"},
      {"PATCH", "/api/v1/hems-operation/update/:uuid", "/api/v1/hems-operation/update/{hems_operations}",
       R"({"data":{"type":"hems_operation","id":"{hems_operations}","attributes":{"date":"{day}T09:00:00Z"}}})"},
      {"DELETE", "/api/v1/hems-operation/delete/:uuid", "/api/v1/hems-operation/delete/{hems_operations.19}"},
  };
}

}  // namespace testenv
