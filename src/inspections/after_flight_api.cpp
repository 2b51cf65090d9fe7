/*
 * Answers, saves and deletes the after-flight stage of a flight inspection, and builds the JSON
 * object that a read or a save returns. Each operation goes from the inspection id to its reserve
 * aircraft: the aircraft id on it selects the checklist and the helicopter, and its own id leads
 * to the flight, the missions and their flight data forms. Document gathers all of this before it
 * opens the output, and both the read and Save end in it. Save and Delete pass the transaction's
 * context to each step, so an error from any step undoes the earlier writes.
 */
#include "inspections/after_flight_api.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "core/entity/entity.hpp"
#include "core/entity/fields.hpp"
#include "core/entity/parts.hpp"
#include "fleet/helicopters/helicopter_resource.hpp"
#include "flights/flight_data_entity.hpp"
#include "kernel/appctx.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/translate.hpp"

namespace inspections {

namespace e = core::entity;
using kernel::Result;
using kernel::handlers::IDString;

namespace {

// The checklist calls for building, validating, storing and deleting all take this one key; a
// different key in one of them would miss the ticks of the others.
constexpr std::string_view kAfterFlightSection = "afi";
// JSON pointers into the request body, which tell the client which field a refusal is about.
constexpr std::string_view kAfterFlightChecklistPointer = "/data/attributes/file_checklist";
constexpr std::string_view kAfterFlightIDPointer = "/data/attributes/flight_inspection_id";
// Titles of the failure answers. They are handed down as the failed argument, so that shared
// helpers report under the operation that called them.
constexpr std::string_view kAfterFlightGetFailed = "Get failed";
constexpr std::string_view kAfterFlightCreateFailed = "Create failed";
constexpr std::string_view kAfterFlightUpdateFailed = "Update failed";
constexpr std::string_view kAfterFlightDeleteFailed = "Delete failed";
constexpr std::string_view kAfterFlightValidationFailed = "Validation failed";

// A function-local static is built on the first call, under the language's thread-safe
// initialisation, and so does not depend on the start-up order of other globals.
const kernel::Error& AfterFlightReserveNotFound() {
  static const kernel::Error err = Answered(404, "Not found", "reserve_ac not found for inspection_id");
  return err;
}

// The live reserve aircraft of the flight inspection, which every
// operation starts from; none is 404.
Result<ReserveAc> AfterFlightReserve(const kernel::Context& ctx, reserve_ac::Service& reserve, const Id& id,
                                     std::string_view failed) {
  // The result has two layers: an error means the read failed, an empty optional means there is no
  // such aircraft. Both must be checked before the double dereference below.
  auto ra = reserve.GetActiveByInspectionID(ctx, id);
  if (!ra) return kernel::Fail(FailedAs(ctx, failed, ra.error()));
  if (!*ra) return kernel::Fail(AfterFlightReserveNotFound());
  return std::move(**ra);
}

// An absent time becomes an empty text. TextIfAny then leaves the field out, while the stage's own
// times in Document go through Text.
std::string AfterFlightTime(const std::optional<TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }

// afterFlightInspectionResource: the flight inspection with its authors
// by name; empty texts left out.
void WriteAfterFlightInspectionOf(e::AttributeWriter& w, const FlightInspection& fi,
                                  const kernel::handlers::UUIDStringsOrEmpty& names) {
  w.Object("flight_inspection", [&](e::AttributeWriter& r) {
    r.Text("type", "flight_inspection");
    r.TextIfAny("id", IDString(fi.id));
    r.Object("attributes", [&](e::AttributeWriter& a) {
      // Only the UTC day is kept. Rounding down also holds before 1970: 1969-12-31 18:00 stays on
      // that day, where truncating toward zero would give 1970-01-01.
      a.TextIfAny("inspection_date", core::entity::fields::FormatDate(std::chrono::year_month_day{
                                         std::chrono::floor<std::chrono::days>(fi.inspection_date)}));
      a.TextIfAny("status", fi.status);
      a.TextIfAny("created_at", AfterFlightTime(fi.created_at));
      a.TextIfAny("updated_at", AfterFlightTime(fi.updated_at));
      a.TextIfAny("created_by", names.Of(fi.created_by));
      a.TextIfAny("updated_by", names.Of(fi.updated_by));
    });
  });
}

void WriteAfterFlightItems(e::AttributeWriter& w, std::string_view key, const std::vector<ChecklistItem>& items) {
  w.Array(key, [&](e::ArrayWriter& a) {
    for (const auto& item : items) {
      a.Object([&](e::AttributeWriter& o) {
        o.Text("helicopter_file_id", item.helicopter_file_id);
        o.TextIfAny("file_name", item.file_name);
        o.TextIfAny("download_url", item.download_url);
        o.Flag("is_done", item.is_done);
      });
    }
  });
}

// The point appended unless empty or the same as the last one.
void OfferRoutePoint(std::vector<std::string>& route, const std::optional<flights::FlightDataLocationRef>& ref) {
  if (!ref) return;
  std::string point = ref->Point();
  // Only the last point is compared, so a return to an earlier place is kept: legs A to B, B to C
  // and C to A offer A, B, B, C, C, A and leave A, B, C, A.
  if (point.empty() || (!route.empty() && route.back() == point)) return;
  route.push_back(std::move(point));
}

}  // namespace

std::int64_t flightDataFlightTimeSeconds(const flights::FlightData& fd) {
  // Equal or reversed times fall through to the stored duration. Fractions are dropped: 10:00:00
  // to 10:45:30.9 gives 2730. A gap of less than a second returns 0 from here, without a look at
  // the stored duration.
  if (fd.take_off && fd.landing && *fd.landing > *fd.take_off) {
    return std::chrono::floor<std::chrono::seconds>(*fd.landing - *fd.take_off).count();
  }
  // The stored duration is taken as nanoseconds: 90,500,000,000 gives 90. A negative one is turned
  // into 0, so that it cannot lower the sum over the missions.
  const auto stored = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(fd.duration)).count();
  return stored > 0 ? stored : 0;
}

Result<AfterFlightInspectionSummary> AfterFlightInspections::buildAfterFlightInspectionSummary(
    const kernel::Context& ctx, const Id& reserve_ac_id) const {
  AfterFlightInspectionSummary s;
  // A missing service, id or flight is not an error: the summary goes back with whatever was
  // filled so far, here only zeros and empty lists. Only a read that fails ends in an error.
  if (!deps_.flights || reserve_ac_id.Empty()) return s;
  auto flight = deps_.flights->GetByReserveAcID(ctx, reserve_ac_id);
  if (!flight) return std::unexpected(flight.error());
  if (!*flight) return s;
  s.mission_code = kernel::text::Trimmed((*flight)->mission_code);
  if (!deps_.missions) return s;
  auto missions = deps_.missions->ListByFlightID(ctx, (*flight)->id);
  if (!missions) return std::unexpected(missions.error());
  s.total_flight = static_cast<std::int64_t>(missions->size());

  std::vector<flights::FlightData> forms;
  for (const auto& m : *missions) {
    std::string type = kernel::text::ToUpperUnicode(kernel::text::Trimmed(m.type));
    // Types are trimmed and upper-cased before the comparison, so "Medevac ", "medevac" and ""
    // leave the single entry "MEDEVAC". The linear search keeps the order of first appearance.
    if (!type.empty() && std::find(s.mission_type.begin(), s.mission_type.end(), type) == s.mission_type.end()) {
      s.mission_type.push_back(std::move(type));
    }
    // loadMissionFlightData: by the mission's form id, else by the mission.
    std::optional<flights::FlightData> form;
    if (deps_.flight_data) {
      if (!m.flight_data_id.Empty()) {
        auto read = deps_.flight_data->GetByID(ctx, m.flight_data_id);
        if (!read) return std::unexpected(read.error());
        form = std::move(*read);
      }
      // Reached when the mission names no form, and also when the form it names was not found.
      if (!form) {
        auto read = deps_.flight_data->GetByMissionID(ctx, m.id);
        if (!read) return std::unexpected(read.error());
        form = std::move(*read);
      }
    }
    // A mission that names a form counts even if the form could not be read. With one form found,
    // one named but not found and one mission without any, the count is 2 while the flight time
    // comes from one form.
    if (form || !m.flight_data_id.Empty()) ++s.flight_data_count;
    if (!form) continue;
    s.flight_time_seconds += flightDataFlightTimeSeconds(*form);
    // The form is moved away here, so its flight time has to be taken before.
    forms.push_back(std::move(*form));
  }
  // Without forms there is nothing to look up, and the route stays empty, which Document writes as
  // null.
  if (forms.empty() || !deps_.pool) return s;
  auto locations = flights::ReadFlightDataLocations(ctx, deps_.pool, std::span<const flights::FlightData>(forms));
  if (!locations) return std::unexpected(locations.error());
  for (const auto& l : *locations) {
    OfferRoutePoint(s.route, l.from);
    OfferRoutePoint(s.route, l.to);
  }
  return s;
}

Result<std::string> AfterFlightInspections::afterFlightInspectionHelicopterResource(const kernel::Context& ctx,
                                                                                    const ReserveAc& ra) const {
  // The empty string stands for "no helicopter" and makes Document leave the field out.
  if (ra.aircraft_id.Empty()) return std::string();
  std::optional<fleet::Helicopter> row;
  const auto& helicopters = deps_.sections.helicopters;
  if (helicopters) {
    auto read = helicopters->GetByID(ctx, ra.aircraft_id);
    if (!read) return std::unexpected(read.error());
    row = std::move(*read);
  }
  // The aircraft carried by the reserve record stands in when there is no helicopter service or it
  // finds no row.
  if (!row) row = ra.aircraft;
  if (!row) return std::string();
  bool in_use = false;
  if (helicopters) {
    auto used = helicopters->IsInUse(ctx, ra.aircraft_id);
    if (!used) return std::unexpected(used.error());
    in_use = *used;
  }
  auto resource =
      fleet::helicopterResourceWithStorage(ctx, deps_.sections.storage.get(), deps_.reserve.get(), *row, in_use);
  if (!resource) return std::unexpected(resource.error());
  return fleet::HelicopterResourceJSON(*resource);
}

Result<std::string> AfterFlightInspections::Document(const kernel::Context& ctx, const Id& id, const ReserveAc& ra,
                                                     const std::optional<AfterFlightInspection>& stage,
                                                     std::string_view failed) const {
  // Stays empty without the service or the row; the answer then lacks its flight_inspection part
  // but is still given.
  std::optional<FlightInspection> inspection;
  if (deps_.sections.inspections) {
    auto read = deps_.sections.inspections->GetByID(ctx, id);
    if (!read) return kernel::Fail(FailedAs(ctx, failed, read.error()));
    inspection = std::move(*read);
  }
  std::vector<Id> authors;
  if (inspection) authors = {inspection->created_by, inspection->updated_by};
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, authors);
  if (!names) return kernel::Fail(FailedAs(ctx, failed, names.error()));
  // The checklist can give a refusal of its own, which has to reach the client as it is; hence
  // AnsweredOrFailed here, where the neighbouring reads use FailedAs.
  auto section = sections_.buildInspectionChecklistSection(ctx, id, ra.aircraft_id, kAfterFlightSection);
  if (!section) return kernel::Fail(AnsweredOrFailed(ctx, failed, section.error()));
  auto helicopter_read = afterFlightInspectionHelicopterResource(ctx, ra);
  if (!helicopter_read) return kernel::Fail(FailedAs(ctx, failed, helicopter_read.error()));
  const std::string& helicopter = *helicopter_read;
  auto summary_read = buildAfterFlightInspectionSummary(ctx, ra.id);
  if (!summary_read) return kernel::Fail(FailedAs(ctx, failed, summary_read.error()));
  const AfterFlightInspectionSummary& summary = *summary_read;

  std::string out;
  e::parts::OpenResource(out, "after_flight_inspection", stage ? stage->id : Id());
  {
    // The writer has a block of its own, so that it is destroyed before CloseResource finishes the
    // same string.
    e::AttributeWriter w(out);
    if (stage) w.Text("id", IDString(stage->id));
    w.Text("flight_inspection_id", IDString(id));
    if (inspection) WriteAfterFlightInspectionOf(w, *inspection, *names);
    // The text is already JSON, so it goes in unquoted.
    if (!helicopter.empty()) w.Raw("helicopter", helicopter);
    w.TextIfAny("mission_code", summary.mission_code);
    if (!summary.mission_type.empty()) {
      w.Array("mission_type", [&](e::ArrayWriter& a) {
        for (const auto& t : summary.mission_type) a.Text(t);
      });
    }
    // The three numbers are written even when 0, unlike the mission code and types, which
    // disappear when empty.
    w.Number("total_flight", summary.total_flight);
    w.Number("flight_data_count", summary.flight_data_count);
    w.Number("flight_time_seconds", summary.flight_time_seconds);
    if (summary.route.empty()) {
      w.Null("route");
    } else {
      w.Array("route", [&](e::ArrayWriter& a) {
        for (const auto& p : summary.route) a.Text(p);
      });
    }
    if (stage) {
      // The test is for presence, not value: a stored 0 is written, and so is an empty note below.
      if (stage->ac_oil_upload_liter) w.Real("ac_oil_upload_liter", *stage->ac_oil_upload_liter);
      WriteInspectionChecks(w, *stage);
      if (stage->note) w.Text("note", *stage->note);
    }
    w.Number("total", section->total);
    w.Number("completed", section->completed);
    // The done list appears only when it has entries, whereas file_checklist is written even when
    // empty.
    if (!section->done.empty()) WriteAfterFlightItems(w, "done_file_checklist", section->done);
    WriteAfterFlightItems(w, "file_checklist", section->items);
    if (stage) {
      w.Text("created_at", AfterFlightTime(stage->created_at));
      w.Text("updated_at", AfterFlightTime(stage->updated_at));
    }
  }
  e::parts::CloseResource(out);
  return out;
}

Result<std::string> AfterFlightInspections::getAfterFlightInspectionByID(const kernel::Context& ctx,
                                                                         const Id& id) const {
  // The reserve and after services are dereferenced unchecked in all three operations, so they
  // must be set; the flights, missions and flight data services may be null.
  auto ra = AfterFlightReserve(ctx, *deps_.reserve, id, kAfterFlightGetFailed);
  if (!ra) return std::unexpected(ra.error());
  auto stage = deps_.after->GetByFlightInspectionID(ctx, id);
  if (!stage) return kernel::Fail(AnsweredOrFailed(ctx, kAfterFlightGetFailed, stage.error()));
  // A missing stage is passed on as an empty optional and answered as a document without the
  // stage's fields, not as 404.
  return Document(ctx, id, *ra, *stage, kAfterFlightGetFailed);
}

Result<std::string> AfterFlightInspections::Save(const kernel::Context& ctx, const Id& id, Mode mode,
                                                 const AfterFlightInspectionRequest& request, const Id& actor) const {
  if (!deps_.pool) return kernel::Fail(FailedAs(ctx, kAfterFlightUpdateFailed, core::db::ErrInvalidDB()));
  // Upsert is given no actor argument, so the user id in the context is what carries the actor to
  // it. An empty actor leaves the caller's context as it was.
  const auto actx = actor.Empty() ? ctx : kernel::appctx::WithUserID(ctx, actor);
  // The answer is read in the write's transaction: a read of it that fails
  // takes the write back, so that no failed request leaves its write behind.
  auto saved = core::db::WithTransaction(actx, *deps_.pool, [&](const kernel::Context& tx) -> Result<std::string> {
    const std::string_view read_failed = mode == Mode::Create ? kAfterFlightCreateFailed : kAfterFlightUpdateFailed;
    // The flight inspection's row locked first: two writes of one
    // inspection's after-flight inspection run one after the other, and the
    // second sees the first one's row (a create then answers that it exists).
    auto locked = core::db::DB(tx, *deps_.pool)
                      .Query(tx, "SELECT `id` FROM `flight_inspections` WHERE `id` = ? FOR UPDATE", {id});
    if (!locked) return kernel::Fail(FailedAs(tx, read_failed, locked.error()));
    auto stored = deps_.after->GetByFlightInspectionID(tx, id);
    if (!stored) return kernel::Fail(FailedAs(tx, read_failed, stored.error()));
    // Upsert itself does not know the mode; these two checks keep a create from overwriting a
    // stage and an update from adding one. They hold only because the row was read after the lock.
    if (mode == Mode::Create && *stored) {
      return kernel::Fail(
          Answered(422, "Validation error", "after flight inspection already exists", kAfterFlightIDPointer));
    }
    if (mode == Mode::Update && !*stored)
      return kernel::Fail(Answered(404, "Not found", "after flight inspection not found"));

    auto ra = AfterFlightReserve(tx, *deps_.reserve, id, kAfterFlightUpdateFailed);
    if (!ra) return std::unexpected(ra.error());
    // The ticks are checked before the first write, against the same aircraft and section they are
    // stored under below.
    if (auto ok = sections_.validateInspectionChecklistSectionComplete(
            tx, ra->aircraft_id, kAfterFlightSection, request.file_checklist, kAfterFlightChecklistPointer);
        !ok) {
      return kernel::Fail(AnsweredOrFailed(tx, kAfterFlightValidationFailed, ok.error()));
    }
    if (auto row = deps_.after->Upsert(tx, id, request.stage); !row) {
      return kernel::Fail(AnsweredOrFailed(tx, kAfterFlightUpdateFailed, row.error()));
    }
    if (auto ok = sections_.upsertInspectionFileChecklistSection(
            tx, id, ra->aircraft_id, kAfterFlightSection, request.file_checklist, kAfterFlightChecklistPointer, actor);
        !ok) {
      return kernel::Fail(AnsweredOrFailed(tx, kAfterFlightUpdateFailed, ok.error()));
    }
    // Read again because stored dates from before the write.
    auto stage = deps_.after->GetByFlightInspectionID(tx, id);
    if (!stage) return kernel::Fail(AnsweredOrFailed(tx, kAfterFlightUpdateFailed, stage.error()));
    return Document(tx, id, *ra, *stage, kAfterFlightUpdateFailed);
  });
  // Errors from the steps already have their answer; one from the transaction itself, such as a
  // failed commit, gets its title here.
  if (!saved) return kernel::Fail(AnsweredOrFailed(ctx, kAfterFlightUpdateFailed, saved.error()));
  return saved;
}

Result<void> AfterFlightInspections::Delete(const kernel::Context& ctx, const Id& id) const {
  if (!deps_.pool) return kernel::Fail(FailedAs(ctx, kAfterFlightDeleteFailed, core::db::ErrInvalidDB()));
  auto done = core::db::WithTransaction(ctx, *deps_.pool, [&](const kernel::Context& tx) -> Result<void> {
    auto stored = deps_.after->GetByFlightInspectionID(tx, id);
    if (!stored) return kernel::Fail(FailedAs(tx, kAfterFlightDeleteFailed, stored.error()));
    if (!*stored) return kernel::Fail(Answered(404, "Not found", "after flight inspection not found"));
    // Fetched before anything is deleted, since the ticks are deleted by its aircraft id; without
    // a reserve aircraft the call ends in 404 and the stage stays.
    auto ra = AfterFlightReserve(tx, *deps_.reserve, id, kAfterFlightDeleteFailed);
    if (!ra) return std::unexpected(ra.error());
    if (auto gone = deps_.after->DeleteByFlightInspectionID(tx, id); !gone) {
      return kernel::Fail(FailedAs(tx, kAfterFlightDeleteFailed, gone.error()));
    }
    // An error here also takes back the stage row deleted just above, so the row and its ticks go
    // together or not at all.
    if (auto gone = sections_.deleteInspectionFileChecklistSection(tx, id, ra->aircraft_id, kAfterFlightSection);
        !gone) {
      return kernel::Fail(FailedAs(tx, kAfterFlightDeleteFailed, gone.error()));
    }
    return {};
  });
  if (!done) return kernel::Fail(AnsweredOrFailed(ctx, kAfterFlightDeleteFailed, done.error()));
  return {};
}

}  // namespace inspections
