/*
 * Describes the on-site record of a HEMS mission to the generic entity layer, with its two link
 * sets, and ties the record's writes to the lifecycle of the attached files. Files are claimed
 * inside the write's transaction, so a failed claim takes the write down with it. They are
 * released only after the commit, so a write that is rolled back never lets go of files the stored
 * record still names. Both steps compare the attachment ids from before the write with those after
 * it.
 */
#include "hems/operational_data.hpp"

#include "core/entity/relations.hpp"
#include "core/entity/errors.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "files/errors.hpp"

namespace hems {

namespace {

namespace e = core::entity;
using OD = HEMSOperationalData;

// With cascading keys a link row goes when the record or the row it points at is removed from the
// database, and it follows a changed key.
constexpr auto kCascade = core::db::FkAction::Cascade;

// The column default agrees with the false the struct's flags start with, and the column cannot
// hold null, so "not stated" and "no" are the same value.
e::Field<OD> Flag(std::string json, bool OD::*member) {
  return e::Attr(std::move(json), member).NotNull().Default("false");
}

// As the column is never null and defaults to 0, a value that was not given cannot be told from a
// measured 0.
e::Field<OD> Real(std::string json, double OD::*member) {
  return e::Attr(std::move(json), member).NotNull().Default("0");
}

// The reference may be left out, since it is neither required nor NotNull. The message is for an
// id that cannot be parsed; one that names no row fails on the foreign key and is answered from
// OperationalDataRelationFields.
e::Field<OD> ReferenceField(std::string json, kernel::Id OD::*member) {
  return e::Attr(std::move(json), member).Index().OmitEmpty().Message("invalid UUID");
}

// A link set of the record: rows with their own id and times, owned by
// operational_data_id, repeats dropped by their text, both keys cascading.
e::LinkTable LinkRows(e::LinkTable link) {
  // These settings replace whatever the caller put in the same members; the caller supplies the
  // table, the target and the index names.
  link.owner = "operational_data_id";
  link.row_id = true;
  // A request naming the ids A, A and B links A and B once each.
  link.dedupe = e::Dedupe::Text;
  link.on_update = link.on_delete = kCascade;
  return link;
}

// The answer for operational files that name no attachment.
const relationFieldError kFilesNotFound{"/data/attributes/file_attachment_ids",
                                        "one or more file_attachment_ids reference data that does not exist"};

// Without an earlier row, as on a create, nothing was named before, so the list is empty and each
// id of the new row counts as added.
std::vector<kernel::Id> PreviousFiles(const OD* before) {
  return before ? before->file_attachment_ids : std::vector<kernel::Id>();
}

// Inside the write's transaction: the files of the attachments the record
// names now become active under their files' locks. An attachment, or its
// file, gone meanwhile is refused as one that names nothing is, and the
// write with it.
kernel::Result<void> ClaimFiles(const std::shared_ptr<files::AttachmentService>& file_manager,
                                const kernel::Context& tx, const OD* before, const OD& row) {
  // Both lists are handed over so that the call can tell added attachments from kept ones: with A
  // and B before and B and C now, C is the new one.
  auto claimed =
      files::activateAttachmentReferences(tx, file_manager.get(), PreviousFiles(before), row.file_attachment_ids,
                                          row.updated_by);
  // The error is read only when the claim failed. Any failure other than a missing file is passed
  // on unchanged, so a database error is not reported as the client's mistake.
  if (claimed || !claimed.error().Is(files::ErrFileNotFound())) return claimed;
  // Uses the same text and pointer as a broken file_attachment_id key, so a client gets one answer
  // whether the attachment never existed or vanished during the write.
  return kernel::Fail(e::Refuse(422, "Validation error", kFilesNotFound.Detail, kFilesNotFound.Pointer));
}

// After a committed write: the files of the attachments the record no
// longer names are reconciled (all of them after a delete).
kernel::Result<void> ReleaseFiles(const std::shared_ptr<files::AttachmentService>& file_manager,
                                  const kernel::Context& ctx, e::Change change, const OD* before, const OD& row) {
  // The row of a delete can still carry its attachment ids, so the list is emptied by hand. With A
  // and B before, an update to B and C releases A, while a delete releases A and B.
  const std::vector<kernel::Id> now = change == e::Change::Delete ? std::vector<kernel::Id>() : row.file_attachment_ids;
  // A delete records its author in deleted_by, so updated_by would name whoever made the last
  // change before it.
  const kernel::Id& actor = change == e::Change::Delete ? row.deleted_by : row.updated_by;
  return files::releaseAttachmentReferences(ctx, file_manager.get(), PreviousFiles(before), now, actor);
}

}  // namespace

// The link sets are listed by the column of their link rows, "force_present_id" and
// "file_attachment_id", while the pointers name the plural request fields. The column names must
// stay equal to the targets given to LinkRows in the entity.
const RelationFieldTable& OperationalDataRelationFields() {
  static const RelationFieldTable fields = RelationFields({
      {"land_id", "lands", {"/data/attributes/land_id", "land_id references data that does not exist"}},
      {"vocation_id", "vocations", {"/data/attributes/vocation_id", "vocation_id references data that does not exist"}},
      {"state_id", "federal_states", {"/data/attributes/state_id", "state_id references data that does not exist"}},
      {"force_present_id",
       "forces_present",
       {"/data/attributes/force_present_ids", "one or more force_present_ids reference data that does not exist"}},
      {"file_attachment_id", "attachments", kFilesNotFound},
  });
  return fields;
}

// Returned by value and built anew on each call, because the hooks depend on the file manager
// passed in. Each hook keeps its own shared pointer, so the manager lives at least as long as the
// entity's hooks.
e::Entity<OD> HEMSOperationalDataEntity(std::shared_ptr<files::AttachmentService> file_manager) {
  // With first_refusal_only and the create's check order, a create that lacks both time and
  // location is answered for time alone. The attachment links hide their ids and show their rows
  // under "files", so the name a client writes differs from the one it reads.
  return {
      .type = "hems_operational_data",
      .table = "hems_operational_data",
      .route = "/hems-operational-data",
      .permission = "operation",
      .errors = {.codes = e::Codes::General, .write_failure = RelationWriteFailure(OperationalDataRelationFields())},
      .fields =
          {
              e::Attr("time", &OD::time).NotNull().Required().Sortable().Message("time must be in RFC3339 format"),
              ReferenceField("land_id", &OD::land_id),
              ReferenceField("vocation_id", &OD::vocation_id),
              e::Links("force_present_ids", &OD::force_present_ids,
                       LinkRows({.table = "hems_operational_data_forces_present",
                                 .target = "force_present_id",
                                 .references = "forces_present",
                                 .unique_index = "uq_hems_operational_force_present",
                                 .owner_index = "idx_hems_operational_force_present_data_id",
                                 .target_index = "idx_hems_operational_force_present_fp_id"}))
                  .OmitEmpty(),
              ReferenceField("state_id", &OD::state_id),
              e::Attr("location", &OD::location).Size(255).NotNull().Required().Searchable().Sortable(),
              e::Attr("postcode", &OD::postcode).Size(32).OmitEmpty(),
              e::Attr("notes", &OD::notes).Type("text").Searchable(),
              Flag("darkness", &OD::darkness),
              Flag("false_information", &OD::false_information),
              Flag("fog", &OD::fog),
              Flag("precipitation", &OD::precipitation),
              Flag("mountain_use", &OD::mountain_use),
              Flag("wind", &OD::wind),
              Flag("nfo_search", &OD::nfo_search),
              Flag("landing_site_search", &OD::landing_site_search),
              Real("temperature", &OD::temperature),
              Real("altitude", &OD::altitude),
              e::Attr("terrain_index", &OD::terrain_index).Size(255).Searchable(),
              Flag("rope_recovery", &OD::rope_recovery),
              Flag("night_flight", &OD::night_flight),
              Flag("instrument_flight", &OD::instrument_flight),
              e::Attr("additional_info", &OD::additional_info).Type("text").Searchable(),
              e::Links("file_attachment_ids", &OD::file_attachment_ids,
                       LinkRows({.table = "hems_operational_files",
                                 .target = "file_attachment_id",
                                 .references = "attachments",
                                 .ids_shown = false,
                                 .unique_index = "uq_hems_operational_file",
                                 .owner_index = "idx_hems_operational_files_data_id",
                                 .target_index = "idx_hems_operational_files_attachment_id",
                                 .rows_shown = "files"}))
                  .OmitEmpty(),
          },
      .foreign_keys = {SetNullReference("land_id", "lands"), SetNullReference("vocation_id", "vocations"),
                       SetNullReference("state_id", "federal_states")},
      .rules = {.update_checks_id = false,
                .omit_empty_authors = true,
                .authors_as_ids = true,
                .reference_guard = false,
                .update_nulls = e::Rules::Nulls::Ignore,
                .first_refusal_only = true,
                .check_order = {.create = {"time", "location"}}},
      .hooks = {.before_commit_from = [file_manager](const kernel::Context& tx, e::Change, const OD* before,
                                                     const OD& row) { return ClaimFiles(file_manager, tx, before, row); },
                .after_commit_from = [file_manager](
                                         const kernel::Context& ctx, e::Change change, const OD* before,
                                         const OD& row) { return ReleaseFiles(file_manager, ctx, change, before, row); }},
      .list = {.search = {"filter[search]", "search"}, .order = e::NoOrder, .datatable = {.order = e::NoOrder}},
      .routes = {.get = true, .nested = true},
  };
}

}  // namespace hems
