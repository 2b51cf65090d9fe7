/*
 * Describes patient records to the generic entity layer: the personal fields, two optional
 * references shown nested, and an age that is worked out for each answer and not stored. The
 * lookup hook takes the current date once per answer, and the computed field then passes it with
 * each row's birth date to ComputeAge. Writes check their fields in an order of their own, which
 * decides the error a client sees when several fields are wrong.
 */
#include "hems/patient_data.hpp"

#include <any>
#include <span>

#include "catalogs/opc.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/relations.hpp"
#include "hems/insurance_patient_data.hpp"
#include "hems/references.hpp"

namespace hems {

namespace {

namespace e = core::entity;
using P = PatientData;

// The UTC date of an answer, taken once for all of its rows.
struct AnswerDate {
  std::chrono::year_month_day today;
};

// The rows are not needed, since the date is the same for all of them. The std::any must hold
// exactly an AnswerDate, the type the "age" field's function takes as its second parameter.
std::any TakeAnswerDate(const kernel::Context&, std::span<const P>) {
  // The system clock counts in UTC, and rounding down to days drops the time. At 00:30 in a zone
  // one hour ahead of UTC the date is still the day before, and so is the day on which an age
  // changes.
  return AnswerDate{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
}

// Exactly "male" or "female" as sent: the create's validator has checked it
// already, the update checks it here.
e::Field<P> Gender() {
  // Untrimmed keeps the text as it was sent, so " male" is refused and not quietly corrected.
  auto f = e::Attr("gender", &P::gender)
               .Size(16)
               .NotNull()
               .Untrimmed()
               .Sortable()
               .Rules(e::Write::Create, "required,oneof=male female");
  // The comparison is exact, so "Male" and an empty text are refused too. The words "gender must
  // be" in the message are what the error table lists for PATIENT_DATA_GENDER_INVALID, so the two
  // have to change together.
  f.refuse = [](const e::Decoded& in) -> std::optional<kernel::jsonapi::ErrorObject> {
    if (in.text == "male" || in.text == "female") return std::nullopt;
    return e::parts::Invalid("gender must be male or female", "/data/attributes/gender");
  };
  return f;
}

// Contact details are optional: nothing here requires them, and an empty one is left out of the
// answer. The size is the column's length, and each of these fields takes part in the search.
e::Field<P> Contact(std::string json, std::string P::*member, std::int64_t size) {
  return e::Attr(std::move(json), member).Size(size).OmitEmpty().Searchable();
}

}  // namespace

// Takes the difference of the years and subtracts one while this year's birthday is still ahead.
// Born on 15 June 2000, a patient is 23 on 14 June 2024 (24 less one) and 24 the day after.
// Someone born on 29 February turns a year older on 1 March in a common year, as day 29 is still
// greater than 28 on the last of February.
int ComputeAge(std::chrono::year_month_day birth, std::chrono::year_month_day today) {
  int age = static_cast<int>(today.year()) - static_cast<int>(birth.year());
  if (birth.month() > today.month() || (birth.month() == today.month() && birth.day() > today.day())) --age;
  return age;
}

namespace {

// The writes check their fields in this order; the fields are declared in
// resource order.
std::vector<std::string> PatientCheckOrder() {
  // As only the first refusal is answered, this order is visible to clients: a create with an
  // empty family_name and a wrong gender reports family_name. birth_date comes near the end here
  // although it is declared before gender. The names must match those of the fields; "age" and the
  // nested records are missing because no write sets them.
  return {"family_name",
          "first_name",
          "gender",
          "street",
          "svnr",
          "email",
          "phone",
          "co_insured",
          "birth_date",
          "opc_id",
          "insurance_patient_data_id"};
}

}  // namespace

// The nested insurance record is taken from InsurancePatientDataEntity with its own company and
// federal state, so one patient answer reaches two levels deep. The members listed for it must be
// names that entity declares. The same check order is given twice, for the create and for the
// update.
const e::Entity<P>& PatientDataEntity() {
  static const e::Entity<P> entity{
      .type = "patient_data",
      .table = "patient_data",
      .route = "/patient-data",
      .permission = "patient_data",
      .errors = {.module = "23",
                 .prefix = "PATIENT_DATA",
                 .table = {{400, e::Title, {"invalid json"}, "PATIENT_DATA_INVALID_JSON"},
                           {400, e::Title, {"create failed"}, "PATIENT_DATA_CREATE_FAILED"},
                           {400, e::Title, {"update failed"}, "PATIENT_DATA_UPDATE_FAILED"},
                           {400, e::Title, {"delete failed"}, "PATIENT_DATA_DELETE_FAILED"},
                           {400, e::Title, {"list failed"}, "PATIENT_DATA_LIST_FAILED"},
                           {400, e::Otherwise, {}, "PATIENT_DATA_INVALID_PAYLOAD"},
                           {404, e::Otherwise, {}, "PATIENT_DATA_NOT_FOUND"},
                           {409, e::Otherwise, {}, "PATIENT_DATA_RELATION_DELETE_ERROR"},
                           {422, e::Detail, {"uuid is invalid"}, "PATIENT_DATA_INVALID_UUID"},
                           {422, e::Detail, {"id is required"}, "PATIENT_DATA_ID_REQUIRED"},
                           {422, e::Detail, {"id does not match"}, "PATIENT_DATA_ID_MISMATCH"},
                           {422, e::Detail, {"at least one attribute"}, "PATIENT_DATA_ATTRIBUTES_REQUIRED"},
                           {422,
                            e::Detail,
                            {"family_name is required", "family_name cannot be empty"},
                            "PATIENT_DATA_FAMILY_NAME_REQUIRED"},
                           {422,
                            e::Detail,
                            {"first_name is required", "first_name cannot be empty"},
                            "PATIENT_DATA_FIRST_NAME_REQUIRED"},
                           {422, e::Detail, {"birth_date must be"}, "PATIENT_DATA_BIRTH_DATE_INVALID"},
                           {422, e::Detail, {"gender must be"}, "PATIENT_DATA_GENDER_INVALID"},
                           {422, e::Detail, {"opc_id is invalid"}, "PATIENT_DATA_OPC_ID_INVALID"},
                           {422,
                            e::Detail,
                            {"insurance_patient_data_id is invalid"},
                            "PATIENT_DATA_INSURANCE_PATIENT_DATA_ID_INVALID"},
                           {422, e::Otherwise, {}, "PATIENT_DATA_INVALID_PAYLOAD"},
                           {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
                 // A failed delete carries the general codes of its status.
                 .general_routes = {"/delete/:uuid"}},
      .fields =
          {
              e::Attr("family_name", &P::family_name).Size(128).NotNull().Required().Searchable().Sortable(),
              e::Attr("first_name", &P::first_name).Size(128).NotNull().Required().Searchable().Sortable(),
              e::Attr("opc_id", &P::opc_id).Index().OmitEmpty().BlankRefused(),
              e::Attr("birth_date", &P::birth_date).OmitEmpty().Sortable(),
              e::Computed("age",
                          [](const P& p, const AnswerDate& date, e::AttributeWriter& w) {
                            // Without a birth date the age is left out altogether, so a missing
                            // age never looks like an age of 0.
                            if (p.birth_date) w.Number("age", ComputeAge(*p.birth_date, date.today));
                          }),
              Gender(),
              Contact("street", &P::street, 255),
              Contact("svnr", &P::svnr, 64),
              Contact("email", &P::email, 191),
              Contact("phone", &P::phone, 64),
              e::Attr("co_insured", &P::co_insured).Type("tinyint(1)").NotNull().Default("0"),
              e::Attr("insurance_patient_data_id", &P::insurance_patient_data_id).Index().OmitEmpty().BlankRefused(),
              e::Embedded("opc", catalogs::OpcEntity(), &P::opc_id, {.members = {"id", "title"}}),
              e::Embedded("insurance_patient_data", InsurancePatientDataEntity(), &P::insurance_patient_data_id,
                          {.members = {"id", "health_insurance_companies_id", "federal_state_id",
                                       "health_insurance_company", "federal_state"}}),
          },
      .foreign_keys = {NullingReference("opc_id", "hems_opcs"),
                       NullingReference("insurance_patient_data_id", "insurance_patient_data")},
      .rules = {.reference_guard = false,
                .first_refusal_only = true,
                .check_order = {PatientCheckOrder(), PatientCheckOrder()}},
      .hooks = {.lookup = TakeAnswerDate},
      .list = {.search = {"filter[search]", "search"},
               .order = e::NoOrder,
               .datatable = {.sort = true, .order = e::NoOrder}},
      .routes = {.get = true, .get_first = true},
      .audit = {.omit_empty = true},
  };
  return entity;
}

}  // namespace hems
