#pragma once
// What the inspection stores and stages share: the typed refusal the stage
// services return, the helicopter's capability flags and the rules they
// make, the reads of the flight inspection and of the capabilities, the
// store helpers (one row, one page, the store of a capability stage) and the
// two stage flows (read, save).
//
//   if (auto ok = CheckFlightInspection(ctx, repo, id); !ok) return fail;   // 400 / 404 refusals
//   auto caps = repo.GetHelicopterCapabilities(ctx, id);
//   if (auto refused = CheckCapabilities(*caps, request, MissingParts::Refused)) return Fail(*refused);
//   if (const auto* v = err.As<inspections::ValidationError>()) answer(v->Status(), v->Title(), v->Detail());
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "core/db/id_list.hpp"
#include "core/db/save.hpp"
#include "inspections/records.hpp"
#include "kernel/appctx.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/sortkey.hpp"

namespace inspections {

// A refused stage request: the answer's status (400, 404 or 422), title,
// JSON pointer (left empty) and detail. Its text is the trimmed detail.
class ValidationError final : public kernel::ErrorNode {
 public:
  ValidationError(int status, std::string title, std::string detail, std::string pointer = {})
      : status_(status), title_(std::move(title)), detail_(std::move(detail)), pointer_(std::move(pointer)) {}
  int Status() const { return status_; }
  const std::string& Title() const { return title_; }
  const std::string& Detail() const { return detail_; }
  const std::string& Pointer() const { return pointer_; }
  std::string Message() const override;

 private:
  int status_;
  std::string title_;
  std::string detail_;
  std::string pointer_;
};

// The error holding a ValidationError.
kernel::Error Refusal(int status, std::string title, std::string detail);

// The shapes of the answers of the flows over the stages (the reserve
// aircraft coordinator, the after-flight inspection): every error they
// return holds a ValidationError.
//   Answered: the refusal with its pointer (empty when it concerns no field).
//   FailedAs: 400 under title whose detail is err's text for a client; a
//     failure of the database or another dependency is the catalogue's
//     failure answer instead (503 when unreachable or in a lock conflict,
//     else 500), its text logged with the request id of ctx.
//   AnsweredOrFailed: err when it holds a ValidationError, else FailedAs.
kernel::Error Answered(int status, std::string_view title, std::string detail, std::string_view pointer = {});
kernel::Error FailedAs(const kernel::Context& ctx, std::string_view title, const kernel::Error& err);
kernel::Error AnsweredOrFailed(const kernel::Context& ctx, std::string_view title, const kernel::Error& err);

// What the helicopter of a flight inspection has fitted.
struct HelicopterCapabilities {
  bool nr1 = false, nr2 = false, lh = false, rh = false, mgb = false, igb = false, tgb = false;
};

// "helicopter not found for flight inspection": no live reserve aircraft
// with a helicopter points at the flight inspection.
const kernel::Error& ErrHelicopterNotFound();

// Whether a check for a part the helicopter lacks is refused (after the
// flight) or stored as sent (before it).
enum class MissingParts { Accepted, Refused };

// The first refused capability rule, NR1, NR2, LH, RH, MGB, IGB, TGB in turn,
// each first "present part, check absent or false" and then (when refused)
// "missing part, check true"; none when every rule passes. 422 refusals.
std::optional<kernel::Error> CheckCapabilities(const HelicopterCapabilities& caps, const InspectionChecks& checks,
                                               MissingParts missing);

// SELECT count(*) FROM flight_inspections WHERE id = ?; false without a query
// for an empty id.
kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, core::db::Executor& db, const Id& id);

// The capability flags of the helicopter of the live reserve aircraft of the
// flight inspection (the first one); ErrHelicopterNotFound() without one.
kernel::Result<HelicopterCapabilities> ReadHelicopterCapabilities(const kernel::Context& ctx, core::db::Executor& db,
                                                                  const Id& flight_inspection_id);

// The first row of t matching condition (from code, with its placeholders),
// or none.
template <class R>
kernel::Result<std::optional<R>> FindOne(const kernel::Context& ctx, core::db::Executor& db,
                                         const core::db::ColumnTable<R>& t, std::string_view condition,
                                         core::db::Params params) {
  auto rows = db.Query(ctx,
                       "SELECT " + t.SelectList() + " FROM " + core::db::QuoteIdent(t.Table()) + " WHERE " +
                           std::string(condition) + " LIMIT 1",
                       std::move(params));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<R>();
  return std::optional<R>(t.Decode(rows->front()));
}

// Every row of t matching condition (from code, with its placeholders and
// any ORDER BY), in the order it gives.
template <class R>
kernel::Result<std::vector<R>> FindAll(const kernel::Context& ctx, core::db::Executor& db,
                                       const core::db::ColumnTable<R>& t, std::string_view condition,
                                       core::db::Params params) {
  auto rows = db.Query(
      ctx, "SELECT " + t.SelectList() + " FROM " + core::db::QuoteIdent(t.Table()) + " WHERE " + std::string(condition),
      std::move(params));
  if (!rows) return std::unexpected(rows.error());
  std::vector<R> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(t.Decode(r));
  return out;
}

// The rows of t of the flight inspections among ids that are stored, by
// flight inspection (a table holds at most one row of each), in one
// statement; empty ids are left out and none left asks nothing.
template <class R>
kernel::Result<std::unordered_map<Id, R>> FindByFlightInspections(const kernel::Context& ctx, core::db::Executor& db,
                                                                  const core::db::ColumnTable<R>& t,
                                                                  const std::vector<Id>& ids) {
  std::unordered_map<Id, R> out;
  const std::vector<Id> wanted = core::db::SetIDs(ids);
  if (wanted.empty()) return out;
  const std::string table = core::db::QuoteIdent(t.Table());
  auto rows = FindAll(ctx, db, t,
                      "`flight_inspection_id` IN (?) AND EXISTS (SELECT 1 FROM `flight_inspections` `fi` WHERE "
                      "`fi`.`id` = " +
                          table + ".`flight_inspection_id`) ORDER BY `id`",
                      {core::db::In(wanted)});
  if (!rows) return std::unexpected(rows.error());
  for (auto& r : *rows) {
    const Id key = r.flight_inspection_id;
    out.emplace(key, std::move(r));
  }
  return out;
}

// The ORDER BY text of the rule matching the trimmed sort key exactly ("-"
// before it for the descending form), else fallback.
std::string SortOrder(std::string_view sort, const std::vector<kernel::sortkey::SortRule>& rules,
                      std::string_view fallback);

// One page of a list.
template <class R>
struct Page {
  std::vector<R> rows;
  std::int64_t total = 0;  // every matching row, whatever the page
};

// The rows of t under where (" WHERE ..." from code, or empty) counted,
// then read in order (an ORDER BY text from code, none when empty), one page
// when limit is positive.
template <class R>
kernel::Result<Page<R>> ReadPage(const kernel::Context& ctx, core::db::Executor& db, const core::db::ColumnTable<R>& t,
                                 const std::string& where, core::db::Params params, std::string_view order,
                                 std::int64_t limit, std::int64_t offset) {
  const std::string from = " FROM " + core::db::QuoteIdent(t.Table()) + where;
  auto count = db.QueryOne(ctx, "SELECT count(*)" + from, params);
  if (!count) return std::unexpected(count.error());
  std::string sql = "SELECT " + t.SelectList() + from;
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  if (limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.push_back(limit);
    params.push_back(offset > 0 ? offset : 0);
  }
  auto rows = db.Query(ctx, sql, std::move(params));
  if (!rows) return std::unexpected(rows.error());
  Page<R> page{.total = count->template Get<std::int64_t>(0)};
  page.rows.reserve(rows->size());
  for (const auto& r : *rows) page.rows.push_back(t.Decode(r));
  return page;
}

// The store side the two capability stages share.
class StageProbe {
 public:
  virtual ~StageProbe() = default;
  // False without a query for an empty id.
  virtual kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) = 0;
  // ErrHelicopterNotFound() when no live reserve aircraft has a helicopter.
  virtual kernel::Result<HelicopterCapabilities> GetHelicopterCapabilities(const kernel::Context& ctx,
                                                                           const Id& flight_inspection_id) = 0;
};

// Steps one and two of every capability stage operation: an empty id is
// refused 400 "Invalid flight_inspection_id" before any query; a failed
// probe is "failed to check flight inspection: %w"; a missing inspection is
// refused 404 "Flight inspection not found".
kernel::Result<void> CheckFlightInspection(const kernel::Context& ctx, StageProbe& probe, const Id& id);

// The MySQL store of a capability stage whose record R lives in table t:
// the probe, the read by flight inspection and the save. Interface is the
// stage's Repository.
template <class Interface, class R>
class StageStore : public Interface {
 public:
  StageStore(std::shared_ptr<core::db::Pool> pool, const core::db::ColumnTable<R>& t) : pool_(std::move(pool)), t_(t) {}

  kernel::Result<bool> FlightInspectionExists(const kernel::Context& ctx, const Id& id) override {
    if (id.Empty()) return false;
    if (!pool_) return kernel::Fail(core::db::ErrInvalidDB());
    return inspections::FlightInspectionExists(ctx, core::db::DB(ctx, *pool_), id);
  }
  kernel::Result<HelicopterCapabilities> GetHelicopterCapabilities(const kernel::Context& ctx,
                                                                   const Id& flight_inspection_id) override {
    if (!pool_) return kernel::Fail(core::db::ErrInvalidDB());
    return ReadHelicopterCapabilities(ctx, core::db::DB(ctx, *pool_), flight_inspection_id);
  }
  kernel::Result<std::optional<R>> GetByFlightInspectionID(const kernel::Context& ctx, const Id& id) override {
    if (!pool_) return kernel::Fail(core::db::ErrInvalidDB());
    return FindOne(ctx, core::db::DB(ctx, *pool_), t_, "`flight_inspection_id` = ?", {id});
  }
  kernel::Result<void> Upsert(const kernel::Context& ctx, R& row) override {
    if (!pool_) return kernel::Fail(core::db::ErrInvalidDB());
    return core::db::SaveByID(ctx, core::db::DB(ctx, *pool_), t_, row);
  }

 protected:
  std::shared_ptr<core::db::Pool> pool_;
  const core::db::ColumnTable<R>& t_;
};

// A record rebuilt from a request takes the stored row's id and creation
// stamp, so that the save updates that row; the actor, when there is one,
// becomes updated_by, and created_by of a first save.
template <class R>
void CarryOver(R& fresh, const std::optional<R>& stored, const Id& actor) {
  if (stored) {
    fresh.id = stored->id;
    fresh.created_at = stored->created_at;
    fresh.created_by = stored->created_by;
  }
  if (actor.Empty()) return;
  fresh.updated_by = actor;
  if (!stored) fresh.created_by = actor;
}

// The read of a capability stage: the flight inspection check, then the row
// ("failed to get <stage>: %w").
template <class R, class Repo>
kernel::Result<std::optional<R>> GetStage(const kernel::Context& ctx, Repo& repo, const Id& id,
                                          std::string_view stage) {
  if (auto ok = CheckFlightInspection(ctx, repo, id); !ok) return std::unexpected(ok.error());
  auto row = repo.GetByFlightInspectionID(ctx, id);
  if (!row) return kernel::Fail("failed to get " + std::string(stage), row.error());
  return row;
}

// The save of a capability stage, in order: the flight inspection check; the
// helicopter's capabilities ("failed to get helicopter capabilities: %w");
// refuse(caps), whose refusal is returned as it is; the record build() makes
// from the request, for the flight inspection; the stored row ("failed to
// get <stage>: %w") whose id and creation stamp it takes, the actor as
// CarryOver sets it; the save ("failed to upsert <stage>: %w"). Nothing is
// written before every check passes.
template <class R, class Repo, class Refuse, class Build>
kernel::Result<R> UpsertStage(const kernel::Context& ctx, Repo& repo, const Id& id, std::string_view stage,
                              Refuse refuse, Build build) {
  if (auto ok = CheckFlightInspection(ctx, repo, id); !ok) return std::unexpected(ok.error());
  auto caps = repo.GetHelicopterCapabilities(ctx, id);
  if (!caps) return kernel::Fail("failed to get helicopter capabilities", caps.error());
  if (std::optional<kernel::Error> refused = refuse(*caps)) return kernel::Fail(*refused);
  R fresh = build();
  fresh.flight_inspection_id = id;
  auto stored = repo.GetByFlightInspectionID(ctx, id);
  if (!stored) return kernel::Fail("failed to get " + std::string(stage), stored.error());
  CarryOver(fresh, *stored, kernel::appctx::GetUserID(ctx));
  if (auto saved = repo.Upsert(ctx, fresh); !saved) {
    return kernel::Fail("failed to upsert " + std::string(stage), saved.error());
  }
  return fresh;
}

}  // namespace inspections
