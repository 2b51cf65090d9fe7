/*
 * Answers create and update calls for a reserve aircraft by writing several records in one
 * transaction and storing a status worked out from what was written. The two Detailed methods open
 * the transaction, run the private Create or Update in it, then the caller's hook, and bring
 * whatever error comes out into one shape. Create and Update take the transaction's context, stamp
 * the acting user on it and pass it to each service in turn. Request refusals are built here with
 * a pointer to the field, while service errors are wrapped as failures. Status comes last in both,
 * because it is read back from the stored ticks.
 */
#include "inspections/reserve_ac_coordinator.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/entity/fields.hpp"
#include "kernel/appctx.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace inspections {

using kernel::Result;

namespace {

constexpr std::string_view kCreateFailed = "Create failed";
constexpr std::string_view kUpdateFailed = "Update failed";

// Create and update share these pointers, so the same field is named the same way in both answers.
constexpr std::string_view kHelicopterPointer = "/data/attributes/helicopter_id";
constexpr std::string_view kFlightPointer = "/data/attributes/flight_id";
constexpr std::string_view kBeforeListPointer = "/data/attributes/inspection/before/file_checklist";
constexpr std::string_view kPrepareListPointer = "/data/attributes/inspection/prepare/file_checklist";

// A refusal the sender can mend; pointer names the field of the request body at fault. It is
// returned as it is, never through a failed helper, which would turn it into a failure.
kernel::Error Invalid(std::string detail, std::string_view pointer) {
  return Answered(422, "Validation error", std::move(detail), pointer);
}

kernel::Error NotFound(std::string detail) { return Answered(404, "Not found", std::move(detail)); }

// Errors from inside the transaction are already shaped; what the commit
// itself returns is a failure.
bool IsShaped(const kernel::Error& err) { return err.As<ReserveAcUpdateError>() != nullptr; }

// The file checklist is left out on purpose of this copy: ticks are stored per helicopter file
// through the checklist sections, not with the stage record.
before_flight::UpsertRequest BeforeRequest(const ReserveAcBeforeInspectionAttributes& b) {
  before_flight::UpsertRequest req;
  // Assigning through the shared base copies all the checks at once, so a check added to
  // InspectionChecks needs no new line here. The fuel values and the note lie outside that base
  // and are copied one by one.
  static_cast<InspectionChecks&>(req) = b;
  req.fuel_amount = b.fuel_amount;
  req.fuel_unit = b.fuel_unit;
  req.fuel_added_amount = b.fuel_added_amount;
  req.note = b.note;
  return req;
}

// Takes over the three flags alone; as with the other stage, the file list travels separately.
prep_check::UpsertRequest PrepareRequest(const ReserveAcPrepareInspectionAttributes& p) {
  return {.notam_briefing = p.notam_briefing,
          .weather_briefing = p.weather_briefing,
          .operational_flight_plan = p.operational_flight_plan};
}

}  // namespace

// The reason a parse failed is dropped, so each caller answers with its own detail and pointer.
std::optional<Id> ParseTrimmedID(std::string_view text) {
  auto id = Id::Parse(kernel::text::TrimSpace(text));
  if (!id) return std::nullopt;
  return *id;
}

// Tests whether a value was sent, not what it is: a check sent as false or a fuel_amount of 0
// makes this true.
bool ReserveAcBeforeInspectionAttributes::HasValues() const {
  const bool any_check =
      std::ranges::any_of(kInspectionChecks, [&](const InspectionCheck& c) { return (this->*c.member).has_value(); });
  return any_check || fuel_amount || fuel_unit || fuel_added_amount || note;
}

// These are optionals, so the test is for presence: notam_briefing sent as false gives true, and
// only three absent flags give false.
bool ReserveAcPrepareInspectionAttributes::HasValues() const {
  return notam_briefing || weather_briefing || operational_flight_plan;
}

Result<ReserveAc> ReserveAcCoordinator::CreateDetailed(const kernel::Context& ctx, const ReserveAcCreateInput& in,
                                                       const Then& then) const {
  if (!deps_.pool) return kernel::Fail(FailedAs(ctx, kCreateFailed, core::db::ErrInvalidDB()));
  auto made = core::db::WithTransaction(ctx, *deps_.pool, [&](const kernel::Context& tx) -> Result<ReserveAc> {
    auto ra = Create(tx, in);
    // The hook runs only after a successful write and while the transaction is still open, which
    // is what lets its error undo that write. An empty hook is skipped, since calling an empty
    // std::function throws.
    if (ra && then) {
      if (auto done = then(tx, *ra); !done) return std::unexpected(done.error());
    }
    return ra;
  });
  // Errors of the steps, of the hook and of the commit all meet here, so the caller gets one error
  // shape whichever of them stopped the call.
  if (!made) return kernel::Fail(AnsweredOrFailed(ctx, kCreateFailed, made.error()));
  return made;
}

Result<ReserveAc> ReserveAcCoordinator::UpdateDetailed(const kernel::Context& ctx, const ReserveAcUpdateInput& in,
                                                       const Then& then) const {
  // Without a pool no transaction can be opened, so the call ends here with the update's failure
  // title before any service is touched.
  if (!deps_.pool) return kernel::Fail(FailedAs(ctx, kUpdateFailed, core::db::ErrInvalidDB()));
  auto changed = core::db::WithTransaction(ctx, *deps_.pool, [&](const kernel::Context& tx) -> Result<ReserveAc> {
    auto ra = Update(tx, in);
    if (ra && then) {
      if (auto done = then(tx, *ra); !done) return std::unexpected(done.error());
    }
    return ra;
  });
  if (!changed) return kernel::Fail(AnsweredOrFailed(ctx, kUpdateFailed, changed.error()));
  return changed;
}

// Must run inside a transaction: it writes the flight, the inspection, the reserve aircraft, both
// stages and the ticks one after another, and a refusal halfway relies on the rollback to take the
// earlier writes back.
Result<ReserveAc> ReserveAcCoordinator::Create(const kernel::Context& tx, const ReserveAcCreateInput& in) const {
  // The tests that need no read come first, so an incomplete request locks no flight. Their order
  // also decides the answer: with both ids empty, only helicopter_id is reported.
  if (in.HelicopterID.Empty()) return kernel::Fail(Invalid("helicopter_id is invalid UUID", kHelicopterPointer));
  if (in.FlightID.Empty()) return kernel::Fail(Invalid("flight_id is invalid UUID", kFlightPointer));
  if (!in.Before) return kernel::Fail(Invalid("inspection.before is required", "/data/attributes/inspection/before"));
  if (!in.Prepare) {
    return kernel::Fail(Invalid("inspection.prepare is required", "/data/attributes/inspection/prepare"));
  }
  // Built on tx, not on an outer context, so the steps below stay in the transaction while they
  // also carry the acting user.
  const auto ctx = kernel::appctx::WithUserID(tx, in.ActorUserID);
  const auto& d = deps_.sections;
  const auto failed = [&](const kernel::Error& err) { return kernel::Fail(FailedAs(ctx, kCreateFailed, err)); };

  // Which flight belongs to which reserve aircraft follows the takeovers;
  // of the flight only its updater and update time are written. That write
  // comes first: it locks the flight, so the read below sees what a writer
  // of the flight that came first committed, and one that comes later waits.
  if (auto done = markFlightUpdated(ctx, in.FlightID, in.ActorUserID, kCreateFailed); !done) {
    return std::unexpected(done.error());
  }
  auto flight = deps_.flights->GetByID(ctx, in.FlightID);
  if (!flight) return failed(flight.error());
  if (!*flight) return kernel::Fail(Invalid("flight_id does not exist", kFlightPointer));
  // Any reserve aircraft on the flight refuses the create. Update can let the record's own id
  // pass, but here the new record does not exist yet.
  if (!(*flight)->reserve_ac_id.Empty()) {
    return kernel::Fail(Invalid("flight already has reserve_ac assigned", kFlightPointer));
  }

  // Looked up before the first insert, so that an unknown helicopter is answered as a refusal at
  // its field and not as a failed write.
  auto exists = deps_.reserve->AircraftExists(ctx, in.HelicopterID);
  if (!exists) return failed(exists.error());
  if (!*exists) return kernel::Fail(Invalid("helicopter_id does not exist", kHelicopterPointer));

  FlightInspection fi;
  fi.inspection_date = in.InspectionDate;
  fi.created_by = fi.updated_by = in.ActorUserID;
  // The inspection has to be stored before the reserve aircraft, which refers to it: fi.id is used
  // from here on by the record, the stages and the ticks.
  if (auto done = d.inspections->CreateDraft(ctx, fi); !done) return failed(done.error());

  ReserveAc ra;
  // A placeholder for the insert; the end of this method replaces it with the computed status.
  ra.status = "pending";
  ra.aircraft_id = in.HelicopterID;
  ra.inspection_id = fi.id;
  ra.created_by = ra.updated_by = in.ActorUserID;
  if (auto done = deps_.reserve->Create(ctx, ra); !done) return failed(done.error());

  if (auto done = d.before->Upsert(ctx, fi.id, BeforeRequest(*in.Before)); !done) return failed(done.error());
  // The prepare stage takes two steps here, its checks initialised and then the sent flags
  // applied. Update does the second step alone, since an inspection created here has already been
  // through the first.
  if (auto done = d.prep->InitializeChecks(ctx, fi.id); !done) return failed(done.error());
  if (auto done = d.prep->UpsertByFlightInspection(ctx, fi.id, PrepareRequest(*in.Prepare)); !done) {
    return failed(done.error());
  }

  // Two kinds of error come back from the section: one already shaped, such as a refusal with its
  // pointer, passes unchanged, and any other becomes a create failure. The callers below therefore
  // forward the error and must not wrap it again.
  const auto section = [&](std::string_view name, const std::vector<FileChecklistItem>& items,
                           std::string_view pointer) -> Result<void> {
    auto done = sections_.upsertInspectionFileChecklistSection(ctx, fi.id, ra.aircraft_id, name, items, pointer,
                                                               in.ActorUserID);
    if (!done && !IsShaped(done.error())) return kernel::Fail(FailedAs(ctx, kCreateFailed, done.error()));
    return done;
  };
  // An absent list skips the section, while an empty list that was sent still goes through it.
  if (in.Before->file_checklist) {
    if (auto done = section("bfi", *in.Before->file_checklist, kBeforeListPointer); !done) {
      return std::unexpected(done.error());
    }
  }
  if (in.Prepare->file_checklist) {
    if (auto done = section("fpwb", *in.Prepare->file_checklist, kPrepareListPointer); !done) {
      return std::unexpected(done.error());
    }
  }

  // The status stored follows the ticks just written; one that cannot be
  // read fails the create rather than store a guess.
  auto status = calculateReserveAcStatus(ctx, fi.id, ra.aircraft_id);
  if (!status) return failed(status.error());
  ra.status = std::move(*status);
  // Saves over the row inserted above as "pending", so the record returned and the record stored
  // carry the same status.
  if (auto done = deps_.reserve->Update(ctx, ra); !done) return failed(done.error());
  return ra;
}

// The outer result tells whether the write failed, the bool inside whether a flight was found.
// Both errors leave here shaped, under the title the caller passes in, so callers return them as
// they are.
Result<void> ReserveAcCoordinator::markFlightUpdated(const kernel::Context& ctx, const Id& flight_id, const Id& actor,
                                                     std::string_view failure) const {
  auto marked = deps_.flights->MarkUpdatedBy(ctx, flight_id, actor);
  if (!marked) return kernel::Fail(FailedAs(ctx, failure, marked.error()));
  if (!*marked) return kernel::Fail(Invalid("flight_id does not exist", kFlightPointer));
  return {};
}

// Each part of the request is optional, and parts not sent keep their stored values. The order
// matters: the helicopter is changed before the ticks are written and the status is counted,
// because both depend on which helicopter the record names.
Result<ReserveAc> ReserveAcCoordinator::Update(const kernel::Context& tx, const ReserveAcUpdateInput& in) const {
  if (in.ID.Empty()) return kernel::Fail(Invalid("id is invalid UUID", "/data/id"));
  const auto ctx = kernel::appctx::WithUserID(tx, in.ActorUserID);
  const auto& d = deps_.sections;
  const auto failed = [&](const kernel::Error& err) { return kernel::Fail(FailedAs(ctx, kUpdateFailed, err)); };

  // Locked first: a delete running at the same time waits for this call, so
  // the final save of every column cannot bring a deleted row back.
  auto locked = deps_.reserve->LockLive(ctx, in.ID);
  if (!locked) return failed(locked.error());
  if (!*locked) return kernel::Fail(NotFound("reserve_ac not found"));
  // Read only once the lock is held: a copy taken before the wait could be out of date, and the
  // final save would write its old columns back.
  auto found = deps_.reserve->GetByID(ctx, in.ID);
  if (!found) return failed(found.error());
  if (!*found) return kernel::Fail(NotFound("reserve_ac not found"));
  ReserveAc ra = std::move(**found);

  // The link between flight and reserve aircraft is not written here. The flight sent is checked,
  // and it decides which flights get a new updater and update time.
  if (in.FlightID) {
    auto target_id = ParseTrimmedID(*in.FlightID);
    if (!target_id) return kernel::Fail(Invalid("flight_id is invalid UUID", kFlightPointer));
    auto target = deps_.flights->GetByID(ctx, *target_id);
    if (!target) return failed(target.error());
    if (!*target) return kernel::Fail(Invalid("flight_id does not exist", kFlightPointer));
    flights::Flight& t = **target;
    // A flight that already belongs to this record is accepted, so sending the same flight_id
    // again is no error; one held by another reserve aircraft is refused.
    if (!t.reserve_ac_id.Empty() && t.reserve_ac_id != ra.id) {
      return kernel::Fail(Invalid("flight already has reserve_ac assigned", kFlightPointer));
    }
    auto current = deps_.flights->GetByReserveAcID(ctx, ra.id);
    if (!current) return failed(current.error());
    // The flight being left is marked as well as the new one. With F1 as the current flight and an
    // unassigned F2 sent, both are marked; with F1 sent again, neither is.
    if (*current && (*current)->id != t.id) {
      if (auto done = markFlightUpdated(ctx, (*current)->id, in.ActorUserID, kUpdateFailed); !done) {
        return std::unexpected(done.error());
      }
    }
    if (t.reserve_ac_id != ra.id) {
      if (auto done = markFlightUpdated(ctx, t.id, in.ActorUserID, kUpdateFailed); !done) {
        return std::unexpected(done.error());
      }
    }
  }

  // Blank text means the helicopter stays as it is, unlike flight_id, which is parsed whenever it
  // was sent.
  if (in.AircraftID && !kernel::text::TrimSpace(*in.AircraftID).empty()) {
    auto helicopter = ParseTrimmedID(*in.AircraftID);
    if (!helicopter) return kernel::Fail(Invalid("helicopter_id is invalid UUID", kHelicopterPointer));
    auto exists = deps_.reserve->AircraftExists(ctx, *helicopter);
    if (!exists) return failed(exists.error());
    if (!*exists) return kernel::Fail(Invalid("helicopter_id does not exist", kHelicopterPointer));
    // The helicopter loaded with the record belongs to the old id; it is dropped so that the
    // returned record does not pair a new id with the old helicopter's data.
    if (ra.aircraft_id != *helicopter) ra.aircraft.reset();
    ra.aircraft_id = *helicopter;
  }

  // The inspection is loaded even when only a stage or a list was sent, so a missing one is
  // answered with 404 before any stage is written for it.
  if (in.Inspection) {
    auto fi = d.inspections->GetByID(ctx, ra.inspection_id);
    if (!fi) return failed(fi.error());
    if (!*fi) return kernel::Fail(NotFound("flight inspection not found"));
    if (in.Inspection->inspection_date) {
      auto day = core::entity::fields::ParseDate(*in.Inspection->inspection_date);
      if (!day) {
        return kernel::Fail(
            Invalid("inspection.inspection_date must be YYYY-MM-DD", "/data/attributes/inspection/inspection_date"));
      }
      FlightInspection& changed = **fi;
      changed.inspection_date = std::chrono::sys_days(*day);
      changed.updated_by = in.ActorUserID;
      if (auto done = d.inspections->Update(ctx, changed); !done) return failed(done.error());
      // Keeps the record in step with what was just stored; otherwise the hook and the caller
      // would see the date loaded at the start.
      ra.inspection = changed;
    }
    // Uses ra.aircraft_id as the block above left it: when a request changes the helicopter and
    // sends ticks, the ticks are for the new helicopter's files.
    const auto section = [&](std::string_view name, const std::vector<FileChecklistItem>& items,
                             std::string_view pointer) -> Result<void> {
      auto done = sections_.upsertInspectionFileChecklistSection(ctx, ra.inspection_id, ra.aircraft_id, name, items,
                                                                 pointer, in.ActorUserID);
      if (!done && !IsShaped(done.error())) {
        return kernel::Fail(FailedAs(ctx, kUpdateFailed, done.error()));
      }
      return done;
    };
    if (const auto& before = in.Inspection->before) {
      if (auto done = d.before->Upsert(ctx, ra.inspection_id, BeforeRequest(*before)); !done) {
        return failed(done.error());
      }
      if (before->file_checklist) {
        if (auto done = section("bfi", *before->file_checklist, kBeforeListPointer); !done) {
          return std::unexpected(done.error());
        }
      }
    }
    if (const auto& prepare = in.Inspection->prepare) {
      if (auto done = d.prep->UpsertByFlightInspection(ctx, ra.inspection_id, PrepareRequest(*prepare)); !done) {
        return failed(done.error());
      }
      if (prepare->file_checklist) {
        if (auto done = section("fpwb", *prepare->file_checklist, kPrepareListPointer); !done) {
          return std::unexpected(done.error());
        }
      }
    }
  }

  // Done for every update, even one that sends nothing else. A new helicopter alone changes which
  // files are counted, so an "approved" record can fall back to "pending".
  ra.updated_by = in.ActorUserID;
  auto status = calculateReserveAcStatus(ctx, ra.inspection_id, ra.aircraft_id);
  if (!status) return failed(status.error());
  ra.status = std::move(*status);
  if (auto done = deps_.reserve->Update(ctx, ra); !done) return failed(done.error());
  return ra;
}

// Counts the helicopter's files in both sections and how many of them are ticked for this
// inspection. With 3 "bfi" and 2 "fpwb" files the total is 5: no tick gives "pending", 1 to 4 give
// "onprogress" and 5 give "approved".
Result<std::string> ReserveAcCoordinator::calculateReserveAcStatus(const kernel::Context& ctx, const Id& inspection_id,
                                                                   const Id& helicopter_id) const {
  constexpr std::string_view kPending = "pending";
  const auto& d = deps_.sections;
  if (inspection_id.Empty() || helicopter_id.Empty()) return std::string(kPending);
  // A service that was not supplied counts as nothing known yet and gives "pending", while a
  // service that is there but fails gives an error.
  if (!d.inspections || !d.checklist || !d.helicopter_files || !d.before || !d.prep) return std::string(kPending);
  auto fi = d.inspections->GetByID(ctx, inspection_id);
  if (!fi) return std::unexpected(fi.error());
  if (!*fi) return std::string(kPending);
  auto rows = d.checklist->ListByInspectionID(ctx, inspection_id);
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<Id, bool> ticked;
  // Keyed by file, so the loop below can start from the helicopter's present files. A tick for a
  // file not listed there, such as one of a former helicopter, has no effect.
  for (const auto& row : *rows) ticked[row.helicopter_file_id] = row.is_done;
  std::size_t total = 0, done = 0;
  for (std::string_view section : {"bfi", "fpwb"}) {
    auto files = d.helicopter_files->ListByHelicopterAndSection(ctx, helicopter_id, std::string(section));
    if (!files) return std::unexpected(files.error());
    total += files->size();
    for (const auto& f : *files) {
      // A file without a checklist row counts as not ticked, though it is already in the total.
      if (auto it = ticked.find(f.id); it != ticked.end() && it->second) ++done;
    }
  }
  // Without files there is nothing to tick, so the existence of a stage record decides, whatever
  // its values. This branch cannot reach "approved".
  if (total == 0) {
    auto before = d.before->GetByFlightInspectionID(ctx, inspection_id);
    if (!before) return std::unexpected(before.error());
    auto prep = d.prep->GetByFlightInspection(ctx, inspection_id);
    if (!prep) return std::unexpected(prep.error());
    return *before || *prep ? "onprogress" : std::string(kPending);
  }
  if (done == 0) return std::string(kPending);
  // Each listed file adds at most one to done, so done cannot pass total and what remains here is
  // equality.
  return done < total ? "onprogress" : "approved";
}

}  // namespace inspections
