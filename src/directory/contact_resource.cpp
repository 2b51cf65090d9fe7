/*
 * Turns a flat contact row into the attributes of a contact resource. The packed role lists, built
 * in SQL with names in hex, are split and decoded into structures first; entries that do not
 * decode are dropped and the rest kept. WriteContactAttributes then combines the primary and
 * assigned roles to decide which role blocks appear, and a block that appears displaces top-level
 * keys that would repeat it. The field order and hex encoding of the packed lists must stay in
 * step with the select list that produces them.
 */
#include "directory/contact_resource.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "directory/profiles.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace e = core::entity;

namespace {

std::string TrimmedText(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }
std::string LowerTrimmed(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

// Takes both letter cases: 'b' and 'B' give 11. The -1 marks a character that is no hex digit,
// which FromHex tests before combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even-length hex text; none for anything else.
std::optional<std::string> FromHex(std::string_view hex) {
  // An empty text has even length and decodes to an empty string, not to none; callers that need
  // content must test for it themselves.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half of the byte: "4a" gives 4 * 16 + 10 = 74, the letter J.
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// The UUID text of a 32-digit hex id; none otherwise.
std::optional<std::string> IdFromHex(std::string_view hex) {
  auto bytes = FromHex(hex);
  // HEX of a binary id yields 32 digits, hence 16 bytes; a cut or overlong id is rejected here.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  auto id = Id::FromBytes(*bytes);
  if (!id) return std::nullopt;
  return id->ToString();
}

// Keeps empty fields, so positions stay meaningful: "a||b" gives "a", "", "b", and a trailing
// separator gives a last empty field. The result has at least one element, even for an empty text.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// RFC 3339 in UTC, with the fraction of a second only when it is not zero
// (trailing zeros dropped).
std::string TimeWithFraction(TimePoint t) {
  // A time within the first second of the epoch counts as unset and becomes an empty string; the
  // comparison is made on whole seconds, so a fraction does not change that.
  if (std::chrono::floor<std::chrono::seconds>(t) == TimePoint{}) return "";
  return kernel::FormatRFC3339Fraction(t);
}

// An absent value is written as null under its key rather than left out, and so stays distinct
// from an empty text. OptFlag and OptTime do the same.
void OptText(e::AttributeWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) return w.Text(key, *v);
  w.Null(key);
}
void OptFlag(e::AttributeWriter& w, std::string_view key, const std::optional<bool>& v) {
  if (v) return w.Flag(key, *v);
  w.Null(key);
}
void OptTime(e::AttributeWriter& w, std::string_view key, const std::optional<TimePoint>& v) {
  if (v) return w.Text(key, TimeWithFraction(*v));
  w.Null(key);
}

// The columns every profile block ends with.
struct Place {
  // These are references into the contact row, so a Place must not outlive the row it was built
  // from.
  const std::optional<std::string>& location;
  const std::optional<std::string>& postcode;
  const std::optional<std::string>& street_line;
  const std::optional<std::string>& note;
  // Tests presence, not content: an empty string counts and is enough to make a role block appear.
  bool Any() const { return location || postcode || street_line || note; }
  void Write(e::AttributeWriter& o) const {
    OptText(o, "location", location);
    OptText(o, "postcode", postcode);
    OptText(o, "street_line", street_line);
    OptText(o, "note", note);
  }
};

}  // namespace

// None stands for a missing or blank list and also for one in which no entry decodes, so a caller
// never receives an empty vector.
std::optional<std::vector<ContactBaseRole>> contactBaseRoles(const std::optional<std::string>& packed) {
  if (!packed || kernel::text::TrimSpace(*packed).empty()) return std::nullopt;
  std::vector<ContactBaseRole> out;
  for (const auto& entry : Split(*packed, ',')) {
    auto parts = Split(entry, '|');
    // A fourth field, the category, is optional here; id, name and role code are required.
    if (parts.size() < 3) continue;
    for (auto& p : parts) p = TrimmedText(p);
    if (parts[0].empty() || parts[2].empty()) continue;
    auto id = IdFromHex(parts[0]);
    auto name = FromHex(parts[1]);
    // The name may be empty but must be valid hex. The role code is taken as it stands because the
    // select list does not encode it.
    if (!id || !name) continue;
    ContactBaseRole role{.base_id = *id, .base_name = *name, .role_code = parts[2]};
    // An empty or undecodable category leaves the member unset and keeps the entry: the fields id,
    // "4a", "dul" and "" give a base named J without a category.
    if (parts.size() > 3 && !parts[3].empty()) {
      if (auto category = FromHex(parts[3])) role.base_category = *category;
    }
    out.push_back(std::move(role));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Narrows the decoded base roles to those with the code "dul", in whatever case. A missing
// category becomes an empty text here, whereas the base role leaves it unset. As with
// contactBaseRoles, none is returned instead of an empty vector.
std::optional<std::vector<ContactDULBase>> contactDULBases(const std::optional<std::string>& packed) {
  auto roles = contactBaseRoles(packed);
  if (!roles) return std::nullopt;
  std::vector<ContactDULBase> out;
  for (auto& r : *roles) {
    if (LowerTrimmed(r.role_code) != "dul" || r.base_id.empty()) continue;
    out.push_back({.id = r.base_id, .name = r.base_name, .category = r.base_category.value_or("")});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Unlike the base roles, a missing list gives an empty vector, which is later written as an empty
// array instead of null.
std::vector<ContactRole> contactRoles(const std::optional<std::string>& packed) {
  std::vector<ContactRole> out;
  if (!packed || kernel::text::TrimSpace(*packed).empty()) return out;
  for (const auto& entry : Split(*packed, ',')) {
    auto parts = Split(entry, '|');
    // Exactly three fields are expected, and all three are hex, so a separator inside a name or
    // code cannot change the count.
    if (parts.size() != 3) continue;
    for (auto& p : parts) p = TrimmedText(p);
    if (parts[0].empty() || parts[2].empty()) continue;
    auto id = IdFromHex(parts[0]);
    auto name = FromHex(parts[1]);
    auto code = FromHex(parts[2]);
    if (!id || !name || !code) continue;
    out.push_back({.id = *id, .role_code = TrimmedText(*code), .role_name = *name});
  }
  return out;
}

// Looks at the primary role first and then at the assigned ones. From an assigned entry only the
// code is decoded, so an entry whose id or name is malformed still counts here, although
// contactRoles would drop it. A null row gives false.
bool isPilotRoleContact(const ContactListItem* row) {
  if (row == nullptr) return false;
  if (LowerTrimmed(row->role_code) == "pilot") return true;
  if (!row->roles_raw || kernel::text::TrimSpace(*row->roles_raw).empty()) return false;
  for (const auto& entry : Split(*row->roles_raw, ',')) {
    auto parts = Split(entry, '|');
    if (parts.size() != 3) continue;
    auto code = FromHex(kernel::text::TrimSpace(parts[2]));
    if (code && LowerTrimmed(*code) == "pilot") return true;
  }
  return false;
}

std::string optionalTimeRFC3339(const std::optional<TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }

void WriteContactAttributes(e::AttributeWriter& w, const ContactListItem& r, const ContactShown& shown) {
  const auto roles = contactRoles(r.roles_raw);
  std::vector<std::string> set;
  // The primary role and the assigned roles are gathered into one list. A role present in both
  // appears twice, which does no harm because the list is only searched for membership.
  if (auto primary = LowerTrimmed(r.role_code); !primary.empty()) set.push_back(primary);
  for (const auto& role : roles) {
    if (auto code = LowerTrimmed(role.role_code); !code.empty()) set.push_back(code);
  }
  auto holds = [&](std::string_view code) { return std::find(set.begin(), set.end(), code) != set.end(); };

  // Which role blocks show, and so which top-level keys they take over.
  const auto dul = holds(kPilotRole) ? contactDULBases(r.base_roles_raw) : std::nullopt;
  // Two conditions must hold: the contact has the role, and there is at least one pilot value or
  // DUL base to show. A profile without the role therefore stays hidden, and a role without values
  // leaves the top-level keys in place. The other blocks follow the same pattern.
  const bool pilot =
      holds(kPilotRole) &&
      (!kernel::text::TrimSpace(r.pilot_category).empty() || r.pilot_short_name || r.pilot_license_no ||
       r.pilot_license_issued_at || r.pilot_license_expired_at || r.pilot_technician_license_no ||
       r.pilot_has_ifr_qualification || r.pilot_is_chief_pilot || r.pilot_is_dul || r.pilot_total_flight_minutes ||
       r.pilot_responsible_pilot_minutes || r.pilot_second_pilot_minutes || r.pilot_double_command_minutes ||
       r.pilot_flight_instructor_minutes || r.pilot_night_flight_minutes || r.pilot_ifr_flight_minutes ||
       r.pilot_location || r.pilot_postcode || r.pilot_street_line || r.pilot_note || r.pilot_weight_kg || dul);
  const Place doctor_place{r.doctor_location, r.doctor_postcode, r.doctor_street_line, r.doctor_note};
  const bool doctor =
      holds(kDoctorRole) && (r.doctor_short_name || r.doctor_medical_license_no || r.doctor_license_issued_at ||
                             r.doctor_license_expired_at || r.doctor_specialization || r.doctor_sub_specialization ||
                             r.doctor_is_chief_physician || doctor_place.Any());
  const Place rescuer_place{r.air_rescuer_location, r.air_rescuer_postcode, r.air_rescuer_street_line,
                            r.air_rescuer_note};
  const bool rescuer =
      holds(kAirRescuerRole) && (r.air_rescuer_short_name || r.air_rescuer_is_chief_physician_in_charge ||
                                 r.air_rescuer_responsible_flight_rescuer || rescuer_place.Any());
  const Place technician_place{r.technician_location, r.technician_postcode, r.technician_street_line,
                               r.technician_note};
  const bool technician = holds(kTechnicianRole) &&
                          (r.technician_short_name || r.technician_license_no || r.technician_is_chief_technician ||
                           r.technician_is_responsible_complaints || technician_place.Any());
  const Place assistant_place{r.flight_assistant_location, r.flight_assistant_postcode, r.flight_assistant_street_line,
                              r.flight_assistant_note};
  const bool assistant = holds(kFlightAssistantRole) && (r.flight_assistant_short_name || assistant_place.Any());
  const Place staff_place{r.staff_location, r.staff_postcode, r.staff_street_line, r.staff_note};
  const bool staff = holds(kStaffRole) && (r.staff_short_name || r.staff_role_label || staff_place.Any());
  // Kept apart from the pilot block because medical_license depends on it: a contact with just a
  // pilot block still shows that key at the top level, while one with a doctor block does not.
  const bool other_block = doctor || rescuer || technician || assistant || staff;
  const bool taken = pilot || other_block;  // pilot_category, short_name, license_no, location, note

  // Displaced keys are left out altogether, not written as null.
  if (!taken) w.Text("pilot_category", r.pilot_category);
  w.Text("username", r.username);
  w.Text("email", r.email);
  w.Flag("is_admin", r.is_admin);
  w.Text("first_name", r.first_name);
  w.Text("last_name", r.last_name);
  if (!taken) w.Text("short_name", r.short_name);
  if (!taken) w.Text("license_no", r.license_no);
  if (!other_block) w.Text("medical_license", r.medical_license);
  if (!taken) w.Text("location", r.location);
  w.Text("mobile_phone", r.mobile_phone);
  // Inverted on purpose of the key: it is true while no password hash is stored.
  w.Flag("set_password", !r.has_password);
  w.Number("sortkey", r.sortkey);
  if (!taken) w.Text("note", r.note);
  w.Flag("is_active", r.is_active);
  // These two come from the caller's ContactShown, not from the row's own created_by and
  // updated_by.
  w.Text("created_by", shown.created_by);
  w.Text("updated_by", shown.updated_by);
  w.Text("created_at", optionalTimeRFC3339(r.created_at));
  w.Text("updated_at", optionalTimeRFC3339(r.updated_at));
  if (auto base_roles = contactBaseRoles(r.base_roles_raw)) {
    w.Array("base_roles", [&](e::ArrayWriter& a) {
      for (const auto& b : *base_roles) {
        a.Object([&](e::AttributeWriter& o) {
          o.Text("base_id", b.base_id);
          o.Text("base_name", b.base_name);
          o.Text("role_code", b.role_code);
          // The key is left out for a base without a category, while dul_base below writes an
          // empty text in that case.
          if (b.base_category) o.Text("base_category", *b.base_category);
        });
      }
    });
  } else {
    w.Null("base_roles");
  }
  w.Array("roles", [&](e::ArrayWriter& a) {
    for (const auto& role : roles) {
      a.Object([&](e::AttributeWriter& o) {
        o.Text("id", role.id);
        o.Text("role_code", role.role_code);
        o.Text("role_name", role.role_name);
      });
    }
  });
  // Without the caller's request the key is missing; with it, a contact that has no such address
  // shows null.
  if (shown.include_sso_email) OptText(w, "sso_email", r.sso_email);

  if (pilot) {
    w.Object("pilot", [&](e::AttributeWriter& o) {
      o.Text("pilot_category", r.pilot_category);
      OptText(o, "short_name", r.pilot_short_name);
      OptText(o, "license_no", r.pilot_license_no);
      OptTime(o, "license_issued_at", r.pilot_license_issued_at);
      OptTime(o, "license_expired_at", r.pilot_license_expired_at);
      OptText(o, "technician_license_no", r.pilot_technician_license_no);
      OptFlag(o, "has_ifr_qualification", r.pilot_has_ifr_qualification);
      OptFlag(o, "is_chief_pilot", r.pilot_is_chief_pilot);
      OptFlag(o, "is_dul", r.pilot_is_dul);
      if (dul) {
        o.Array("dul_base", [&](e::ArrayWriter& a) {
          for (const auto& b : *dul) {
            a.Object([&](e::AttributeWriter& d) {
              d.Text("id", b.id);
              d.Text("name", b.name);
              d.Text("category", b.category);
            });
          }
        });
      } else {
        o.Null("dul_base");
      }
      o.Number("total_flight_minutes", r.pilot_total_flight_minutes);
      o.Number("responsible_pilot_minutes", r.pilot_responsible_pilot_minutes);
      o.Number("second_pilot_minutes", r.pilot_second_pilot_minutes);
      o.Number("double_command_minutes", r.pilot_double_command_minutes);
      o.Number("flight_instructor_minutes", r.pilot_flight_instructor_minutes);
      o.Number("night_flight_minutes", r.pilot_night_flight_minutes);
      o.Number("ifr_flight_minutes", r.pilot_ifr_flight_minutes);
      // The temporary Place lives until the end of this statement, which covers the call to Write.
      Place{r.pilot_location, r.pilot_postcode, r.pilot_street_line, r.pilot_note}.Write(o);
      o.Real("weight_kg", r.pilot_weight_kg);
    });
  }
  if (doctor) {
    w.Object("doctor", [&](e::AttributeWriter& o) {
      OptText(o, "short_name", r.doctor_short_name);
      OptText(o, "medical_license_no", r.doctor_medical_license_no);
      OptTime(o, "license_issued_at", r.doctor_license_issued_at);
      OptTime(o, "license_expired_at", r.doctor_license_expired_at);
      OptText(o, "specialization", r.doctor_specialization);
      OptText(o, "sub_specialization", r.doctor_sub_specialization);
      OptFlag(o, "is_chief_physician", r.doctor_is_chief_physician);
      doctor_place.Write(o);
    });
  }
  if (rescuer) {
    w.Object("air_rescuer", [&](e::AttributeWriter& o) {
      OptText(o, "short_name", r.air_rescuer_short_name);
      OptFlag(o, "is_chief_physician_in_charge", r.air_rescuer_is_chief_physician_in_charge);
      OptFlag(o, "responsible_flight_rescuer", r.air_rescuer_responsible_flight_rescuer);
      rescuer_place.Write(o);
    });
  }
  if (technician) {
    w.Object("technician", [&](e::AttributeWriter& o) {
      OptText(o, "short_name", r.technician_short_name);
      OptText(o, "license_no", r.technician_license_no);
      OptFlag(o, "is_chief_technician", r.technician_is_chief_technician);
      OptFlag(o, "is_responsible_complaints", r.technician_is_responsible_complaints);
      technician_place.Write(o);
    });
  }
  if (assistant) {
    w.Object("flight_assistant", [&](e::AttributeWriter& o) {
      OptText(o, "short_name", r.flight_assistant_short_name);
      assistant_place.Write(o);
    });
  }
  if (staff) {
    w.Object("staff", [&](e::AttributeWriter& o) {
      OptText(o, "short_name", r.staff_short_name);
      OptText(o, "role_label", r.staff_role_label);
      staff_place.Write(o);
    });
  }

  // Without a foto the key is left out rather than written as null.
  if (shown.foto) {
    const ContactFoto& f = *shown.foto;
    w.Object("foto", [&](e::AttributeWriter& o) {
      o.Text("uuid", f.uuid);
      o.Text("download_url", f.download_url);
      o.Text("thumbnail_download_url", f.thumbnail_download_url);
      o.Number("original_size_bytes", f.original_size_bytes);
    });
  }
}

}  // namespace directory
