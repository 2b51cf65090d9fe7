/*
 * Turns checklist and item views into JSON resource texts, and failures into coded error answers.
 * The small writers add members to an object that the caller has opened, so the grouped listing
 * and the single resources share them. Invalid, NotFound and ServiceFailure each build an error
 * object and send it through writeAirRescuerChecklistErrors, which hands it on with the table of
 * codes. Because the table is keyed by status and by title or detail text, the wording of a
 * message takes part in choosing its code.
 */
#include "inspections/air_rescuer_checklist/checklist_resources.hpp"

#include "core/entity/parts.hpp"
#include "inspections/air_rescuer_checklist/checklist_handler.hpp"
#include "inspections/air_rescuer_checklist/scope.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace inspections {

namespace e = core::entity;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;

// The rows of a status end with an Otherwise row that catches the texts not named before it, and
// the last row covers the remaining statuses. A 422 with detail "scope_code is invalid" has its
// own code, while the listing's category message matches no phrase and falls to the validation
// code. Rewording a message means checking its row here.
const std::vector<e::ErrorRow>& AirRescuerChecklistErrorTable() {
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "AIR_RESCUER_CHECKLIST_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "AIR_RESCUER_CHECKLIST_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "AIR_RESCUER_CHECKLIST_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, "AIR_RESCUER_CHECKLIST_DELETE_FAILED"},
      {400, e::Title, {"list failed", "get failed"}, "AIR_RESCUER_CHECKLIST_LIST_FAILED"},
      {400, e::Title, {"reorder failed"}, "AIR_RESCUER_CHECKLIST_REORDER_FAILED"},
      {400, e::Otherwise, {}, "AIR_RESCUER_CHECKLIST_INVALID_PAYLOAD"},
      {404, e::Detail, {"item not found"}, "AIR_RESCUER_CHECKLIST_ITEM_NOT_FOUND"},
      {404, e::Detail, {"base not found"}, "AIR_RESCUER_CHECKLIST_BASE_NOT_FOUND"},
      {404, e::Otherwise, {}, "AIR_RESCUER_CHECKLIST_NOT_FOUND"},
      {422, e::Detail, {"scope_code is required"}, "AIR_RESCUER_CHECKLIST_SCOPE_REQUIRED"},
      {422, e::Detail, {"scope_code is invalid"}, "AIR_RESCUER_CHECKLIST_SCOPE_INVALID"},
      {422, e::Detail, {"title is required"}, "AIR_RESCUER_CHECKLIST_TITLE_REQUIRED"},
      {422, e::Detail, {"name is required"}, "AIR_RESCUER_CHECKLIST_NAME_REQUIRED"},
      {422, e::Detail, {"id does not match path"}, "AIR_RESCUER_CHECKLIST_ID_MISMATCH"},
      {422, e::Detail, {"invalid uuid"}, "AIR_RESCUER_CHECKLIST_INVALID_UUID"},
      {422, e::Otherwise, {}, "AIR_RESCUER_CHECKLIST_VALIDATION_FAILED"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

namespace {

// Uses the same table as inferAirRescuerChecklistErrorCode, so a written answer and an inferred
// code rest on the same rows.
const e::ErrorFamily& Family() {
  static const e::ErrorFamily family{
      .module = "27", .prefix = "AIR_RESCUER_CHECKLIST", .table = AirRescuerChecklistErrorTable()};
  return family;
}

}  // namespace

// Works out a code without writing an answer. Only title and detail are set on the probe object,
// as these are the texts the rows look at.
e::ErrorCode inferAirRescuerChecklistErrorCode(int status, std::string_view title, std::string_view detail) {
  ErrorObject o{.title = std::string(title), .detail = std::string(detail)};
  return e::ChooseErrorCode(AirRescuerChecklistErrorTable(), status, o);
}

Result<void> writeAirRescuerChecklistErrors(Exchange& ex, int status, std::vector<ErrorObject> objects) {
  return e::WriteFamilyErrors(ex.Res(), Family(), status, std::move(objects));
}

namespace air_rescuer_checklist {

// The author's text comes from names, so the caller must have looked up created_by beforehand, as
// the listing does for headers and items together.
void WriteAuthorAndTimes(e::AttributeWriter& w, const Id& created_by, const std::optional<TimePoint>& created_at,
                         const std::optional<TimePoint>& updated_at,
                         const kernel::handlers::UUIDStringsOrEmpty& names) {
  w.TextIfAny("created_by", names.Of(created_by));
  w.TextIfAny("created_at", kernel::handlers::TimeStringOrEmpty(created_at));
  w.TextIfAny("updated_at", kernel::handlers::TimeStringOrEmpty(updated_at));
}

// For items nested in a checklist: they have no resource envelope of their own, so the id is
// written as a plain member.
void WriteItemMembers(e::AttributeWriter& w, const ChecklistItemView& item,
                      const kernel::handlers::UUIDStringsOrEmpty& names) {
  w.TextIfAny("id", kernel::handlers::IDString(item.id));
  w.TextIfAny("name", kernel::text::TrimSpace(item.name));
  if (item.position != 0) w.Number("position", item.position);
  WriteAuthorAndTimes(w, item.created_by, item.created_at, item.updated_at, names);
}

// The member is called "bases" but holds a single object, not an array.
void WriteBaseInfo(e::AttributeWriter& w, const Id& id, std::string_view name, std::string_view abbreviation,
                   std::string_view category) {
  w.Object("bases", [&](e::AttributeWriter& b) {
    b.TextIfAny("id", kernel::handlers::IDString(id));
    b.TextIfAny("base_name", kernel::text::TrimSpace(name));
    b.TextIfAny("base_abbreviation", kernel::text::TrimSpace(abbreviation));
    b.TextIfAny("base_category", kernel::text::TrimSpace(category));
  });
}

// Items are written in the order given and are not matched against the header, so the caller
// passes the items of this checklist already sorted.
std::string ChecklistResource(const ChecklistHeaderView& header, const std::vector<ChecklistItemView>& items,
                              const kernel::handlers::UUIDStringsOrEmpty& names) {
  std::string out;
  core::entity::parts::OpenResource(out, "air_rescuer_checklist", header.id);
  {
    // The block ends the writer before CloseResource adds to the same string; without it the
    // writer would still be alive at that point.
    e::AttributeWriter w(out);
    WriteBaseInfo(w, header.hems_base_id, header.base_name, header.base_abbreviation, header.base_category);
    w.TextIfAny("scope_code", AirRescuerChecklistScopeCodeEN(header.scope_code));
    w.TextIfAny("scope_code_de", AirRescuerChecklistScopeCodeDE(header.scope_code));
    w.TextIfAny("title", kernel::text::TrimSpace(header.title));
    if (header.position != 0) w.Number("position", header.position);
    w.Array("items", [&](e::ArrayWriter& a) {
      for (const auto& item : items) a.Object([&](e::AttributeWriter& o) { WriteItemMembers(o, item, names); });
    });
    WriteAuthorAndTimes(w, header.created_by, header.created_at, header.updated_at, names);
  }
  core::entity::parts::CloseResource(out);
  return out;
}

// The id goes into the envelope through OpenResource, so the members carry checklist_id in its
// place and WriteItemMembers is not used here.
std::string ItemResource(const ChecklistItemView& item, const kernel::handlers::UUIDStringsOrEmpty& names) {
  std::string out;
  core::entity::parts::OpenResource(out, "air_rescuer_checklist_item", item.id);
  {
    e::AttributeWriter w(out);
    w.TextIfAny("checklist_id", kernel::handlers::IDString(item.checklist_id));
    w.TextIfAny("name", kernel::text::TrimSpace(item.name));
    if (item.position != 0) w.Number("position", item.position);
    WriteAuthorAndTimes(w, item.created_by, item.created_at, item.updated_at, names);
  }
  core::entity::parts::CloseResource(out);
  return out;
}

// Answers 422 with a pointer to the offending input, such as "/query/base_id". The answer is
// complete afterwards, so the caller must stop.
Result<void> Invalid(Exchange& ex, std::string detail, std::string pointer) {
  return writeAirRescuerChecklistErrors(ex, 422,
                                        {core::entity::parts::Invalid(std::move(detail), std::move(pointer))});
}

// The detail picks the code: "item not found" and "base not found" have their own rows, and other
// texts get the general not-found code.
Result<void> NotFound(Exchange& ex, std::string detail) {
  return writeAirRescuerChecklistErrors(ex, 404, {ErrorObject{.title = "Not found", .detail = std::move(detail)}});
}

// The status comes from the service error and not from the caller. For a 400 the title chooses the
// code, so it should match one of the title phrases in the table.
Result<void> ServiceFailure(Exchange& ex, std::string_view title, const kernel::Error& err,
                            std::string_view not_found_detail) {
  auto answer = kernel::apperrors::BuildServiceErrorObject(title, err, not_found_detail);
  return writeAirRescuerChecklistErrors(ex, answer.status, {std::move(answer.object)});
}

}  // namespace air_rescuer_checklist

}  // namespace inspections
