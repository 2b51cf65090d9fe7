/*
 * Turns JSON:API bodies for contacts into typed requests, holds the rules for them and maps role
 * payloads to the ProfilePatch of a contact write. Text passes through Envelope, which yields
 * data.type and data.attributes; a MemberReader then reads the attributes one by one and keeps the
 * first failure, so each read function tests for failure once, at its end. Reading checks only the
 * JSON shape: the ValidationSchema overloads and the two validate functions hold the remaining
 * rules. ProfilePatchFor belongs after them, because it silently drops DUL base ids that do not
 * parse.
 */
#include "directory/contact_bodies.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <functional>

#include "core/entity/body.hpp"
#include "core/entity/fields.hpp"
#include "core/entity/parts.hpp"
#include "directory/profiles.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace json = boost::json;
namespace body = core::entity::body;
namespace v = kernel::validation;

namespace {

// Reads members of one object into a record, keeping the first failure.
class MemberReader {
 public:
  // The path is the dotted prefix for messages, such as "data.attributes"; it plays no part in
  // finding members, which are looked up directly in obj.
  MemberReader(const json::object& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // A text: absent and null leave out unchanged.
  void Text(std::string_view key, std::string& out) {
    // Two levels are unwrapped here: m is empty when the read failed, which Read has already
    // recorded, while an m that is not Given() stands for a member that was absent or null.
    if (auto m = Read(body::Text(obj_, key, Path(key))); m && m->Given()) out = **m;
  }
  // With an optional target, a member that was sent as an empty text stays distinguishable from
  // one that was not sent, which the std::string overload cannot express.
  void Text(std::string_view key, std::optional<std::string>& out) {
    if (auto m = Read(body::Text(obj_, key, Path(key))); m && m->Given()) out = **m;
  }
  // The target keeps its former value, normally nullopt, unless a boolean was sent, so false and
  // "not sent" remain different.
  void Flag(std::string_view key, std::optional<bool>& out) {
    if (auto m = Read(body::Boolean(obj_, key, Path(key))); m && m->Given()) out = **m;
  }
  void Integer(std::string_view key, std::optional<std::int64_t>& out) {
    if (auto m = Read(body::Integer(obj_, key, Path(key))); m && m->Given()) out = **m;
  }
  void Real(std::string_view key, std::optional<double>& out) {
    if (auto m = Read(body::Number(obj_, key, Path(key))); m && m->Given()) out = **m;
  }
  // An RFC 3339 text.
  void Time(std::string_view key, std::optional<TimePoint>& out) {
    auto m = Read(body::Text(obj_, key, Path(key)));
    if (!m || !m->Given()) return;
    // The text is parsed only once it is known to be given, so an absent or null time is no
    // failure. A text that does not parse is refused and leaves out untouched.
    auto t = core::entity::fields::ParseInstant(**m);
    if (!t) return Refuse(Path(key) + ": expected an RFC 3339 time");
    out = *t;
  }
  // A list of texts: absent and null leave out unset.
  void Texts(std::string_view key, std::optional<std::vector<std::string>>& out) {
    // Returning before the list is read keeps out unset for a missing member, whereas an empty
    // list that was sent sets out to an empty vector. The DUL base and role_ids handling depend on
    // that difference.
    if (!body::Present(obj_, key)) return;
    auto list = Read(body::List(obj_, key, Path(key)));
    if (!list) return;
    std::vector<std::string> texts;
    for (const auto& item : *list) {
      // One item that is not a string, null included, refuses the whole list. The texts gathered
      // so far are dropped, since out is assigned only after the loop.
      if (!item.is_string()) return Refuse(Path(key) + ": expected a list of strings");
      texts.emplace_back(item.as_string());
    }
    out = std::move(texts);
  }
  // A nested object read by fill: absent and null leave out unset.
  template <class T>
  void Nested(std::string_view key, std::optional<T>& out, const std::function<void(MemberReader&, T&)>& fill) {
    if (!body::Present(obj_, key)) return;
    auto obj = Read(body::Object(obj_, key, Path(key)));
    if (!obj) return;
    // The inner reader extends the path, so a bad member of the pilot object is reported under
    // "data.attributes.pilot". It refers to *obj and must not outlive this call.
    MemberReader inner(*obj, Path(key));
    T value{};
    fill(inner, value);
    // The inner reader has its own failure slot, so its failure has to be carried over by hand,
    // and only when the outer reader has none yet. Without this line a bad member inside a payload
    // would go unnoticed.
    if (inner.failure_ && !failure_) failure_ = inner.failure_;
    // The value is stored even when a member inside it failed; callers discard the whole request
    // on failure. An empty object also engages out, so "pilot": {} counts as a pilot payload in
    // ContactPayloads::Has.
    out = std::move(value);
  }
  // Asks for the raw state instead of using body::Present, which treats null like an absent
  // member. ReadContactUpdate needs this to see that sortkey was sent as null.
  bool Present(std::string_view key) const { return body::StateOf(obj_, key) != body::State::Absent; }
  const json::object& Object() const { return obj_; }
  // With the prefix "data.attributes.pilot" and the key "license_no" this gives
  // "data.attributes.pilot.license_no".
  std::string Path(std::string_view key) const { return path_ + "." + std::string(key); }
  void Refuse(std::string text) {
    // Later refusals are dropped, so the order of the read calls decides which problem of a faulty
    // body the client is told about.
    if (!failure_) failure_ = kernel::Error(std::move(text));
  }
  // To be tested after the last read: a failed read does not stop the ones that follow, it only
  // leaves their targets as they were.
  const std::optional<kernel::Error>& failure() const { return failure_; }

 private:
  // Moves the value out of a successful result, or records the error unless an earlier one is
  // held. Nullopt therefore means "failed", never "absent"; absence is told by Given() on the
  // value.
  template <class T>
  std::optional<T> Read(kernel::Result<T> r) {
    if (r) return std::move(*r);
    if (!failure_) failure_ = r.error();
    return std::nullopt;
  }

  // A reference, not a copy: the object must live as long as the reader. The read functions meet
  // this by keeping the ContactEnvelope in a local variable declared before the reader.
  const json::object& obj_;
  std::string path_;
  std::optional<kernel::Error> failure_;
};

// The four members that every role payload has in common, read last or nearly last in each
// payload, so a failure in a role's own earlier members is reported first.
void ReadPlace(MemberReader& r, std::string& location, std::string& postcode, std::string& street_line,
               std::string& note) {
  r.Text("location", location);
  r.Text("postcode", postcode);
  r.Text("street_line", street_line);
  r.Text("note", note);
}

void ReadPilot(MemberReader& r, PilotPayload& p) {
  r.Text("pilot_category", p.pilot_category);
  r.Text("short_name", p.short_name);
  r.Text("license_no", p.license_no);
  r.Time("license_issued_at", p.license_issued_at);
  r.Time("license_expired_at", p.license_expired_at);
  r.Text("technician_license_no", p.technician_license_no);
  r.Flag("has_ifr_qualification", p.has_ifr_qualification);
  r.Flag("is_chief_pilot", p.is_chief_pilot);
  r.Texts("dul_base_ids", p.dul_base_ids);
  // Read by hand because the items are objects, not texts. Null counts as not sent, as it does for
  // dul_base_ids.
  if (body::Present(r.Object(), "dul_base")) {
    // Engaged before the list is read, so that an empty list is still recorded as given;
    // fillPatchFromPilot turns that into dul_base_ids_set with no ids.
    p.dul_base.emplace();
    auto list = body::List(r.Object(), "dul_base", r.Path("dul_base"));
    if (!list) {
      // MemberReader::Read is private, so the error is passed on through Refuse, by its message
      // alone.
      r.Refuse(list.error().Message());
    } else {
      for (const auto& item : *list) {
        if (!item.is_object()) {
          r.Refuse(r.Path("dul_base") + ": expected a list of objects");
          break;
        }
        // Each entry gets a reader of its own without an index in the path: a bad id in any entry
        // is reported as "data.attributes.pilot.dul_base.id".
        MemberReader entry(item.as_object(), r.Path("dul_base"));
        DULBaseInput base;
        entry.Text("id", base.id);
        // The entry reader is discarded after this round, so its failure must be handed to r now.
        // The loop goes on, but r keeps only the first refusal.
        if (entry.failure()) r.Refuse(entry.failure()->Message());
        p.dul_base->push_back(std::move(base));
      }
    }
  }
  r.Integer("total_flight_minutes", p.total_flight_minutes);
  r.Integer("responsible_pilot_minutes", p.responsible_pilot_minutes);
  r.Integer("second_pilot_minutes", p.second_pilot_minutes);
  r.Integer("double_command_minutes", p.double_command_minutes);
  r.Integer("flight_instructor_minutes", p.flight_instructor_minutes);
  r.Integer("night_flight_minutes", p.night_flight_minutes);
  r.Integer("ifr_flight_minutes", p.ifr_flight_minutes);
  ReadPlace(r, p.location, p.postcode, p.street_line, p.note);
  r.Real("weight_kg", p.weight_kg);
}

void ReadDoctor(MemberReader& r, DoctorPayload& p) {
  r.Text("short_name", p.short_name);
  r.Text("medical_license_no", p.medical_license_no);
  r.Time("license_issued_at", p.license_issued_at);
  r.Time("license_expired_at", p.license_expired_at);
  r.Text("specialization", p.specialization);
  r.Text("sub_specialization", p.sub_specialization);
  r.Flag("is_chief_physician", p.is_chief_physician);
  ReadPlace(r, p.location, p.postcode, p.street_line, p.note);
}

void ReadAirRescuer(MemberReader& r, AirRescuerPayload& p) {
  r.Text("short_name", p.short_name);
  r.Flag("is_chief_physician_in_charge", p.is_chief_physician_in_charge);
  r.Flag("responsible_flight_rescuer", p.responsible_flight_rescuer);
  ReadPlace(r, p.location, p.postcode, p.street_line, p.note);
}

void ReadTechnician(MemberReader& r, TechnicianPayload& p) {
  r.Text("short_name", p.short_name);
  r.Text("license_no", p.license_no);
  r.Flag("is_chief_technician", p.is_chief_technician);
  r.Flag("is_responsible_complaints", p.is_responsible_complaints);
  ReadPlace(r, p.location, p.postcode, p.street_line, p.note);
}

void ReadFlightAssistant(MemberReader& r, FlightAssistantPayload& p) {
  r.Text("short_name", p.short_name);
  ReadPlace(r, p.location, p.postcode, p.street_line, p.note);
}

void ReadStaff(MemberReader& r, StaffPayload& p) {
  r.Text("short_name", p.short_name);
  r.Text("role_label", p.role_label);
  ReadPlace(r, p.location, p.postcode, p.street_line, p.note);
}

// The members of ContactBaseAttributes but sortkey and is_active.
template <class A>
void ReadBaseAttributes(MemberReader& r, A& a) {
  // These texts are stored as they were read; lengths and e-mail form are left to
  // ContactAttributeRules. The member names must exist in both the create and the update
  // attributes, since the template serves both.
  r.Text("email", a.email);
  r.Text("sso_email", a.sso_email);
  r.Flag("is_admin", a.is_admin);
  r.Text("username", a.username);
  r.Text("first_name", a.first_name);
  r.Text("last_name", a.last_name);
  r.Text("mobile_phone", a.mobile_phone);
  r.Text("timezone", a.timezone);
  r.Text("file_uuid", a.file_uuid);
}

// The type argument is spelled out because T cannot be deduced from a plain function passed where
// a std::function is expected. A new role needs a line here, a reader, and an entry in
// ContactRoleCodes, ContactPayloads::Has and ProfilePatchFor.
void ReadPayloads(MemberReader& r, ContactPayloads& p) {
  r.Nested<PilotPayload>("pilot", p.pilot, ReadPilot);
  r.Nested<DoctorPayload>("doctor", p.doctor, ReadDoctor);
  r.Nested<AirRescuerPayload>("air_rescuer", p.air_rescuer, ReadAirRescuer);
  r.Nested<TechnicianPayload>("technician", p.technician, ReadTechnician);
  r.Nested<FlightAssistantPayload>("flight_assistant", p.flight_assistant, ReadFlightAssistant);
  r.Nested<StaffPayload>("staff", p.staff, ReadStaff);
}

std::string TrimmedCopy(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// Sets a patch text from a payload text that is not blank.
void SetText(std::optional<std::string>& out, const std::string& in) {
  // "  AB-1 " becomes "AB-1", while "" and "   " leave out as it was. In the resulting patch a
  // blank text is thus the same as one that was not sent.
  if (auto t = TrimmedCopy(in); !t.empty()) out = std::move(t);
}

// Counterpart of ReadPlace on the patch side, with the blank-means-unset rule of SetText for all
// four texts.
void SetPlace(ProfilePatch& p, const std::string& location, const std::string& postcode,
              const std::string& street_line, const std::string& note) {
  SetText(p.location, location);
  SetText(p.postcode, postcode);
  SetText(p.street_line, street_line);
  SetText(p.note, note);
}

// Texts go through SetText, while times, flags and numbers are copied as optionals, so a false or
// a 0 that was sent reaches the patch and an absent one stays absent.
void fillPatchFromPilot(ProfilePatch& p, const PilotPayload& in) {
  SetText(p.pilot_category, in.pilot_category);
  SetText(p.short_name, in.short_name);
  SetText(p.license_no, in.license_no);
  p.license_issued_at = in.license_issued_at;
  p.license_expired_at = in.license_expired_at;
  SetText(p.technician_license_no, in.technician_license_no);
  p.has_ifr_qualification = in.has_ifr_qualification;
  p.is_chief_pilot = in.is_chief_pilot;
  // Trims just as validatePilotDULBasePayload does, so an id accepted there also parses here.
  auto parsed = [](std::string_view text) { return Id::Parse(kernel::text::TrimSpace(text)); };
  if (in.dul_base_ids) {
    // Set whatever the list holds: an empty list is a statement of its own, "no DUL bases", and
    // differs from a list that was not sent.
    p.dul_base_ids_set = true;
    for (const auto& t : *in.dul_base_ids) {
      // An id that does not parse is skipped without an error. Run validatePilotDULBasePayload
      // first, or a mistyped id would just be missing from the patch.
      if (auto id = parsed(t)) p.dul_base_ids.push_back(*id);
    }
  } else if (in.dul_base) {
    p.dul_base_ids_set = true;
    for (const auto& b : *in.dul_base) {
      if (auto id = parsed(b.id)) p.dul_base_ids.push_back(*id);
    }
  }
  p.total_flight_minutes = in.total_flight_minutes;
  p.responsible_pilot_minutes = in.responsible_pilot_minutes;
  p.second_pilot_minutes = in.second_pilot_minutes;
  p.double_command_minutes = in.double_command_minutes;
  p.flight_instructor_minutes = in.flight_instructor_minutes;
  p.night_flight_minutes = in.night_flight_minutes;
  p.ifr_flight_minutes = in.ifr_flight_minutes;
  SetPlace(p, in.location, in.postcode, in.street_line, in.note);
  p.weight_kg = in.weight_kg;
}

// Writes the same short_name, licence times and place members as the pilot version does. A
// ProfilePatch must therefore be filled for one role only, or the later role would overwrite the
// earlier one.
void fillPatchFromDoctor(ProfilePatch& p, const DoctorPayload& in) {
  SetText(p.short_name, in.short_name);
  SetText(p.medical_license_no, in.medical_license_no);
  p.license_issued_at = in.license_issued_at;
  p.license_expired_at = in.license_expired_at;
  SetText(p.specialization, in.specialization);
  SetText(p.sub_specialization, in.sub_specialization);
  p.is_chief_physician = in.is_chief_physician;
  SetPlace(p, in.location, in.postcode, in.street_line, in.note);
}

void fillPatchFromAirRescuer(ProfilePatch& p, const AirRescuerPayload& in) {
  SetText(p.short_name, in.short_name);
  p.is_chief_physician_in_charge = in.is_chief_physician_in_charge;
  p.responsible_flight_rescuer = in.responsible_flight_rescuer;
  SetPlace(p, in.location, in.postcode, in.street_line, in.note);
}

void fillPatchFromTechnician(ProfilePatch& p, const TechnicianPayload& in) {
  SetText(p.short_name, in.short_name);
  // The technician's own licence goes to license_no; the patch's technician_license_no is filled
  // from the pilot payload alone.
  SetText(p.license_no, in.license_no);
  p.is_chief_technician = in.is_chief_technician;
  p.is_responsible_complaints = in.is_responsible_complaints;
  SetPlace(p, in.location, in.postcode, in.street_line, in.note);
}

void fillPatchFromFlightAssistant(ProfilePatch& p, const FlightAssistantPayload& in) {
  SetText(p.short_name, in.short_name);
  SetPlace(p, in.location, in.postcode, in.street_line, in.note);
}

void fillPatchFromStaff(ProfilePatch& p, const StaffPayload& in) {
  SetText(p.short_name, in.short_name);
  SetText(p.role_label, in.role_label);
  SetPlace(p, in.location, in.postcode, in.street_line, in.note);
}

// data.type and data.attributes of a JSON:API body (an absent or null
// attributes object reads as empty).
struct ContactEnvelope {
  // Empty when data.type is absent or null; the "required" rule of the narrow request schemas then
  // refuses it.
  std::string type;
  json::object attributes;
};

// The attributes object of data, or the reader's failure.
kernel::Result<ContactEnvelope> Envelope(std::string_view text) {
  // Checks run from the outside in, and the first that fails ends the call: the JSON text, the top
  // level, data, data.type, data.attributes.
  auto doc = body::ParseBody(text);
  if (!doc) return std::unexpected(doc.error());
  // Must come before get_object(), which does not check the kind of the value: calling it on an
  // array or a number is undefined behaviour.
  if (!doc->is_object()) return kernel::Fail("request body must be a JSON object");
  auto data = body::Object(doc->get_object(), "data", "data");
  if (!data) return std::unexpected(data.error());
  auto type = body::Text(*data, "type", "data.type");
  if (!type) return std::unexpected(type.error());
  auto attributes = body::Object(*data, "attributes", "data.attributes");
  if (!attributes) return std::unexpected(attributes.error());
  // The attributes are moved into the result, so the envelope owns them and nothing in it refers
  // to the parsed document, which ends with this function.
  return ContactEnvelope{.type = type->value_or(""), .attributes = std::move(*attributes)};
}

}  // namespace

// The order of this list is the order of ContactPayloads::Present() and of the errors from
// validateRoleSpecificCreatePayload. It is built on first use and shared afterwards.
const std::vector<std::string_view>& ContactRoleCodes() {
  static const std::vector<std::string_view> codes = {kPilotRole,      kDoctorRole,          kAirRescuerRole,
                                                      kTechnicianRole, kFlightAssistantRole, kStaffRole};
  return codes;
}

// Makes role codes comparable with the constants: " Pilot " becomes "pilot". A blank code becomes
// empty, which callers can test for.
std::string normalizeContactRoleCode(std::string_view code) {
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(code));
}

// Compares the code exactly as given, so one that comes from a request has to pass
// normalizeContactRoleCode first. A code outside the six, such as "admin", gives false.
bool ContactPayloads::Has(std::string_view code) const {
  if (code == kPilotRole) return pilot.has_value();
  if (code == kDoctorRole) return doctor.has_value();
  if (code == kAirRescuerRole) return air_rescuer.has_value();
  if (code == kTechnicianRole) return technician.has_value();
  if (code == kFlightAssistantRole) return flight_assistant.has_value();
  if (code == kStaffRole) return staff.has_value();
  return false;
}

std::vector<std::string> ContactPayloads::Present() const {
  std::vector<std::string> out;
  // Going through the role list rather than the members gives a fixed order, whatever the order in
  // the request body.
  for (const auto code : ContactRoleCodes()) {
    if (Has(code)) out.emplace_back(code);
  }
  return out;
}

namespace {

// A narrow body: data.type, then the attributes by fill.
template <class T>
kernel::Result<void> ReadNarrow(std::string_view text, T& out, const std::function<void(MemberReader&, T&)>& fill) {
  // env is declared before the reader and so outlives it, as the reader's reference to the
  // attributes requires.
  auto env = Envelope(text);
  if (!env) return std::unexpected(env.error());
  // Set before the attributes are read, so on failure out may be partly filled; callers should use
  // it only after success.
  out.type = env->type;
  MemberReader r(env->attributes, "data.attributes");
  fill(r, out);
  if (r.failure()) return std::unexpected(*r.failure());
  return {};
}

// A flag that reads as false when absent or null.
void FlagOrFalse(MemberReader& r, std::string_view key, bool& out) {
  // Goes through an optional because Flag leaves its target alone when nothing was sent; after
  // value_or, "not sent" and false can no longer be told apart.
  std::optional<bool> v;
  r.Flag(key, v);
  out = v.value_or(false);
}

}  // namespace

// The type of out picks the overload, and with it the attributes that are read. Attributes no
// reader asks for are ignored without an error.
kernel::Result<void> ReadContactBody(std::string_view body, ContactStatusUpdateRequest& out) {
  return ReadNarrow<ContactStatusUpdateRequest>(
      body, out, [](MemberReader& r, ContactStatusUpdateRequest& b) { FlagOrFalse(r, "is_active", b.is_active); });
}
kernel::Result<void> ReadContactBody(std::string_view body, ContactRoleUpdateRequest& out) {
  return ReadNarrow<ContactRoleUpdateRequest>(
      body, out, [](MemberReader& r, ContactRoleUpdateRequest& b) { r.Text("role_code", b.role_code); });
}
kernel::Result<void> ReadContactBody(std::string_view body, ContactPilotCategoryUpdateRequest& out) {
  return ReadNarrow<ContactPilotCategoryUpdateRequest>(
      body, out,
      [](MemberReader& r, ContactPilotCategoryUpdateRequest& b) { r.Text("pilot_category", b.pilot_category); });
}
kernel::Result<void> ReadContactBody(std::string_view body, ContactLicenseUpdateRequest& out) {
  return ReadNarrow<ContactLicenseUpdateRequest>(body, out, [](MemberReader& r, ContactLicenseUpdateRequest& b) {
    r.Text("license_no", b.license_no);
    r.Text("medical_license_no", b.medical_license_no);
  });
}
// Unlike the status flag, these stay optional, so the request still shows which of the four flags
// the client sent.
kernel::Result<void> ReadContactBody(std::string_view body, ContactChiefFlagsUpdateRequest& out) {
  return ReadNarrow<ContactChiefFlagsUpdateRequest>(body, out,
                                                    [](MemberReader& r, ContactChiefFlagsUpdateRequest& b) {
                                                      r.Flag("is_chief_pilot", b.is_chief_pilot);
                                                      r.Flag("is_chief_physician", b.is_chief_physician);
                                                      r.Flag("is_chief_technician", b.is_chief_technician);
                                                      r.Flag("is_chief_physician_in_charge",
                                                             b.is_chief_physician_in_charge);
                                                    });
}
kernel::Result<void> ReadContactBody(std::string_view body, ContactResponsibleComplaintsRequest& out) {
  return ReadNarrow<ContactResponsibleComplaintsRequest>(
      body, out, [](MemberReader& r, ContactResponsibleComplaintsRequest& b) {
        FlagOrFalse(r, "is_responsible_complaints", b.is_responsible_complaints);
      });
}
kernel::Result<void> ReadContactBody(std::string_view body, ContactBulkUpdateRequest& out) {
  return ReadNarrow<ContactBulkUpdateRequest>(body, out, [](MemberReader& r, ContactBulkUpdateRequest& b) {
    std::optional<std::vector<std::string>> ids;
    r.Texts("user_ids", ids);
    // An absent or null list becomes an empty one, which the "required,min=1" rule of the
    // request's schema then refuses.
    b.user_ids = ids.value_or(std::vector<std::string>{});
    FlagOrFalse(r, "is_active", b.is_active);
  });
}

namespace {

// Repeats the codes of ContactRoleCodes as rule text, so a role added there must be added here
// too, or role updates to it would be refused.
constexpr std::string_view kContactRoleRule =
    "required,oneof=pilot doctor air_rescuer technician flight_assistant staff";

}  // namespace

// The Tag parameter only selects the overload by request type. Each schema is a function-local
// static, built on the first call and returned by reference from then on.
const v::Schema<ContactStatusUpdateRequest>& ValidationSchema(v::Tag<ContactStatusUpdateRequest>) {
  static const v::Schema<ContactStatusUpdateRequest> schema{
      {"type", &ContactStatusUpdateRequest::type, "required,eq=contact_status_update"}};
  return schema;
}
const v::Schema<ContactRoleUpdateRequest>& ValidationSchema(v::Tag<ContactRoleUpdateRequest>) {
  static const v::Schema<ContactRoleUpdateRequest> schema{
      {"type", &ContactRoleUpdateRequest::type, "required,eq=contact_role_update"},
      {"role_code", &ContactRoleUpdateRequest::role_code, kContactRoleRule}};
  return schema;
}
// The same three categories stand in the PilotPayload rules, with omitempty there and required
// here; change both together.
const v::Schema<ContactPilotCategoryUpdateRequest>& ValidationSchema(v::Tag<ContactPilotCategoryUpdateRequest>) {
  static const v::Schema<ContactPilotCategoryUpdateRequest> schema{
      {"type", &ContactPilotCategoryUpdateRequest::type, "required,eq=contact_pilot_category_update"},
      {"pilot_category", &ContactPilotCategoryUpdateRequest::pilot_category,
       "required,oneof=regular freelance dry_lease"}};
  return schema;
}
const v::Schema<ContactLicenseUpdateRequest>& ValidationSchema(v::Tag<ContactLicenseUpdateRequest>) {
  static const v::Schema<ContactLicenseUpdateRequest> schema{
      {"type", &ContactLicenseUpdateRequest::type, "required,eq=contact_license_update"}};
  return schema;
}
const v::Schema<ContactChiefFlagsUpdateRequest>& ValidationSchema(v::Tag<ContactChiefFlagsUpdateRequest>) {
  static const v::Schema<ContactChiefFlagsUpdateRequest> schema{
      {"type", &ContactChiefFlagsUpdateRequest::type, "required,eq=contact_chief_flags_update"}};
  return schema;
}
const v::Schema<ContactResponsibleComplaintsRequest>& ValidationSchema(v::Tag<ContactResponsibleComplaintsRequest>) {
  static const v::Schema<ContactResponsibleComplaintsRequest> schema{
      {"type", &ContactResponsibleComplaintsRequest::type, "required,eq=contact_responsible_complaints_update"}};
  return schema;
}
// In the user_ids rule, the part before "dive" applies to the list and the part after it to each
// id, so neither an empty list nor an empty id passes. Whether an id is well formed is not checked
// here.
const v::Schema<ContactBulkUpdateRequest>& ValidationSchema(v::Tag<ContactBulkUpdateRequest>) {
  static const v::Schema<ContactBulkUpdateRequest> schema{
      {"type", &ContactBulkUpdateRequest::type, "required,eq=contact_bulk_update"},
      {"user_ids", &ContactBulkUpdateRequest::user_ids, "required,min=1,dive,required"}};
  return schema;
}

kernel::Result<ContactCreateRequest> ReadContactCreate(std::string_view text) {
  auto env = Envelope(text);
  if (!env) return std::unexpected(env.error());
  ContactCreateRequest req{.type = env->type};
  auto& a = req.attributes;
  MemberReader r(env->attributes, "data.attributes");
  r.Text("role_id", a.role_id);
  std::optional<std::vector<std::string>> role_ids;
  r.Texts("role_ids", role_ids);
  // Absent, null and empty lists all end up as an empty vector here; the update request keeps them
  // apart.
  a.role_ids = role_ids.value_or(std::vector<std::string>{});
  ReadBaseAttributes(r, a);
  // On create an absent sortkey and a null one both leave the value unset, so no separate presence
  // mark is needed.
  r.Integer("sortkey", a.sortkey);
  r.Flag("is_active", a.is_active);
  ReadPayloads(r, a.payloads);
  if (r.failure()) return std::unexpected(*r.failure());
  return req;
}

kernel::Result<ContactUpdateRequest> ReadContactUpdate(std::string_view text) {
  auto env = Envelope(text);
  if (!env) return std::unexpected(env.error());
  ContactUpdateRequest req{.type = env->type};
  auto& a = req.attributes;
  MemberReader r(env->attributes, "data.attributes");
  r.Text("role_id", a.role_id);
  // Kept optional, unlike on create: an absent role_ids stays unset while an empty list is kept as
  // given.
  r.Texts("role_ids", a.role_ids);
  ReadBaseAttributes(r, a);
  // Presence and value are recorded separately: 5 gives present with 5, null gives present without
  // a value, and a missing member gives not present. That lets null mean "clear the sort key"
  // while a missing one says nothing.
  a.sortkey.present = r.Present("sortkey");
  r.Integer("sortkey", a.sortkey.value);
  r.Flag("is_active", a.is_active);
  ReadPayloads(r, a.payloads);
  if (r.failure()) return std::unexpected(*r.failure());
  return req;
}

// ---- rules ----

const v::Schema<PilotPayload>& ValidationSchema(v::Tag<PilotPayload>) {
  // Because of omitempty a text that was not sent passes as empty. The note, the times, the
  // minutes and the weight have no rule here, and the DUL lists are checked by
  // validatePilotDULBasePayload.
  static const v::Schema<PilotPayload> schema{
      {"pilot_category", &PilotPayload::pilot_category, "omitempty,oneof=regular freelance dry_lease"},
      {"short_name", &PilotPayload::short_name, "omitempty,max=120"},
      {"license_no", &PilotPayload::license_no, "omitempty,max=120"},
      {"technician_license_no", &PilotPayload::technician_license_no, "omitempty,max=120"},
      {"location", &PilotPayload::location, "omitempty,max=255"},
      {"postcode", &PilotPayload::postcode, "omitempty,max=32"},
      {"street_line", &PilotPayload::street_line, "omitempty,max=255"},
  };
  return schema;
}

const v::Schema<DoctorPayload>& ValidationSchema(v::Tag<DoctorPayload>) {
  static const v::Schema<DoctorPayload> schema{
      {"short_name", &DoctorPayload::short_name, "omitempty,max=120"},
      {"medical_license_no", &DoctorPayload::medical_license_no, "omitempty,max=120"},
      {"specialization", &DoctorPayload::specialization, "omitempty,max=120"},
      {"sub_specialization", &DoctorPayload::sub_specialization, "omitempty,max=120"},
      {"location", &DoctorPayload::location, "omitempty,max=255"},
      {"postcode", &DoctorPayload::postcode, "omitempty,max=32"},
      {"street_line", &DoctorPayload::street_line, "omitempty,max=255"},
  };
  return schema;
}

const v::Schema<AirRescuerPayload>& ValidationSchema(v::Tag<AirRescuerPayload>) {
  static const v::Schema<AirRescuerPayload> schema{
      {"short_name", &AirRescuerPayload::short_name, "omitempty,max=120"},
      {"location", &AirRescuerPayload::location, "omitempty,max=255"},
      {"postcode", &AirRescuerPayload::postcode, "omitempty,max=32"},
      {"street_line", &AirRescuerPayload::street_line, "omitempty,max=255"},
  };
  return schema;
}

const v::Schema<TechnicianPayload>& ValidationSchema(v::Tag<TechnicianPayload>) {
  static const v::Schema<TechnicianPayload> schema{
      {"short_name", &TechnicianPayload::short_name, "omitempty,max=120"},
      {"license_no", &TechnicianPayload::license_no, "omitempty,max=120"},
      {"location", &TechnicianPayload::location, "omitempty,max=255"},
      {"postcode", &TechnicianPayload::postcode, "omitempty,max=32"},
      {"street_line", &TechnicianPayload::street_line, "omitempty,max=255"},
  };
  return schema;
}

const v::Schema<FlightAssistantPayload>& ValidationSchema(v::Tag<FlightAssistantPayload>) {
  static const v::Schema<FlightAssistantPayload> schema{
      {"short_name", &FlightAssistantPayload::short_name, "omitempty,max=120"},
      {"location", &FlightAssistantPayload::location, "omitempty,max=255"},
      {"postcode", &FlightAssistantPayload::postcode, "omitempty,max=32"},
      {"street_line", &FlightAssistantPayload::street_line, "omitempty,max=255"},
  };
  return schema;
}

const v::Schema<StaffPayload>& ValidationSchema(v::Tag<StaffPayload>) {
  static const v::Schema<StaffPayload> schema{
      {"short_name", &StaffPayload::short_name, "omitempty,max=120"},
      {"role_label", &StaffPayload::role_label, "omitempty,max=120"},
      {"location", &StaffPayload::location, "omitempty,max=255"},
      {"postcode", &StaffPayload::postcode, "omitempty,max=32"},
      {"street_line", &StaffPayload::street_line, "omitempty,max=255"},
  };
  return schema;
}

const v::Schema<ContactPayloads>& ValidationSchema(v::Tag<ContactPayloads>) {
  // The entries carry no rule text, as the limits stand in the payload types' own schemas above.
  // Nothing here demands a payload; matching payloads to roles is left to
  // validateRoleSpecificCreatePayload.
  static const v::Schema<ContactPayloads> schema{
      {"pilot", &ContactPayloads::pilot},
      {"doctor", &ContactPayloads::doctor},
      {"air_rescuer", &ContactPayloads::air_rescuer},
      {"technician", &ContactPayloads::technician},
      {"flight_assistant", &ContactPayloads::flight_assistant},
      {"staff", &ContactPayloads::staff},
  };
  return schema;
}

namespace {

// The rules both bodies share: ContactBaseAttributes and the payloads.
template <class A>
v::Schema<A> ContactAttributeRules() {
  // Everything is omitempty, so this set alone does not make e-mail or names mandatory; the
  // repository's CreateContact refuses a contact without them. The role ids, sortkey and is_active
  // have no rule here.
  return {
      {"email", &A::email, "omitempty,email"},
      {"sso_email", &A::sso_email, "omitempty,email"},
      {"username", &A::username, "omitempty,max=100"},
      {"first_name", &A::first_name, "omitempty,max=100"},
      {"last_name", &A::last_name, "omitempty,max=100"},
      {"mobile_phone", &A::mobile_phone, "omitempty,max=32"},
      {"timezone", &A::timezone, "omitempty,max=64"},
      {"file_uuid", &A::file_uuid, "omitempty,max=64"},
      {"payloads", &A::payloads},
  };
}

}  // namespace

const v::Schema<ContactCreateAttributes>& ValidationSchema(v::Tag<ContactCreateAttributes>) {
  static const auto schema = ContactAttributeRules<ContactCreateAttributes>();
  return schema;
}

const v::Schema<ContactUpdateAttributes>& ValidationSchema(v::Tag<ContactUpdateAttributes>) {
  static const auto schema = ContactAttributeRules<ContactUpdateAttributes>();
  return schema;
}

std::optional<kernel::jsonapi::ErrorObject> validatePilotDULBasePayload(const PilotPayload& pilot) {
  namespace parts = core::entity::parts;
  // Tests presence, not content, so two empty lists are refused as well. Only the first problem
  // found is returned, and this one comes before any bad id.
  if (pilot.dul_base_ids && pilot.dul_base) {
    return parts::Invalid("provide only one of dul_base_ids or dul_base", "/data/attributes/pilot");
  }
  auto bad = [](std::string_view text) { return !Id::Parse(kernel::text::TrimSpace(text)); };
  // An empty list has no bad id and passes, which keeps "no DUL bases" a valid request.
  if (pilot.dul_base_ids && std::any_of(pilot.dul_base_ids->begin(), pilot.dul_base_ids->end(), bad)) {
    return parts::Invalid("dul_base_ids contains invalid UUID", "/data/attributes/pilot/dul_base_ids");
  }
  if (pilot.dul_base && std::any_of(pilot.dul_base->begin(), pilot.dul_base->end(),
                                    [&](const DULBaseInput& b) { return bad(b.id); })) {
    return parts::Invalid("dul_base contains invalid UUID", "/data/attributes/pilot/dul_base");
  }
  return std::nullopt;
}

std::vector<kernel::jsonapi::ErrorObject> validateRoleSpecificCreatePayload(const std::vector<std::string>& expected,
                                                                            std::string_view request_type,
                                                                            const ContactPayloads& payloads,
                                                                            bool required) {
  namespace parts = core::entity::parts;
  std::vector<std::string> codes;
  // Expected codes are normalized and blank ones dropped. Duplicates do no harm, since the list is
  // only searched for membership.
  for (const auto& c : expected) {
    if (auto n = normalizeContactRoleCode(c); !n.empty()) codes.push_back(std::move(n));
  }
  auto wanted = [&](std::string_view code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
  const std::string type = TrimmedCopy(request_type);
  std::vector<kernel::jsonapi::ErrorObject> errors;
  // First pass: payloads sent for roles that are not expected, refused whether or not required is
  // set. With "Pilot" and "staff" expected and pilot and doctor payloads sent, this reports doctor
  // at "/data/attributes/doctor".
  for (const auto code : ContactRoleCodes()) {
    if (payloads.Has(code) && !wanted(code)) {
      errors.push_back(parts::Invalid(std::string(code) + " payload is not allowed for type " + type,
                                      "/data/attributes/" + std::string(code)));
    }
  }
  if (!required) return errors;
  // Second pass: expected roles without a payload; in the same example it adds staff. An expected
  // code outside the six roles never gives an error, because only the known codes are walked.
  for (const auto code : ContactRoleCodes()) {
    if (wanted(code) && !payloads.Has(code)) {
      errors.push_back(parts::Invalid(std::string(code) + " payload is required when role is selected",
                                      "/data/attributes/" + std::string(code)));
    }
  }
  return errors;
}

// At most one branch runs, as the code equals at most one role, so the patch never mixes two
// roles. An unknown code or a missing payload gives an empty patch, for which HasAnyProfilePatch
// is false.
ProfilePatch ProfilePatchFor(std::string_view role_code, const ContactPayloads& payloads) {
  ProfilePatch p;
  const std::string code = normalizeContactRoleCode(role_code);
  if (code == kPilotRole && payloads.pilot) fillPatchFromPilot(p, *payloads.pilot);
  if (code == kDoctorRole && payloads.doctor) fillPatchFromDoctor(p, *payloads.doctor);
  if (code == kAirRescuerRole && payloads.air_rescuer) fillPatchFromAirRescuer(p, *payloads.air_rescuer);
  if (code == kTechnicianRole && payloads.technician) fillPatchFromTechnician(p, *payloads.technician);
  if (code == kFlightAssistantRole && payloads.flight_assistant) {
    fillPatchFromFlightAssistant(p, *payloads.flight_assistant);
  }
  if (code == kStaffRole && payloads.staff) fillPatchFromStaff(p, *payloads.staff);
  return p;
}

}  // namespace directory
