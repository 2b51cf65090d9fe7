/*
 * Builds, validates, stores and writes out the file checklists of a flight inspection. The files
 * listed for a helicopter and section act as the template; the inspection's checklist rows only
 * say which of them are done. The read side joins the two into summaries, the write side checks
 * sent items against the template and brings the rows in line with it, and the Write functions
 * turn summaries into answer attributes. No method here opens a transaction: ctx is handed on to
 * each repository call, so a caller that needs several writes to stand or fall together has to
 * provide one.
 */
#include "inspections/checklist_sections.hpp"

#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "files/storage/download_urls.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace inspections {

using kernel::Result;
using kernel::handlers::IDString;

namespace {

constexpr std::string_view kValidationTitle = "Validation error";

// Wraps a ValidationError, so a caller can recover status, detail and pointer from the
// kernel::Error. The pointer is the caller's, as the same checks serve more than one section.
kernel::Error SectionRefusal(std::string detail, std::string_view pointer) {
  return kernel::Error(
      std::make_shared<ValidationError>(422, std::string(kValidationTitle), std::move(detail), std::string(pointer)));
}

// Shared by the validating and the storing method, so both refuse an id with the same words.
const std::string kInvalidUUID = "helicopter_file_id is invalid UUID";
const std::string kForeignFile = "helicopter_file_id does not belong to selected helicopter/section";

// The id of the trimmed text, or none.
std::optional<Id> ParseFileID(std::string_view text) {
  // The parse error is dropped because callers answer with kInvalidUUID and their own pointer.
  auto id = Id::Parse(kernel::text::TrimSpace(text));
  if (!id) return std::nullopt;
  return *id;
}

std::unordered_set<Id> IdsOf(const std::vector<fleet::HelicopterFile>& files) {
  std::unordered_set<Id> ids;
  for (const auto& f : files) ids.insert(f.id);
  return ids;
}

// YYYY-MM-DD of the UTC day of t.
std::string DayText(TimePoint t) {
  // Rounds down to midnight, also for times before 1970: one hour before the epoch gives
  // 1969-12-31, where truncation toward zero would give 1970-01-01.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  // Zero padding keeps the width fixed, so 5 March 2024 gives "2024-03-05", ten characters and the
  // terminator.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return buf;
}

void WriteItems(core::entity::AttributeWriter& w, std::string_view key, const std::vector<ChecklistItem>& items) {
  w.Array(key, [&](core::entity::ArrayWriter& a) {
    for (const auto& item : items) a.Object([&](core::entity::AttributeWriter& o) { WriteChecklistItem(o, item); });
  });
}

// total, completed, done_file_checklist; then middle(w); then file_checklist.
template <class Middle>
void WriteSection(core::entity::AttributeWriter& w, const SectionSummary& s, Middle middle) {
  // The order of these calls is the order of the members in the answer; middle is where a section
  // adds its own object. The done list is left out when empty, whereas file_checklist is written
  // even without items.
  w.Number("total", s.total);
  w.Number("completed", s.completed);
  if (!s.done.empty()) WriteItems(w, "done_file_checklist", s.done);
  middle(w);
  WriteItems(w, "file_checklist", s.items);
}

}  // namespace

// ---- read side ----

SectionSummary ChecklistSections::buildChecklistSectionSummary(const kernel::Context& ctx,
                                                               const std::vector<fleet::HelicopterFile>& files,
                                                               const ChecklistTicks& ticks) const {
  // Walks the files, not the ticks: the items keep the order of the files, and a tick for a file
  // outside this section is never looked at. That is why one tick map can serve several sections.
  // Three files with one of them done give total 3 and completed 1.
  SectionSummary s;
  s.items.reserve(files.size());
  for (const auto& f : files) {
    ChecklistItem item;
    item.helicopter_file_id = IDString(f.id);
    // A file without a stored row keeps the is_done value that a new ChecklistItem starts with.
    if (auto tick = ticks.find(f.id); tick != ticks.end()) item.is_done = tick->second;
    // A file may lack an attachment, and an attachment may lack its file record; the item is
    // listed either way, with the attachment details it has.
    if (f.file_attachment) {
      item.file_attachment_id = IDString(f.file_attachment->id);
      if (const auto& file = f.file_attachment->file) {
        item.file_name = kernel::text::Trimmed(file->name);
        item.download_url = files::ResolveFileManagerDownloadURLs(ctx, deps_.storage.get(), &*file).original_url;
      }
    }
    // Copied into the done list before the move below empties item; swapping the two lines would
    // store a moved-from item.
    if (item.is_done) s.done.push_back(item);
    s.items.push_back(std::move(item));
  }
  s.total = static_cast<std::int64_t>(s.items.size());
  s.completed = static_cast<std::int64_t>(s.done.size());
  return s;
}

// Reads the rows of the whole inspection, not of one section. Should a file have several rows, the
// last one listed decides.
Result<ChecklistTicks> ChecklistSections::ReadTicks(const kernel::Context& ctx, const Id& inspection_id) const {
  auto rows = deps_.checklist->ListByInspectionID(ctx, inspection_id);
  if (!rows) return std::unexpected(rows.error());
  ChecklistTicks ticks;
  for (const auto& r : *rows) ticks[r.helicopter_file_id] = r.is_done;
  return ticks;
}

Result<SectionSummary> ChecklistSections::buildInspectionChecklistSection(const kernel::Context& ctx,
                                                                          const Id& inspection_id,
                                                                          const Id& helicopter_id,
                                                                          std::string_view section) const {
  auto ticks = ReadTicks(ctx, inspection_id);
  if (!ticks) return std::unexpected(ticks.error());
  auto files = deps_.helicopter_files->ListByHelicopterAndSection(ctx, helicopter_id, section);
  if (!files) return std::unexpected(files.error());
  return buildChecklistSectionSummary(ctx, *files, *ticks);
}

// Reads the ticks once and uses them for both sections. The first failing read ends the method, so
// a summary is never built from part of the data.
Result<std::optional<InspectionSummary>> ChecklistSections::buildCreateInspectionSummary(
    const kernel::Context& ctx, const Id& inspection_id, const Id& helicopter_id) const {
  auto inspection = deps_.inspections->GetByID(ctx, inspection_id);
  if (!inspection) return std::unexpected(inspection.error());
  // An unknown inspection is a success without a value, which the caller must tell apart from an
  // error.
  if (!*inspection) return std::optional<InspectionSummary>();
  auto ticks = ReadTicks(ctx, inspection_id);
  if (!ticks) return std::unexpected(ticks.error());
  auto bfi = deps_.helicopter_files->ListByHelicopterAndSection(ctx, helicopter_id, fleet::kSectionBeforeFirstFlight);
  if (!bfi) return std::unexpected(bfi.error());
  auto fpwb = deps_.helicopter_files->ListByHelicopterAndSection(ctx, helicopter_id, fleet::kSectionFlightPreparation);
  if (!fpwb) return std::unexpected(fpwb.error());
  auto before = deps_.before->GetByFlightInspectionID(ctx, inspection_id);
  if (!before) return std::unexpected(before.error());
  auto prep = deps_.prep->GetByFlightInspection(ctx, inspection_id);
  if (!prep) return std::unexpected(prep.error());
  // The pointers refer to values held by the local results and are null when a stage was not
  // recorded. They stay valid for this call, and the summary returned holds copies.
  return assembleInspectionSummary(ctx, **inspection, *ticks, *bfi, *fpwb, *before ? &**before : nullptr,
                                   *prep ? &**prep : nullptr);
}

// Does no repository reads itself, so a caller that has already loaded the records can use it
// directly. before and prep may be null; their part of the summary then stays unset and is left
// out of the answer.
InspectionSummary ChecklistSections::assembleInspectionSummary(
    const kernel::Context& ctx, const FlightInspection& inspection, const ChecklistTicks& ticks,
    const std::vector<fleet::HelicopterFile>& bfi, const std::vector<fleet::HelicopterFile>& fpwb,
    const BeforeFlightInspection* before, const FlightPrepCheck* prep) const {
  InspectionSummary out;
  out.id = IDString(inspection.id);
  out.inspection_date = DayText(inspection.inspection_date);
  // The cast assigns only the shared SectionSummary part of the section; its own fields are filled
  // further down.
  static_cast<SectionSummary&>(out.before) = buildChecklistSectionSummary(ctx, bfi, ticks);
  static_cast<SectionSummary&>(out.prepare) = buildChecklistSectionSummary(ctx, fpwb, ticks);
  if (before) {
    const BeforeFlightInspection& b = *before;
    BeforeSectionFields fields;
    static_cast<InspectionChecks&>(fields) = b;
    fields.fuel_amount = b.fuel_amount;
    // An absent unit and a blank one both become empty text, which WriteBeforeSection passes to
    // TextIfAny.
    fields.fuel_unit = kernel::text::Trimmed(b.fuel_unit.value_or(""));
    fields.fuel_added_amount = b.fuel_added_amount;
    out.before.fields = std::move(fields);
  }
  if (prep) {
    out.prepare.prepare_fields = PrepareSectionFields{.notam_briefing = prep->notam_briefing,
                                                      .weather_briefing = prep->weather_briefing,
                                                      .operational_flight_plan = prep->operational_flight_plan};
  }
  return out;
}

Result<std::optional<AircraftSummary>> ChecklistSections::buildAircraftSummary(const kernel::Context& ctx,
                                                                               const Id& helicopter_id) const {
  // Without a helicopter repository or an id there is nothing to look up, so the answer is "none"
  // without a read. An id that matches no helicopter gives the same answer, and only a failed read
  // is an error.
  if (!deps_.helicopters || helicopter_id.Empty()) return std::optional<AircraftSummary>();
  auto heli = deps_.helicopters->GetByID(ctx, helicopter_id);
  if (!heli) return std::unexpected(heli.error());
  if (!*heli) return std::optional<AircraftSummary>();
  const fleet::Helicopter& h = **heli;
  return AircraftSummary{.id = IDString(h.id),
                         .designation = kernel::text::Trimmed(h.designation),
                         .identifier = kernel::text::Trimmed(h.identifier),
                         .type = kernel::text::Trimmed(h.type),
                         .aog = h.air_on_ground,
                         .is_active = h.is_active};
}

// ---- write side ----

Result<void> ChecklistSections::validateInspectionChecklistSectionComplete(const kernel::Context& ctx,
                                                                           const Id& helicopter_id,
                                                                           std::string_view section,
                                                                           const std::vector<FileChecklistItem>& items,
                                                                           std::string_view pointer) const {
  // Accepts the items only if they name every file of the section exactly once and all are done;
  // it stores nothing. Equal counts, known ids and no repeats together prove that no file is
  // missing. For files A and B, the items A, A pass the count but are refused at the second A. A
  // section without files accepts only an empty list.
  auto files = deps_.helicopter_files->ListByHelicopterAndSection(ctx, helicopter_id, section);
  if (!files) return std::unexpected(files.error());
  if (items.size() != files->size()) {
    return kernel::Fail(SectionRefusal(
        "file_checklist must include all helicopter files for this section and every item must be marked done",
        pointer));
  }
  const auto template_ids = IdsOf(*files);
  std::unordered_set<Id> seen;
  for (const auto& item : items) {
    // Tested before the id is parsed, so an item that is both not done and malformed is refused as
    // not done.
    if (!item.is_done) return kernel::Fail(SectionRefusal("file_checklist item must be marked done", pointer));
    const auto id = ParseFileID(item.helicopter_file_id);
    if (!id) return kernel::Fail(SectionRefusal(kInvalidUUID, pointer));
    if (!template_ids.contains(*id)) return kernel::Fail(SectionRefusal(kForeignFile, pointer));
    if (!seen.insert(*id).second) return kernel::Fail(SectionRefusal("helicopter_file_id is duplicated", pointer));
  }
  return {};
}

Result<void> ChecklistSections::upsertInspectionFileChecklistSection(const kernel::Context& ctx,
                                                                     const Id& inspection_id, const Id& helicopter_id,
                                                                     std::string_view section,
                                                                     const std::vector<FileChecklistItem>& items,
                                                                     std::string_view pointer, const Id& actor) const {
  // Brings the rows of one section in line with the sent items, file by file. Take file A with a
  // row not done, B without a row and C with a row done: sending only A as done updates A, creates
  // B as not done and leaves C alone. Unlike validateInspectionChecklistSectionComplete, it takes
  // partial lists and items that are not done.
  auto files = deps_.helicopter_files->ListByHelicopterAndSection(ctx, helicopter_id, section);
  if (!files) return std::unexpected(files.error());

  std::vector<Id> requested_order;
  std::unordered_map<Id, bool> requested;
  requested_order.reserve(items.size());
  for (const auto& item : items) {
    const auto id = ParseFileID(item.helicopter_file_id);
    // Malformed ids are refused here, before the first write; ids foreign to the section are
    // refused after the loop over the files.
    if (!id) return kernel::Fail(SectionRefusal(kInvalidUUID, pointer));
    requested_order.push_back(*id);
    requested[*id] = item.is_done;  // the later item wins
  }

  auto rows = deps_.checklist->ListByInspectionID(ctx, inspection_id);
  if (!rows) return std::unexpected(rows.error());
  // The pointers lead into *rows, so that vector must not grow or shrink while by_file is in use.
  // emplace keeps the first row if a file has several.
  std::unordered_map<Id, FlightInspectionFileChecklist*> by_file;
  for (auto& r : *rows) by_file.emplace(r.helicopter_file_id, &r);

  for (const auto& f : *files) {
    const auto asked = requested.find(f.id);
    if (auto found = by_file.find(f.id); found != by_file.end()) {
      FlightInspectionFileChecklist& row = *found->second;
      // A file the request does not mention keeps its stored state, so omitting an item never
      // unticks it.
      const bool target = asked != requested.end() ? asked->second : row.is_done;
      // Skipping unchanged rows saves a write and keeps updated_by naming the user who last
      // changed the tick.
      if (target == row.is_done) continue;
      row.is_done = target;
      row.updated_by = actor;
      if (auto saved = deps_.checklist->Update(ctx, row); !saved) return saved;
      continue;
    }
    // Every file of the section gets a row, also one nobody asked about, which starts as not done.
    FlightInspectionFileChecklist row;
    row.flight_inspection_id = inspection_id;
    row.helicopter_file_id = f.id;
    row.is_done = asked != requested.end() && asked->second;
    row.created_by = row.updated_by = actor;
    if (auto made = deps_.checklist->Create(ctx, row); !made) return made;
  }

  const auto template_ids = IdsOf(*files);
  for (const auto& id : requested_order) {
    if (!template_ids.contains(id)) return kernel::Fail(SectionRefusal(kForeignFile, pointer));
  }
  return {};
}

// The rows are listed for the whole inspection, so the section's file ids select which ones go.
// Rows of other sections stay, as do rows whose file is no longer listed for this one. The first
// failed deletion ends the loop.
Result<void> ChecklistSections::deleteInspectionFileChecklistSection(const kernel::Context& ctx,
                                                                     const Id& inspection_id, const Id& helicopter_id,
                                                                     std::string_view section) const {
  auto files = deps_.helicopter_files->ListByHelicopterAndSection(ctx, helicopter_id, section);
  if (!files) return std::unexpected(files.error());
  auto rows = deps_.checklist->ListByInspectionID(ctx, inspection_id);
  if (!rows) return std::unexpected(rows.error());
  const auto template_ids = IdsOf(*files);
  for (const auto& r : *rows) {
    if (!template_ids.contains(r.helicopter_file_id)) continue;
    if (auto gone = deps_.checklist->Delete(ctx, r.id); !gone) return gone;
  }
  return {};
}

// ---- answers ----

void WriteInspectionChecks(core::entity::AttributeWriter& w, const InspectionChecks& checks,
                           std::span<const InspectionCheck> order) {
  // order names each check and points to its member, so the caller decides which checks appear and
  // in what sequence.
  for (const auto& check : order) w.FlagIfSet(check.name, checks.*check.member);
}

void WriteChecklistItem(core::entity::AttributeWriter& w, const ChecklistItem& item) {
  w.Text("helicopter_file_id", item.helicopter_file_id);
  w.TextIfAny("file_attachment_id", item.file_attachment_id);
  w.TextIfAny("file_name", item.file_name);
  w.TextIfAny("download_url", item.download_url);
  w.Flag("is_done", item.is_done);
}

void WriteBeforeSection(core::entity::AttributeWriter& w, const BeforeSection& section) {
  // The lambda runs between the counters and file_checklist, so "fields" lands there, and it
  // writes nothing when the stage was not recorded.
  WriteSection(w, section, [&](core::entity::AttributeWriter& m) {
    if (!section.fields) return;
    const BeforeSectionFields& f = *section.fields;
    m.Object("fields", [&](core::entity::AttributeWriter& o) {
      WriteInspectionChecks(o, f);
      // Tests presence, not value: an amount of 0 is written, an absent one is left out.
      if (f.fuel_amount) o.Real("fuel_amount", *f.fuel_amount);
      o.TextIfAny("fuel_unit", f.fuel_unit);
      if (f.fuel_added_amount) o.Real("fuel_added_amount", *f.fuel_added_amount);
    });
  });
}

void WritePrepareSection(core::entity::AttributeWriter& w, const PrepareSection& section) {
  WriteSection(w, section, [&](core::entity::AttributeWriter& m) {
    if (!section.prepare_fields) return;
    const PrepareSectionFields& f = *section.prepare_fields;
    m.Object("prepare_fields", [&](core::entity::AttributeWriter& o) {
      // Once the preparation was recorded all three flags are written, including false ones;
      // without a record the whole object is missing.
      o.Flag("notam_briefing", f.notam_briefing);
      o.Flag("weather_briefing", f.weather_briefing);
      o.Flag("operational_flight_plan", f.operational_flight_plan);
    });
  });
}

void WriteInspectionSummary(core::entity::AttributeWriter& w, const InspectionSummary& summary) {
  w.Text("id", summary.id);
  w.TextIfAny("inspection_date", summary.inspection_date);
  // Both section objects are written even if neither stage was recorded, since they also carry the
  // file lists and counts.
  w.Object("before", [&](core::entity::AttributeWriter& o) { WriteBeforeSection(o, summary.before); });
  w.Object("prepare", [&](core::entity::AttributeWriter& o) { WritePrepareSection(o, summary.prepare); });
}

void WriteAircraftSummary(core::entity::AttributeWriter& w, const AircraftSummary& summary) {
  w.Text("id", summary.id);
  w.Text("designation", summary.designation);
  w.Text("identifier", summary.identifier);
  w.Text("type", summary.type);
  w.Flag("aog", summary.aog);
  w.Flag("is_active", summary.is_active);
}

}  // namespace inspections
