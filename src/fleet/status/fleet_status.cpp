/*
 * Maps the four fleet status records to their tables and supplies the record hook and map key that
 * go with them. Each column table is built on first use, kept for the life of the program and
 * handed out by reference; FleetStatusTables collects their schemas. The foreign keys decide what
 * a physical delete does: schedules and file links go with their sheet, while helicopters and
 * attachments cannot be removed as long as a row names them.
 */
#include "fleet/status/fleet_status.hpp"

namespace fleet {

namespace db = core::db;

void FleetStatus::BeforeCreate() {
  core::schema::AssignIdIfEmpty(id);
  // Only an empty status is filled in, so a sheet created as "serviced" stays so.
  if (status.empty()) status = std::string(kFleetStatusActive);
}

namespace {

// A reference without referential actions: the server refuses to delete or
// re-key the row while it is named.
db::ForeignKey Plain(std::string column, std::string table) {
  return {.columns = {std::move(column)}, .ref_table = std::move(table)};
}

}  // namespace

const db::ColumnTable<FleetStatus>& FleetStatusColumns() {
  using F = FleetStatus;
  // In the newest-sheet index, helicopter_id and deleted_at come first because they are matched by
  // equality; the remaining entries are then already ordered by created_at. Putting created_at
  // earlier would lose that.
  static const db::ColumnTable<F> t(
      "fleet_statuses",
      db::Fields<F>(
          {
              db::Field(db::Id("id").PrimaryKey(), &F::id),
              db::Field(db::Id("helicopter_id").NotNull().Index(), &F::helicopter_id),
              db::Field(db::Text("status", 16).NotNull().Default("'active'").Index(), &F::status),
              db::Field(db::Timestamp("serviced_at").Index(), &F::serviced_at),
              db::Field(db::Bool("mcf"), &F::mcf),
              db::Field(db::Bool("nsr"), &F::nsr),
          },
          db::AuditFieldsOf<F>(), db::SoftDeleteFieldsOf<F>(true)),
      // A helicopter's newest live sheet, read off the index.
      {.indexes = {{"idx_fleet_statuses_newest", {"helicopter_id", "deleted_at", "created_at"}, false}},
       .foreign_keys = {Plain("helicopter_id", "helicopters")}});
  return t;
}

const db::ColumnTable<MaintenanceSchedule>& MaintenanceScheduleColumns() {
  using M = MaintenanceSchedule;
  // The cascade fires only when a sheet's row is really deleted. A soft delete merely updates the
  // sheet, so its schedules stay.
  static const db::ColumnTable<M> t(
      "maintenance_schedules",
      db::Fields<M>({
          db::Field(db::Id("id").PrimaryKey(), &M::id),
          db::Field(db::Id("fleet_status_id").NotNull().Index(), &M::fleet_status_id),
          db::Field(db::Text("inspection_type", 16).NotNull(), &M::inspection_type),
          db::Field(db::Text("type", 255).NotNull(), &M::type),
          db::Field(db::Text("due", 255), &M::due).EmptyAsNull(),
          db::Field(db::Text("ext", 255), &M::ext).EmptyAsNull(),
      }),
      {.foreign_keys = {db::Reference("fleet_status_id", "fleet_statuses", db::FkAction::Cascade)}});
  return t;
}

const db::ColumnTable<FleetStatusFile>& FleetStatusFileColumns() {
  using L = FleetStatusFile;
  // The two keys act in opposite ways: deleting the sheet removes the link, but deleting a linked
  // attachment is refused until the link is gone.
  static const db::ColumnTable<L> t(
      "fleet_status_files",
      db::Fields<L>({
          db::Field(db::Id("id").PrimaryKey(), &L::id),
          db::Field(db::Id("fleet_status_id").NotNull().Index(), &L::fleet_status_id),
          db::Field(db::Id("file_attachment_id").NotNull().Index(), &L::file_attachment_id),
      }),
      {.foreign_keys = {db::Reference("fleet_status_id", "fleet_statuses", db::FkAction::Cascade),
                        Plain("file_attachment_id", "attachments")}});
  return t;
}

const db::ColumnTable<FleetStatusServiceLog>& FleetStatusServiceLogColumns() {
  using S = FleetStatusServiceLog;
  // The sheet id is indexed but has no foreign key, which lets log rows outlive their sheet. The
  // helicopter id is stored here as well, so the history can be read without the sheet.
  static const db::ColumnTable<S> t("fleet_status_service_logs",
                                    db::Fields<S>({
                                        db::Field(db::Id("id").PrimaryKey(), &S::id),
                                        db::Field(db::Id("fleet_status_id").NotNull().Index(), &S::fleet_status_id),
                                        db::Field(db::Id("helicopter_id").NotNull().Index(), &S::helicopter_id),
                                        db::Field(db::Text("inspection_type", 16).NotNull(), &S::inspection_type),
                                        db::Field(db::Text("type", 255).NotNull(), &S::type),
                                        db::Field(db::Text("due", 255), &S::due).EmptyAsNull(),
                                        db::Field(db::Text("ext", 255), &S::ext).EmptyAsNull(),
                                        db::Field(db::Timestamp("serviced_at").Index(), &S::serviced_at),
                                        db::Field(db::Timestamp("created_at"), &S::created_at),
                                        db::Field(db::Id("created_by"), &S::created_by),
                                    }),
                                    // A helicopter's history, newest service first.
                                    {.indexes = {{"idx_fleet_status_service_logs_history",
                                                  {"helicopter_id", "serviced_at", "created_at"},
                                                  false}},
                                     .foreign_keys = {Plain("helicopter_id", "helicopters")}});
  return t;
}

// The sheet table comes before the schedules and links that reference it; keep that order when
// adding a table. Helicopters and attachments are referenced too, but are not part of this list.
std::vector<db::Table> FleetStatusTables() {
  return {FleetStatusColumns().Schema(), MaintenanceScheduleColumns().Schema(), FleetStatusFileColumns().Schema(),
          FleetStatusServiceLogColumns().Schema()};
}

std::string FleetStatusKey(const Id& helicopter_id) {
  // An empty id gives an empty key, which no 16-byte key can equal.
  if (helicopter_id.Empty()) return {};
  const auto& bytes = helicopter_id.Data();
  // The key is raw bytes, not text, and may contain zeros. Passing the length keeps all 16; a
  // constructor that stops at the first zero would cut an id starting 01 00 down to one byte.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace fleet
