// The contact statement against MariaDB: the flat row, the filters, the
// search, the paging, the packed lists, and the lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "contact_fixture.hpp"
#include "core/db/db.hpp"

namespace {

using contacttest::ContactTest;
using directory::ListFilter;
using kernel::Id;

class ContactReadsTest : public ContactTest {
 protected:
  // The e-mails of a list, sorted, and its total.
  std::pair<std::set<std::string>, std::int64_t> Emails(const ListFilter& f) {
    auto page = repo_->ListContacts(ctx_, f);
    // EXPECT, because the ASSERT macros return void and cannot be used in a method with a result.
    // The message is built when the check fails, so error() is not touched on a good page.
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    // A set drops order and duplicates; a contact returned twice can show up through the total
    // alone.
    std::set<std::string> out;
    // No expected count equals -1, so the caller's check of the total fails too.
    if (!page) return {out, -1};
    for (const auto& r : page->rows) out.insert(r.email);
    return {out, page->total};
  }

  // The outer layer of the result says whether the read worked, the inner one whether a row was
  // found. If either is missing, the caller gets a default item and nothing empty is dereferenced.
  directory::ContactListItem Get(const Id& id) {
    auto row = repo_->GetContactByID(ctx_, id);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : directory::ContactListItem{};
  }
};

TEST_F(ContactReadsTest, AUserWithoutRolesOrProfilesIsListed) {
  const Id bare = Make({}, "bare@x.test");
  auto c = Get(bare);
  EXPECT_EQ(c.user_id, bare);
  EXPECT_EQ(c.created_by, boss_.id);
  EXPECT_EQ(c.role_code, "");
  EXPECT_EQ(c.role_name, "");
  EXPECT_FALSE(c.is_admin);
  // From here on an optional must hold no value at all: an empty string inside roles_raw would
  // fail, while role_code above is plain text and has to be empty.
  EXPECT_FALSE(c.roles_raw);
  EXPECT_FALSE(c.base_roles_raw);
  EXPECT_FALSE(c.pilot_short_name);
  EXPECT_FALSE(c.doctor_is_chief_physician);
  EXPECT_FALSE(c.staff_note);
  EXPECT_EQ(c.note, "");
  EXPECT_EQ(c.pilot_is_dul, false);  // present and false
  EXPECT_FALSE(c.has_password);
  EXPECT_TRUE(c.is_active);

  // None and no error for an unknown or an empty id.
  for (const Id& id : {kernel::uuidv7::MustNew(), Id{}}) {
    auto none = repo_->GetContactByID(ctx_, id);
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(ContactReadsTest, TheRowFlattensRolesAndProfiles) {
  const Id id = Make({.role_ids = {doctor_.id, technician_.id},
                      .user = {.is_admin = true, .username = "dt", .sortkey = 3},
                      .profiles = {{"technician", {.short_name = "Tech", .license_no = "T-1", .location = "Hangar"}},
                                   {"doctor", {.short_name = "Doc", .medical_license_no = "M-1"}}}},
                     "dt@x.test");
  auto c = Get(id);
  EXPECT_EQ(c.role_code, "doctor");
  EXPECT_EQ(c.role_name, "doctor");
  EXPECT_TRUE(c.is_admin);
  EXPECT_EQ(c.username, "dt");
  EXPECT_EQ(c.sortkey, 3);
  EXPECT_EQ(c.short_name, "Doc");  // the doctor comes before the technician
  // Each flat field is filled on its own. The doctor profile has no license number, so this one
  // comes from the technician although short_name came from the doctor.
  EXPECT_EQ(c.license_no, "T-1");
  EXPECT_EQ(c.medical_license, "M-1");
  EXPECT_EQ(c.location, "Hangar");
  EXPECT_EQ(c.technician_short_name, "Tech");
  EXPECT_EQ(c.technician_is_chief_technician, false);
  EXPECT_EQ(c.doctor_medical_license_no, "M-1");
  EXPECT_FALSE(c.pilot_short_name);

  // roles_raw: one entry per assigned role.
  ASSERT_TRUE(c.roles_raw);
  std::set<std::string> entries;
  std::string raw = *c.roles_raw;
  // The bound is <= so that the end of the text is handled as well. For "a,b" the start moves 0,
  // 2, 4 and the loop stops after two entries. A trailing comma would add an empty entry and fail
  // the comparison.
  for (std::size_t at = 0; at <= raw.size();) {
    auto comma = raw.find(',', at);
    if (comma == std::string::npos) comma = raw.size();
    entries.insert(raw.substr(at, comma - at));
    at = comma + 1;
  }
  std::set<std::string> expected;
  // admin_ is expected although role_ids does not name it; the spec asks for it through is_admin.
  // Sets are compared, so the order of entries is left open.
  for (const auto* r : {&doctor_, &technician_, &admin_}) {
    expected.insert(Hex(r->id) + "|" + Hex(r->name) + "|" + Hex(r->name));
  }
  EXPECT_EQ(entries, expected);
}

TEST_F(ContactReadsTest, ARoleNameWithSeparatorsSurvivesThePackedList) {
  const Id ops = kernel::uuidv7::MustNew();
  // With a NULL code the name takes its place: unchanged in role_code, in lower case in the code
  // part of roles_raw.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO roles (id, code, name) VALUES (?, NULL, 'Ops, North|1')", {ops}));
  const Id id = Make({.role_ids = {ops}}, "ops@x.test");
  auto c = Get(id);
  EXPECT_EQ(c.role_code, "Ops, North|1");  // as stored
  // In hex the comma becomes 2c and the bar 7c, so neither can be taken for a separator. As plain
  // text this one role would split into two entries.
  EXPECT_EQ(c.roles_raw, Hex(ops) + "|" + Hex(std::string("Ops, North|1")) + "|" + Hex(std::string("ops, north|1")));
}

TEST_F(ContactReadsTest, BaseRolesComeFromLiveBases) {
  const Id pilot = Make({.role_id = pilot_.id}, "pilot@x.test");
  const Id north = Base("North", true);
  BaseRole(north, pilot, "dul");
  auto c = Get(pilot);
  EXPECT_EQ(c.pilot_is_dul, true);
  EXPECT_FALSE(c.pilot_short_name);  // no pilot row: the DUL state comes from the base roles
  // The parts are base id, name, role code and category. The role code is the one part that is not
  // hex.
  EXPECT_EQ(c.base_roles_raw, Hex(north) + "|" + Hex(std::string("North")) + "|dul|" + Hex(category_name_));

  // The base role itself stays in place, so the read has to check deleted_at on the base. Both the
  // DUL state and the packed list depend on that.
  Sql("UPDATE bases SET deleted_at = NOW() WHERE id = UNHEX('" + Hex(north) + "')");
  c = Get(pilot);
  EXPECT_EQ(c.pilot_is_dul, false);
  EXPECT_FALSE(c.base_roles_raw);
}

TEST_F(ContactReadsTest, PackedListsAreNotCutAtTheDefaultLimit) {
  const Id pilot = Make({.role_id = pilot_.id}, "many@x.test");
  for (int i = 0; i < 40; ++i) BaseRole(Base("Base number " + std::to_string(i), true), pilot, "dul");
  auto c = Get(pilot);
  ASSERT_TRUE(c.base_roles_raw);
  // Without its category an entry has at least 64 characters: 32 for the id, 26 for the name, 3
  // for the code and 3 bars. Forty of them are well past 1024.
  EXPECT_GT(c.base_roles_raw->size(), 1024u);
  // Names and categories are hex, so each comma is a separator, and 39 of them mean 40 entries.
  EXPECT_EQ(std::count(c.base_roles_raw->begin(), c.base_roles_raw->end(), ','), 39);
}

TEST_F(ContactReadsTest, FiltersCombine) {
  const Id primary_pilot =
      Make({.role_id = pilot_.id, .profile = {.pilot_category = "Regular", .is_chief_pilot = true}}, "p1@x.test");
  // Its pilot profile sets no category, yet the regular filter below must find it, so a missing
  // category counts as regular. The next contact has the same empty pilot profile and is left out
  // for want of the role.
  const Id assigned_pilot =
      Make({.role_ids = {doctor_.id, pilot_.id}, .profiles = {{"doctor", {.is_chief_physician = true}}, {"pilot", {}}}},
           "p2@x.test");
  // A pilot row but not the pilot role.
  const Id former_pilot = Make({.role_id = technician_.id, .profiles = {{"pilot", {}}}}, "t1@x.test");
  const Id doctor = Make({.role_id = doctor_.id, .profile = {.short_name = "Searchable"}}, "d1@x.test");
  // The boss and the clerk come from the fixture. Another contact added there would change this
  // set and the totals in the paging test.
  const std::set<std::string> everyone = {"boss@x.test", "clerk@x.test", "p1@x.test",
                                          "p2@x.test",   "t1@x.test",    "d1@x.test"};
  (void)primary_pilot, (void)assigned_pilot, (void)former_pilot, (void)doctor;

  struct Case {
    const char* name;
    ListFilter filter;
    std::set<std::string> emails;
  };
  // Filters given together must all hold: p1 and p2 are both regular, but p2 alone is a doctor
  // too. Outer blanks and case do not matter. An unset flag filters nothing, while false means
  // "not true" and so includes contacts without a doctor profile.
  const std::vector<Case> cases = {
      {"no filter", {}, everyone},
      {"role, primary or assigned", {.role = " Pilot "}, {"p1@x.test", "p2@x.test"}},
      {"category needs the pilot role", {.pilot_category = " REGULAR "}, {"p1@x.test", "p2@x.test"}},
      {"category and role", {.role = "doctor", .pilot_category = "regular"}, {"p2@x.test"}},
      {"chief doctor", {.chief_doctor = true}, {"p2@x.test"}},
      {"not chief doctor, profile or not",
       {.chief_doctor = false},
       {"boss@x.test", "clerk@x.test", "p1@x.test", "t1@x.test", "d1@x.test"}},
      {"chief pilot", {.chief_pilot = true}, {"p1@x.test"}},
      {"search", {.search = " searchable "}, {"d1@x.test"}},
      {"search and role", {.role = "doctor", .search = "p2@"}, {"p2@x.test"}},
      {"search with a percent sign", {.search = "%"}, everyone},
      {"an underscore is any character", {.search = "p_@x"}, {"p1@x.test", "p2@x.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [emails, total] = Emails(c.filter);
    EXPECT_EQ(emails, c.emails);
    // The total counts contacts, not role rows: p2 has two roles and must count once.
    EXPECT_EQ(total, static_cast<std::int64_t>(c.emails.size()));
  }
}

TEST_F(ContactReadsTest, PagingKeepsTheTotal) {
  for (int i = 0; i < 5; ++i) Make({.user = {.first_name = "N" + std::to_string(i)}}, std::to_string(i) + "@x.test");
  // A limit of 0 turns paging off, and the offset goes with it: all seven contacts come back
  // despite offset 3.
  auto all = repo_->ListContacts(ctx_, {.limit = 0, .offset = 3});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->rows.size(), 7u);
  EXPECT_EQ(all->total, 7);

  // Default order: active contacts by first name (none has a sort key).
  auto page = repo_->ListContacts(ctx_, {.limit = 2, .offset = 4});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 7);
  ASSERT_EQ(page->rows.size(), 2u);
  // The two fixture contacts sort before N0, so N0 is at position 2 and offset 4 starts at N2.
  EXPECT_EQ(page->rows[0].first_name, "N2");
  EXPECT_EQ(page->rows[1].first_name, "N3");
}

TEST_F(ContactReadsTest, RoleCodesAndTheAdminTest) {
  const Id ops = kernel::uuidv7::MustNew();
  const Id crew = kernel::uuidv7::MustNew();
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "INSERT INTO roles (id, code, name) VALUES (?, '  Chief Ops ', 'chief'), (?, '', "
                          "'Crew Lead')",
                          {ops, crew}));
  // The stored code is trimmed and put in lower case; a blank code, as in the next check, falls
  // back to the name.
  EXPECT_EQ(repo_->ResolveRoleCodeByID(ctx_, ops), "chief ops");
  EXPECT_EQ(repo_->ResolveRoleCodeByID(ctx_, crew), "crew lead");
  // Unlike GetContactByID, this lookup reports an error for both ids, and a different one for
  // each.
  EXPECT_EQ(Err(repo_->ResolveRoleCodeByID(ctx_, Id{})).Message(), "role_id is invalid");
  EXPECT_TRUE(Err(repo_->ResolveRoleCodeByID(ctx_, kernel::uuidv7::MustNew())).Is(core::db::ErrNotFound()));

  // The whole result is compared, so an error would not pass for false.
  EXPECT_EQ(repo_->IsActorAdmin(as_admin_), true);
  EXPECT_EQ(repo_->IsActorAdmin(as_clerk_), false);
  EXPECT_EQ(repo_->IsActorAdmin(ctx_), false);
}

}  // namespace
