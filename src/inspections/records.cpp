/*
 * Maps the stage records and the file checklist to their tables, pairing each column with the
 * struct member it fills. Each function builds its table once, in a static local on first call,
 * and returns the same object from then on. Fields are joined in column order: the record's own,
 * the shared checks where the stage has them, then the audit fields. Limits that the C++ types
 * cannot express, such as allowed units or one row per flight inspection, are declared here as
 * keys and check constraints.
 */
#include "inspections/records.hpp"

namespace inspections {

namespace db = core::db;

namespace {

// Nullable as it stands, which suits the optional checks; columns that need a value add NotNull
// and a default themselves.
db::Column Flag(std::string name) { return db::Sql(std::move(name), "tinyint(1)"); }
db::Column Note(std::string name) { return db::Sql(std::move(name), "text"); }

// The seven check columns, in table order.
template <class R>
std::vector<db::ColumnField<R>> CheckFieldsOf() {
  using C = InspectionChecks;
  // The members belong to the InspectionChecks base, so R is spelled out to make fields of the
  // derived record; deduction from the pointer would give the base type. The names must stay the
  // same as those in kInspectionChecks.
  return {
      db::Field<R>(Flag("oil_engine_nr1_checked"), &C::oil_engine_nr1_checked),
      db::Field<R>(Flag("oil_engine_nr2_checked"), &C::oil_engine_nr2_checked),
      db::Field<R>(Flag("hydraulic_lh_checked"), &C::hydraulic_lh_checked),
      db::Field<R>(Flag("hydraulic_rh_checked"), &C::hydraulic_rh_checked),
      db::Field<R>(Flag("oil_transmission_mgb_checked"), &C::oil_transmission_mgb_checked),
      db::Field<R>(Flag("oil_transmission_igb_checked"), &C::oil_transmission_igb_checked),
      db::Field<R>(Flag("oil_transmission_tgb_checked"), &C::oil_transmission_tgb_checked),
  };
}

}  // namespace

const db::ColumnTable<BeforeFlightInspection>& BeforeFlightInspectionColumns() {
  using B = BeforeFlightInspection;
  // Both amounts hold two decimals and at most 99999999.99. The constraint lets a missing unit
  // through, so NULL and 'KG' pass while 'GAL' is refused.
  static const db::ColumnTable<B> t(
      "before_flight_inspections",
      db::Fields<B>(
          {
              db::Field(db::Id("id").PrimaryKey(), &B::id),
              db::Field(db::Id("flight_inspection_id").NotNull().Unique(), &B::flight_inspection_id),
          },
          CheckFieldsOf<B>(),
          std::vector<db::ColumnField<B>>{
              db::Field(db::Decimal("fuel_amount", 10, 2), &B::fuel_amount),
              db::Field(db::Text("fuel_unit", 10), &B::fuel_unit),
              db::Field(db::Decimal("fuel_added_amount", 10, 2), &B::fuel_added_amount),
              db::Field(Note("note"), &B::note),
          },
          db::AuditFieldsOf<B>()),
      {.checks = {{"chk_before_flight_fuel_unit", "`fuel_unit` IS NULL OR `fuel_unit` IN ('LT','KG','POUND')"}}});
  return t;
}

// Unlike the first stage it has one amount, the oil added, placed before the checks. NULL means
// none was recorded and passes the constraint, as does 0; -0.5 is refused.
const db::ColumnTable<AfterFlightInspection>& AfterFlightInspectionColumns() {
  using A = AfterFlightInspection;
  static const db::ColumnTable<A> t(
      "after_flight_inspections",
      db::Fields<A>(
          {
              db::Field(db::Id("id").PrimaryKey(), &A::id),
              db::Field(db::Id("flight_inspection_id").NotNull().Unique(), &A::flight_inspection_id),
              db::Field(db::Decimal("ac_oil_upload_liter", 10, 2), &A::ac_oil_upload_liter),
          },
          CheckFieldsOf<A>(), std::vector<db::ColumnField<A>>{db::Field(Note("note"), &A::note)},
          db::AuditFieldsOf<A>()),
      {.checks = {
           {"chk_after_flight_ac_oil_upload_liter", "`ac_oil_upload_liter` IS NULL OR `ac_oil_upload_liter` >= 0"}}});
  return t;
}

const db::ColumnTable<FlightPrepCheck>& FlightPrepCheckColumns() {
  using P = FlightPrepCheck;
  // The briefings are plain bools with no absent state, so their columns refuse NULL and start at
  // 0, matching the false defaults of the struct. The checks of the other two stages are optional
  // and may stay NULL.
  auto briefing = [](std::string name, bool P::*member) {
    return db::Field(Flag(std::move(name)).NotNull().Default("0"), member);
  };
  static const db::ColumnTable<P> t(
      "flight_prep_checks",
      db::Fields<P>(
          {
              db::Field(db::Id("id").PrimaryKey(), &P::id),
              briefing("notam_briefing", &P::notam_briefing),
              briefing("weather_briefing", &P::weather_briefing),
              briefing("operational_flight_plan", &P::operational_flight_plan),
              db::Field(db::Id("flight_inspection_id").NotNull().Unique("uk_flight_prep_checks_inspection"),
                        &P::flight_inspection_id),
          },
          db::AuditFieldsOf<P>()));
  return t;
}

// A flight inspection may have many rows here, one per file, so flight_inspection_id is not unique
// by itself as it is in the stage tables.
const db::ColumnTable<FlightInspectionFileChecklist>& FlightInspectionFileChecklistColumns() {
  using C = FlightInspectionFileChecklist;
  // The first index is unique over the pair: inspection 1 with files A and B, and inspection 2
  // with file A, can all be stored, but a second row for inspection 1 and file A is refused. The
  // other indexes only serve lookups. Both foreign keys need their target tables, and
  // helicopter_files is declared outside this module's list.
  static const db::ColumnTable<C> t(
      "flight_inspection_file_checklists",
      db::Fields<C>(
          {
              db::Field(db::Id("id").PrimaryKey(), &C::id),
              db::Field(Flag("is_done").NotNull().Default("0"), &C::is_done),
              db::Field(db::Id("helicopter_file_id").NotNull(), &C::helicopter_file_id),
              db::Field(db::Id("flight_inspection_id").NotNull(), &C::flight_inspection_id),
          },
          db::AuditFieldsOf<C>()),
      {.indexes = {{"uidx_flight_inspection_file_checklists_inspection_file",
                    {"flight_inspection_id", "helicopter_file_id"},
                    true},
                   {"idx_flight_inspection_file_checklists_inspection", {"flight_inspection_id"}, false},
                   {"idx_flight_inspection_file_checklists_file", {"helicopter_file_id"}, false},
                   {"idx_flight_inspection_file_checklists_inspection_sorted", {"is_done", "flight_inspection_id"},
                    false}},
       .foreign_keys = {{.columns = {"helicopter_file_id"}, .ref_table = "helicopter_files"},
                        {.columns = {"flight_inspection_id"}, .ref_table = "flight_inspections"}}});
  return t;
}

}  // namespace inspections
