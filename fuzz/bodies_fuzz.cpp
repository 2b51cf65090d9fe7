// The request bodies that handlers read by hand rather than through the
// entity frame: the takeover and duty roster documents and the crew delete
// filters, the user update's given attributes, the role link bodies, the
// Entra settings' upsert, the file manager's bulk data and its
// single-or-bulk test, the helicopter, fleet status, reserve aircraft and
// after-flight inspection bodies, the helicopter file bodies in their single
// and bulk forms, the bodies that the base and mission handlers decode by
// their own attribute tables, and those of the air rescuer checklist
// handlers. The first byte picks the reader; the rest is
// the body. Properties: a refused body is an error value with a text (or an
// answer of 400 or 422 written), never a crash; an
// accepted one keeps the reader's promises, and one that has a JSON form
// here (helicopter, fleet status, reserve aircraft, after-flight inspection,
// the attribute tables, the helicopter file bodies) holds in that form what
// the body sent, and written again reads back the same.
#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.hpp"
#include "access/user_routes.hpp"
#include "core/entity/parts.hpp"
#include "directory/master_settings/master_settings_routes.hpp"
#include "driver.hpp"
#include "files/handler_support.hpp"
#include "files/shared_answers.hpp"
#include "fleet/helicopter_files/helicopter_file_handler.hpp"
#include "fleet/helicopters/helicopter_handler.hpp"
#include "fleet/status/fleet_status_handler.hpp"
#include "flights/mission_handler.hpp"
#include "inspections/air_rescuer_checklist/checklist_handler.hpp"
#include "inspections/reserve_ac_handler.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"
#include "org/bases/base_handler.hpp"
#include "roster/crew_rules.hpp"
#include "roster/duty_roster_handler.hpp"
#include "roster/takeover_handler.hpp"

namespace json = boost::json;
namespace e = core::entity;

namespace {

// True for an accepted result as well, so a caller can check it before it looks at the value. Only
// an error with an empty message fails.
template <class T>
bool RefusedWithText(const kernel::Result<T>& r) {
  return r || !r.error().Message().empty();
}

namespace hf = fleet::helicopter_file;

// A refused helicopter file body: 400 without a pointer, or 422 at "/data".
template <class T>
bool RefusedWithText(const hf::BodyResult<T>& r) {
  // Overload resolution picks this form by the reader's result type, which lets ReadsBackTheSame
  // call RefusedWithText for the helicopter file readers and the others alike.
  if (r) return true;
  const auto& e = r.error();
  if (e.title.empty() || e.detail.empty()) return false;
  // Status and pointer are tied together: a 400 that carries a pointer fails, and so does a 422
  // that points anywhere but at "/data".
  return (e.status == 400 && e.pointer.empty()) || (e.status == 422 && e.pointer == "/data");
}

// Reads a takeover and checks that no crew entry of an accepted one carries a date. The first
// takeover seed gives its pilot a shift_date of 2026-03-12, so the reader has to refuse that body
// or hand the pilot over without the date.
void Takeover(std::string_view text) {
  auto b = roster::ReadTakeoverBody(text);
  fuzz::Check(RefusedWithText(b));
  // An accepted takeover may come without a roster, and then there is no crew to look at.
  if (!b || !b->roster_detail) return;
  // A takeover's crew is for its own day.
  for (const auto* list : {&b->roster_detail->doctor, &b->roster_detail->rescuer, &b->roster_detail->helper})
    for (const auto& entry : *list) fuzz::Check(!entry.shift_date);
  for (const auto& pilot : b->roster_detail->pilot) fuzz::Check(!pilot.shift_date);
}

void DutyRoster(std::string_view text) {
  auto doc = roster::ReadDutyRosterDocument(text);
  fuzz::Check(RefusedWithText(doc));
  // The document has a bad mark of its own besides the error value. Both have to agree: a document
  // returned as accepted must not be marked.
  if (doc) fuzz::Check(!doc->bad);
}

// Each name once (a name may come escaped, so the text is not searched).
void UserUpdate(std::string_view text) {
  // GivenAttributes returns a plain list with no error value, so the check holds for malformed
  // text too. Each name is compared with those before it: for three names the pairs are (1,0),
  // (2,0) and (2,1).
  const auto given = access_admin::GivenAttributes(text);
  for (std::size_t i = 0; i < given.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) fuzz::Check(given[i] != given[j]);
  }
}

// Shared check of the two role link forms, which differ in the resource type, the member name and
// whether that member is one text or a list. Status 0 stands for an accepted body.
void Link(std::string_view text, std::string_view type, std::string_view member, e::Kind kind) {
  const auto read = access_admin::links::ReadLinkRequest(text, type, member, kind);
  fuzz::Check(read.status == 0 || read.status == 400 || read.status == 422);
  // The equality works both ways: a refusal without errors fails, and so does an accepted body
  // that still lists some.
  fuzz::Check((read.status == 0) == read.errors.empty());
  if (read.status == 0) fuzz::Check(read.member.Given());
}
void RoleLink(std::string_view text) { Link(text, "role_permission", "permission_id", e::Kind::Text); }
void RoleLinkBulk(std::string_view text) {
  Link(text, "role_assign_permission_bulk", "permission_ids", e::Kind::TextList);
}

// Same status convention as the role links: 0 is accepted, and errors are present exactly when the
// body is refused. The input is looked at only after acceptance.
void EntraUpsert(std::string_view text) {
  const auto read = directory::ReadEntraUpsertBody(text);
  fuzz::Check(read.status == 0 || read.status == 400 || read.status == 422);
  fuzz::Check((read.status == 0) == read.errors.empty());
  if (read.status != 0) return;
  const auto& in = read.input;
  // These five must be non-empty once the body is accepted. Nothing is asked of the client secret,
  // which the first Entra seed sends as null.
  for (const auto* required : {&in.TenantID, &in.ClientID, &in.RedirectURL, &in.Authority, &in.Scopes})
    fuzz::Check(!required->empty());
}

// The file manager's bulk data read from a request; refused, the answer is
// written. A body the reader accepts is the bulk form to the single-or-bulk
// test.
void FilesData(std::string_view text) {
  kernel::http::Request req;
  req.method = "POST";
  req.path = "/api/v1/file-manager/x";
  // The path has no query part, so the target is the same text.
  req.target = req.path;
  req.body = std::string(text);
  kernel::http::Response res;
  // The exchange works on req and res declared above it. The answer DataArray writes on refusal is
  // read from res afterwards.
  kernel::http::Exchange ex(req, res, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
  const auto list = files::handlers::DataArray(ex);
  // Runs on the raw text whether or not DataArray accepted it, so its own refusals are checked for
  // a text in both cases.
  const auto bulk = files::isJSONAPIDataArrayPayload(text);
  fuzz::Check(RefusedWithText(bulk));
  if (!list) {
    // DataArray reports a refusal through the response, not through an error value, so a missing
    // list with an untouched response fails here.
    fuzz::Check((res.status == 400 || res.status == 422) && !res.body.empty());
    return;
  }
  // An empty array may not pass as accepted: the seed {"data":[]} has to end in the refusal branch
  // above.
  fuzz::Check(!list->empty());
  for (const auto& item : *list) fuzz::Check(item.is_object());
  // The agreement is checked in one direction only. A body that DataArray refuses may still count
  // as bulk, because the two functions need not refuse for the same reasons.
  fuzz::Check(bulk && *bulk);
}

// The helicopter body as the reader gives it, written back as JSON.
std::string Written(const fleet::HelicopterBody& r) {
  // Members are written only where the reader set them, so that AsSent can tell a value the reader
  // made up from one that was sent. A field added to HelicopterBody has to be added here and in
  // Same, or neither check covers it.
  json::object attributes;
  const auto& a = r.attributes;
  for (auto [key, value] :
       {std::pair{"designation", &a.designation}, std::pair{"identifier", &a.identifier}, std::pair{"type", &a.type},
        std::pair{"engine_1", &a.engine_1}, std::pair{"engine_2", &a.engine_2}, std::pair{"file_uuid", &a.file_uuid},
        std::pair{"aog_reason", &a.aog_reason}, std::pair{"note", &a.note}}) {
    // value points to an optional: *value asks whether it is set, **value is the text inside.
    if (*value) attributes[key] = **value;
  }
  for (auto [key, value] :
       {std::pair{"nr1", &a.nr1}, std::pair{"nr2", &a.nr2}, std::pair{"lh", &a.lh}, std::pair{"rh", &a.rh},
        std::pair{"mgb", &a.mgb}, std::pair{"igb", &a.igb}, std::pair{"tgb", &a.tgb}, std::pair{"dry", &a.dry},
        std::pair{"aog", &a.aog}, std::pair{"is_active", &a.is_active}}) {
    if (*value) attributes[key] = **value;
  }
  if (a.consumption) attributes["consumption_lt_min"] = *a.consumption;
  if (a.utc_offset) attributes["utc_offset"] = *a.utc_offset;
  // The sort key has three states: not sent (no member), sent as null (null) and sent with a
  // number. Writing null for the first would lose the difference that sortkey_set keeps, and Same
  // would fail on the second read.
  if (a.sortkey_set) attributes["sortkey"] = a.sortkey ? json::value(*a.sortkey) : json::value(nullptr);
  json::object data;
  if (r.type) data["type"] = *r.type;
  if (r.id) data["id"] = *r.id;
  // Written even when it is empty. AsSent lets {} stand for attributes that were not sent, since
  // an object without members counts as empty.
  data["attributes"] = std::move(attributes);
  json::object doc;
  doc["data"] = std::move(data);
  return json::serialize(doc);
}

// Compares field by field, including any, which Written does not put into the JSON. The second
// read therefore has to arrive at the same any from the members alone.
bool Same(const fleet::HelicopterBody& x, const fleet::HelicopterBody& y) {
  const auto& a = x.attributes;
  const auto& b = y.attributes;
  return x.type == y.type && x.id == y.id && a.designation == b.designation && a.identifier == b.identifier &&
         a.type == b.type && a.engine_1 == b.engine_1 && a.engine_2 == b.engine_2 && a.file_uuid == b.file_uuid &&
         a.aog_reason == b.aog_reason && a.note == b.note && a.sortkey_set == b.sortkey_set && a.sortkey == b.sortkey &&
         a.consumption == b.consumption && a.nr1 == b.nr1 && a.nr2 == b.nr2 && a.lh == b.lh && a.rh == b.rh &&
         a.mgb == b.mgb && a.igb == b.igb && a.tgb == b.tgb && a.dry == b.dry && a.aog == b.aog &&
         a.is_active == b.is_active && a.utc_offset == b.utc_offset && a.any == b.any;
}

// An empty value: what the readers give for an absent or null member.
bool Empty(const json::value& v) {
  // Numbers and arrays are not empty here, not even 0 or []. Writers whose reader turns an absent
  // member into 0 or an empty list must leave that member out, as UploadItem and
  // WrittenAfterFlight do.
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_string().empty();
  if (v.is_bool()) return !v.get_bool();
  if (v.is_object()) {
    // An object is empty when all its members are, at any depth: {"a":{"b":""}} is empty,
    // {"a":{"b":0}} is not.
    for (const auto& member : v.get_object())
      if (!Empty(member.value())) return false;
    return true;
  }
  return false;
}

// Whether each member of the written form is in the body as sent, with the
// same value (numbers as doubles); an empty one may stand for an absent or
// null member. A reader that puts a value where the body did not, or
// changes it, fails this.
bool AsSent(const json::value& written, const json::value* sent) {
  // The comparison goes from written to sent. Written {"note":""} against {} passes, written
  // {"aog":true} against {} fails. Members that were sent but not written go unnoticed, so an
  // unknown attribute in the body does no harm.
  if (sent == nullptr || sent->is_null()) return Empty(written);
  if (written.is_object()) {
    if (!sent->is_object()) return false;
    // if_contains gives a null pointer for a member that was not sent, and the recursive call
    // treats that as absent.
    for (const auto& member : written.get_object())
      if (!AsSent(member.value(), sent->get_object().if_contains(member.key()))) return false;
    return true;
  }
  if (written.is_array()) {
    // Arrays are stricter than objects: length and order must match, so a reader that drops or
    // reorders an item fails here.
    if (!sent->is_array() || sent->get_array().size() != written.get_array().size()) return false;
    for (std::size_t i = 0; i < written.get_array().size(); ++i)
      if (!AsSent(written.get_array()[i], &sent->get_array()[i])) return false;
    return true;
  }
  // The reader may hold a number as a double where the text had an integer, so 3 and 3.0 must
  // match. The price is precision: beyond 2^53 neighbouring integers can compare equal, as
  // 9223372036854775807 and 9223372036854775806 do.
  if (written.is_number() && sent->is_number()) return written.to_number<double>() == sent->to_number<double>();
  // Reached by texts, flags, nulls and mixed kinds. There is no conversion, so a text "1" that was
  // read as the number 1 fails.
  return written == *sent;
}
// Parses both sides with Boost.JSON and compares the trees. The error code overload reports bad
// text without throwing.
bool AsSent(std::string_view written, std::string_view sent) {
  boost::system::error_code ec;
  const json::value w = json::parse(written, ec);
  if (ec) return false;
  // A body that the reader accepts but Boost.JSON cannot parse counts as a failure. Of duplicate
  // names Boost.JSON keeps the last, so the reader has to hold that one too.
  const json::value s = json::parse(sent, ec);
  return !ec && AsSent(w, &s);
}

void Helicopter(std::string_view text) {
  auto r = fleet::ReadHelicopterBody(text);
  fuzz::Check(RefusedWithText(r));
  if (!r) return;
  // The two checks find different faults. This one finds values that the reader invented or
  // altered; the second read finds values that do not survive being written and read again.
  fuzz::Check(AsSent(Written(*r), text));
  auto again = fleet::ReadHelicopterBody(Written(*r));
  fuzz::Check(again && Same(*r, *again));
}

// A reader's result as sent, and the reader run again on its JSON form:
// the same form, so nothing the reader gave was lost or changed on the way.
template <class Read, class Write>
void ReadsBackTheSame(std::string_view text, Read read, Write written) {
  // Compares the JSON forms and not the structs, so the body types need no equality operator. What
  // a writer leaves out is not compared, so a new field of a body type needs its line in the
  // writer.
  auto r = read(text);
  fuzz::Check(RefusedWithText(r));
  if (!r) return;
  const std::string once = written(*r);
  fuzz::Check(AsSent(once, text));
  auto again = read(once);
  // A comparison of texts works because a writer inserts its members in a fixed order and a
  // Boost.JSON object keeps insertion order.
  fuzz::Check(again && written(*again) == once);
}

// An unset optional adds no member at all. Writing null instead would also pass AsSent, but it
// would claim a member that the body may not have had.
void Put(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}
void Put(json::object& o, std::string_view key, const std::optional<bool>& v) {
  if (v) o[key] = *v;
}
void Put(json::object& o, std::string_view key, const std::optional<double>& v) {
  if (v) o[key] = *v;
}

// {"data":{"type":..,"id":..,"attributes":attributes}}
std::string Document(const std::optional<std::string>& type, const std::optional<std::string>& id,
                     std::optional<json::object> attributes) {
  // Common envelope of the JSON:API bodies. It always writes data, even when type, id and
  // attributes are all missing.
  json::object data;
  Put(data, "type", type);
  Put(data, "id", id);
  // No attributes and empty attributes are different documents: nullopt leaves the member out, an
  // empty object writes {}. WrittenAfterFlight needs the first form.
  if (attributes) data["attributes"] = std::move(*attributes);
  json::object doc;
  doc["data"] = std::move(data);
  return json::serialize(doc);
}

std::string WrittenFleetStatus(const fleet::FleetStatusBody& b) {
  json::object a;
  Put(a, "helicopter_id", b.attributes.helicopter_id);
  Put(a, "mcf", b.attributes.mcf);
  Put(a, "nsr", b.attributes.nsr);
  // A list that is set but empty is written as []. AsSent does not take [] for an absent member,
  // so the reader may give an empty list only where the body had one.
  if (const auto& list = b.attributes.maintenance_schedules) {
    // The reference points into a, where a later insertion may move the values. It therefore lives
    // only inside this block and is done before files is added.
    json::array& out = a["maintenance_schedules"].emplace_array();
    for (const auto& m : *list)
      out.push_back(
          json::object{{"inspection_type", m.inspection_type}, {"type", m.type}, {"due", m.due}, {"ext", m.ext}});
  }
  if (const auto& list = b.attributes.files) {
    json::array& out = a["files"].emplace_array();
    // Both members are written even if the body had only one. The first fleet status seed sends a
    // file without an id, so if it is accepted, the id has to come out empty to pass AsSent.
    for (const auto& f : *list) out.push_back(json::object{{"id", f.id}, {"file_attachment_id", f.file_attachment_id}});
  }
  return Document(b.type, b.id, std::move(a));
}
void FleetStatus(std::string_view text) { ReadsBackTheSame(text, fleet::ReadFleetStatusBody, WrittenFleetStatus); }

// Goes through the table of names and member pointers, so a check added to kInspectionChecks is
// covered here without a change. It serves the reserve aircraft's before stage and the
// after-flight stage.
void PutChecks(json::object& o, const inspections::InspectionChecks& c) {
  for (const auto& check : inspections::kInspectionChecks) Put(o, check.name, c.*check.member);
}
// An item without is_done may read as false, which AsSent takes as empty; true without a sent
// value fails.
json::array Checklist(const std::vector<inspections::FileChecklistItem>& items) {
  json::array out;
  for (const auto& i : items)
    out.push_back(json::object{{"helicopter_file_id", i.helicopter_file_id}, {"is_done", i.is_done}});
  return out;
}

std::string WrittenReserveAc(const inspections::ReserveAcBody& b) {
  // Attributes are written for every body. The delete seed has none, so its form gains an empty
  // attributes object, which AsSent allows and the second read must give back unchanged.
  json::object a;
  Put(a, "helicopter_id", b.helicopter_id);
  Put(a, "flight_id", b.flight_id);
  if (const auto& in = b.inspection) {
    // i stays valid while a gets no further member. The same holds one level down: before is
    // finished before the insertion of prepare can move it.
    json::object& i = a["inspection"].emplace_object();
    Put(i, "inspection_date", in->inspection_date);
    if (const auto& before = in->before) {
      json::object& o = i["before"].emplace_object();
      PutChecks(o, *before);
      Put(o, "fuel_amount", before->fuel_amount);
      Put(o, "fuel_unit", before->fuel_unit);
      Put(o, "fuel_added_amount", before->fuel_added_amount);
      Put(o, "note", before->note);
      // Here the list is optional, so an empty one that was sent is written as [], unlike the
      // after-flight list, which cannot tell the two apart.
      if (before->file_checklist) o["file_checklist"] = Checklist(*before->file_checklist);
    }
    if (const auto& prepare = in->prepare) {
      json::object& o = i["prepare"].emplace_object();
      Put(o, "notam_briefing", prepare->notam_briefing);
      Put(o, "weather_briefing", prepare->weather_briefing);
      Put(o, "operational_flight_plan", prepare->operational_flight_plan);
      if (prepare->file_checklist) o["file_checklist"] = Checklist(*prepare->file_checklist);
    }
  }
  return Document(b.type, b.id, std::move(a));
}
void ReserveAc(std::string_view text) { ReadsBackTheSame(text, inspections::ReadReserveAcBody, WrittenReserveAc); }

// Without attributes the body has no data.attributes object.
std::string WrittenAfterFlight(const inspections::AfterFlightInspectionBody& b) {
  // Writing {} here could read back with has_attributes set and so change the result. The seed
  // {"data":{"type":"last_flights_inspection"}} takes this path when it is accepted.
  if (!b.has_attributes) return Document(b.type, b.id, std::nullopt);
  json::object a;
  Put(a, "flight_inspection_id", b.flight_inspection_id);
  Put(a, "ac_oil_upload_liter", b.request.stage.ac_oil_upload_liter);
  // The stage is used as the set of checks it contains; its oil amount and note are not in the
  // table and are written on their own.
  PutChecks(a, b.request.stage);
  Put(a, "note", b.request.stage.note);
  // An absent list and an empty one read alike.
  if (!b.request.file_checklist.empty()) a["file_checklist"] = Checklist(b.request.file_checklist);
  return Document(b.type, b.id, std::move(a));
}
void AfterFlight(std::string_view text) {
  ReadsBackTheSame(text, inspections::ReadAfterFlightInspectionBody, WrittenAfterFlight);
}

// The helicopter file records as data objects. An absent or null text
// reads as empty and an absent size as 0, so those are written as read.
json::object UploadItem(const hf::UploadIntentBulkInput& r) {
  json::object a{{"name", r.name}, {"content_type", r.content_type}};
  // A size of 0 may mean that none was sent, and AsSent does not take 0 as empty, so writing it
  // would fail such a body. Leaving it out also passes where 0 was sent, since only written
  // members are compared. A size of -1 is written and must match.
  if (r.size_bytes != 0) a["size_bytes"] = r.size_bytes;
  return {{"type", r.type}, {"attributes", std::move(a)}};
}
json::object CancelItem(const hf::CancelUploadInput& r) {
  return {{"type", r.type}, {"attributes", json::object{{"upload_intent_uuid", r.upload_intent_uuid}}}};
}
json::object CreateItem(const hf::CreateBulkInput& r) {
  // These four are plain texts and always written; an empty one passes for a member that was not
  // sent. Position and folder are optional and appear only when set, so a null position is left
  // out.
  json::object a{{"section", r.section},
                 {"helicopter_id", r.helicopter_id},
                 {"upload_intent_uuid", r.upload_intent_uuid},
                 {"file_name", r.file_name}};
  if (r.position) a["position"] = *r.position;
  Put(a, "folder_uuid", r.folder_uuid);
  return {{"type", r.type}, {"attributes", std::move(a)}};
}
json::object UpdateItem(const hf::UpdateInput& r) {
  // In an update every attribute is optional: an absent one must stay absent, because an empty
  // text would read back as a given value.
  json::object a;
  Put(a, "section", r.section);
  if (r.position) a["position"] = *r.position;
  Put(a, "helicopter_id", r.helicopter_id);
  Put(a, "file_name", r.file_name);
  return {{"type", r.type}, {"id", r.id}, {"attributes", std::move(a)}};
}
// A deletion carries no attributes, so type and id are the whole record.
json::object DeleteItem(const hf::DeleteInput& r) { return {{"type", r.type}, {"id", r.id}}; }

template <class Item>
auto Single(Item item) {
  // Makes a document writer from an item writer. The item function is captured by value, since the
  // returned lambda outlives this call's parameter.
  return [item](const auto& r) { return json::serialize(json::object{{"data", item(r)}}); };
}
template <class Item>
auto Bulk(Item item) {
  // Keeps the order of the records, which AsSent compares index by index with the array that was
  // sent.
  return [item](const auto& records) {
    json::array data;
    for (const auto& r : records) data.push_back(item(r));
    return json::serialize(json::object{{"data", std::move(data)}});
  };
}

// A bulk form read back the same, with at least one item and at most max
// (0: no limit).
template <class Read, class Write>
void BulkReadsBackTheSame(std::string_view text, Read read, Write written, std::size_t max) {
  ReadsBackTheSame(text, read, written);
  // Reads the text once more because ReadsBackTheSame does not hand out its result. Refused bodies
  // are skipped. With max 20, a list of 21 items must have been refused, and so must {"data":[]}.
  if (auto r = read(text)) fuzz::Check(!r->empty() && (max == 0 || r->size() <= max));
}

void FileUpload(std::string_view text) { ReadsBackTheSame(text, hf::ReadUploadBody, Single(UploadItem)); }
void FileUploadBulk(std::string_view text) {
  // Uploads, creations and updates are held to 20 items; cancellations below pass 0 and so have no
  // upper bound here.
  BulkReadsBackTheSame(text, hf::ReadUploadBulkBody, Bulk(UploadItem), 20);
}
void FileCancelBulk(std::string_view text) {
  BulkReadsBackTheSame(text, hf::ReadCancelUploadBulkBody, Bulk(CancelItem), 0);
}
void FileCreate(std::string_view text) { ReadsBackTheSame(text, hf::ReadCreateBody, Single(CreateItem)); }
void FileCreateBulk(std::string_view text) {
  BulkReadsBackTheSame(text, hf::ReadCreateBulkBody, Bulk(CreateItem), 20);
}
void FileUpdate(std::string_view text) { ReadsBackTheSame(text, hf::ReadUpdateBody, Single(UpdateItem)); }
void FileUpdateBulk(std::string_view text) {
  BulkReadsBackTheSame(text, hf::ReadUpdateBulkBody, Bulk(UpdateItem), 20);
}
void FileDelete(std::string_view text) { ReadsBackTheSame(text, hf::ReadDeleteBody, Single(DeleteItem)); }

// A refused crew delete body names what it refuses.
void DeleteCrews(std::string_view text) {
  // An empty id is enough as the second argument, since the rows that come back are not examined.
  // Only refusals are checked, and their error has a pointer and a detail in place of the message
  // that RefusedWithText looks at.
  const auto rows = roster::BuildDutyRosterDeleteCrews(text, kernel::Id());
  fuzz::Check(rows || (!rows.error().pointer.empty() && !rows.error().detail.empty()));
}

// A body decoded by an attribute table, written by the kinds of the table.
std::string WrittenByTable(std::span<const e::parts::AttributeSpec> specs, const e::parts::Body& b) {
  json::object a;
  // inputs runs parallel to specs: entry i belongs to attribute i. This holds because ByTable
  // decodes and writes with the same table.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& in = b.inputs[i];
    // The order of the two tests matters. An absent attribute has to leave before a[...] creates
    // its member; a null one leaves after it, and the new member is null already.
    if (in.state == e::Decoded::State::Absent) continue;
    json::value& v = a[specs[i].json];
    if (in.state == e::Decoded::State::Null) continue;
    switch (specs[i].kind) {
      case e::Kind::Flag:
        v = in.flag;
        break;
      case e::Kind::Number:
      case e::Kind::Integer:
        // The number is written as it was decoded, with no scale undone. With another scale the
        // form would differ from what was sent, so such a table stops here and needs its own
        // handling.
        fuzz::Check(specs[i].scale == 1);
        v = in.number;
        break;
      case e::Kind::Real:
        v = in.real;
        break;
      case e::Kind::TextList:
        v = json::value_from(in.list);
        break;
      // Every other kind is taken to hold its value in text. A kind that keeps it in another field
      // needs a case of its own, or its value would not be written.
      default:
        v = in.text;
    }
  }
  return Document(b.type, b.id, std::move(a));
}
void ByTable(std::string_view text, std::span<const e::parts::AttributeSpec> specs) {
  // The lambdas adapt reader and writer, which both need the table, to the one-argument form.
  // Capturing by reference is fine because they are not kept after the call.
  ReadsBackTheSame(
      text, [&](std::string_view t) { return e::parts::DecodeBody(t, specs); },
      [&](const e::parts::Body& b) { return WrittenByTable(specs, b); });
}
void Base(std::string_view text) { ByTable(text, org::BaseBodySpecs()); }
void Mission(std::string_view text) { ByTable(text, flights::MissionBodySpecs()); }
void MissionType(std::string_view text) { ByTable(text, flights::MissionTypeBodySpecs()); }

// The air rescuer checklist handlers read their bodies as they check them,
// so they run whole, on a service that refuses every call and notes that
// it was reached. A body the handler did not take to the service is
// refused with a 400 or 422 answer that says why.
namespace arc = inspections::air_rescuer_checklist;
class UnreachableChecklists final : public arc::Service {
 public:
  // Set by Refuse and never cleared by the class itself, so whoever runs a handler has to reset it
  // first, as Checklist does.
  bool reached = false;

  kernel::Result<void> CreateBulk(const kernel::Context&, std::vector<arc::ChecklistCreateInput>&) override {
    return Refuse();
  }
  kernel::Result<void> CreateChecklistItems(const kernel::Context&, const kernel::Id&,
                                            std::vector<inspections::AirRescuerChecklistItem>&) override {
    return Refuse();
  }
  kernel::Result<void> DeleteChecklist(const kernel::Context&, const kernel::Id&, const kernel::Id&) override {
    return Refuse();
  }
  kernel::Result<void> DeleteChecklistItem(const kernel::Context&, const kernel::Id&, const kernel::Id&) override {
    return Refuse();
  }
  kernel::Result<std::optional<arc::ChecklistHeaderView>> GetChecklistByID(const kernel::Context&,
                                                                           const kernel::Id&) override {
    return Refuse();
  }
  kernel::Result<std::optional<arc::ChecklistItemView>> GetChecklistItemByID(const kernel::Context&,
                                                                             const kernel::Id&) override {
    return Refuse();
  }
  kernel::Result<std::vector<arc::ChecklistHeaderView>> ListChecklistHeaders(
      const kernel::Context&, const arc::ChecklistHeaderFilter&) override {
    return Refuse();
  }
  kernel::Result<std::vector<arc::ChecklistItemView>> ListChecklistItemsByChecklistIDs(
      const kernel::Context&, const std::vector<kernel::Id>&) override {
    return Refuse();
  }
  kernel::Result<std::vector<arc::HEMSBaseView>> ListHEMSBases(const kernel::Context&,
                                                               const arc::HEMSBaseFilter&) override {
    return Refuse();
  }
  kernel::Result<void> ReorderChecklistItems(const kernel::Context&, const kernel::Id&,
                                             const std::vector<arc::ChecklistItemReorderInput>&,
                                             const kernel::Id&) override {
    return Refuse();
  }
  kernel::Result<void> UpdateChecklistItem(const kernel::Context&, inspections::AirRescuerChecklistItem&) override {
    return Refuse();
  }
  kernel::Result<void> UpdateChecklistWithNewItems(const kernel::Context&,
                                                   std::optional<inspections::AirRescuerChecklist>&,
                                                   std::vector<inspections::AirRescuerChecklistItem>&) override {
    return Refuse();
  }

 private:
  // One function serves all the overrides, because std::unexpected converts to a Result of
  // whatever value type the caller returns. An override that returns without it would leave
  // reached false, and Checklist would then demand a 400 or 422.
  std::unexpected<kernel::Error> Refuse() {
    reached = true;
    return std::unexpected(kernel::Error("fuzz: no store"));
  }
};

// It has the standard text form of a UUID, so the path parameter stays constant and well formed
// while the body varies. FuzzSeeds uses the same id, so the checklist update seeds that carry an
// id name the one in the path.
constexpr std::string_view kChecklistID = "018f3abc-def0-7abc-9def-0123456789ab";

// The handlers' routes, each at a path whose parameter is kChecklistID.
struct ChecklistRoutes {
  // The order of these members matters: they are initialised as declared, and handler is built
  // from service.
  std::shared_ptr<UnreachableChecklists> service = std::make_shared<UnreachableChecklists>();
  inspections::AirRescuerChecklistHandler handler{service};
  kernel::http::Router router;
  ChecklistRoutes() {
    using H = inspections::AirRescuerChecklistHandler;
    // Turns a handler method into the handler list a route takes. The inner lambda keeps this, so
    // a ChecklistRoutes must not be copied or moved once built; Checklist holds it as a static.
    auto route = [this](kernel::Result<void> (H::*method)(kernel::http::Exchange&) const) {
      return std::vector<kernel::http::Handler>{
          [this, method](kernel::http::Exchange& ex) { return (handler.*method)(ex); }};
    };
    // The paths are private to this harness and must match those built in the ChecklistCreate to
    // ChecklistItemUpdate functions. Only the parameter names, uuid and item_uuid, matter to the
    // handlers.
    router.Post("/create", route(&H::Create));
    router.Patch("/update/:uuid", route(&H::Update));
    router.Post("/:uuid/items/create", route(&H::CreateItem));
    router.Patch("/:uuid/items/reorder", route(&H::ReorderItems));
    router.Patch("/items/update/:item_uuid", route(&H::UpdateItem));
  }
};

// Sends one body through the router to a checklist handler and requires that it either reaches the
// service or is answered with a refusal.
void Checklist(std::string method, std::string path, std::string_view text) {
  // Built on the first call and reused for later inputs, which saves setting up the routes for
  // every body.
  static ChecklistRoutes routes;
  // Without the reset, one body that reached the service would let all later ones pass, whatever
  // their answer was.
  routes.service->reached = false;
  kernel::http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  // Taken from req.path because path has been moved from by now.
  req.target = req.path;
  req.body = std::string(text);
  kernel::http::Response res;
  kernel::http::Exchange ex(req, res, kernel::Context::Background(), std::make_shared<kernel::RequestValues>());
  // Dispatch must succeed even when the body or the service was refused, so a handler's failure
  // has to end as a written answer and not as an error from the router.
  fuzz::Check(routes.router.Dispatch(ex).has_value());
  // The answer to the service's refusal says nothing about the body, so it is not checked.
  if (routes.service->reached) return;
  // A path that matches no route would normally answer 404 and fail here too, so a mistyped path
  // does not pass unnoticed.
  fuzz::Check((res.status == 400 || res.status == 422) && !res.body.empty());
}
void ChecklistCreate(std::string_view text) { Checklist("POST", "/create", text); }
void ChecklistUpdate(std::string_view text) { Checklist("PATCH", "/update/" + std::string(kChecklistID), text); }
void ChecklistItems(std::string_view text) {
  Checklist("POST", "/" + std::string(kChecklistID) + "/items/create", text);
}
void ChecklistReorder(std::string_view text) {
  Checklist("PATCH", "/" + std::string(kChecklistID) + "/items/reorder", text);
}
void ChecklistItemUpdate(std::string_view text) {
  Checklist("PATCH", "/items/update/" + std::string(kChecklistID), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The position in this list is the reader's number, and FuzzSeeds numbers its groups the same
  // way: Takeover is 0, Helicopter 7, FileDelete 27. A new reader belongs at the end with its
  // seeds last as well; one put in the middle would shift the numbers and send stored inputs to
  // other readers.
  fuzz::RunPicked(data, size,
                  {Takeover,        DutyRoster,      UserUpdate,     RoleLink,         RoleLinkBulk,
                   EntraUpsert,     FilesData,       Helicopter,     FleetStatus,      ReserveAc,
                   AfterFlight,     DeleteCrews,     Base,           Mission,          MissionType,
                   ChecklistCreate, ChecklistUpdate, ChecklistItems, ChecklistReorder, ChecklistItemUpdate,
                   FileUpload,      FileUploadBulk,  FileCancelBulk, FileCreate,       FileCreateBulk,
                   FileUpdate,      FileUpdateBulk,  FileDelete});
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  // The same UUID is used wherever a body needs one, which also gives duplicates, as in the
  // reorder seed with two entries for one item.
  const std::string id = "018f3abc-def0-7abc-9def-0123456789ab";
  // One group for each reader, in the order of the list above. Most groups mix a full body with
  // ones that are null, empty or of a wrong type, so that fuzzing starts from accepted and refused
  // forms. A reader without seeds would still need an empty group to keep the numbers in step.
  const std::vector<std::vector<std::string>> bodies = {
      // takeover
      {R"({"data":{"type":"takeover","attributes":{"base_id":")" + id +
           R"(","duty_date":"2026-03-12","notes":"n","helicopter_id":")" + id +
           R"(","roster_detail":{"pilot":[{"user_id":")" + id +
           R"(","shift_date":"2026-03-12"}],"doctor":[{"user_id":")" + id +
           R"("}]},"inspection":{"inspection_date":"2026-03-12","before":{"fuel_amount":10}}}}})",
       R"({"data":{"type":"takeover","attributes":{"notes":null,"roster_detail":null}}})",
       R"({"data":{"type":"takeover","attributes":{"base_id":5}}})"},
      // duty roster
      {R"({"data":{"type":"duty_roster","id":")" + id + R"(","attributes":{"base_id":")" + id +
           R"(","shift_time":{"shift_start":"07:00","shift_end":"19:00"},"roster_detail":{"rescuer":[]}}}})",
       R"({"data":{"type":3}})", "[]"},
      // user update
      {R"({"data":{"type":"users","id":")" + id +
       R"(","attributes":{"email":"a@example.com","first_name":"A","last_name":null,"timezone":"Europe/Berlin"}}})"},
      // role link
      {R"({"data":{"type":"role_permission","attributes":{"permission_id":")" + id + R"("}}})",
       R"({"data":{"type":"role_permission","attributes":{"permission_id":""}}})"},
      // role link bulk
      {R"({"data":{"type":"role_assign_permission_bulk","attributes":{"permission_ids":[")" + id + R"(", " "]}}})",
       R"({"data":{"type":"role_assign_permission_bulk","attributes":{"permission_ids":null}}})"},
      // Entra upsert
      {R"({"data":{"type":"master_settings","attributes":{"tenant_id":"t","client_id":"c","redirect_url":)"
       R"("https://example.com/cb","authority":"https://login.example.com","scopes":"openid","client_secret":null}}})",
       R"({"data":{"type":"master_settings_microsoft_entra_upsert","attributes":{"tenant_id":""}}})"},
      // files bulk data
      {R"({"data":[{"type":"file_manager_file","id":")" + id + R"(","attributes":{"name":"a.pdf"}}]})",
       R"({"data":[]})", R"({"data":{"type":"x"}})", "null"},
      // helicopter
      {R"({"data":{"type":"helicopter","id":")" + id +
           R"(","attributes":{"designation":"D-HXYZ","identifier":"Christoph 1","type":"EC135","engine_1":"a",)"
           R"("nr1":true,"aog":false,"consumption_lt_min":3.25,"utc_offset":-60,"sortkey":null,"note":"\u00e4"}}})",
       R"({"data":{"type":"helicopter","attributes":{"sortkey":12,"is_active":true}}})",
       R"({"data":{"type":"helicopter","attributes":{"consumption_lt_min":1e308,"utc_offset":9223372036854775807}}})"},
      // fleet status
      {R"({"data":{"type":"fleet_status_create","attributes":{"helicopter_id":")" + id +
           R"(","mcf":true,"nsr":false,"maintenance_schedules":[{"inspection_type":"A/F","type":"100 FH",)"
           R"("due":"2026-04-01","ext":""}],"files":[{"file_attachment_id":")" +
           id + R"("}]}}})",
       R"({"data":{"type":"fleet_status_update","id":")" + id +
           R"(","attributes":{"maintenance_schedules":[],"files":null,"mcf":null}}})",
       R"({"data":{"attributes":{"maintenance_schedules":[1]}}})"},
      // reserve aircraft
      {R"({"data":{"type":"reserve_ac_create","attributes":{"helicopter_id":")" + id + R"(","flight_id":")" + id +
           R"(","inspection":{"inspection_date":"2026-03-12","before":{"oil_engine_nr1_checked":true,)"
           R"("fuel_amount":420.5,"fuel_unit":"kg","fuel_added_amount":0,"note":"ok","file_checklist":[{)"
           R"("helicopter_file_id":")" +
           id +
           R"(","is_done":true}]},"prepare":{"notam_briefing":false,)"
           R"("file_checklist":[]}}}}})",
       R"({"data":{"type":"reserve_ac_delete","id":")" + id + R"("}})",
       R"({"data":{"type":"reserve_ac_update","id":")" + id + R"(","attributes":{"inspection":null}}})"},
      // after-flight inspection
      {R"({"data":{"type":"last_flights_inspection","attributes":{"flight_inspection_id":")" + id +
           R"(","ac_oil_upload_liter":0.25,"hydraulic_lh_checked":true,"note":"n","file_checklist":[{)"
           R"("helicopter_file_id":")" +
           id + R"(","is_done":false}]}}})",
       R"({"data":{"type":"last_flights_inspection"}})"},
      // crew delete filters
      {R"({"data":{"attributes":{"roster_detail":{"pilot":[{"user_id":")" + id +
           R"(","shift_date":{"date_start":"2026-03-12","date_end":"2026-03-13"}}],"doctor":[{"user_id":")" + id +
           R"("}]}}}})",
       R"({"data":{"attributes":{"roster_detail":{"rescuer":[{"user_id":")" + id +
           R"(","shift_date":{"date_start":"2026-03-12"}}]}}}})",
       "{}", ""},
      // base
      {R"({"data":{"type":"base_create","attributes":{"base":"Christoph 1","base_abbreviation":"C1",)"
       R"("sortkey":3,"sms_alert":true,"is_active":null,"default_shift_start":"07:00",)"
       R"("responsible_flight_rescuer_contact_ids":[")" +
           id + R"("],"base_category":"hems"}}})",
       R"({"data":{"type":"base_update","id":")" + id + R"(","attributes":{"sortkey":-1,"notes":""}}})"},
      // mission
      {R"({"data":{"type":"mission_create","attributes":{"flight_id":")" + id + R"(","type":"HEMS","subtype_id":")" +
           id + R"(","note":"n"}}})",
       R"({"data":{"type":"mission","attributes":{"type":null}}})"},
      // mission type
      {R"({"data":{"type":"mission_type_create","attributes":{"code_type":"P","name":"Primary"}}})"},
      // air rescuer checklist create
      {R"({"data":{"type":"air_rescuer_checklist_create","attributes":{"base_id":")" + id +
           R"(","checklists":[{"scope_code":"daily","title":"Morning","position":1,"items":[{"name":"Radio",)"
           R"("position":2},{"name":"Kit"}]}]}}})",
       R"({"data":{"type":"air_rescuer_checklist_create","attributes":{"base_id":" ","checklists":[]}}})"},
      // its update
      {R"({"data":{"type":"air_rescuer_checklist_update","id":")" + id +
           R"(","attributes":{"title":"Evening","position":0,"new_items":[{"name":"Light"}]}}})",
       R"({"data":{"type":"air_rescuer_checklist_update","attributes":{"scope_code":null}}})"},
      // new items
      {R"({"data":{"type":"air_rescuer_checklist_item_create","attributes":{"items":[{"name":"A","position":1}]}}})",
       R"({"data":{"type":"air_rescuer_checklist_item_create","attributes":{"items":[{}]}}})"},
      // reorder
      {R"({"data":{"type":"air_rescuer_checklist_item_reorder","attributes":{"items":[{"item_uuid":")" + id +
       R"(","position":2},{"item_uuid":")" + id + R"(","position":1}]}}})"},
      // item update
      {R"({"data":{"type":"air_rescuer_checklist_item_update","id":")" + id +
           R"(","attributes":{"name":"B","position":-4}}})",
       R"({"data":{"type":"air_rescuer_checklist_item_update","attributes":{}}})"},
      // helicopter file upload
      {R"({"data":{"type":"helicopter_file_upload","attributes":{"name":"checklist.pdf",)"
       R"("content_type":"application/pdf","size_bytes":13}}})",
       R"({"data":{"type":"helicopter_file_upload","attributes":{"name":"z.pdf","size_bytes":0}}})", "null"},
      // its bulk form
      {R"({"data":[{"type":"helicopter_file_upload","attributes":{"name":"a.pdf","content_type":"application/pdf",)"
       R"("size_bytes":13}},{"type":"helicopter_file_upload","attributes":{"name":"b.pdf","size_bytes":-1}}]})",
       R"({"data":[]})"},
      // cancellations
      {R"({"data":[{"type":"helicopter_file_cancel_upload","attributes":{"upload_intent_uuid":")" + id +
           R"("}},{"type":"helicopter_file_cancel_upload","attributes":{"upload_intent_uuid":"x"}}]})",
       R"({"data":{"type":"helicopter_file_cancel_upload"}})"},
      // helicopter file create
      {R"({"data":{"type":"helicopter_file_create","attributes":{"upload_intent_uuid":")" + id +
           R"(","helicopter_id":")" + id +
           R"(","section":"bfi","file_name":"a.pdf","position":2,"folder_uuid":" "}}})",
       R"({"data":{"type":"helicopter_file","attributes":{"position":"1"}}})"},
      // its bulk form
      {R"({"data":[{"type":"helicopter_file_create","attributes":{"upload_intent_uuid":")" + id +
           R"(","helicopter_id":")" + id + R"(","section":"fpwb","file_name":"b.pdf"}},{"type":"helicopter_file",)"
           R"("attributes":{"section":"afi","position":null,"folder_uuid":null}}]})",
       R"({"data":[{"type":"helicopter_file","attributes":{"position":"1"}}]})"},
      // helicopter file update
      {R"({"data":{"type":"helicopter_file_update","id":")" + id +
           R"(","attributes":{"file_name":" new.pdf ","helicopter_id":")" + id + R"(","position":-2}}})",
       R"({"data":{"type":"helicopter_file_update","id":")" + id + R"(","attributes":{"section":""}}})",
       R"({"data":{"type":"helicopter_file","id":")" + id +
           R"(","attributes":{"section":"fpwb","position":0,"helicopter_id":" ","file_name":null}}})"},
      // its bulk form
      {R"({"data":[{"type":"helicopter_file_update","id":")" + id +
           R"(","attributes":{"section":"afi"}},{"type":"helicopter_file_update","id":")" + id +
           R"(","attributes":{"position":3}},{"type":"x","id":")" + id + R"("}]})"},
      // helicopter file delete
      {R"({"data":{"type":"helicopter_file_delete","id":")" + id + R"("}})", R"({"data":[]})"},
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  // The group's index becomes the picking byte, so helicopter bodies are picked with 7. The cast
  // to one byte keeps the numbers distinct for up to 256 groups.
  for (std::size_t i = 0; i < bodies.size(); ++i)
    for (const auto& b : bodies[i]) seeds.push_back(fuzz::Picked(static_cast<std::uint8_t>(i), b));
  return seeds;
}
