/*
 * Keeps one row of briefing flags per flight inspection and creates or changes it on request.
 * Calls keyed by a flight inspection first confirm that it exists, except the bulk read, which
 * goes straight to the store. Writes then look for the stored row and branch to CreateRow or
 * UpdateRow, which both lay the request's flags on through Apply. Refusals carry a 400 or 404,
 * while most store errors gain a prefix that tells which step failed.
 */
#include "inspections/prep_check.hpp"

#include "core/db/save.hpp"
#include "inspections/stage.hpp"
#include "kernel/appctx.hpp"

namespace inspections {

namespace db = core::db;
using kernel::Result;

namespace {

// Tests whether a flag is present, not whether it is true, so a request can also clear one. Stored
// true, false, false with only weather_briefing = true gives true, true, false; notam_briefing =
// false would clear the first.
void Apply(FlightPrepCheck& row, const prep_check::UpsertRequest& req) {
  if (req.notam_briefing) row.notam_briefing = *req.notam_briefing;
  if (req.weather_briefing) row.weather_briefing = *req.weather_briefing;
  if (req.operational_flight_plan) row.operational_flight_plan = *req.operational_flight_plan;
}

}  // namespace

// ---- FlightPrepCheckRepository ----

Result<void> FlightPrepCheckRepository::Create(const kernel::Context& ctx, FlightPrepCheck& row) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), FlightPrepCheckColumns(), row);
}

Result<std::optional<FlightPrepCheck>> FlightPrepCheckRepository::GetByFlightInspectionID(const kernel::Context& ctx,
                                                                                          const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  // The unique key allows one row per flight inspection; the order by id keeps the choice fixed
  // regardless.
  return FindOne(ctx, db::DB(ctx, *pool_), FlightPrepCheckColumns(), "`flight_inspection_id` = ? ORDER BY `id`", {id});
}

Result<std::unordered_map<Id, FlightPrepCheck>> FlightPrepCheckRepository::GetByFlightInspectionIDs(
    const kernel::Context& ctx, const std::vector<Id>& flight_inspection_ids) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return FindByFlightInspections(ctx, db::DB(ctx, *pool_), FlightPrepCheckColumns(), flight_inspection_ids);
}

Result<std::optional<FlightPrepCheck>> FlightPrepCheckRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return FindOne(ctx, db::DB(ctx, *pool_), FlightPrepCheckColumns(), "`id` = ?", {id});
}

Result<void> FlightPrepCheckRepository::Update(const kernel::Context& ctx, FlightPrepCheck& row) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::SaveByID(ctx, db::DB(ctx, *pool_), FlightPrepCheckColumns(), row);
}

// ---- FlightPrepCheckService ----

Result<void> FlightPrepCheckService::CheckFlightInspection(const kernel::Context& ctx, const Id& id) {
  // Refused before any read, so an empty id gives 400 and not the 404 of an unknown one.
  if (id.Empty()) return kernel::Fail(Refusal(400, "Invalid ID", "flight_inspection_id must be a valid UUID"));
  auto found = inspections_->GetByID(ctx, id);
  // Two layers are tested: the outer result for a failed read, then the optional inside it for a
  // missing row. Mixing them up would report a database error as a 404.
  if (!found) return kernel::Fail("failed to check flight inspection", found.error());
  if (!*found) return kernel::Fail(Refusal(404, "Not found", "flight inspection not found"));
  return {};
}

Result<std::optional<FlightPrepCheck>> FlightPrepCheckService::Stored(const kernel::Context& ctx, const Id& id) {
  auto row = repo_->GetByFlightInspectionID(ctx, id);
  if (!row) return kernel::Fail("failed to get prep check", row.error());
  return row;
}

Result<FlightPrepCheck> FlightPrepCheckService::CreateRow(const kernel::Context& ctx, const Id& id,
                                                          const prep_check::UpsertRequest& req) {
  FlightPrepCheck row;
  row.flight_inspection_id = id;
  // A new row takes the context's user for both fields, even when that id is empty.
  row.created_by = row.updated_by = kernel::appctx::GetUserID(ctx);
  Apply(row, req);
  // The insert fills in row.id, so the row is returned only after it succeeds. If another call has
  // inserted a row for the same flight inspection since the lookup, the unique key refuses this
  // one and the error comes back from here.
  if (auto done = repo_->Create(ctx, row); !done) return kernel::Fail("failed to create prep check", done.error());
  return row;
}

// Expects row as read from the store, because the save writes every column and not just the
// changed flags.
Result<FlightPrepCheck> FlightPrepCheckService::UpdateRow(const kernel::Context& ctx, FlightPrepCheck row,
                                                          const prep_check::UpsertRequest& req) {
  Apply(row, req);
  // Without a user in the context, the previous updated_by stays.
  if (const Id actor = kernel::appctx::GetUserID(ctx); !actor.Empty()) row.updated_by = actor;
  if (auto done = repo_->Update(ctx, row); !done) return kernel::Fail("failed to update prep check", done.error());
  return row;
}

Result<std::optional<FlightPrepCheck>> FlightPrepCheckService::GetByFlightInspection(const kernel::Context& ctx,
                                                                                     const Id& id) {
  if (auto ok = CheckFlightInspection(ctx, id); !ok) return std::unexpected(ok.error());
  // Read directly and not through Stored, so a store error keeps its own text here.
  return repo_->GetByFlightInspectionID(ctx, id);
}

Result<int> FlightPrepCheckService::InitializeChecks(const kernel::Context& ctx, const Id& id) {
  if (auto ok = CheckFlightInspection(ctx, id); !ok) return std::unexpected(ok.error());
  auto stored = Stored(ctx, id);
  if (!stored) return std::unexpected(stored.error());
  // An existing row is left untouched, whatever its flags, so repeated calls do not reset
  // briefings already ticked.
  if (*stored) return 0;
  // The empty request sets nothing, which leaves the three flags at the record's false defaults.
  auto created = CreateRow(ctx, id, {});
  if (!created) return std::unexpected(created.error());
  return 1;
}

Result<FlightPrepCheck> FlightPrepCheckService::UpdateCheck(const kernel::Context& ctx, const Id& check_id,
                                                            const prep_check::UpsertRequest& req) {
  // Here the id is the check's own, so the flight inspection is not looked up and the 404 speaks
  // of the check.
  if (check_id.Empty()) return kernel::Fail(Refusal(400, "Invalid ID", "check_id must be a valid UUID"));
  auto row = repo_->GetByID(ctx, check_id);
  if (!row) return kernel::Fail("failed to get prep check", row.error());
  if (!*row) return kernel::Fail(Refusal(404, "Not found", "flight prep check not found"));
  return UpdateRow(ctx, std::move(**row), req);
}

Result<FlightPrepCheck> FlightPrepCheckService::UpsertByFlightInspection(const kernel::Context& ctx, const Id& id,
                                                                         const prep_check::UpsertRequest& req) {
  if (auto ok = CheckFlightInspection(ctx, id); !ok) return std::unexpected(ok.error());
  auto stored = Stored(ctx, id);
  if (!stored) return std::unexpected(stored.error());
  // Moves the stored row on as the base, so its id, its created_by and the flags left out of req
  // survive the save.
  if (*stored) return UpdateRow(ctx, std::move(**stored), req);
  return CreateRow(ctx, id, req);
}

}  // namespace inspections
