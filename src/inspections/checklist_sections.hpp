#pragma once
// The checklist sections of a flight inspection: how far the ticks of one
// section's helicopter files go (the read side), and the checks and writes
// of one section's ticks (the write side). The reserve aircraft answers, the
// after-flight inspection answers and the takeover answers all build on it;
// it knows no HTTP and writes nothing to a client.
//
//   inspections::ChecklistSections sections(deps);
//   auto before = sections.buildInspectionChecklistSection(ctx, fi, heli, "bfi");   // or the read's error
//   auto summary = sections.buildCreateInspectionSummary(ctx, fi, heli);            // or the read's error
//   auto ok = sections.upsertInspectionFileChecklistSection(ctx, fi, heli, "afi", items, pointer, actor);
//   if (!ok) if (const auto* r = ok.error().As<inspections::ValidationError>()) ... // a refusal: answer it as it is
//            else ...                                                                 // a failure: the caller's shape
//
// A section ("bfi", "fpwb" or "afi") is the helicopter's files of it in
// position order, its template; the ticks are the flight inspection's file
// checklist rows, one per file. The write side's outcomes: success, a
// refusal (an error holding a ValidationError: status, title, detail and
// pointer, meant for the client as it is), or a failure (any other error,
// the store's own; the caller answers it in its own shape and never sends
// its text).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/entity/entity.hpp"
#include "files/storage/object_storage.hpp"
#include "fleet/helicopter_files/helicopter_file.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "inspections/before_flight.hpp"
#include "inspections/file_checklist.hpp"
#include "inspections/flight_inspection.hpp"
#include "inspections/prep_check.hpp"
#include "inspections/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

// One file of a section in an answer. Texts are empty where unknown.
struct ChecklistItem {
  std::string helicopter_file_id;  // canonical id
  std::string file_attachment_id;  // when the attachment is loaded
  std::string file_name;           // trimmed, when the attachment's file is loaded
  std::string download_url;        // of the file itself; empty without storage
  bool is_done = false;
};

// One section: every file in template order, and the ticked ones.
struct SectionSummary {
  std::int64_t total = 0;      // the number of files
  std::int64_t completed = 0;  // the number of ticked files
  std::vector<ChecklistItem> done;
  std::vector<ChecklistItem> items;
};

// The stored before-flight row as the summary shows it.
struct BeforeSectionFields : InspectionChecks {
  std::optional<double> fuel_amount;
  std::string fuel_unit;  // trimmed; "" for none
  std::optional<double> fuel_added_amount;
};

struct PrepareSectionFields {
  bool notam_briefing = false;
  bool weather_briefing = false;
  bool operational_flight_plan = false;
};

struct BeforeSection : SectionSummary {
  std::optional<BeforeSectionFields> fields;  // only with a before-flight row
};

struct PrepareSection : SectionSummary {
  std::optional<PrepareSectionFields> prepare_fields;  // only with a preparation row
};

// A flight inspection with its "bfi" and "fpwb" sections.
struct InspectionSummary {
  std::string id;               // canonical flight inspection id
  std::string inspection_date;  // YYYY-MM-DD in UTC
  BeforeSection before;
  PrepareSection prepare;
};

struct AircraftSummary {
  std::string id;
  std::string designation;  // trimmed, as identifier and type
  std::string identifier;
  std::string type;
  bool aog = false;
  bool is_active = false;
};

// One requested tick of a section.
struct FileChecklistItem {
  std::string helicopter_file_id;  // UUID text as sent
  bool is_done = false;
};

// The ticks of a flight inspection by helicopter file.
using ChecklistTicks = std::unordered_map<Id, bool>;

class ChecklistSections {
 public:
  // Every collaborator but storage is needed by some operation; an absent
  // helicopter service gives no aircraft summary. Without storage no item
  // has a download address.
  struct Dependencies {
    std::shared_ptr<flight_inspection::Service> inspections;
    std::shared_ptr<before_flight::Service> before;
    std::shared_ptr<prep_check::Service> prep;
    std::shared_ptr<file_checklist::Service> checklist;
    std::shared_ptr<fleet::helicopter::Service> helicopters;
    std::shared_ptr<fleet::helicopter_file::Service> helicopter_files;
    std::shared_ptr<files::DownloadURLStorage> storage;
  };

  explicit ChecklistSections(Dependencies deps) : deps_(std::move(deps)) {}

  // ---- read side ----

  // The files in the given order with their ticks (false when missing).
  SectionSummary buildChecklistSectionSummary(const kernel::Context& ctx,
                                              const std::vector<fleet::HelicopterFile>& files,
                                              const ChecklistTicks& ticks) const;
  // The inspection's ticks, then the helicopter's files of the section;
  // either read's error is returned.
  kernel::Result<SectionSummary> buildInspectionChecklistSection(const kernel::Context& ctx, const Id& inspection_id,
                                                                 const Id& helicopter_id,
                                                                 std::string_view section) const;
  // The inspection with its "bfi" and "fpwb" sections over the same ticks;
  // none when the inspection is missing. Any read that fails (the
  // inspection, its ticks, the files, a stage row) is the error.
  kernel::Result<std::optional<InspectionSummary>> buildCreateInspectionSummary(const kernel::Context& ctx,
                                                                                const Id& inspection_id,
                                                                                const Id& helicopter_id) const;
  // The summary of rows already read: the inspection, its ticks, the
  // helicopter's "bfi" and "fpwb" files in template order and the stage rows
  // (null for none). Pages of many inspections read these once for all.
  InspectionSummary assembleInspectionSummary(const kernel::Context& ctx, const FlightInspection& inspection,
                                              const ChecklistTicks& ticks,
                                              const std::vector<fleet::HelicopterFile>& bfi,
                                              const std::vector<fleet::HelicopterFile>& fpwb,
                                              const BeforeFlightInspection* before, const FlightPrepCheck* prep) const;
  // None without a helicopter service, for an empty id, or when the
  // helicopter is missing; a failed read is the error.
  kernel::Result<std::optional<AircraftSummary>> buildAircraftSummary(const kernel::Context& ctx,
                                                                      const Id& helicopter_id) const;

  // ---- write side ----

  // Whether items tick every file of the section exactly once. A failed
  // read of the files is a failure (answered 400 "Validation failed");
  // refusals are 422 "Validation error" at pointer: a count that differs
  // from the files, then per item in order the first of "not done",
  // "invalid UUID", "does not belong", "duplicated". No files and no items
  // pass.
  kernel::Result<void> validateInspectionChecklistSectionComplete(const kernel::Context& ctx, const Id& helicopter_id,
                                                                  std::string_view section,
                                                                  const std::vector<FileChecklistItem>& items,
                                                                  std::string_view pointer) const;
  // Gives every file of the section its row with the requested tick (a
  // file listed twice: the later item wins; an unlisted file keeps its row's
  // tick, a new row starts not done), written in template order with actor
  // as author. Refusals at pointer: an item id that is no UUID (before any
  // write), then a file outside the section (after the writes, which stay:
  // the caller's transaction decides). Rows of other sections are left alone.
  // Failures of the reads and writes are returned as they come.
  kernel::Result<void> upsertInspectionFileChecklistSection(const kernel::Context& ctx, const Id& inspection_id,
                                                            const Id& helicopter_id, std::string_view section,
                                                            const std::vector<FileChecklistItem>& items,
                                                            std::string_view pointer, const Id& actor) const;
  // Deletes, in row order, the inspection's rows of the section's files;
  // the first error stops it (rows deleted before it stay).
  kernel::Result<void> deleteInspectionFileChecklistSection(const kernel::Context& ctx, const Id& inspection_id,
                                                            const Id& helicopter_id, std::string_view section) const;

 private:
  kernel::Result<ChecklistTicks> ReadTicks(const kernel::Context& ctx, const Id& inspection_id) const;

  Dependencies deps_;
};

// ---- answers ----

// Each check that is set, under its name, in the given order (by default the
// one InspectionChecks declares).
void WriteInspectionChecks(core::entity::AttributeWriter& w, const InspectionChecks& checks,
                           std::span<const InspectionCheck> order = kInspectionChecks);
// One item: helicopter_file_id, file_attachment_id, file_name,
// download_url (the middle three left out when empty), is_done.
void WriteChecklistItem(core::entity::AttributeWriter& w, const ChecklistItem& item);
// total, completed, done_file_checklist (left out when empty), fields
// (only with a before-flight row; each member left out when NULL, fuel_unit
// when empty), file_checklist (always, [] without files).
void WriteBeforeSection(core::entity::AttributeWriter& w, const BeforeSection& section);
// The same, with prepare_fields (its three flags whenever the row exists).
void WritePrepareSection(core::entity::AttributeWriter& w, const PrepareSection& section);
// id, inspection_date (left out when empty), before, prepare.
void WriteInspectionSummary(core::entity::AttributeWriter& w, const InspectionSummary& summary);
// id, designation, identifier, type, aog, is_active; all always.
void WriteAircraftSummary(core::entity::AttributeWriter& w, const AircraftSummary& summary);

}  // namespace inspections
