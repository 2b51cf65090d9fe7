/*
 * Builds the one description of an insurance patient data record that the generic entity layer
 * works from: its columns, error codes, nested answers, foreign keys and rules. Two ids carry all
 * the data, and each also serves as the key by which the row it names is read and shown nested.
 * Patient data embeds this same entity, so the names of the nested members chosen here are relied
 * on there as well.
 */
#include "hems/insurance_patient_data.hpp"

#include "catalogs/health_insurance_companies.hpp"
#include "core/entity/relations.hpp"
#include "hems/references.hpp"
#include "org/federal_state.hpp"

namespace hems {

// The entity is a function-local static: the first call builds it and later calls hand out the
// same object, so the reference stays valid for callers that keep it. Patient data picks
// "health_insurance_company" and "federal_state" by name from the fields below, so renaming either
// one needs the same change there.
const core::entity::Entity<InsurancePatientData>& InsurancePatientDataEntity() {
  namespace e = core::entity;
  using I = InsurancePatientData;
  // A reference that a create needs and no write can clear.
  auto reference = [](std::string json, kernel::Id I::*member) {
    // Only the create has the "required" rule, so an update may leave the id out and keep the
    // stored one, while BlankRefused turns down an id sent empty.
    return e::Attr(json, member).Index().OmitEmpty().BlankRefused().Rules(e::Write::Create, "required");
  };
  // The reference guard is left on here, unlike in the module's other entities. Deleting a record
  // that a patient still points at is refused with conflict_status 400 and the title "Delete
  // failed", which the error table turns into INSURANCE_PATIENT_DATA_DELETE_FAILED.
  static const e::Entity<I> entity{
      .type = "insurance_patient_data",
      .table = "insurance_patient_data",
      .route = "/insurance-patient-data",
      .permission = "insurance_patient_data",
      .errors = {.module = "24",
                 .prefix = "INSURANCE_PATIENT_DATA",
                 .table = {{400, e::Title, {"invalid json"}, "INSURANCE_PATIENT_DATA_INVALID_JSON"},
                           {400, e::Title, {"create failed"}, "INSURANCE_PATIENT_DATA_CREATE_FAILED"},
                           {400, e::Title, {"update failed"}, "INSURANCE_PATIENT_DATA_UPDATE_FAILED"},
                           {400, e::Title, {"delete failed"}, "INSURANCE_PATIENT_DATA_DELETE_FAILED"},
                           {400, e::Title, {"list failed"}, "INSURANCE_PATIENT_DATA_LIST_FAILED"},
                           {400, e::Otherwise, {}, "INSURANCE_PATIENT_DATA_INVALID_PAYLOAD"},
                           {404, e::Otherwise, {}, "INSURANCE_PATIENT_DATA_NOT_FOUND"},
                           {422, e::Detail, {"uuid is invalid"}, "INSURANCE_PATIENT_DATA_INVALID_UUID"},
                           {422, e::Detail, {"id is required"}, "INSURANCE_PATIENT_DATA_ID_REQUIRED"},
                           {422, e::Detail, {"id does not match"}, "INSURANCE_PATIENT_DATA_ID_MISMATCH"},
                           {422, e::Detail, {"at least one attribute"}, "INSURANCE_PATIENT_DATA_ATTRIBUTES_REQUIRED"},
                           {422,
                            e::Detail,
                            {"health_insurance_companies_id is invalid"},
                            "INSURANCE_PATIENT_DATA_HEALTH_INSURANCE_ID_INVALID"},
                           {422,
                            e::Detail,
                            {"federal_state_id is invalid"},
                            "INSURANCE_PATIENT_DATA_FEDERAL_STATE_ID_INVALID"},
                           {422, e::Otherwise, {}, "INSURANCE_PATIENT_DATA_INVALID_PAYLOAD"},
                           {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}}},
      .fields =
          {
              reference("health_insurance_companies_id", &I::health_insurance_companies_id),
              reference("federal_state_id", &I::federal_state_id),
              e::Embedded("health_insurance_company", catalogs::HealthInsuranceCompanyEntity(),
                          &I::health_insurance_companies_id,
                          {.members = {"id", "name", "state", "address", "mobile_number", "email"}}),
              e::Embedded("federal_state", org::FederalStateEntity(), &I::federal_state_id,
                          {.members = {"id", "name"}}),
          },
      // The two ids as the database writes them in hexadecimal: 32 digits, no dashes.
      .search = {"HEX(`insurance_patient_data`.`health_insurance_companies_id`)",
                 "HEX(`insurance_patient_data`.`federal_state_id`)"},
      .foreign_keys = {NullingReference("health_insurance_companies_id", "health_insurance_companies"),
                       NullingReference("federal_state_id", "federal_states")},
      .rules = {.conflict_status = 400, .first_refusal_only = true},
      .list = {.search = {"filter[search]", "search"}, .order = e::NoOrder, .datatable = {.order = e::NoOrder}},
      .routes = {.get = true, .get_first = true},
      .audit = {.omit_empty = true},
  };
  return entity;
}

}  // namespace hems
