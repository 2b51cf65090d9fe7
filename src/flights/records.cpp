#include "flights/records.hpp"

#include "kernel/text.hpp"

namespace flights {

namespace db = core::db;

const db::ColumnTable<Flight>& FlightColumns() {
  static const db::ColumnTable<Flight> t(
      "flights",
      db::Fields<Flight>(
          {
              db::Field(db::Id("id").PrimaryKey(), &Flight::id),
              db::Field(db::Text("status", 20).NotNull().Default("'draft'"), &Flight::status),
              db::Field(db::Date("date").NotNull().Index(), &Flight::date),
              db::Field(db::Text("mission_code", 64).Index(), &Flight::mission_code).EmptyAsNull(),
              db::Field(db::Id("takeover_ac_id").Index(), &Flight::takeover_ac_id),
          },
          db::AuditFieldsOf<Flight>(), db::SoftDeleteFieldsOf<Flight>(true)),
      {.foreign_keys = {db::Reference("takeover_ac_id", "takeover_acs", db::FkAction::SetNull)},
       // The record's read-only fields; the reads compute values of these
       // names, nothing writes the columns.
       .unmapped_columns = {db::Id("duty_roster_id"), db::Id("reserve_ac_id"), db::Sql("created_by_name", "text"),
                            db::Sql("updated_by_name", "text")}});
  return t;
}

const db::ColumnTable<MissionCategory>& MissionCategoryColumns() {
  static const db::ColumnTable<MissionCategory> t(
      "mission_categories", db::Fields<MissionCategory>({
                                db::Field(db::Id("id").PrimaryKey(), &MissionCategory::id),
                                db::Field(db::Text("code_type", 20).NotNull().Unique("uidx_mission_categories_code"),
                                          &MissionCategory::code_type),
                                db::Field(db::Text("name", 128).NotNull(), &MissionCategory::name),
                            }));
  return t;
}

const db::ColumnTable<MissionSubCategory>& MissionSubCategoryColumns() {
  static const db::ColumnTable<MissionSubCategory> t(
      "mission_subcategories",
      db::Fields<MissionSubCategory>({
          db::Field(db::Id("id").PrimaryKey(), &MissionSubCategory::id),
          db::Field(db::Id("mission_category_id").NotNull().Index(), &MissionSubCategory::mission_category_id),
          db::Field(db::Text("sub_type", 32).NotNull().Index(), &MissionSubCategory::sub_type),
          db::Field(db::Text("name", 128).NotNull(), &MissionSubCategory::name),
          db::Field(db::Text("task_name", 255).NotNull(), &MissionSubCategory::task_name),
      }),
      {.foreign_keys = {db::Reference("mission_category_id", "mission_categories", db::FkAction::Cascade,
                                      "fk_mission_subcategories_mission_category")}});
  return t;
}

const db::ColumnTable<Mission>& MissionColumns() {
  static const db::ColumnTable<Mission> t(
      "missions",
      db::Fields<Mission>(
          {
              db::Field(db::Id("id").PrimaryKey(), &Mission::id),
              db::Field(db::Id("flight_id").NotNull().Index(), &Mission::flight_id),
              db::Field(db::Id("flight_data_id").Index(), &Mission::flight_data_id),
              db::Field(db::Id("mission_category_id").Index(), &Mission::mission_category_id),
              db::Field(db::Id("subtype_id").Index(), &Mission::subtype_id),
              db::Field(db::Text("type", 20).NotNull().Index(), &Mission::type),
              db::Field(db::Text("note", 255), &Mission::note).EmptyAsNull(),
          },
          db::AuditFieldsOf<Mission>(), db::SoftDeleteFieldsOf<Mission>(true)),
      {.foreign_keys = {db::Reference("flight_id", "flights", db::FkAction::Cascade),
                        db::Reference("mission_category_id", "mission_categories", db::FkAction::SetNull),
                        db::Reference("subtype_id", "mission_subcategories", db::FkAction::SetNull)},
       // The record's read-only flag; it keeps its default.
       .unmapped_columns = {db::Sql("has_flight_data", "tinyint(1)").NotNull().Default("0")}});
  return t;
}

const db::ColumnTable<FlightData>& FlightDataColumns() {
  using F = FlightData;
  static const db::ColumnTable<F> t(
      "flight_data",
      db::Fields<F>(
          {
              db::Field(db::Id("id").PrimaryKey(), &F::id),
              db::Field(db::Id("mission_id").NotNull().Index(), &F::mission_id),
              db::Field(db::Id("pilot_id").NotNull().Index(), &F::pilot_id),
              db::Field(db::Id("from_icao_id").Index(), &F::from_icao_id),
              db::Field(db::Id("from_hospital_id").Index(), &F::from_hospital_id),
              db::Field(db::Id("to_icao_id").Index(), &F::to_icao_id),
              db::Field(db::Id("to_hospital_id").Index(), &F::to_hospital_id),
              db::Field(db::Timestamp("take_off"), &F::take_off),
              db::Field(db::Timestamp("landing"), &F::landing),
              db::Field(db::Int("duration"), &F::duration),
              db::Field(db::Text("flight_type", 255), &F::flight_type),
              db::Field(db::Int("red"), &F::red),
              db::Field(db::Real("max_n1"), &F::max_n1),
              db::Field(db::Real("max_n2"), &F::max_n2),
              db::Field(db::Int("pax_count"), &F::pax_count),
              db::Field(db::Text("ticket_no", 255), &F::ticket_no),
              db::Field(db::Text("engine", 255), &F::engine),
              db::Field(db::Int("landing_count"), &F::landing_count),
              db::Field(db::Int("rotor_brake_cycle"), &F::rotor_brake_cycle),
              db::Field(db::Int("hook_releases"), &F::hook_releases),
              db::Field(db::Text("delivery_note_number", 255), &F::delivery_note_number),
              db::Field(db::Text("customer_name", 255), &F::customer_name),
              db::Field(db::Real("flight_plan_distance"), &F::flight_plan_distance),
              db::Field(db::Int("flight_plan_time"), &F::flight_plan_time),
              db::Field(db::Real("flight_plan_true_course"), &F::flight_plan_true_course),
              db::Field(db::Real("fuel_before_flight"), &F::fuel_before_flight),
              db::Field(db::Real("fuel_upload"), &F::fuel_upload),
              db::Field(db::Real("fuel_after_flight"), &F::fuel_after_flight),
              db::Field(db::Real("fuel_planning"), &F::fuel_planning),
              db::Field(db::Sql("other_information", "text"), &F::other_information),
          },
          db::AuditFieldsOf<F>(), db::SoftDeleteFieldsOf<F>(true)),
      {.foreign_keys = {
           db::Reference("mission_id", "missions", db::FkAction::Cascade),
           db::Reference("pilot_id", "users", db::FkAction::Cascade),
           db::Reference("from_icao_id", "icaos", db::FkAction::SetNull),
           db::Reference("from_hospital_id", "no_icao_codes", db::FkAction::SetNull, "fk_flight_data_from_hospital"),
           db::Reference("to_icao_id", "icaos", db::FkAction::SetNull),
           db::Reference("to_hospital_id", "no_icao_codes", db::FkAction::SetNull, "fk_flight_data_to_hospital")}});
  return t;
}

void MissionSubCategory::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  sub_type = kernel::text::ToUpperASCII(kernel::text::TrimSpace(sub_type));
  name = kernel::text::Trimmed(name);
  task_name = kernel::text::Trimmed(task_name);
}

void MissionCategory::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  code_type = kernel::text::ToUpperASCII(kernel::text::TrimSpace(code_type));
  name = kernel::text::Trimmed(name);
}

const db::Table& Flight::Schema() { return FlightColumns().Schema(); }
const db::Table& MissionCategory::Schema() { return MissionCategoryColumns().Schema(); }
const db::Table& MissionSubCategory::Schema() { return MissionSubCategoryColumns().Schema(); }
const db::Table& Mission::Schema() { return MissionColumns().Schema(); }
const db::Table& FlightData::Schema() { return FlightDataColumns().Schema(); }

std::vector<db::Table> Tables() {
  return {Flight::Schema(), MissionCategory::Schema(), MissionSubCategory::Schema(), Mission::Schema(),
          FlightData::Schema()};
}

}  // namespace flights
