#include "inspections/reserve_ac.hpp"

#include "core/db/save.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"
#include "inspections/stage.hpp"
#include "kernel/text.hpp"

namespace inspections {

namespace db = core::db;
using kernel::Result;

namespace {

Result<bool> Positive(const Result<db::Row>& row) {
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

}  // namespace

Result<bool> ReserveAcRepository::AircraftExists(const kernel::Context& ctx, const Id& helicopter_id) {
  if (helicopter_id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return Positive(
      db::DB(ctx, *pool_).QueryOne(ctx, "SELECT count(*) FROM `helicopters` WHERE `id` = ?", {helicopter_id}));
}

Result<void> ReserveAcRepository::Create(const kernel::Context& ctx, ReserveAc& ra) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), ReserveAcColumns(), ra);
}

Result<void> ReserveAcRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto done = db::SoftDeleteByID(ctx, db::DB(ctx, *pool_), "reserve_acs", id, actor);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<bool> ReserveAcRepository::ExistsActiveByInspectionID(const kernel::Context& ctx, const Id& inspection_id,
                                                             const Id& exclude) {
  if (inspection_id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  std::string sql = "SELECT count(*) FROM `reserve_acs` WHERE `inspection_id` = ? AND `deleted_at` IS NULL";
  db::Params params = {inspection_id};
  if (!exclude.Empty()) {
    sql += " AND `id` <> ?";
    params.push_back(exclude);
  }
  return Positive(db::DB(ctx, *pool_).QueryOne(ctx, sql, std::move(params)));
}

Result<bool> ReserveAcRepository::FlightInspectionExists(const kernel::Context& ctx, const Id& id) {
  if (id.Empty()) return false;
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return inspections::FlightInspectionExists(ctx, db::DB(ctx, *pool_), id);
}

Result<std::optional<ReserveAc>> ReserveAcRepository::GetActiveByInspectionID(const kernel::Context& ctx,
                                                                              const Id& inspection_id) {
  if (inspection_id.Empty()) return std::optional<ReserveAc>();
  return GetLive(ctx, "`inspection_id` = ?", inspection_id);
}

Result<std::optional<ReserveAc>> ReserveAcRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  return GetLive(ctx, "`id` = ?", id);
}

Result<std::optional<ReserveAc>> ReserveAcRepository::GetLive(const kernel::Context& ctx, std::string_view condition,
                                                              const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto found = FindOne(ctx, x, ReserveAcColumns(), std::string(condition) + " AND `deleted_at` IS NULL", {id});
  if (!found || !*found) return found;
  ReserveAc& ra = **found;
  const auto& heli = fleet::HelicopterColumns();
  auto aircraft = FindOne(ctx, x, heli, "`id` = ?", {ra.aircraft_id});
  if (!aircraft) return std::unexpected(aircraft.error());
  ra.aircraft = std::move(*aircraft);
  auto inspection = FindOne(ctx, x, FlightInspectionColumns(), "`id` = ?", {ra.inspection_id});
  if (!inspection) return std::unexpected(inspection.error());
  ra.inspection = std::move(*inspection);
  return found;
}

Result<ReserveAcPage> ReserveAcRepository::List(const kernel::Context& ctx, std::string_view filter,
                                                std::string_view order, std::int64_t limit, std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  std::string where = " WHERE `deleted_at` IS NULL";
  db::Params params;
  if (const auto trimmed = kernel::text::TrimSpace(filter); !trimmed.empty()) {
    const std::string pattern = "%" + kernel::text::ToLowerASCII(trimmed) + "%";
    where +=
        " AND (LOWER(status) LIKE ? OR LOWER(HEX(id)) LIKE ? OR LOWER(HEX(helicopter_id)) LIKE ? OR "
        "LOWER(HEX(inspection_id)) LIKE ?)";
    params = {pattern, pattern, pattern, pattern};
  }
  return ReadPage(ctx, x, ReserveAcColumns(), where, std::move(params), order, limit, offset);
}

Result<void> ReserveAcRepository::Update(const kernel::Context& ctx, ReserveAc& ra) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::SaveByID(ctx, db::DB(ctx, *pool_), ReserveAcColumns(), ra);
}

}  // namespace inspections
