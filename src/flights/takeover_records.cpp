/*
 * Ties five record structs to their database tables. Each column function builds its table
 * description once, in a function-local static, and hands out the same object from then on. The
 * pairs of column and member pointer in it serve both to write the SELECT list and to decode rows,
 * so a column added here reaches both. The joined reads in takeover_view.cpp count fields by
 * position through the same objects. The status of a reserve aircraft is normalised before insert,
 * so that it fits the table's check.
 */
#include "flights/takeover_records.hpp"

#include "kernel/text.hpp"

namespace flights {

namespace db = core::db;

void ReserveAc::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  // A text such as "Draft" would break chk_reserve_ac_status. Folded here it becomes "pending",
  // one of the three values the check admits.
  status = NormalizeReserveAcStatus(status);
}

// Trims and lower-cases first, then compares the whole text: " Approved " gives "approved", while
// "on progress" with its inner space gives "pending". The three possible results must stay in step
// with the check in ReserveAcColumns.
std::string NormalizeReserveAcStatus(std::string_view status) {
  std::string folded = kernel::text::ToLowerASCII(kernel::text::TrimSpace(status));
  if (folded == "approved" || folded == "onprogress") return folded;
  return "pending";
}

// There are no soft-delete columns here, unlike the other four tables. The default is an SQL
// literal, so it carries its own quotes inside the C++ string.
const db::ColumnTable<FlightInspection>& FlightInspectionColumns() {
  using F = FlightInspection;
  static const db::ColumnTable<F> t(
      "flight_inspections",
      db::Fields<F>(
          {
              db::Field(db::Id("id").PrimaryKey(), &F::id),
              db::Field(db::Date("inspection_date").NotNull().Index(), &F::inspection_date),
              db::Field(db::Text("status", 20).NotNull().Default("'Draft'").Index(), &F::status),
          },
          db::AuditFieldsOf<F>()),
      // The list's default order, newest inspection day first.
      {.indexes = {{"idx_flight_inspections_order", {"inspection_date", "created_at"}, false}},
       .checks = {{"chk_flight_inspection_status", "`status` IN ('Draft','InProgress','Completed')"}}});
  return t;
}

// The member aircraft_id is stored as helicopter_id, and SQL has to use the column name. Removing
// a helicopter or inspection row removes the reserve row with it, whereas base_id has an index but
// no foreign key, so the database does not check that the base exists.
const db::ColumnTable<ReserveAc>& ReserveAcColumns() {
  using R = ReserveAc;
  static const db::ColumnTable<R> t(
      "reserve_acs",
      db::Fields<R>(
          {
              db::Field(db::Id("id").PrimaryKey(), &R::id),
              db::Field(db::Text("status", 20).NotNull().Default("'pending'").Index(), &R::status),
              db::Field(db::Id("base_id").Index(), &R::base_id),
              db::Field(db::Id("helicopter_id").NotNull().Index(), &R::aircraft_id),
              // Deleted rows keep their inspection: one reserve aircraft per
              // flight inspection for ever.
              db::Field(db::Id("inspection_id").NotNull().Unique("uidx_reserve_acs_inspection_id"), &R::inspection_id),
              db::Field(db::Sql("notes", "text"), &R::notes),
          },
          db::AuditFieldsOf<R>(),
          std::vector<db::ColumnField<R>>{
              db::Field(db::Timestamp("deleted_at").Index(), &R::deleted_at),
              db::Field(db::Id("deleted_by"), &R::deleted_by),
          }),
      // The list's default order among live rows.
      {.indexes = {{"idx_reserve_acs_live_created", {"deleted_at", "created_at"}, false}},
       .checks = {{"chk_reserve_ac_status", "`status` IN ('pending','approved','onprogress')"}},
       .foreign_keys = {{.columns = {"helicopter_id"},
                         .ref_table = "helicopters",
                         .on_update = db::FkAction::Cascade,
                         .on_delete = db::FkAction::Cascade},
                        {.columns = {"inspection_id"},
                         .ref_table = "flight_inspections",
                         .on_update = db::FkAction::Cascade,
                         .on_delete = db::FkAction::Cascade}}});
  return t;
}

// Both references use SetNull, so the takeover outlives its base and its reserve aircraft and just
// loses the key; neither column may become NOT NULL while that holds. A soft delete of the reserve
// aircraft is only an update, so it leaves reserve_ac_id in place.
const db::ColumnTable<TakeoverAc>& TakeoverAcColumns() {
  static const db::ColumnTable<TakeoverAc> t(
      "takeover_acs",
      db::Fields<TakeoverAc>(
          {
              db::Field(db::Id("id").PrimaryKey(), &TakeoverAc::id),
              db::Field(db::Id("base_id"), &TakeoverAc::base_id),
              db::Field(db::Id("reserve_ac_id").Index(), &TakeoverAc::reserve_ac_id),
          },
          db::AuditFieldsOf<TakeoverAc>(), db::SoftDeleteFieldsOf<TakeoverAc>(true)),
      // The list's default order among live takeovers.
      {.indexes = {{"idx_takeover_acs_live_created", {"deleted_at", "created_at"}, false}},
       .foreign_keys = {db::Reference("base_id", "bases", db::FkAction::SetNull),
                        db::Reference("reserve_ac_id", "reserve_acs", db::FkAction::SetNull)}});
  return t;
}

// Most members belong to CrewFields, not to the row type, which is why those fields name the type
// outright as Field<C>. The column groups come from crew_columns, so a change there alters each
// crew table built from them.
const db::ColumnTable<TakeoverRosterCrew>& TakeoverRosterCrewColumns() {
  using C = TakeoverRosterCrew;
  static const db::ColumnTable<C> t(
      "takeover_roster_crews",
      db::Fields<C>(
          {
              db::Field(db::Id("id").PrimaryKey(), &C::id),
              db::Field(db::Id("takeover_id").Index("idx_takeover_roster_crews_takeover_id"), &C::takeover_id),
              db::Field<C>(db::Timestamp("confirm_at"), &CrewFields::confirm_at),
          },
          crew_columns::RoleFieldsOf<C>(), std::vector{db::Field<C>(db::Id("user_id"), &CrewFields::user_id)},
          crew_columns::ContactFieldsOf<C>(), crew_columns::RangeAndFlagFieldsOf<C>()),
      {.indexes = {{"idx_takeover_roster_crews_unique",
                    {"role_code", "crew_type", "user_id", "name_label", "date_start", "date_end", "shift_start",
                     "shift_end"},
                    true}},
       .foreign_keys = {db::Reference("takeover_id", "takeover_acs", db::FkAction::Cascade)}});
  return t;
}

// The cascade acts only when the takeover row is really removed. Soft-deleting the header leaves
// these rows as they are.
const db::ColumnTable<TakeoverOtherPerson>& TakeoverOtherPersonColumns() {
  using P = TakeoverOtherPerson;
  static const db::ColumnTable<P> t(
      "takeover_other_people",
      db::Fields<P>(
          {
              db::Field(db::Id("id").PrimaryKey(), &P::id),
              db::Field(db::Id("takeover_id").Index("idx_takeover_other_people_takeover_id"), &P::takeover_id),
              db::Field(db::Text("name", 191), &P::name),
              db::Field(db::Text("mobile_phone", 64), &P::mobile_phone),
              db::Field(db::Text("email", 191), &P::email),
          },
          db::AuditFieldsOf<P>(), db::SoftDeleteFieldsOf<P>(false)),
      {.foreign_keys = {db::Reference("takeover_id", "takeover_acs", db::FkAction::Cascade)}});
  return t;
}

// The three Schema functions read from the column tables, so the first call may be the one that
// builds them.
const db::Table& TakeoverAc::Schema() { return TakeoverAcColumns().Schema(); }
const db::Table& TakeoverRosterCrew::Schema() { return TakeoverRosterCrewColumns().Schema(); }
const db::Table& TakeoverOtherPerson::Schema() { return TakeoverOtherPersonColumns().Schema(); }

}  // namespace flights
