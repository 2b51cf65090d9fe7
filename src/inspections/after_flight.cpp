/*
 * Stores, reads and deletes the after-flight stage of a flight inspection. The service applies the
 * rules and words the errors, the repository holds the SQL, and the steps of reading and saving a
 * stage come from the GetStage and UpsertStage templates, which get this stage's name, checks and
 * row from here.
 */
#include "inspections/after_flight.hpp"

namespace inspections {

namespace db = core::db;
using kernel::Result;

namespace {

constexpr std::string_view kAfterStage = "after flight inspection";

}  // namespace

// The number of deleted rows is not looked at, so deleting a stage that has no row succeeds.
Result<void> AfterFlightInspectionRepository::DeleteByFlightInspectionID(const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto done =
      db::DB(ctx, *pool_).Exec(ctx, "DELETE FROM `after_flight_inspections` WHERE `flight_inspection_id` = ?", {id});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::vector<AfterFlightInspection>> AfterFlightInspectionRepository::ListByFlightInspectionIDs(
    const kernel::Context& ctx, const std::vector<Id>& ids) {
  // Keeps an empty list out of the IN clause; standing before the pool check, it answers even
  // without a pool.
  if (ids.empty()) return std::vector<AfterFlightInspection>();
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return FindAll(ctx, db::DB(ctx, *pool_), t_, "`flight_inspection_id` IN (?)", {db::In(ids)});
}

Result<void> AfterFlightInspectionService::DeleteByFlightInspectionID(const kernel::Context& ctx, const Id& id) {
  // A refusal from this check is passed on unchanged, while a failed delete is wrapped with its
  // own message.
  if (auto ok = CheckFlightInspection(ctx, *repo_, id); !ok) return ok;
  if (auto done = repo_->DeleteByFlightInspectionID(ctx, id); !done) {
    return kernel::Fail("failed to delete after flight inspection", done.error());
  }
  return {};
}

Result<std::optional<AfterFlightInspection>> AfterFlightInspectionService::GetByFlightInspectionID(
    const kernel::Context& ctx, const Id& id) {
  return GetStage<AfterFlightInspection>(ctx, *repo_, id, kAfterStage);
}

Result<std::vector<AfterFlightInspection>> AfterFlightInspectionService::ListByFlightInspectionIDs(
    const kernel::Context& ctx, const std::vector<Id>& ids) {
  auto rows = repo_->ListByFlightInspectionIDs(ctx, ids);
  if (!rows) return kernel::Fail("failed to get " + std::string(kAfterStage), rows.error());
  return rows;
}

Result<AfterFlightInspection> AfterFlightInspectionService::Upsert(const kernel::Context& ctx,
                                                                   const Id& flight_inspection_id,
                                                                   const after_flight::UpsertRequest& req) {
  return UpsertStage<AfterFlightInspection>(
      ctx, *repo_, flight_inspection_id, kAfterStage,
      [&](const HelicopterCapabilities& caps) -> std::optional<kernel::Error> {
        // An absent amount and 0 both pass; -0.5 is refused with 422 before the capabilities are
        // looked at.
        if (req.ac_oil_upload_liter && *req.ac_oil_upload_liter < 0) {
          return Refusal(422, "Invalid ac_oil_upload_liter", "ac_oil_upload_liter cannot be negative");
        }
        return CheckCapabilities(caps, req, MissingParts::Refused);
      },
      [&] {
        AfterFlightInspection row;
        // Copies the whole shared base at once. The stage's own fields are not part of it, so a
        // new one in UpsertRequest needs its own line below, or it is dropped on saving.
        static_cast<InspectionChecks&>(row) = req;
        row.ac_oil_upload_liter = req.ac_oil_upload_liter;
        row.note = req.note;
        return row;
      });
}

}  // namespace inspections
