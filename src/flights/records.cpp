/*
 * Ties the module's record types to their MySQL tables and holds the few rules applied when
 * records are written. Each column table is a function-local static, built on first use and then
 * shared by the stores and by the Schema functions. Flight data differs: its columns come from an
 * entity declaration, and its Schema adds indexes to a copy. Tables gathers the schemas for the
 * migration. Beside the declarations stand the clean-up of mission types and subtypes before
 * creation and a locking partial update of a flight.
 */
#include "flights/records.hpp"

#include "core/entity/frame.hpp"
#include "flights/flight_data_entity.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"

namespace flights {

namespace db = core::db;

// An empty mission_code is stored as NULL. Removing a row of takeover_acs clears takeover_ac_id
// and keeps the flight; that table is not among those Tables returns, so it has to be created
// elsewhere. The live indexes start with deleted_at because the lists fix it to NULL, after which
// the remaining columns are already in sort order.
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
      // The lists' default order among live flights (date, then creation,
      // newest first), for everyone's and for one creator's flights; and the
      // list sorted by creation alone.
      {.indexes = {{"idx_flights_live_order", {"deleted_at", "date", "created_at"}, false},
                   {"idx_flights_creator_order", {"created_by", "deleted_at", "date", "created_at"}, false},
                   {"idx_flights_live_created", {"deleted_at", "created_at"}, false}},
       .foreign_keys = {db::Reference("takeover_ac_id", "takeover_acs", db::FkAction::SetNull)},
       // The record's read-only fields; the reads compute values of these
       // names, nothing writes the columns.
       .unmapped_columns = {db::Id("duty_roster_id"), db::Id("reserve_ac_id"), db::Sql("created_by_name", "text"),
                            db::Sql("updated_by_name", "text")}});
  return t;
}

// The unique key on code_type lets a code such as "HEMS" name one category at most, which a lookup
// by code depends on. The subcategories member has no column; it is filled by reads that bring the
// subtypes along.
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

// Deleting a category deletes its subtypes with it. sub_type is indexed but not unique, so the
// same code may appear under several categories, and a subtype is therefore identified by its id.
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

// Physically deleting a flight removes its missions, whereas a soft delete only sets deleted_at
// and triggers no foreign key. Deleting a category or subtype merely clears the reference, and the
// mission keeps its code in type. flight_data_id has an index but no foreign key, so the database
// does not check that the form it names exists.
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
      // The list's default order among live missions; a flight's missions
      // in creation order.
      {.indexes = {{"idx_missions_live_created", {"deleted_at", "created_at"}, false},
                   {"idx_missions_flight_live_created", {"flight_id", "deleted_at", "created_at"}, false}},
       .foreign_keys = {db::Reference("flight_id", "flights", db::FkAction::Cascade),
                        db::Reference("mission_category_id", "mission_categories", db::FkAction::SetNull),
                        db::Reference("subtype_id", "mission_subcategories", db::FkAction::SetNull)},
       // The record's read-only flag; it keeps its default.
       .unmapped_columns = {db::Sql("has_flight_data", "tinyint(1)").NotNull().Default("0")}});
  return t;
}

// The columns are derived from the entity declaration, so a column is added or changed there and
// not here.
const db::ColumnTable<FlightData>& FlightDataColumns() {
  static const auto t = core::entity::ColumnsOf(FlightDataDeclaration());
  return t;
}

// Turns " prim " into "PRIM", while name and task_name keep their case. An id that is already set
// is kept.
void MissionSubCategory::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  sub_type = kernel::text::ToUpperUnicode(kernel::text::TrimSpace(sub_type));
  name = kernel::text::Trimmed(name);
  task_name = kernel::text::Trimmed(task_name);
}

// Codes are kept in upper case because they are compared exactly, as with "HEMS" in the mission
// service. Empty values are not refused here; MissionService::CreateType does that.
void MissionCategory::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  code_type = kernel::text::ToUpperUnicode(kernel::text::TrimSpace(code_type));
  name = kernel::text::Trimmed(name);
}

// The row is read under a lock first and written second. x should belong to an open transaction,
// since under autocommit the lock would end with the SELECT and no longer cover the update.
kernel::Result<bool> SaveFlightColumns(const kernel::Context& ctx, db::Executor& x, const Id& id,
                                       std::vector<std::pair<std::string, db::Param>> columns) {
  // The SELECT also settles whether the flight exists. The update's row count could not, because
  // MySQL by default counts only rows whose values changed.
  auto locked = x.Query(ctx, "SELECT `id` FROM `flights` WHERE `id` = ? AND `deleted_at` IS NULL FOR UPDATE", {id});
  if (!locked) return std::unexpected(locked.error());
  // No row means the id is unknown or the flight is soft-deleted; the two are not told apart, and
  // neither is an error.
  if (locked->empty()) return false;
  // Returns before the update, so updated_at stays as it was, though the lock has been taken.
  if (columns.empty()) return true;
  // The condition needs no deleted_at, as the locked row was just found live and others cannot
  // change it until the transaction ends.
  auto written = db::Update(ctx, x, "flights", std::move(columns), "`id` = ?", {id});
  if (!written) return std::unexpected(written.error());
  return true;
}

const db::Table& Flight::Schema() { return FlightColumns().Schema(); }
const db::Table& MissionCategory::Schema() { return MissionCategoryColumns().Schema(); }
const db::Table& MissionSubCategory::Schema() { return MissionSubCategoryColumns().Schema(); }
const db::Table& Mission::Schema() { return MissionColumns().Schema(); }
const db::Table& FlightData::Schema() {
  // The declaration's columns, deleted_at indexed, and the list's default
  // order among live rows (take-off, then creation, newest first).
  static const db::Table t = [] {
    // Takes a copy, so the additions below reach the migration's table and leave the shared column
    // table as declared.
    db::Table table = FlightDataColumns().Schema();
    for (auto& c : table.columns) {
      // Index() yields the changed column, which has to be assigned back through the reference to
      // take effect.
      if (c.name == "deleted_at") c = c.Index();
    }
    table.indexes.push_back({"idx_flight_data_live_order", {"deleted_at", "take_off", "created_at"}, false});
    return table;
  }();
  return t;
}

// Referenced tables come before those that refer to them: categories before subcategories, and
// flights and both of these before missions. Keep that order when adding a table, because MySQL
// normally rejects a foreign key to a table that does not exist yet.
std::vector<db::Table> Tables() {
  return {Flight::Schema(), MissionCategory::Schema(), MissionSubCategory::Schema(), Mission::Schema(),
          FlightData::Schema()};
}

}  // namespace flights
