// The contact resource built from rows as the contact statement gives them,
// the packed-text readers, and the contact error codes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "directory/contact_resource.hpp"
#include "directory/contact_routes.hpp"
#include "kernel/uuid.hpp"

namespace {

namespace json = boost::json;
using directory::ContactListItem;
using kernel::Id;

// Two lower-case digits per byte, high half first: 'J' is 0x4a and gives "4a". The loop variable
// is unsigned because a negative char would index before the digits.
std::string HexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// Removing the four hyphens from the UUID text leaves 32 digits, the form ids have in the packed
// lists.
std::string HexOf(const Id& id) {
  std::string t = id.ToString();
  std::erase(t, '-');
  return t;
}

std::string Rendered(const ContactListItem& row, const directory::ContactShown& shown = {}) {
  std::string out = "{";
  {
    // The writer gets its own block so that it is destroyed before the closing brace is added.
    // Anything it writes at its end then still lands inside the object.
    core::entity::AttributeWriter w(out, core::entity::KeyOrder::Lexical);
    directory::WriteContactAttributes(w, row, shown);
  }
  out += "}";
  return out;
}
// Parsing throws on malformed text, so a misplaced comma fails the test. Boost's object iterates
// in the order parsed, which the key order checks below rely on.
json::object Attributes(const ContactListItem& row, const directory::ContactShown& shown = {}) {
  return json::parse(Rendered(row, shown)).as_object();
}

// The flat profile fields are filled, so when a key is missing from the output the reason is the
// contact's role and not missing data. The role lists, the sort key and the creation time stay
// unset.
ContactListItem Row(std::string primary = "") {
  ContactListItem r;
  r.user_id = kernel::uuidv7::MustNew();
  r.role_code = std::move(primary);
  r.username = "jdoe";
  r.email = "j@x.test";
  r.first_name = "J";
  r.last_name = "Doe";
  r.short_name = "JD";
  r.medical_license = "M-1";
  r.license_no = "L-1";
  r.location = "Here";
  r.note = "n";
  r.pilot_category = "";
  return r;
}

// The name comes before the code. "Pilot" and "pilot" give the id, then 50696c6f74, then
// 70696c6f74, joined by bars.
std::string RoleEntry(const Id& id, std::string_view name, std::string_view code) {
  return HexOf(id) + "|" + HexOf(name) + "|" + HexOf(code);
}

TEST(ContactResource, TopLevelAndRoleBlocksByRow) {
  const Id role = kernel::uuidv7::MustNew();
  // present and absent are checked against the top-level keys; also looks at values and nested
  // blocks, and may be left empty.
  struct Case {
    std::string name;
    ContactListItem row;
    std::vector<std::string> present, absent;
    std::function<void(const json::object&)> also = {};
  };
  std::vector<Case> cases;
  {
    Case c{"no roles", Row(), {"pilot_category", "short_name", "license_no", "location", "note", "medical_license"},
           {"pilot", "doctor", "sso_email", "foto"}};
    // Missing data takes different forms here: no base list gives null, no roles give an empty
    // array, and an unset creation time gives an empty string.
    c.also = [](const json::object& a) {
      EXPECT_TRUE(a.at("base_roles").is_null());
      EXPECT_TRUE(a.at("roles").is_array());
      EXPECT_TRUE(a.at("roles").as_array().empty());
      EXPECT_TRUE(a.at("sortkey").is_null());
      EXPECT_EQ(a.at("set_password"), json::value(true));
      EXPECT_EQ(a.at("created_at"), json::value(""));
    };
    cases.push_back(std::move(c));
  }
  {
    ContactListItem r = Row("pilot");
    r.pilot_is_dul = false;  // the statement always gives it
    // The role code is enough to bring out the pilot block, and with it the flat profile fields
    // leave the top level, even though the row has values for them.
    Case c{"pilot without a profile row", r, {"pilot", "medical_license"},
           {"pilot_category", "short_name", "license_no", "location", "note"}};
    c.also = [](const json::object& a) {
      const auto& p = a.at("pilot").as_object();
      EXPECT_EQ(p.at("pilot_category"), json::value(""));
      EXPECT_EQ(p.at("is_dul"), json::value(false));
      // The row's flat short_name is "JD", but the block reads pilot_short_name, which is unset.
      EXPECT_TRUE(p.at("short_name").is_null());
      EXPECT_TRUE(p.at("dul_base").is_null());
      EXPECT_TRUE(p.at("total_flight_minutes").is_null());
      EXPECT_TRUE(p.at("weight_kg").is_null());
      // Unset values keep their keys as null, so the size is fixed. A key added to the pilot block
      // has to be counted here.
      EXPECT_EQ(p.size(), 22u);
    };
    cases.push_back(std::move(c));
  }
  {
    ContactListItem r = Row("doctor");
    r.doctor_short_name = "Doc";
    // The 250 milliseconds must come out as ".25", without the trailing zero. The expiry below
    // falls on a whole second and gets no fraction.
    r.doctor_license_issued_at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(8) +
                                 std::chrono::milliseconds(250);
    r.doctor_license_expired_at = std::chrono::sys_days{std::chrono::year{2027} / 3 / 1};
    Case c{"doctor with a profile", r, {"doctor"},
           {"short_name", "location", "note", "medical_license", "license_no", "pilot_category", "pilot"}};
    c.also = [](const json::object& a) {
      const auto& d = a.at("doctor").as_object();
      EXPECT_EQ(d.at("short_name"), json::value("Doc"));
      EXPECT_EQ(d.at("license_issued_at"), json::value("2025-03-01T08:00:00.25Z"));
      EXPECT_EQ(d.at("license_expired_at"), json::value("2027-03-01T00:00:00Z"));
      // The flat medical_license "M-1" does not fill in for the doctor's own unset number.
      EXPECT_TRUE(d.at("medical_license_no").is_null());
    };
    cases.push_back(std::move(c));
  }
  {
    ContactListItem r = Row("pilot");
    r.pilot_category = "regular";
    r.pilot_is_dul = false;
    r.pilot_total_flight_minutes = 90;
    // A pilot keeps medical_license at the top level, whereas the doctor case above loses it along
    // with the other flat fields.
    Case c{"pilot only keeps medical_license", r, {"pilot", "medical_license"}, {"pilot_category", "short_name"}};
    c.also = [](const json::object& a) {
      EXPECT_EQ(a.at("pilot").at("pilot_category"), json::value("regular"));
      EXPECT_EQ(a.at("pilot").at("total_flight_minutes"), json::value(90));
    };
    cases.push_back(std::move(c));
  }
  {
    ContactListItem r = Row();
    // The primary role code is empty, so the pilot block can come from this assigned role alone.
    r.roles_raw = RoleEntry(role, "Pilot", "pilot");
    r.pilot_is_dul = true;
    const Id base = kernel::uuidv7::MustNew();
    // The first code matches "dul" once it is trimmed and in lower case. The second entry has a
    // three-digit id, which cannot be split into whole bytes, so the entire entry is dropped.
    r.base_roles_raw = HexOf(base) + "|" + HexOf("North") + "|DUL |" + HexOf("HEMS") + "," +
                       "abc|" + HexOf("Odd") + "|dul|";
    Case c{"DUL code with blanks, odd-length id dropped", r, {"pilot"}, {"pilot_category"}};
    // base is captured by value because the lambda runs in the loop at the end, after this block's
    // locals are gone.
    c.also = [base, role](const json::object& a) {
      const auto& bases = a.at("base_roles").as_array();
      ASSERT_EQ(bases.size(), 1u);
      EXPECT_EQ(bases[0].at("base_id"), json::value(base.ToString()));
      EXPECT_EQ(bases[0].at("base_category"), json::value("HEMS"));
      const auto& dul = a.at("pilot").at("dul_base").as_array();
      ASSERT_EQ(dul.size(), 1u);
      EXPECT_EQ(dul[0].at("name"), json::value("North"));
      EXPECT_EQ(dul[0].at("category"), json::value("HEMS"));
      ASSERT_EQ(a.at("roles").as_array().size(), 1u);
      EXPECT_EQ(a.at("roles").at(0).at("id"), json::value(role.ToString()));
      EXPECT_EQ(a.at("roles").at(0).at("role_name"), json::value("Pilot"));
      EXPECT_EQ(a.at("roles").at(0).at("role_code"), json::value("pilot"));
    };
    cases.push_back(std::move(c));
  }
  {
    ContactListItem r = Row("pilot");
    r.pilot_is_dul = true;
    r.base_roles_raw = HexOf(kernel::uuidv7::MustNew()) + "|" + HexOf("South") + "|dul";
    Case c{"three-part base entry", r, {"pilot"}, {}};
    // Without a category part base_roles leaves the key out, while dul_base writes an empty
    // string.
    c.also = [](const json::object& a) {
      EXPECT_FALSE(a.at("base_roles").at(0).as_object().contains("base_category"));
      EXPECT_EQ(a.at("pilot").at("dul_base").at(0).at("category"), json::value(""));
    };
    cases.push_back(std::move(c));
  }
  {
    ContactListItem r = Row();
    r.roles_raw = RoleEntry(role, "Pilot", "pilot") + "|extra";
    r.pilot_is_dul = false;
    // A role entry must have exactly three parts, although a base entry may have three or four.
    // This one is dropped, the contact does not count as a pilot, and pilot_category stays at the
    // top level.
    Case c{"four-part role entry", r, {"pilot_category"}, {"pilot"}};
    c.also = [](const json::object& a) { EXPECT_TRUE(a.at("roles").as_array().empty()); };
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = Attributes(c.row);
    for (const auto& key : c.present) EXPECT_TRUE(a.contains(key)) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(a.contains(key)) << key;
    // A failed ASSERT inside the lambda leaves just the lambda, so the remaining cases still run.
    if (c.also) c.also(a);
  }
}

TEST(ContactResource, PackedReadersAndPilotTest) {
  const Id role = kernel::uuidv7::MustNew();
  ContactListItem primary = Row(" Pilot ");
  EXPECT_TRUE(directory::isPilotRoleContact(&primary));
  ContactListItem assigned = Row("staff");
  // The match is on the code of any entry: the second one decides here, and its name plays no
  // part.
  assigned.roles_raw = RoleEntry(role, "Staff", "staff") + "," + RoleEntry(role, "Flieger", "pilot");
  EXPECT_TRUE(directory::isPilotRoleContact(&assigned));
  ContactListItem four = Row("staff");
  four.roles_raw = RoleEntry(role, "Flieger", "pilot") + "|x";
  EXPECT_FALSE(directory::isPilotRoleContact(&four));
  // A null pointer is a permitted argument and gives false.
  EXPECT_FALSE(directory::isPilotRoleContact(nullptr));

  // The base reader returns no value when nothing usable is left, whether the text is missing,
  // blank or made up of bad entries. The role reader at the end returns an empty list instead.
  EXPECT_FALSE(directory::contactBaseRoles(std::nullopt));
  EXPECT_FALSE(directory::contactBaseRoles(std::string("  ")));
  EXPECT_FALSE(directory::contactBaseRoles(std::string("zz|" + HexOf("x") + "|dul")));
  // A name that is no hex drops the entry; a category that is none drops only the category.
  const Id base = kernel::uuidv7::MustNew();
  EXPECT_FALSE(directory::contactBaseRoles(HexOf(base) + "|nothex|dul"));
  auto kept = directory::contactBaseRoles(HexOf(base) + "|" + HexOf("B") + "|contact|nothex");
  ASSERT_TRUE(kept);
  EXPECT_FALSE((*kept)[0].base_category);
  // The entry itself is valid, but its code is not "dul", so there are no DUL bases and again no
  // value.
  EXPECT_FALSE(directory::contactDULBases(HexOf(base) + "|" + HexOf("B") + "|contact"));
  EXPECT_TRUE(directory::contactRoles(std::string("junk")).empty());
}

TEST(ContactResource, SSOEmailOnlyForAdministratorsAndLexicalKeys) {
  ContactListItem r = Row("doctor");
  r.doctor_short_name = "Doc";
  r.sortkey = 4;
  r.created_at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::minutes(90);
  // The flag decides whether the key exists, and the row decides its value. A null therefore
  // appears just when the flag is set and no address is stored.
  EXPECT_FALSE(Attributes(r, {.include_sso_email = false}).contains("sso_email"));
  EXPECT_TRUE(Attributes(r, {.include_sso_email = true}).at("sso_email").is_null());
  r.sso_email = "sso@x.test";
  EXPECT_FALSE(Attributes(r, {.include_sso_email = false}).contains("sso_email"));
  EXPECT_EQ(Attributes(r, {.include_sso_email = true}).at("sso_email"), json::value("sso@x.test"));

  // With nothing but the uuid set, the unset size becomes null and the unset link an empty string.
  directory::ContactFoto foto{.uuid = "u"};
  const auto a = Attributes(r, {.include_sso_email = true, .created_by = "Boss", .foto = &foto});
  EXPECT_EQ(a.at("created_at"), json::value("2025-03-01T01:30:00Z"));
  EXPECT_EQ(a.at("created_by"), json::value("Boss"));
  EXPECT_EQ(a.at("sortkey"), json::value(4));
  EXPECT_TRUE(a.at("foto").at("original_size_bytes").is_null());
  EXPECT_EQ(a.at("foto").at("download_url"), json::value(""));
  // Keys at every level in lexical order, as written.
  std::vector<std::string> keys;
  // The parsed object keeps the order of the text, so this tests the written order and not a
  // sorting done by the parser.
  for (const auto& kv : a) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << Rendered(r, {.include_sso_email = true});
  std::vector<std::string> inner;
  for (const auto& kv : a.at("doctor").as_object()) inner.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(inner.begin(), inner.end()));
}

TEST(ContactErrors, CodesByStatusTitleAndDetail) {
  struct Case {
    int status;
    std::string title, detail, code, number;
  };
  // The number need not begin with the status: a 400 with "Validation error" gives 4220802. The
  // detail matters for the two 422 rows, which share a title but get different codes. The bulk
  // title ends in "update failed", so a loose match on those words would confuse the first two
  // rows.
  const std::vector<Case> cases = {
      {400, "Bulk update failed", "", "CONTACT_BULK_UPDATE_FAILED", "4000817"},
      {400, "Update failed", "", "CONTACT_UPDATE_FAILED", "4000808"},
      {400, "Update chief flags failed", "", "CONTACT_UPDATE_CHIEF_FLAGS_FAILED", "4000815"},
      {400, "Invalid JSON", "", "CONTACT_INVALID_JSON", "4000803"},
      {400, "Validation error", "", "CONTACT_INVALID_PAYLOAD", "4220802"},
      {404, "Not found", "", "CONTACT_NOT_FOUND", "4040801"},
      {409, "Conflict", "", "CONTACT_USERNAME_CONFLICT", "4090809"},
      {422, "Validation error", "user_id is invalid UUID", "CONTACT_INVALID_USER_ID", "4220804"},
      {422, "Validation error", "role_ids contains invalid UUID", "CONTACT_VALIDATION_FAILED", "4220805"},
      {500, "Internal", "", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " " + c.detail);
    auto got = directory::inferContactErrorCode(c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.error_code, c.number);
  }
}

}  // namespace
