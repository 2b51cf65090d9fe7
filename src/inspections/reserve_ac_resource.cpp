/*
 * Turns a reserve aircraft row into the JSON resource text of an answer. A caller first gathers
 * the author names with one lookup, then hands them to the writer, which queries nothing itself
 * and appends to the caller's string. The short form of the last daily inspection is prepared
 * beforehand and travels in the options.
 */
#include "inspections/reserve_ac_resource.hpp"

#include <algorithm>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/userctx.hpp"

namespace inspections {

namespace e = core::entity;
using kernel::Result;
using kernel::handlers::IDString;

namespace {

std::string Time(const std::optional<TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }

// The author's name, else the id text; "" for no author.
std::string Author(const AuthorNames& names, const Id& id) {
  if (id.Empty()) return {};
  // A name that is found but empty counts as not found, so the id text is shown instead.
  if (auto found = names.find(id); found != names.end() && !found->second.empty()) return found->second;
  return IDString(id);
}

// Leaves the key out altogether when there is no author, rather than writing an empty text.
void AuthorIf(e::AttributeWriter& w, std::string_view key, const AuthorNames& names, const Id& id) {
  if (auto by = Author(names, id); !by.empty()) w.Text(key, by);
}

}  // namespace

// Without an inspection all four texts stay empty. One at 07:04 UTC on 5 March 2024 gives
// "05.03.2024" and "07:04".
ReserveAcLastDailyInfo reserveAcLastDailyInfo(const std::optional<LastDailyInspection>& last) {
  if (!last) return {};
  return {.name = kernel::text::Trimmed(last->name),
          .short_name = kernel::text::Trimmed(last->short_name),
          .date = kernel::handlers::DottedDate(last->at),
          .utc_time = kernel::handlers::ClockMinutes(last->at)};
}


Result<AuthorNames> ReserveAcAuthorNames(const kernel::Context& ctx, std::span<const ReserveAc> rows) {
  const auto ids =
      kernel::handlers::AuthorIDsOf(rows, &ReserveAc::created_by, &ReserveAc::updated_by, &ReserveAc::deleted_by);
  // Rows without any author need no lookup, so the user store is not asked.
  if (ids.empty()) return AuthorNames{};
  return kernel::userctx::LookUpDisplayNames(ctx, ids);
}

void reserveAcResource(std::string& out, const ReserveAc& ra, const ReserveAcResourceOptions& options,
                       const AuthorNames& names) {
  e::parts::OpenResource(out, "reserve_ac", ra.id);
  {
    // The inner block ends the writer's life before CloseResource appends the end of the resource;
    // keep the two in this order.
    e::AttributeWriter w(out);
    w.Text("status", ra.status);
    w.Text("helicopter_id", IDString(ra.aircraft_id));
    if (options.helicopter) {
      w.Object("helicopter", [&](e::AttributeWriter& o) { WriteAircraftSummary(o, *options.helicopter); });
    }
    if (const auto& last = options.last_daily_inspection) {
      w.Object("last_daily_inspection", [&](e::AttributeWriter& o) {
        o.Text("name", last->name);
        o.Text("short_name", last->short_name);
        o.Text("date", last->date);
        o.Text("utc_time", last->utc_time);
      });
    }
    if (!options.flight_id.Empty()) w.Text("flight_id", IDString(options.flight_id));
    if (options.inspection) {
      w.Object("inspection", [&](e::AttributeWriter& o) { WriteInspectionSummary(o, *options.inspection); });
    }
    w.Text("created_at", Time(ra.created_at));
    AuthorIf(w, "created_by", names, ra.created_by);
    w.Text("updated_at", Time(ra.updated_at));
    AuthorIf(w, "updated_by", names, ra.updated_by);
    // deleted_at alone decides here: a deleted_by on a row without deleted_at is not written.
    if (ra.deleted_at) {
      w.Text("deleted_at", Time(ra.deleted_at));
      AuthorIf(w, "deleted_by", names, ra.deleted_by);
    }
  }
  e::parts::CloseResource(out);
}

}  // namespace inspections
