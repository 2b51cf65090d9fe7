/*
 * Declares how duty rosters and their crew rows map to MySQL tables: columns, indexes, checks and
 * foreign keys. Each column table is built once and shared by reference; the records' Schema()
 * methods and the module's table list are both derived from it, so a column changed here changes
 * for the migration and the stores alike.
 */
#include "roster/records.hpp"

namespace roster {

namespace db = core::db;

namespace crew_columns = flights::crew_columns;

// The function-local static is built on the first call, under C++'s thread-safe initialisation,
// and lives until the program ends, so callers may keep the reference.
const db::ColumnTable<DutyRoster>& DutyRosterColumns() {
  static const db::ColumnTable<DutyRoster> t(
      "duty_rosters",
      db::Fields<DutyRoster>(
          {
              db::Field(db::Id("id").PrimaryKey(), &DutyRoster::id),
              db::Field(db::Id("flight_id").Unique("idx_roster_flight_id"), &DutyRoster::flight_id),
              db::Field(db::Id("base_id").NotNull(), &DutyRoster::base_id),
              db::Field(db::Date("duty_date").NotNull(), &DutyRoster::duty_date),
          },
          db::AuditFieldsOf<DutyRoster>(), db::SoftDeleteFieldsOf<DutyRoster>(false)),
      // The range of the grouped view among live rosters.
      {.indexes = {{"idx_roster_base_date", {"base_id", "duty_date"}, false},
                   {"idx_roster_live_date", {"deleted_at", "duty_date"}, false}},
       // The header's shift, which the header reads select and only outside
       // writers fill; the record does not carry it.
       .unmapped_columns = {db::Time("shift_start"), db::Time("shift_end")}});
  return t;
}

// user_id and confirm_at are members of the base CrewFields, so Field is given C explicitly;
// deduction from the member pointer would yield the base type instead.
const db::ColumnTable<DutyRosterCrew>& DutyRosterCrewColumns() {
  using C = DutyRosterCrew;
  // The date check lets a range with an open end pass and refuses one that starts on the 3rd and
  // ends on the 1st. The cascade from duty_rosters acts only when a header row is really deleted:
  // a soft delete is an update and leaves the crew rows as they are. Deleting a user or a takeover
  // header row keeps the crew row and sets its reference to NULL.
  static const db::ColumnTable<C> t(
      "duty_roster_crews",
      db::Fields<C>(
          {
              db::Field(db::Id("id").PrimaryKey(), &C::id),
              db::Field(db::Id("roster_id").NotNull(), &C::roster_id),
              db::Field<C>(db::Id("user_id"), &CrewFields::user_id),
              db::Field(db::Id("takeover_ac_id").Index(), &C::takeover_ac_id),
          },
          crew_columns::RoleFieldsOf<C>(), crew_columns::ContactFieldsOf<C>(),
          std::vector{db::Field<C>(db::Timestamp("confirm_at"), &CrewFields::confirm_at)},
          crew_columns::RangeAndFlagFieldsOf<C>()),
      {.indexes = {{"idx_roster_crew_role", {"roster_id", "role_code"}, false},
                   // live_key is NULL on soft-deleted rows, which so never
                   // collide with anything; two equal live rows still do.
                   {"idx_roster_crew_unique",
                    {"roster_id", "user_id", "role_code", "crew_type", "name_label", "date_start", "date_end",
                     "shift_start", "shift_end", "live_key"},
                    true}},
       .checks =
           {{"chk_roster_crew_role_code",
             "`role_code` IN ('pilot','doctor','rescuer','helper','other_person','air_rescuer','flight_assistant')"},
            {"chk_roster_crew_type", "`crew_type` IN ('main','additional')"},
            {"chk_roster_crew_date_range", "`date_start` IS NULL OR `date_end` IS NULL OR `date_start` <= `date_end`"}},
       .foreign_keys = {db::Reference("roster_id", "duty_rosters", db::FkAction::Cascade),
                        db::Reference("user_id", "users", db::FkAction::SetNull),
                        db::Reference("takeover_ac_id", "takeover_acs", db::FkAction::SetNull)},
       // 1 on a live row, NULL on a soft-deleted one; computed by the server.
       .unmapped_columns = {db::Int("live_key", 8).Generated("IF(`deleted_at` IS NULL, 1, NULL)")}});
  return t;
}

const db::Table& DutyRoster::Schema() { return DutyRosterColumns().Schema(); }
const db::Table& DutyRosterCrew::Schema() { return DutyRosterCrewColumns().Schema(); }

std::vector<db::Table> Tables() {
  // The takeover tables are declared in the flights module but handed to the migration from here.
  return {DutyRoster::Schema(), DutyRosterCrew::Schema(), TakeoverAc::Schema(), TakeoverRosterCrew::Schema(),
          TakeoverOtherPerson::Schema()};
}

}  // namespace roster
