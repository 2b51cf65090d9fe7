/*
 * Turns a takeover header and its flight into the text of one "takeover" resource.
 * buildTakeoverResponse finds the header itself, while composeTakeoverResource and
 * composeTakeoverResources start from headers already loaded. All three end in the same compose,
 * which asks a Reads object for what the header does not carry: OneReads queries on demand,
 * PageReads answers from maps filled in its constructor. compose finishes its reads before it
 * writes, so a failed read gives an error and never half a resource.
 */
#include "roster/takeover_resource.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "files/attachments/attachment.hpp"
#include "fleet/helicopter_files/helicopter_file.hpp"
#include "fleet/helicopters/helicopter_resource.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "roster/crew_rules.hpp"
#include "roster/takeover_service.hpp"

namespace roster {

namespace e = core::entity;
using kernel::Result;
using kernel::handlers::IDString;
using kernel::text::Trimmed;

namespace {

// The live rows of a loaded list (the header's relations hold every row,
// soft-deleted ones included, oldest first).
template <class R>
std::vector<const R*> Live(const std::vector<R>& rows) {
  // The pointers lead into rows, so the list must outlive the result; the order of the rows is
  // kept.
  std::vector<const R*> out;
  for (const auto& r : rows)
    if (!r.deleted_at) out.push_back(&r);
  return out;
}

// The id is the user's alone, without the fallback WriteMember has. The role is a fixed text, so a
// role_code stored in another case or with spaces still comes out uniform.
void WritePilot(e::ArrayWriter& a, const TakeoverRosterCrew& c) {
  a.Object([&](e::AttributeWriter& o) {
    o.TextIfAny("id", IDString(c.user_id));
    o.TextIfAny("name", c.name_label);
    o.Text("role", "pilot");
    o.TextIfAny("crew_type", c.crew_type);
    o.Flag("flight_instructor", c.flight_instructor);
    o.Flag("line_checker", c.line_checker);
    o.Flag("supervisor", c.supervisor);
    o.Flag("examiner", c.examiner);
    o.Flag("co_pilot", c.co_pilot);
  });
}

// Someone without a user account is identified by the crew row's own id, so a reader cannot take
// every id here for a user id.
void WriteMember(e::ArrayWriter& a, const TakeoverRosterCrew& c, std::string_view role) {
  a.Object([&](e::AttributeWriter& o) {
    o.TextIfAny("id", IDString(c.user_id.Empty() ? c.id : c.user_id));
    o.TextIfAny("name", c.name_label);
    o.Text("role", role);
    o.TextIfAny("mobile_phone", c.mobile_phone);
    o.TextIfAny("email", c.email);
  });
}

// roster_detail: the five lists, always written; crews only when they were
// read (with is false without the takeover's flight).
void WriteRosterDetail(e::AttributeWriter& w, const TakeoverAc& header, bool with) {
  // Both lists stay empty when with is false; the loops below then write empty arrays instead of
  // leaving the keys out.
  std::vector<const TakeoverRosterCrew*> crews;
  std::vector<const TakeoverOtherPerson*> people;
  if (with) {
    crews = Live(header.roster_crews);
    people = Live(header.other_people);
  }
  // Roles are compared trimmed and in lower case, so " Pilot " counts as "pilot". A crew row whose
  // role is none of the four listed below matches no loop and does not appear in the output.
  const auto role_of = [](const TakeoverRosterCrew& c) { return kernel::text::ToLowerASCII(Trimmed(c.role_code)); };
  w.Object("roster_detail", [&](e::AttributeWriter& r) {
    r.Array("pilot", [&](e::ArrayWriter& a) {
      for (const auto* c : crews)
        if (role_of(*c) == "pilot") WritePilot(a, *c);
    });
    // The one word serves as the array's key, as the filter and as the role written for each
    // member, so the three cannot drift apart.
    for (const char* role : {"doctor", "rescuer", "helper"}) {
      r.Array(role, [&](e::ArrayWriter& a) {
        for (const auto* c : crews)
          if (role_of(*c) == role) WriteMember(a, *c, role);
      });
    }
    r.Array("other_person", [&](e::ArrayWriter& a) {
      for (const auto* p : people) {
        a.Object([&](e::AttributeWriter& o) {
          o.TextIfAny("name", p->name);
          o.TextIfAny("mobile_phone", p->mobile_phone);
          o.TextIfAny("email", p->email);
        });
      }
    });
  });
}

}  // namespace

// Used by compose when there is no summary, so that clients find the inspection object with both
// sections and zero counts instead of a missing key.
void WriteEmptyInspectionSummary(e::AttributeWriter& w) {
  w.Text("id", "");
  for (const char* section : {"before", "prepare"}) {
    w.Object(section, [](e::AttributeWriter& s) {
      s.Number("total", std::int64_t{0});
      s.Number("completed", std::int64_t{0});
      s.Null("file_checklist");
    });
  }
}

// Tries id first as a takeover's, then as a flight's. An empty optional means nothing was found
// under either reading; an error means a read failed, and it is logged under the name of the step
// that failed.
Result<std::optional<std::string>> TakeoverResources::buildTakeoverResponse(const kernel::Context& ctx, const Id& id,
                                                                            const FailureLog& log) const {
  auto header = deps_.takeovers->GetByID(ctx, id);
  if (!header) {
    log("buildTakeoverResponse.takeoverAc.GetByID", header.error());
    return kernel::Fail(header.error());
  }
  std::optional<TakeoverAc> found = std::move(*header);
  if (!found) {
    auto flight = deps_.flights->GetByID(ctx, id);
    if (!flight) {
      log("buildTakeoverResponse.flight.GetByID", flight.error());
      return kernel::Fail(flight.error());
    }
    // An unknown flight and a flight without a takeover are both answered as not found, not as
    // errors.
    if (!*flight || (*flight)->takeover_ac_id.Empty()) return std::optional<std::string>();
    auto via = deps_.takeovers->GetByID(ctx, (*flight)->takeover_ac_id);
    if (!via) {
      log("buildTakeoverResponse.takeoverAc.GetByIDFallback", via.error());
      return kernel::Fail(via.error());
    }
    // The flight names a takeover the service does not return: again not found.
    if (!*via) return std::optional<std::string>();
    found = std::move(*via);
  }
  // The flight is looked up from the header even when id was a flight's, so both ways in compose
  // from the same lookup. It may be none; compose then leaves out what depends on it.
  auto own = deps_.flights->GetByTakeoverAcID(ctx, found->id);
  if (!own) {
    log("buildTakeoverResponse.flight.GetByTakeoverAcID", own.error());
    return kernel::Fail(own.error());
  }
  auto resource = composeTakeoverResource(ctx, *found, *own);
  if (!resource) {
    log("buildTakeoverResponse.compose", resource.error());
    return kernel::Fail(resource.error());
  }
  return std::optional<std::string>(std::move(*resource));
}

// What the composition reads beyond the header and its flight. A read that
// fails is the error: no resource is composed from a part it could not read.
class TakeoverResources::Reads {
 public:
  // The methods do not check their services: compose calls each one only after testing the
  // dependency it needs, and a new caller has to do the same.
  virtual ~Reads() = default;
  // The live reserve aircraft of that id, with its helicopter and inspection.
  virtual Result<std::optional<inspections::ReserveAc>> Reserve(const Id& id) const = 0;
  // None makes compose write the empty summary.
  virtual Result<std::optional<inspections::InspectionSummary>> Summary(const inspections::ReserveAc& ra) const = 0;
  // The start of the shift comes first, its end second.
  virtual Result<std::pair<std::string, std::string>> Shift(const Id& base) const = 0;
  // The live HEMS base, for a header whose base row was not loaded.
  virtual Result<std::optional<org::Base>> Base(const Id& base) const = 0;
  // None means that no such inspection is known, which is not a failure.
  virtual Result<std::optional<fleet::HelicopterLastDailyInspection>> LastDailyInspection(
      const Id& helicopter) const = 0;
  // The schedules of the helicopter's newest fleet status sheet.
  virtual Result<std::vector<fleet::MaintenanceSchedule>> Schedules(const Id& helicopter) const = 0;
};

// The reads of one resource, each through its service.
class TakeoverResources::OneReads final : public Reads {
 public:
  // Keeps references only, so the resources and the context must outlive this object.
  OneReads(const TakeoverResources& r, const kernel::Context& ctx) : r_(r), ctx_(ctx) {}

  Result<std::optional<inspections::ReserveAc>> Reserve(const Id& id) const override {
    return r_.deps_.reserve->GetByID(ctx_, id);
  }
  Result<std::optional<inspections::InspectionSummary>> Summary(const inspections::ReserveAc& ra) const override {
    return r_.sections_.buildCreateInspectionSummary(ctx_, ra.inspection_id, ra.aircraft_id);
  }
  Result<std::pair<std::string, std::string>> Shift(const Id& base) const override {
    // Dereferences the pool, which compose has tested before it asks for a shift.
    return resolveBaseShiftRangeTx(ctx_, core::db::DB(ctx_, *r_.deps_.pool), base);
  }
  Result<std::optional<org::Base>> Base(const Id& base) const override {
    return r_.deps_.bases->GetBaseByID(ctx_, base, "hems");
  }
  Result<std::optional<fleet::HelicopterLastDailyInspection>> LastDailyInspection(const Id& helicopter) const override {
    using Last = std::optional<fleet::HelicopterLastDailyInspection>;
    // Without a helicopter there is nothing to look up, so the service is not asked.
    if (helicopter.Empty()) return Last();
    auto summary = r_.deps_.reserve->GetLastDailyInspectionSummaryByHelicopterID(ctx_, helicopter);
    if (!summary) return std::unexpected(summary.error());
    if (!*summary) return Last();
    return Last(fleet::helicopterLastDailyInspectionOf(**summary));
  }
  Result<std::vector<fleet::MaintenanceSchedule>> Schedules(const Id& helicopter) const override {
    // Asks the page's batch lookup for a single helicopter. The result is keyed by FleetStatusKey,
    // not by the plain id; a helicopter without a sheet gives an empty list.
    auto got = r_.deps_.fleet_status->LatestByHelicopterIDs(ctx_, {helicopter});
    if (!got) return std::unexpected(got.error());
    const auto sheet = got->find(fleet::FleetStatusKey(helicopter));
    return sheet == got->end() ? std::vector<fleet::MaintenanceSchedule>{} : sheet->second.maintenance_schedules;
  }

 private:
  const TakeoverResources& r_;
  const kernel::Context& ctx_;
};

namespace {

template <class R>
Result<std::vector<R>> ReadIn(const kernel::Context& ctx, core::db::Executor& x, const core::db::ColumnTable<R>& t,
                              std::string_view condition, core::db::Params params) {
  return inspections::FindAll(ctx, x, t, condition, std::move(params));
}

// The first row of each key, in the order read.
template <class R, class M>
std::unordered_map<Id, R> FirstBy(std::vector<R> rows, M member) {
  // try_emplace does nothing when the key is present, so later rows of a key are dropped: rows A1,
  // A2, B1 leave A1 and B1.
  std::unordered_map<Id, R> out;
  for (auto& r : rows) {
    // The key is copied out first because the next line moves the row it belongs to.
    const Id key = r.*member;
    out.try_emplace(key, std::move(r));
  }
  return out;
}

// Skips empty ids and keeps the order of first appearance. The search is linear, which suits the
// short id lists of a page.
void AddOnce(std::vector<Id>& ids, const Id& id) {
  if (!id.Empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// The reads of a page, each made once for all its resources before any is
// composed; the first read that fails is the page's error (Failed). The rows
// are read as the services read them one by one (the same tables, filters
// and orders), so that every resource comes out as its single read's.
class TakeoverResources::PageReads final : public Reads {
 public:
  // flights[i] belongs to headers[i] and may be null, so flights needs at least as many entries as
  // headers. A constructor cannot return an error: the first failure is stored and the remaining
  // reads are skipped, which is why Failed must be asked before any lookup.
  PageReads(const TakeoverResources& r, const kernel::Context& ctx, const std::vector<TakeoverAc>& headers,
            const std::vector<const flights::Flight*>& flights)
      : r_(r), ctx_(ctx) {
    const auto& deps = r_.deps_;
    std::vector<Id> fallback_reserves, bases, helicopters;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const auto* flight = flights[i];
      // The same condition under which compose calls Reserve. If the two differ, compose asks for
      // an aircraft that was not read and gets none.
      if (!headers[i].reserve_ac && flight && !flight->reserve_ac_id.Empty() && deps.reserve)
        AddOnce(fallback_reserves, flight->reserve_ac_id);
      if (deps.pool) AddOnce(bases, headers[i].base_id);
    }
    // A header's own reserve aircraft is loaded with it; one whose row is
    // gone falls back on its flight's, read one by one.
    for (const auto& id : fallback_reserves) {
      auto got = deps.reserve->GetByID(ctx_, id);
      if (!got) {
        Fail(got.error());
        return;
      }
      // An aircraft that was not found is not stored, and Reserve later answers none for it.
      if (*got) reserves_.emplace(id, std::move(**got));
    }
    // Gathers the headers' own aircraft and the fallbacks, since both lead to helicopters and
    // inspections; the fallbacks therefore have to be read first. The pointers stay valid because
    // neither headers nor reserves_ changes from here on.
    std::vector<const inspections::ReserveAc*> all;
    for (const auto& h : headers)
      if (h.reserve_ac) all.push_back(&*h.reserve_ac);
    for (const auto& [id, ra] : reserves_) all.push_back(&ra);
    for (const auto* ra : all) {
      // Chooses the id as compose does: the loaded aircraft's own, else aircraft_id. Another
      // choice here would make the later lookups by helicopter miss.
      AddOnce(helicopters, ra->aircraft && !ra->aircraft->id.Empty() ? ra->aircraft->id : ra->aircraft_id);
    }
    if (deps.pool) {
      auto read = resolveBaseShiftRanges(ctx_, core::db::DB(ctx_, *deps.pool), bases);
      if (!read) {
        Fail(read.error());
        return;
      }
      shifts_ = std::move(*read);
      if (deps.sections.inspections) {
        if (auto done = ReadSummaries(all); !done) {
          Fail(done.error());
          return;
        }
      }
    }
    if (deps.reserve) {
      auto read = deps.reserve->GetLastDailyInspectionSummariesByHelicopterIDs(ctx_, helicopters);
      if (!read) {
        Fail(read.error());
        return;
      }
      last_daily_ = std::move(*read);
    }
    if (deps.fleet_status) {
      auto read = deps.fleet_status->LatestByHelicopterIDs(ctx_, helicopters);
      if (!read) {
        Fail(read.error());
        return;
      }
      latest_ = std::move(*read);
    }
  }

  // The error of the first read that failed, or none.
  const std::optional<kernel::Error>& Failed() const { return failed_; }

  // Hands out a copy, so several takeovers of the page can use the same aircraft.
  Result<std::optional<inspections::ReserveAc>> Reserve(const Id& id) const override {
    if (auto it = reserves_.find(id); it != reserves_.end()) return std::optional<inspections::ReserveAc>(it->second);
    return std::optional<inspections::ReserveAc>();
  }
  // Builds the summary from the maps alone. An inspection that was not read gives none; missing
  // ticks or files become empty collections and a missing stage row becomes a null pointer.
  Result<std::optional<inspections::InspectionSummary>> Summary(const inspections::ReserveAc& ra) const override {
    const auto inspection = inspections_.find(ra.inspection_id);
    if (inspection == inspections_.end()) return std::optional<inspections::InspectionSummary>();
    // Static, so that files_of can return a reference to it after its own call has ended.
    static const std::vector<fleet::HelicopterFile> none;
    const auto files_of = [&](std::string_view section) -> const std::vector<fleet::HelicopterFile>& {
      // Looks up by aircraft_id, the id ReadSummaries collected for the files, and not by the
      // loaded aircraft's id.
      const auto it = files_.find(std::pair{ra.aircraft_id, std::string(section)});
      return it == files_.end() ? none : it->second;
    };
    const auto ticks = ticks_.find(ra.inspection_id);
    const auto before = before_.find(ra.inspection_id);
    const auto prep = prep_.find(ra.inspection_id);
    return std::optional<inspections::InspectionSummary>(r_.sections_.assembleInspectionSummary(
        ctx_, inspection->second, ticks == ticks_.end() ? inspections::ChecklistTicks{} : ticks->second,
        files_of(fleet::kSectionBeforeFirstFlight), files_of(fleet::kSectionFlightPreparation),
        before == before_.end() ? nullptr : &before->second, prep == prep_.end() ? nullptr : &prep->second));
  }
  Result<std::pair<std::string, std::string>> Shift(const Id& base) const override {
    // A base without an entry gives two empty texts, not an error.
    if (auto it = shifts_.find(base); it != shifts_.end()) return it->second;
    return std::pair<std::string, std::string>();
  }
  // The page's headers were read with their base rows whatever their state:
  // a header without one names a base that no longer exists.
  Result<std::optional<org::Base>> Base(const Id&) const override { return std::optional<org::Base>(); }
  Result<std::optional<fleet::HelicopterLastDailyInspection>> LastDailyInspection(const Id& helicopter) const override {
    using Last = std::optional<fleet::HelicopterLastDailyInspection>;
    if (auto it = last_daily_.find(helicopter); it != last_daily_.end())
      return Last(fleet::helicopterLastDailyInspectionOf(it->second));
    return Last();
  }
  Result<std::vector<fleet::MaintenanceSchedule>> Schedules(const Id& helicopter) const override {
    if (auto it = latest_.find(fleet::FleetStatusKey(helicopter)); it != latest_.end())
      return it->second.maintenance_schedules;
    return std::vector<fleet::MaintenanceSchedule>();
  }

 private:
  void Fail(const kernel::Error& err) {
    // Keeps the first error; a later one would not replace it.
    if (!failed_) failed_ = err;
  }

  // The inspections, their ticks, the helicopters' "bfi" and "fpwb" files
  // with their attachments and the stage rows of the reserve aircraft.
  Result<void> ReadSummaries(const std::vector<const inspections::ReserveAc*>& all) {
    namespace db = core::db;
    // Needs a pool; the constructor calls this only when there is one.
    auto& x = db::DB(ctx_, *r_.deps_.pool);
    std::vector<Id> inspection_ids, helicopter_ids;
    for (const auto* ra : all) {
      AddOnce(inspection_ids, ra->inspection_id);
      AddOnce(helicopter_ids, ra->aircraft_id);
    }
    // With no inspection to look for, all the maps stay empty and Summary answers none at its
    // first lookup.
    if (inspection_ids.empty()) return {};
    auto inspections = ReadIn(ctx_, x, inspections::FlightInspectionColumns(), "`id` IN (?)", {db::In(inspection_ids)});
    if (!inspections) return std::unexpected(inspections.error());
    for (auto& fi : *inspections) {
      // Copied before the move, because the order in which call arguments are evaluated must not
      // decide whether the id is still there.
      const Id id = fi.id;
      inspections_.emplace(id, std::move(fi));
    }
    auto ticks = ReadIn(ctx_, x, inspections::FlightInspectionFileChecklistColumns(),
                        "`flight_inspection_id` IN (?) ORDER BY is_done ASC, created_at ASC", {db::In(inspection_ids)});
    if (!ticks) return std::unexpected(ticks.error());
    // Later rows overwrite earlier ones, and the query returns undone rows before done ones. A
    // file with one row of each kind therefore ends up done; changing the sort order would change
    // that result.
    for (const auto& t : *ticks) ticks_[t.flight_inspection_id][t.helicopter_file_id] = t.is_done;
    if (!helicopter_ids.empty()) {
      auto files = ReadIn(
          ctx_, x, fleet::HelicopterFileColumns(),
          "`helicopter_id` IN (?) AND `section` IN (?) ORDER BY position ASC, created_at ASC",
          {db::In(helicopter_ids), db::In(std::vector<std::string>{std::string(fleet::kSectionBeforeFirstFlight),
                                                                   std::string(fleet::kSectionFlightPreparation)})});
      if (!files) return std::unexpected(files.error());
      std::vector<Id> attachment_ids;
      for (const auto& f : *files) attachment_ids.push_back(f.file_attachment_id);
      auto attachments = files::ReadAttachmentsWithFiles(ctx_, x, attachment_ids);
      if (!attachments) return std::unexpected(attachments.error());
      // Points into attachments, which lives until the end of this block. The files get copies, so
      // two files may share one attachment and nothing points here afterwards.
      std::unordered_map<Id, const files::Attachment*> by_id;
      for (const auto& a : *attachments) by_id.emplace(a.id, &a);
      for (auto& f : *files) {
        if (auto it = by_id.find(f.file_attachment_id); it != by_id.end()) f.file_attachment = *it->second;
        // Built from copies before f is moved into the list. Appending in the order read keeps
        // each list sorted by position, then by creation time.
        auto key = std::pair{f.helicopter_id, f.section};
        files_[std::move(key)].push_back(std::move(f));
      }
    }
    auto before = ReadIn(ctx_, x, inspections::BeforeFlightInspectionColumns(), "`flight_inspection_id` IN (?)",
                         {db::In(inspection_ids)});
    if (!before) return std::unexpected(before.error());
    before_ = FirstBy(std::move(*before), &inspections::BeforeFlightInspection::flight_inspection_id);
    // The order decides which row FirstBy keeps: of several checks for one inspection, the one
    // with the lowest id.
    auto prep = ReadIn(ctx_, x, inspections::FlightPrepCheckColumns(), "`flight_inspection_id` IN (?) ORDER BY `id`",
                       {db::In(inspection_ids)});
    if (!prep) return std::unexpected(prep.error());
    prep_ = FirstBy(std::move(*prep), &inspections::FlightPrepCheck::flight_inspection_id);
    return {};
  }

  const TakeoverResources& r_;
  const kernel::Context& ctx_;
  // Holds only the aircraft reached through a flight, by their id; those loaded with a header stay
  // in the header.
  std::unordered_map<Id, inspections::ReserveAc> reserves_;
  std::unordered_map<Id, std::pair<std::string, std::string>> shifts_;
  std::unordered_map<Id, fleet::LastDailyInspectionSummary> last_daily_;
  fleet::LatestFleetStatuses latest_;
  // Once this is set, the maps may be incomplete, and a gap in them looks just like a record that
  // does not exist.
  std::optional<kernel::Error> failed_;
  std::unordered_map<Id, inspections::FlightInspection> inspections_;
  // By inspection, then by helicopter file: whether that file is ticked as done.
  std::unordered_map<Id, inspections::ChecklistTicks> ticks_;
  // By helicopter and section. An ordered map, because the standard library has no hash for a
  // pair.
  std::map<std::pair<Id, std::string>, std::vector<fleet::HelicopterFile>> files_;
  std::unordered_map<Id, inspections::BeforeFlightInspection> before_;
  std::unordered_map<Id, inspections::FlightPrepCheck> prep_;
};

// The temporary OneReads lives until compose has returned, so the references it holds stay valid.
Result<std::string> TakeoverResources::composeTakeoverResource(const kernel::Context& ctx, const TakeoverAc& header,
                                                               const std::optional<flights::Flight>& flight) const {
  return compose(header, flight ? &*flight : nullptr, OneReads(*this, ctx));
}

// Gives one text per header, in the order of headers. One failure gives up the whole page; no
// shorter list is returned.
Result<std::vector<std::string>> TakeoverResources::composeTakeoverResources(
    const kernel::Context& ctx, const std::vector<TakeoverAc>& headers,
    const std::vector<const flights::Flight*>& flights) const {
  const PageReads reads(*this, ctx, headers, flights);
  // Has to come before the loop: compose would take unread data for absent data and write a
  // plausible but wrong resource.
  if (reads.Failed()) return std::unexpected(*reads.Failed());
  std::vector<std::string> out;
  out.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto resource = compose(headers[i], flights[i], reads);
    if (!resource) return std::unexpected(resource.error());
    out.push_back(std::move(*resource));
  }
  return out;
}

Result<std::string> TakeoverResources::compose(const TakeoverAc& header, const flights::Flight* flight,
                                               const Reads& reads) const {
  // The header's own aircraft wins; the flight's is read only when the header has none. Without
  // either, the aircraft ids and notes are left out and the helicopter's texts stay empty.
  std::optional<inspections::ReserveAc> ra = header.reserve_ac;
  if (!ra && flight && !flight->reserve_ac_id.Empty() && deps_.reserve) {
    auto read = reads.Reserve(flight->reserve_ac_id);
    if (!read) return std::unexpected(read.error());
    ra = std::move(*read);
  }
  std::optional<inspections::InspectionSummary> summary;
  if (ra && deps_.sections.inspections) {
    auto read = reads.Summary(*ra);
    if (!read) return std::unexpected(read.error());
    summary = std::move(*read);
  }
  // A flight that is not linked to a takeover counts as no flight for the crews and the duty date,
  // though its id is still written.
  const bool with_roster = flight && !flight->takeover_ac_id.Empty();

  std::pair<std::string, std::string> shift;
  if (!header.base_id.Empty() && deps_.pool) {
    auto read = reads.Shift(header.base_id);
    if (!read) return std::unexpected(read.error());
    shift = std::move(*read);
  }
  std::optional<org::Base> base = header.base;
  if (!header.base_id.Empty() && !base && deps_.bases) {
    auto read = reads.Base(header.base_id);
    if (!read) return std::unexpected(read.error());
    base = std::move(*read);
  }
  Id heli_id;
  std::string designation, identifier, type;
  if (ra) {
    if (ra->aircraft) {
      heli_id = ra->aircraft->id;
      designation = Trimmed(ra->aircraft->designation);
      identifier = Trimmed(ra->aircraft->identifier);
      type = Trimmed(ra->aircraft->type);
    }
    // When the aircraft row was not loaded, the helicopter is still known by id: its texts stay
    // empty, but the inspection and schedule reads can go ahead.
    if (heli_id.Empty()) heli_id = ra->aircraft_id;
  }
  const std::string heli_text = IDString(heli_id);
  std::optional<fleet::HelicopterLastDailyInspection> last;
  std::vector<fleet::MaintenanceScheduleAttributes> schedules;
  // With neither an id nor any text there is no helicopter to describe, so both reads are skipped.
  // Texts without an id pass this test, but each read then checks the id for itself.
  if (!heli_text.empty() || !designation.empty() || !identifier.empty() || !type.empty()) {
    std::vector<fleet::MaintenanceSchedule> sheet_schedules;
    if (deps_.reserve && !heli_id.Empty()) {
      auto read = reads.LastDailyInspection(heli_id);
      if (!read) return std::unexpected(read.error());
      last = std::move(*read);
    }
    if (deps_.fleet_status && !heli_id.Empty()) {
      auto read = reads.Schedules(heli_id);
      if (!read) return std::unexpected(read.error());
      sheet_schedules = std::move(*read);
    }
    // Also runs on an empty list, when there is no fleet status service or no sheet.
    schedules = fleet::fleetStatusMaintenanceSchedules(sheet_schedules);
  }

  std::string out;
  // Opened with an empty id; the takeover's id is written among the attributes instead.
  e::parts::OpenResource(out, "takeover", Id());
  {
    // The inner block ends the writer's life before CloseResource appends to the same string.
    e::AttributeWriter w(out);
    w.TextIfAny("id", IDString(header.id));
    if (flight) w.TextIfAny("flight_id", IDString(flight->id));
    if (ra) {
      w.TextIfAny("reserve_ac_id", IDString(ra->id));
      w.TextIfAny("flight_inspection_id", IDString(ra->inspection_id));
    }
    w.TextIfAny("shift_start", shift.first);
    w.TextIfAny("shift_end", shift.second);
    if (!header.base_id.Empty()) {
      w.TextIfAny("base_id", IDString(header.base_id));
      // A base that was not found still gives an object, holding its id alone; an empty base_id
      // leaves out both keys.
      w.Object("base", [&](e::AttributeWriter& b) {
        b.Text("id", IDString(header.base_id));
        if (!base) return;
        b.Text("type", "hems");
        b.TextIfAny("base_name", base->base_name);
        b.TextIfAny("base_abbreviation", Trimmed(base->base_abbreviation));
      });
    }
    // The duty date is the flight's, not a value of the header.
    if (with_roster) w.TextIfAny("duty_date", dateToString(Date(flight->date)));
    w.TextIfAny("helicopter_id", heli_text);
    // Written even without a helicopter, with empty texts, so readers need not test for the
    // object.
    w.Object("helicopter", [&](e::AttributeWriter& h) {
      h.Text("id", heli_text);
      h.Text("designation", designation);
      h.Text("identifier", identifier);
      h.Text("type", type);
      fleet::WriteLastDailyInspection(h, last);
      fleet::WriteMaintenanceSchedules(h, schedules);
    });
    // The notes shown for a takeover are those of its reserve aircraft.
    if (ra && ra->notes) w.TextIfAny("notes", *ra->notes);
    WriteRosterDetail(w, header, with_roster);
    w.Object("inspection", [&](e::AttributeWriter& i) {
      if (summary) {
        inspections::WriteInspectionSummary(i, *summary);
      } else {
        WriteEmptyInspectionSummary(i);
      }
    });
  }
  e::parts::CloseResource(out);
  return out;
}

}  // namespace roster
