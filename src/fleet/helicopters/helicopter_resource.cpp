/*
 * Builds the JSON answer for one helicopter in two stages: the builders collect a
 * HelicopterResource from the row, its photo's download addresses and the inspection provider, and
 * the writers turn that value into text without reading anything more.
 * helicopterResourceWithStorage comes first and fills the status and schedules as they stand
 * without a fleet status. applyHelicopterFleetStatus may then replace those two, so it has to run
 * before HelicopterResourceJSON. Both take the booking flag from the caller and must be given the
 * same one, because is_in_use is stored only by the first while the status is derived by each.
 */
#include "fleet/helicopters/helicopter_resource.hpp"


#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "files/storage/download_urls.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace fleet {

namespace e = core::entity;

namespace {

// The result is a string of its own, so it does not depend on how long s lives.
std::string ResourceTrim(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

}  // namespace

// Id and name are filled independently: a user whose name was not read still shows the id beside
// an empty name.
HelicopterAuditUser helicopterAuditUser(const Id& id, std::string_view name) {
  return {kernel::handlers::IDString(id), ResourceTrim(name)};
}

kernel::Result<std::optional<HelicopterLastDailyInspection>> readHelicopterLastDailyInspection(
    const kernel::Context& ctx, HelicopterLastDailyInspectionProvider* provider, const Id& helicopter_id) {
  using Out = std::optional<HelicopterLastDailyInspection>;
  // Both cases count as success without a value, so the provider is not asked about an empty id.
  if (!provider || helicopter_id.Empty()) return Out();
  auto summary = provider->GetLastDailyInspectionSummaryByHelicopterID(ctx, helicopter_id);
  // The answer has two layers: a failed read is passed on as the error, while a successful read
  // without a summary becomes an empty optional, later written as null.
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return Out();
  return Out(helicopterLastDailyInspectionOf(**summary));
}

// Both time texts are formatted from the same s.inspected_at, so they describe one instant; the
// other fields are copied unchanged.
HelicopterLastDailyInspection helicopterLastDailyInspectionOf(const LastDailyInspectionSummary& s) {
  return HelicopterLastDailyInspection{
      .inspection_id = s.inspection_id,
      .status = s.status,
      .inspector_id = s.inspector_id,
      .inspector_name = s.inspector_name,
      .inspector_license_no = s.inspector_license_no,
      .base_id = s.base_id,
      .base_abbreviation = s.base_abbreviation,
      .base_name = s.base_name,
      .base_type = s.base_type,
      .inspected_at = kernel::handlers::TimeStringOrEmpty(s.inspected_at),
      .utc_time = kernel::handlers::ClockMinutes(s.inspected_at),
      .inspection_files_checklist_completed = s.inspection_files_checklist_completed,
      .inspection_files_checklist_total = s.inspection_files_checklist_total,
  };
}

kernel::Result<HelicopterResource> helicopterResourceWithStorage(const kernel::Context& ctx,
                                                                 files::DownloadURLStorage* storage,
                                                                 HelicopterLastDailyInspectionProvider* provider,
                                                                 const Helicopter& row, bool is_in_use) {
  HelicopterResource r{.row = row, .is_in_use = is_in_use};
  // Points into row's own attachment instead of copying it; null when there is no attachment or
  // the attachment came without its file.
  const files::File* file =
      row.foto_attachment && row.foto_attachment->file ? &*row.foto_attachment->file : nullptr;
  // Either an id or a loaded file is enough for a photo. With an id alone the block carries the
  // uuid, empty addresses and no size; with neither, foto stays unset and the JSON has no such
  // key.
  if (!row.foto_attachment_id.Empty() || file) {
    HelicopterFoto foto{.uuid = kernel::handlers::IDString(row.foto_attachment_id)};
    if (file) {
      auto urls = files::ResolveFileManagerDownloadURLs(ctx, storage, file);
      foto.download_url = ResourceTrim(urls.original_url);
      // Trimming turns a blank address into "", which is what the JSON writer tests to leave the
      // thumbnail out.
      foto.thumbnail_download_url = ResourceTrim(urls.thumbnail_url);
      foto.original_size_bytes = urls.original_size_bytes;
    }
    r.foto = std::move(foto);
  }
  // IsMCF keeps its default because no fleet status is at hand yet; applyHelicopterFleetStatus
  // derives the status again with it.
  r.status = row.DeriveStatus({.IsBook = is_in_use});
  r.created_by = helicopterAuditUser(row.created_by, row.created_by_name);
  r.updated_by = helicopterAuditUser(row.updated_by, row.updated_by_name);
  // A failure here drops the whole resource built so far, so a caller cannot mistake an unread
  // inspection for a missing one.
  auto inspected = readHelicopterLastDailyInspection(ctx, provider, row.id);
  if (!inspected) return std::unexpected(inspected.error());
  r.last_daily_inspection = std::move(*inspected);
  // The empty list yields the placeholder schedules, so the attribute is filled even if no fleet
  // status is applied later.
  r.maintenance_schedules = fleetStatusMaintenanceSchedules({});
  return r;
}

// With a null latest the schedules already in r stay, but the status is still derived again. For a
// booked helicopter that is not AOG, a sheet with mcf set gives "mcf", and no sheet gives
// "booked".
void applyHelicopterFleetStatus(HelicopterResource& r, const Helicopter& row, bool is_in_use,
                                const FleetStatus* latest) {
  if (latest) r.maintenance_schedules = fleetStatusMaintenanceSchedules(latest->maintenance_schedules);
  r.status = row.DeriveStatus({.IsBook = is_in_use, .IsMCF = latest && latest->mcf});
}

void WriteLastDailyInspection(e::AttributeWriter& w, const std::optional<HelicopterLastDailyInspection>& last) {
  if (!last) {
    w.Null("last_daily_inspection");
    return;
  }
  const auto& l = *last;
  w.Object("last_daily_inspection", [&](e::AttributeWriter& o) {
    if (!l.inspection_id.empty()) o.Text("inspection_id", l.inspection_id);
    o.Text("status", l.status);
    // The list holds pointers into l, which outlives the call, so no text is copied. Empty texts
    // are skipped one by one: an inspector known only by name gets just the "name" member.
    const auto members = [](e::AttributeWriter& m,
                            std::initializer_list<std::pair<const char*, const std::string*>> list) {
      for (auto [key, value] : list) {
        if (!value->empty()) m.Text(key, *value);
      }
    };
    o.Object("inspector", [&](e::AttributeWriter& m) {
      members(m, {{"id", &l.inspector_id}, {"name", &l.inspector_name}, {"license_no", &l.inspector_license_no}});
    });
    o.Object("base", [&](e::AttributeWriter& m) {
      members(m, {{"id", &l.base_id},
                  {"base_abbreviation", &l.base_abbreviation},
                  {"base_name", &l.base_name},
                  {"type", &l.base_type}});
    });
    o.Text("inspected_at", l.inspected_at);
    o.Text("utc_time", l.utc_time);
    o.Object("inspection_files_checklist", [&](e::AttributeWriter& m) {
      m.Number("completed", l.inspection_files_checklist_completed);
      m.Number("total", l.inspection_files_checklist_total);
    });
  });
}

std::string HelicopterResourceJSON(const HelicopterResource& r) {
  const Helicopter& h = r.row;
  std::string out;
  e::parts::OpenResource(out, "helicopter", h.id);
  {
    // The writer appends to out, and the enclosing block ends its life before CloseResource
    // appends to the same string. Keep that order, or the closing text could land ahead of the
    // writer's end.
    e::AttributeWriter w(out);
    w.Text("designation", h.designation);
    w.Text("identifier", h.identifier);
    w.Text("type", h.type);
    w.Number("sortkey", h.sortkey);
    // Engines, AOG reason and note lose their key when empty, whereas designation, identifier and
    // type are written even as "".
    if (!h.engine_1.empty()) w.Text("engine_1", h.engine_1);
    if (!h.engine_2.empty()) w.Text("engine_2", h.engine_2);
    w.Real("consumption_lt_min", h.consumption_lt_min);
    for (auto [key, value] : {std::pair{"nr1", h.nr1}, std::pair{"nr2", h.nr2}, std::pair{"lh", h.lh},
                              std::pair{"rh", h.rh}, std::pair{"mgb", h.mgb}, std::pair{"igb", h.igb},
                              std::pair{"tgb", h.tgb}}) {
      w.Flag(key, value);
    }
    w.Number("utc_offset", h.utc_offset);
    if (r.foto) {
      w.Object("foto", [&](e::AttributeWriter& f) {
        f.Text("uuid", r.foto->uuid);
        f.Text("download_url", r.foto->download_url);
        if (!r.foto->thumbnail_download_url.empty()) f.Text("thumbnail_download_url", r.foto->thumbnail_download_url);
        // The test is on the optional, not the number, so a known size of 0 is still written.
        if (r.foto->original_size_bytes) f.Number("original_size_bytes", *r.foto->original_size_bytes);
      });
    }
    w.Flag("dry", h.dry);
    w.Flag("aog", h.air_on_ground);
    // Written apart from the status because the status shows only the strongest state: a booked
    // AOG helicopter has is_in_use true and status "aog".
    w.Flag("is_in_use", r.is_in_use);
    w.Text("status", r.status);
    if (!h.aog_reason.empty()) w.Text("aog_reason", h.aog_reason);
    if (!h.note.empty()) w.Text("note", h.note);
    w.Flag("is_active", h.is_active);
    // The pairs hold pointers to avoid copying the users. Both objects are written even when id
    // and name are empty.
    for (auto [key, user] : {std::pair{"created_by", &r.created_by}, std::pair{"updated_by", &r.updated_by}}) {
      w.Object(key, [&](e::AttributeWriter& u) {
        u.Text("id", user->id);
        u.Text("name", user->name);
      });
    }
    w.Text("created_at", kernel::handlers::TimeStringOrEmpty(h.created_at));
    w.Text("updated_at", kernel::handlers::TimeStringOrEmpty(h.updated_at));
    WriteLastDailyInspection(w, r.last_daily_inspection);
    WriteMaintenanceSchedules(w, r.maintenance_schedules);
  }
  e::parts::CloseResource(out);
  return out;
}

}  // namespace fleet
