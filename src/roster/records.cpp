#include "roster/records.hpp"

#include "roster/takeover.hpp"

namespace roster {

namespace db = core::db;

namespace {

// The free name and contacts of a person without an account.
template <class R>
std::vector<db::ColumnField<R>> ContactFieldsOf() {
  return {db::Field<R>(db::Text("name_label", 191), &CrewFields::name_label),
          db::Field<R>(db::Text("mobile_phone", 64), &CrewFields::mobile_phone),
          db::Field<R>(db::Text("email", 191), &CrewFields::email)};
}

// The date range and the person's own shift; then the five pilot flags,
// tinyint(1) NOT NULL DEFAULT 0, the audit columns and the soft delete.
template <class R>
std::vector<db::ColumnField<R>> RangeAndFlagFieldsOf() {
  const auto flag = [](std::string name) { return db::Sql(std::move(name), "tinyint(1)").NotNull().Default("0"); };
  return db::Fields<R>(
      {db::Field<R>(db::Date("date_start"), &CrewFields::date_start),
       db::Field<R>(db::Date("date_end"), &CrewFields::date_end),
       db::Field<R>(db::Time("shift_start"), &CrewFields::shift_start),
       db::Field<R>(db::Time("shift_end"), &CrewFields::shift_end),
       db::Field<R>(flag("flight_instructor"), &CrewFields::flight_instructor),
       db::Field<R>(flag("line_checker"), &CrewFields::line_checker),
       db::Field<R>(flag("supervisor"), &CrewFields::supervisor), db::Field<R>(flag("examiner"), &CrewFields::examiner),
       db::Field<R>(flag("co_pilot"), &CrewFields::co_pilot)},
      db::AuditFieldsOf<R>(), db::SoftDeleteFieldsOf<R>(false));
}

// role_code varchar(64) NOT NULL and crew_type varchar(32) NOT NULL DEFAULT 'main'.
template <class R>
std::vector<db::ColumnField<R>> RoleFieldsOf() {
  return {db::Field<R>(db::Text("role_code", 64).NotNull(), &CrewFields::role_code),
          db::Field<R>(db::Text("crew_type", 32).NotNull().Default("'main'"), &CrewFields::crew_type)};
}

}  // namespace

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
      {.indexes = {{"idx_roster_base_date", {"base_id", "duty_date"}, false}},
       // The header's shift, which the header reads select and only outside
       // writers fill; the record does not carry it.
       .unmapped_columns = {db::Time("shift_start"), db::Time("shift_end")}});
  return t;
}

const db::ColumnTable<DutyRosterCrew>& DutyRosterCrewColumns() {
  using C = DutyRosterCrew;
  static const db::ColumnTable<C> t(
      "duty_roster_crews",
      db::Fields<C>(
          {
              db::Field(db::Id("id").PrimaryKey(), &C::id),
              db::Field(db::Id("roster_id").NotNull(), &C::roster_id),
              db::Field<C>(db::Id("user_id"), &CrewFields::user_id),
              db::Field(db::Id("takeover_ac_id").Index(), &C::takeover_ac_id),
          },
          RoleFieldsOf<C>(), ContactFieldsOf<C>(),
          std::vector{db::Field<C>(db::Timestamp("confirm_at"), &CrewFields::confirm_at)}, RangeAndFlagFieldsOf<C>()),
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
      {.foreign_keys = {db::Reference("base_id", "bases", db::FkAction::SetNull),
                        db::Reference("reserve_ac_id", "reserve_acs", db::FkAction::SetNull)}});
  return t;
}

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
          RoleFieldsOf<C>(), std::vector{db::Field<C>(db::Id("user_id"), &CrewFields::user_id)}, ContactFieldsOf<C>(),
          RangeAndFlagFieldsOf<C>()),
      {.indexes = {{"idx_takeover_roster_crews_unique",
                    {"role_code", "crew_type", "user_id", "name_label", "date_start", "date_end", "shift_start",
                     "shift_end"},
                    true}},
       .foreign_keys = {db::Reference("takeover_id", "takeover_acs", db::FkAction::Cascade)}});
  return t;
}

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

const db::Table& DutyRoster::Schema() { return DutyRosterColumns().Schema(); }
const db::Table& DutyRosterCrew::Schema() { return DutyRosterCrewColumns().Schema(); }
const db::Table& TakeoverAc::Schema() { return TakeoverAcColumns().Schema(); }
const db::Table& TakeoverRosterCrew::Schema() { return TakeoverRosterCrewColumns().Schema(); }
const db::Table& TakeoverOtherPerson::Schema() { return TakeoverOtherPersonColumns().Schema(); }

std::vector<db::Table> Tables() {
  return {DutyRoster::Schema(), DutyRosterCrew::Schema(), TakeoverAc::Schema(), TakeoverRosterCrew::Schema(),
          TakeoverOtherPerson::Schema()};
}

}  // namespace roster
