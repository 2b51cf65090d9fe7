// The contact store's writes against MariaDB: roles and the admin role, the
// sso e-mail, the profiles, the DUL base roles, the delete guard and the
// field updates, each checked in the tables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/users.hpp"
#include "contact_fixture.hpp"
#include "core/db/db.hpp"
#include "kernel/translate.hpp"
#include "org/bases/base_repository.hpp"
#include "support/at_once.hpp"

namespace {

using contacttest::ContactTest;
using directory::CreateInput;
using directory::ProfilePatch;
using directory::UpdateInput;
using kernel::Id;

// Runs contact writes through the repository as an administrator or a clerk, then reads the tables
// directly to see what was stored. Most tests start from Make, which creates a contact and returns
// its id, and go on with updates or deletes of that contact. Refused writes are checked for their
// error and, in several tests, for unchanged rows. Two tests start eight writers at once and
// compare their results with the rows left behind.
class ContactWritesTest : public ContactTest {
 protected:
  // Rows of every table a contact write touches.
  std::int64_t RowsEverywhere() {
    std::int64_t n = Count("SELECT COUNT(*) FROM users") + Count("SELECT COUNT(*) FROM user_roles") +
                     Count("SELECT COUNT(*) FROM base_contact_roles");
    // The table names come from the store's own list, so a profile table added there is counted
    // here as well. They are joined into the text because SQL cannot bind a table name as a
    // parameter.
    for (const auto& t : directory::ContactProfileTables()) n += Count("SELECT COUNT(*) FROM " + t.schema.name);
    return n;
  }

  // Puts the users row's updated_at far into the past.
  void Age(const Id& user) { Sql("UPDATE users SET updated_at = '2001-01-01' WHERE id = UNHEX('" + Hex(user) + "')"); }
  // Call Age first: this stays true only until a write moves updated_at past 2001. A user that
  // does not exist gives false as well.
  bool Aged(const Id& user) {
    return Count("SELECT COUNT(*) FROM users WHERE id = ? AND updated_at < '2002-01-01'", {user}) == 1;
  }
};

TEST_F(ContactWritesTest, CreateResolvesRolesAndTheAdminRole) {
  // Roles [pilot, doctor] and is_admin: pilot primary, admin appended.
  const Id both = Make({.role_ids = {pilot_.id, doctor_.id}, .user = {.is_admin = true}}, "both@x.test");
  // The first entry of role_ids becomes the primary role when no role_id is given.
  EXPECT_EQ(PrimaryRole(both), pilot_.id);
  // Both sides are compared as sorted lists, so the order in which roles were assigned does not
  // matter.
  EXPECT_EQ(AssignedRoles(both), Sorted({pilot_.id, doctor_.id, admin_.id}));
  EXPECT_FALSE(ProfileRow(directory::PilotProfileColumns(), both));  // no profile field given

  // is_admin with no role at all: no primary, admin alone.
  const Id only_admin = Make({.user = {.is_admin = true}}, "admin2@x.test");
  // Wanting admin adds the role to the assigned ones but never promotes it to primary, even when
  // there is no other role.
  EXPECT_TRUE(PrimaryRole(only_admin).Empty());
  EXPECT_EQ(AssignedRoles(only_admin), Sorted({admin_.id}));

  // Roles from the profiles' codes, a repeat adding nothing; an empty pilot
  // patch still makes the row, a regular pilot with the defaults.
  const Id crew =
      Make({.profiles = {{"Pilot", {}}, {"doctor", {.short_name = "  Doc "}}, {"pilot", {}}}}, "crew@x.test");
  // Role codes match without regard to case, so "Pilot" and "pilot" are one role: three entries
  // give two roles, and the first entry is the primary one.
  EXPECT_EQ(PrimaryRole(crew), pilot_.id);
  EXPECT_EQ(AssignedRoles(crew), Sorted({pilot_.id, doctor_.id}));
  auto pilot = ProfileRow(directory::PilotProfileColumns(), crew);
  // ASSERT, since the lines below dereference the row.
  ASSERT_TRUE(pilot);
  EXPECT_EQ(pilot->pilot_category, "regular");
  EXPECT_EQ(pilot->total_flight_minutes, 0);
  EXPECT_EQ(pilot->created_by, boss_.id);
  EXPECT_EQ(ProfileRow(directory::DoctorProfileColumns(), crew)->short_name, "Doc");

  // The primary role's profile from `profile` when it has a field; texts
  // trimmed, the defaults of the users row.
  const Id doc = Make({.role_id = doctor_.id,
                       .user = {.username = "  doc1 ", .first_name = " Dana ", .timezone = "  "},
                       .profile = {.medical_license_no = " M-1 ", .is_chief_physician = true}},
                      "  Doc@X.test ");
  // Read with plain SQL rather than through the repository, so the stored text itself is compared.
  // The values below are taken by their position in this column list.
  auto row = pool_->QueryOne(ctx_,
                             "SELECT email, username, first_name, timezone, is_active, mobile_phone, sso_email "
                             "FROM users WHERE id = ?",
                             {doc});
  ASSERT_TRUE(row.has_value());
  // The spaces are gone but the upper-case letters stay: the e-mail is trimmed, not lower-cased.
  EXPECT_EQ(row->Get<std::string>(0), "Doc@X.test");
  EXPECT_EQ(row->Get<std::string>(1), "doc1");
  EXPECT_EQ(row->Get<std::string>(2), "Dana");
  // A timezone of spaces counts as not given and falls back to the default.
  EXPECT_EQ(row->Get<std::string>(3), "UTC");
  EXPECT_TRUE(row->Get<bool>(4));
  // Two kinds of missing value: a phone not given is stored as an empty text, an sso e-mail not
  // given as NULL. Reading both as optionals keeps them apart.
  EXPECT_EQ(row->Get<std::optional<std::string>>(5), "");
  EXPECT_FALSE(row->Get<std::optional<std::string>>(6));
  auto doctor = ProfileRow(directory::DoctorProfileColumns(), doc);
  ASSERT_TRUE(doctor);
  EXPECT_EQ(doctor->medical_license_no, "M-1");
  EXPECT_TRUE(doctor->is_chief_physician);

  // An inactive contact stays inactive.
  const Id idle = Make({.role_id = staff_.id, .user = {.is_active = false}}, "idle@x.test");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ? AND is_active = 0", {idle}), 1);
}

TEST_F(ContactWritesTest, RefusedCreatesLeaveNothingBehind) {
  const Id no_dul = Base("Plain", false);
  Make({.role_id = staff_.id, .user = {.username = "taken"}}, "first@x.test");
  // The row now holds both values that later cases try to take again: the username "taken" and
  // this sso e-mail.
  Sql("UPDATE users SET sso_email = 'sso@x.test' WHERE email = 'first@x.test'");
  struct Case {
    const char* name;
    const kernel::Context* as;
    CreateInput in;
    std::string error;  // empty: ErrUsernameAlreadyExists
  };
  const std::vector<Case> cases = {
      {"blank sso e-mail from a non-admin", &as_clerk_, {.user = {.sso_email = "  "}}, "only admin can set sso_email"},
      {"is_admin from a non-admin", &as_clerk_, {.user = {.is_admin = false}}, "only admin can set is_admin"},
      {"an empty role id", &as_admin_, {.role_ids = {pilot_.id, Id{}}}, "role_id is invalid"},
      {"a blank profile code", &as_admin_, {.profiles = {{" ", {}}}}, "role is required"},
      {"names missing",
       &as_admin_,
       {.role_id = pilot_.id, .user = {.first_name = "  "}},
       "email, first_name, and last_name are required"},
      {"sso e-mail taken", &as_admin_, {.user = {.sso_email = " SSO@x.test"}}, "sso_email already exists"},
      {"username taken", &as_admin_, {.user = {.username = " taken "}}, ""},
      {"a DUL base without dul",
       &as_admin_,
       {.profiles = {{"pilot", {.dul_base_ids = {no_dul}, .dul_base_ids_set = true}}}},
       "all dul_base_ids must reference existing base with dul=true"},
  };
  // Taken once for all cases: each refusal must leave the total as it was, so the same number
  // holds for the next case.
  const std::int64_t before = RowsEverywhere();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, as the cases are const and the required fields still have to be filled in.
    CreateInput in = c.in;
    in.user.email = in.user.email.value_or("new@x.test");
    // Fills the name only when it is absent. The "names missing" case gives two spaces, which
    // count as present here, so they reach the repository and are refused there as blank.
    if (!in.user.first_name) in.user.first_name = "New";
    in.user.last_name = "Person";
    auto made = repo_->CreateContact(*c.as, in);
    ASSERT_FALSE(made.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(made.error().Is(directory::ErrUsernameAlreadyExists()));
    } else {
      EXPECT_EQ(made.error().Message(), c.error);
    }
    // Catches a refusal that comes after some rows were already inserted: those must have been
    // rolled back with the rest.
    EXPECT_EQ(RowsEverywhere(), before);
  }
  // A role that does not exist, and a missing "admin" role: not found.
  auto unknown = repo_->CreateContact(as_admin_, {.role_id = kernel::uuidv7::MustNew(),
                                                  .user = {.email = "u@x.test", .first_name = "U", .last_name = "V"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(core::db::ErrNotFound()));
}

TEST_F(ContactWritesTest, TheAdminRoleIsGivenOnlyByAnAdministrator) {
  const Id contact = Make({.role_id = staff_.id}, "staff@x.test");
  auto refused = repo_->UpdateContact(as_clerk_, {.user_id = contact, .user = {.is_admin = true}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "only admin can update is_admin");
  // The refused update left the assigned roles as they were.
  EXPECT_EQ(AssignedRoles(contact), Sorted({staff_.id}));
  // Nor can a non-administrator make themselves one.
  auto self = repo_->UpdateContact(as_clerk_, {.user_id = clerk_.id, .user = {.is_admin = true}});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Message(), "only admin can update is_admin");

  ASSERT_TRUE(repo_->UpdateContact(as_admin_, {.user_id = contact, .user = {.is_admin = true}}).has_value());
  // Admin is added beside the primary staff role, and the next update takes only admin away again.
  EXPECT_EQ(AssignedRoles(contact), Sorted({staff_.id, admin_.id}));
  ASSERT_TRUE(repo_->UpdateContact(as_admin_, {.user_id = contact, .user = {.is_admin = false}}).has_value());
  EXPECT_EQ(AssignedRoles(contact), Sorted({staff_.id}));

  // A primary admin role stays when admin is not wanted.
  const Id chief = Make({.role_id = admin_.id}, "chief@x.test");
  ASSERT_TRUE(repo_->UpdateContact(as_admin_, {.user_id = chief, .user = {.is_admin = false}}).has_value());
  // is_admin = false removes admin only as an additional role. If it removed a primary one, the
  // contact's primary role would be missing from the assigned roles.
  EXPECT_EQ(AssignedRoles(chief), Sorted({admin_.id}));
}

TEST_F(ContactWritesTest, UpdateWritesTheUsersColumnsAndRoles) {
  const Id contact = Make({.role_id = doctor_.id, .user = {.sso_email = "dr@x.test", .sortkey = 4}}, "dr@x.test");
  // Inserted directly, so that there is a sign-in link for the sso e-mail change below to remove.
  auto link = pool_->Exec(ctx_,
                          "INSERT INTO user_identities (id, user_id, provider, provider_subject) VALUES (?, ?, "
                          "'microsoft', 'subject-1')",
                          {kernel::uuidv7::MustNew(), contact});
  ASSERT_TRUE(link.has_value()) << link.error().Message();

  // A non-admin may not touch the sso e-mail.
  auto refused = repo_->UpdateContact(as_clerk_, {.user_id = contact, .user = {.sso_email = ""}});
  // The clerk sends an empty text, which is still a change to the field, so it is refused like a
  // new address would be.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "only admin can update sso_email");

  // A blank one clears it and ends the Microsoft sign-in link; sortkey given
  // without a value clears it; a blank username is NULL.
  Age(contact);
  ASSERT_TRUE(repo_
                  ->UpdateContact(as_admin_, {.user_id = contact,
                                              .user = {.sso_email = " ",
                                                       .username = " ",
                                                       .last_name = " Lang ",
                                                       .sortkey_set = true,
                                                       .is_active = false}})
                  .has_value());
  auto row = pool_->QueryOne(ctx_,
                             "SELECT sso_email, username, last_name, sortkey, is_active, updated_by FROM users "
                             "WHERE id = ?",
                             {contact});
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->IsNull(0));
  EXPECT_TRUE(row->IsNull(1));
  EXPECT_EQ(row->Get<std::string>(2), "Lang");
  // The sort key was 4. The update carries sortkey_set but no value, which means "clear it";
  // without the flag, a missing value could not be told from a field left alone.
  EXPECT_TRUE(row->IsNull(3));
  EXPECT_FALSE(row->Get<bool>(4));
  // The acting user is stored, not the contact being changed.
  EXPECT_EQ(row->Get<Id>(5), boss_.id);
  EXPECT_FALSE(Aged(contact));  // updated_at moved with the write
  // The link inserted above is gone, removed by the same update that cleared the sso e-mail.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_identities WHERE user_id = ?", {contact}), 0);

  // Another user's username is refused, the contact's own is not.
  Make({.role_id = staff_.id, .user = {.username = "mine"}}, "other@x.test");
  auto taken = repo_->UpdateContact(as_admin_, {.user_id = contact, .user = {.username = "mine"}});
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(directory::ErrUsernameAlreadyExists()));

  // Roles replaced: an empty role id clears the primary, the listed ids stay
  // once each.
  ASSERT_TRUE(repo_
                  ->UpdateContact(as_admin_, {.user_id = contact,
                                              .role_ids = {technician_.id, staff_.id, technician_.id},
                                              .update_roles = true})
                  .has_value());
  // The doctor role was primary until now. With update_roles set and no role_id, the first listed
  // role is not promoted, unlike on create.
  EXPECT_TRUE(PrimaryRole(contact).Empty());
  // Three listed ids with technician twice give two rows, and the former doctor role is dropped
  // because the list replaces the old one.
  EXPECT_EQ(AssignedRoles(contact), Sorted({technician_.id, staff_.id}));

  // Refusals before anything is written.
  auto empty = repo_->UpdateContact(as_admin_, {.user = {.first_name = "X"}});
  // A zero id is refused as invalid input, while a well-formed id that matches no user gives the
  // not-found error below.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "invalid user id");
  auto unknown = repo_->UpdateContact(as_admin_, {.user_id = kernel::uuidv7::MustNew(), .user = {.first_name = "X"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(core::db::ErrNotFound()));
}

TEST_F(ContactWritesTest, UpdateWritesTheAddressedProfileAndKeepsTheOthers) {
  const Id contact = Make({.role_id = doctor_.id, .profile = {.note = "doctor note"}}, "dr@x.test");
  // The target role's profile; a pilot row without category is regular.
  ASSERT_TRUE(repo_
                  ->UpdateContact(as_admin_, {.user_id = contact,
                                              .profile = {.license_no = " P-9 ", .weight_kg = 81.5},
                                              .target_profile_role = " pilot "})
                  .has_value());
  // The contact had no pilot row, so the update creates it. Its primary role stays doctor, which
  // the next update relies on.
  auto pilot = ProfileRow(directory::PilotProfileColumns(), contact);
  ASSERT_TRUE(pilot);
  EXPECT_EQ(pilot->pilot_category, "regular");
  EXPECT_EQ(pilot->license_no, "P-9");
  EXPECT_EQ(pilot->weight_kg, 81.5);
  // Without a target: the primary role's, and an empty text is written as such.
  ASSERT_TRUE(repo_->UpdateContact(as_admin_, {.user_id = contact, .profile = {.note = ""}}).has_value());
  // The note was "doctor note". An empty text is a given value and replaces it, whereas a field
  // left out keeps what is stored.
  EXPECT_EQ(ProfileRow(directory::DoctorProfileColumns(), contact)->note, "");
  EXPECT_TRUE(ProfileRow(directory::PilotProfileColumns(), contact));

  // Without a primary role the profile is skipped, the users columns stay.
  const Id loose = Make({}, "loose@x.test");
  ASSERT_TRUE(
      repo_->UpdateContact(as_admin_, {.user_id = loose, .user = {.first_name = "Lee"}, .profile = {.note = "n"}})
          .has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ? AND first_name = 'Lee'", {loose}), 1);
  // Looks in every profile table, since without a primary role the note must not land in some
  // default one.
  for (const auto& t : directory::ContactProfileTables()) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + t.schema.name + " WHERE user_id = ?", {loose}), 0);
  }
}

TEST_F(ContactWritesTest, DULBaseRolesAreReplacedAsAWhole) {
  const Id north = Base("North", true);
  const Id south = Base("South", true);
  const Id plain = Base("Plain", false);
  // This base has dul set, so only its deletion can be the reason it is refused.
  const Id gone = Base("Gone", true, true);
  const Id pilot = Make({.role_id = pilot_.id}, "pilot@x.test");
  // The set flag makes an empty list mean "remove all" instead of "not given", which the empty
  // call further down depends on.
  auto set = [&](std::vector<Id> ids) {
    return repo_->UpdateChiefFlags(as_admin_, pilot, {.dul_base_ids = std::move(ids), .dul_base_ids_set = true});
  };
  // A repeated id gives one row.
  ASSERT_TRUE(set({north, south, north}).has_value());
  const std::vector<Id> both = Sorted({north, south});
  EXPECT_EQ(DULBases(pilot), both);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM base_contact_roles WHERE contact_id = ? AND created_by = ?", {pilot, boss_.id}),
            2);
  // A base without dul, or a deleted one, rolls back to the former rows.
  for (const Id& bad : {plain, gone}) {
    // South is valid and comes before the bad id. Had the old rows been replaced before the
    // refusal without a rollback, north would be missing from the check below.
    auto refused = set({south, bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "all dul_base_ids must reference existing base with dul=true");
    EXPECT_EQ(DULBases(pilot), both);
  }
  // Another role's base row is left alone; an empty list removes the DUL rows.
  BaseRole(plain, pilot, "responsible_flight_rescuer");
  // The new row has another role code on the same contact, so a delete by contact alone would take
  // it too. The count of 1 below is this row.
  ASSERT_TRUE(set({}).has_value());
  EXPECT_TRUE(DULBases(pilot).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM base_contact_roles WHERE contact_id = ?", {pilot}), 1);
  // A doctor's patch carries no DUL bases.
  const Id doctor = Make({.role_id = doctor_.id}, "doc@x.test");
  // For a pilot this base would be refused, as it has no dul. The call succeeds here, so the list
  // is not even checked for a doctor.
  ASSERT_TRUE(
      repo_->UpdateChiefFlags(as_admin_, doctor, {.dul_base_ids = {plain}, .dul_base_ids_set = true}).has_value());
  EXPECT_TRUE(DULBases(doctor).empty());
}

TEST_F(ContactWritesTest, DeleteIsRefusedWhileABaseNamesTheContact) {
  // The base has no dul, which makes no difference: the guard looks at the roles naming the
  // contact, not at the kind of base.
  const Id base = Base("North", false);
  const Id rescuer = Make({.role_id = technician_.id, .profile = {.note = "n"}}, "r@x.test");
  BaseRole(base, rescuer, "responsible_flight_rescuer");
  auto refused = repo_->DeleteContact(as_admin_, rescuer);
  ASSERT_FALSE(refused.has_value());
  auto* conflict = kernel::apperrors::AsDeleteConflict(refused.error());
  // The cast gives null for other kinds of error, so this must stop the test before the pointer is
  // used.
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->RelatedModules(), std::vector<std::string>{"bases"});
  EXPECT_EQ(refused.error().Message(),
            "cannot delete this data because it is currently used by bases. please remove the relation first");
  // The profile row is still there, so the refusal did not leave a half-deleted contact.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM technician_profiles WHERE user_id = ?", {rescuer}), 1);

  // With the relation gone, the same call goes through and takes the user, the assigned roles and
  // the profile with it.
  Sql("DELETE FROM base_contact_roles");
  ASSERT_TRUE(repo_->DeleteContact(as_admin_, rescuer).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {rescuer}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles WHERE user_id = ?", {rescuer}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM technician_profiles WHERE user_id = ?", {rescuer}), 0);
  EXPECT_TRUE(Err(repo_->DeleteContact(as_admin_, rescuer)).Is(core::db::ErrNotFound()));
}

// The user delete of the administrators' routes runs the contact's check
// too: a user whom a base names in any of its roles stays, with everything.
TEST_F(ContactWritesTest, UserDeleteIsRefusedWhileABaseNamesTheUser) {
  // The check is handed to the user repository from outside, so this delete route refuses for the
  // same reason and with the same message as the contact's own.
  access_admin::UserRepository users(pool_, directory::NewContactDeleteCheck(pool_));
  for (const char* code : {"dul", "responsible_flight_rescuer", "chief_physician_in_charge"}) {
    SCOPED_TRACE(code);
    const Id base = Base(std::string("Base ") + code, true);
    const Id contact = Make({.role_id = doctor_.id, .profile = {.note = "n"}}, std::string(code) + "@x.test");
    BaseRole(base, contact, code);
    // Counted after the base role was added, so the comparison also notices if the refused delete
    // took that row.
    const std::int64_t before = RowsEverywhere();
    auto refused = users.Delete(as_admin_, contact);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(kernel::apperrors::AsDeleteConflict(refused.error()), nullptr);
    EXPECT_EQ(refused.error().Message(),
              "cannot delete this data because it is currently used by bases. please remove the relation first");
    EXPECT_EQ(RowsEverywhere(), before);
    // Lifts the block for the delete below and leaves no base role behind for the next code in the
    // loop.
    Sql("DELETE FROM base_contact_roles");
    ASSERT_TRUE(users.Delete(as_admin_, contact).has_value());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {contact}), 0);
  }
}

// Base saves naming a contact race deletes of that contact, through both
// delete routes: whatever the order, no base role is left naming a user
// that is gone, and each write either happened whole or was refused.
TEST_F(ContactWritesTest, BaseSavesAndDeletesOfTheirContactDoNotInterleave) {
  auto users = std::make_shared<access_admin::UserRepository>(pool_, directory::NewContactDeleteCheck(pool_));
  // Even writers save a base, odd ones delete the contact: 1 and 5 through the user repository, 3
  // and 7 through the contact repository.
  constexpr int kWriters = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const Id contact = Make({.role_id = technician_.id}, "racer" + std::to_string(round) + "@x.test");
    std::vector<Id> bases;
    // Each saving writer gets a base of its own, so the savers meet only at the contact. The names
    // differ between rounds: round 2 makes B20 to B23.
    for (int i = 0; i < kWriters / 2; ++i) bases.push_back(Base("B" + std::to_string(round * 10 + i), false));
    // Filled with a failure because an empty result means success: a writer that never ran would
    // otherwise count as a finished save. Each writer sets only its own slot.
    std::vector<kernel::Result<void>> out(kWriters, kernel::Fail("not run"));
    testenv::AtOnce(kWriters, [&](int i) {
      if (i % 2 == 0) {
        // Writers 0, 2, 4 and 6 take bases 0 to 3.
        const Id base = bases[i / 2];
        // As a base's save runs it: the base's row written first.
        out[i] = core::db::WithTransaction(as_admin_, *pool_, [&](const kernel::Context& tx) -> kernel::Result<void> {
          auto& x = core::db::DB(tx, *pool_);
          auto touched = x.Exec(tx, "UPDATE bases SET updated_at = NOW(3) WHERE id = ?", {base});
          if (!touched) return std::unexpected(touched.error());
          const std::vector<Id> named{contact};
          return org::ReplaceBaseContactRolesTx(tx, x, base, named, {});
        });
      } else {
        out[i] = i % 4 == 1 ? users->Delete(as_admin_, contact) : repo_->DeleteContact(as_admin_, contact);
      }
    });
    const bool gone = Count("SELECT COUNT(*) FROM users WHERE id = ?", {contact}) == 0;
    const std::int64_t named = Count("SELECT COUNT(*) FROM base_contact_roles WHERE contact_id = ?", {contact});
    // Reads as "if the user is gone, no role names them". A surviving contact may have roles or
    // none.
    EXPECT_TRUE(!gone || named == 0) << "a base role names a deleted user";
    int saved = 0;
    for (int i = 0; i < kWriters; i += 2) {
      if (out[i]) {
        ++saved;
      } else {
        // The one failure a save may have is that a delete came first. A deadlock or any other
        // database error fails the test here.
        EXPECT_EQ(out[i].error().Message(), "one or more contact ids not found");
      }
    }
    // Each successful save adds one row, and nothing in the round removes base roles. So if a save
    // comes before the deletes, all four rows should stand and the contact stays; if a delete
    // comes first, there are none.
    EXPECT_EQ(named, saved);
    for (int i = 1; i < kWriters; i += 2) {
      if (out[i]) continue;
      const auto& err = out[i].error();
      // A delete may lose in two ways: to a save, which gives the conflict, or to another delete,
      // which leaves no user to find.
      EXPECT_TRUE(kernel::apperrors::AsDeleteConflict(err) != nullptr || err.Is(core::db::ErrNotFound()))
          << err.Message();
    }
  }
}

// Eight writers give one username at the same moment, creates and updates
// of other contacts: one of them gets it, the others are refused as taken.
TEST_F(ContactWritesTest, ParallelWritesOfOneUsernameLeaveOneHolder) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "crew" + std::to_string(round);
    // The updating writers need contacts that exist before the start, one each, so that they
    // compete for the username and not for a users row.
    std::vector<Id> others;
    for (int i = 0; i < kWriters / 2; ++i)
      others.push_back(Make({.role_id = staff_.id}, "o" + std::to_string(round * 10 + i) + "@x.test"));
    // Starts as an error that is neither success nor "taken", so a writer that did not run fails
    // the check below.
    std::vector<kernel::Error> out(kWriters, kernel::Error("not run"));
    testenv::AtOnce(kWriters, [&](int i) {
      if (i % 2 == 0) {
        // The creates send the name with spaces around it and the updates without, so the two
        // collide only if the name is trimmed before it is compared and stored.
        CreateInput in{.role_id = staff_.id,
                       .user = {.email = "n" + std::to_string(round * 10 + i) + "@x.test",
                                .username = " " + name + " ",
                                .first_name = "F",
                                .last_name = "L"}};
        out[i] = Err(repo_->CreateContact(as_admin_, in));
      } else {
        out[i] = Err(repo_->UpdateContact(as_admin_, {.user_id = others[i / 2], .user = {.username = name}}));
      }
    });
    int held = 0;
    for (const auto& err : out) {
      // Err turns a successful result into an error with this text, which is how the one winner is
      // recognised.
      if (err.Message() == "no error") {
        ++held;
      } else {
        EXPECT_TRUE(err.Is(directory::ErrUsernameAlreadyExists())) << err.Message();
      }
    }
    EXPECT_EQ(held, 1);
    // Counts the holders in the table as well, since the results alone would not show a second row
    // stored with the same name.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = ?", {name}), 1);
  }
}

TEST_F(ContactWritesTest, DeleteSkipsTheBaseCheckWithoutTheTable) {
  const Id contact = Make({.role_id = staff_.id}, "s@x.test");
  Sql("DROP TABLE base_contact_roles");
  // Built after the drop, so it works from a schema without the table from its first call on.
  // Deleting must then succeed instead of failing on a missing table.
  auto repo = directory::NewContactRepository(pool_);
  ASSERT_TRUE(repo->DeleteContact(as_admin_, contact).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {contact}), 0);
}

TEST_F(ContactWritesTest, RoleChangeMovesThePrimaryAndKeepsTheFormerProfile) {
  const Id contact = Make({.role_ids = {doctor_.id, staff_.id}, .profile = {.short_name = "Dr. S"}}, "switch@x.test");
  Age(contact);
  // The role is given by its code, trimmed and without regard to case.
  ASSERT_TRUE(repo_->UpdateContactRole(as_admin_, contact, " Technician ").has_value());
  EXPECT_EQ(PrimaryRole(contact), technician_.id);
  // Only the former primary role is exchanged: doctor goes, technician comes, and the additional
  // staff role stays.
  EXPECT_EQ(AssignedRoles(contact), Sorted({technician_.id, staff_.id}));
  EXPECT_FALSE(Aged(contact));
  EXPECT_EQ(ProfileRow(directory::DoctorProfileColumns(), contact)->short_name, "Dr. S");
  // The new role's profile row is made although no profile field was given.
  EXPECT_TRUE(ProfileRow(directory::TechnicianProfileColumns(), contact));

  // To pilot: a regular pilot row.
  ASSERT_TRUE(repo_->UpdateContactRole(as_admin_, contact, "pilot").has_value());
  EXPECT_EQ(ProfileRow(directory::PilotProfileColumns(), contact)->pilot_category, "regular");

  // Three refusals: a blank code is invalid input, while an unknown code and an unknown user are
  // both not found.
  EXPECT_EQ(Err(repo_->UpdateContactRole(as_admin_, contact, "  ")).Message(), "role is required");
  EXPECT_TRUE(Err(repo_->UpdateContactRole(as_admin_, contact, "nobody")).Is(core::db::ErrNotFound()));
  EXPECT_TRUE(Err(repo_->UpdateContactRole(as_admin_, kernel::uuidv7::MustNew(), "pilot")).Is(core::db::ErrNotFound()));
}

TEST_F(ContactWritesTest, FieldUpdatesWriteTheirProfile) {
  const Id pilot = Make({.role_id = pilot_.id}, "p@x.test");
  const Id staff = Make({.role_id = staff_.id}, "s@x.test");
  const Id doctor = Make({.role_id = doctor_.id}, "d@x.test");
  const Id roleless = Make({}, "n@x.test");

  // Licences by the primary role: the pilot row is made as a regular pilot.
  ASSERT_TRUE(repo_->UpdateLicense(as_admin_, pilot, " L-1 ", " M-0 ").has_value());
  auto p = ProfileRow(directory::PilotProfileColumns(), pilot);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->license_no, "L-1");
  EXPECT_EQ(p->pilot_category, "regular");
  ASSERT_TRUE(repo_->UpdateLicense(as_admin_, doctor, "L-2", "M-2").has_value());
  EXPECT_EQ(ProfileRow(directory::DoctorProfileColumns(), doctor)->medical_license_no, "M-2");
  // Staff: the row made, no licence anywhere.
  Age(staff);
  ASSERT_TRUE(repo_->UpdateLicense(as_admin_, staff, "L-3", "M-3").has_value());
  auto s = ProfileRow(directory::StaffProfileColumns(), staff);
  ASSERT_TRUE(s);
  // The row holds no licence but records who made the change, and the users row is touched as
  // well.
  EXPECT_EQ(s->updated_by, boss_.id);
  EXPECT_FALSE(Aged(staff));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM technician_profiles WHERE license_no = 'L-3'"), 0);
  // Without a primary role there is no profile to choose, so the call is refused rather than
  // skipped, unlike the profile part of UpdateContact.
  EXPECT_TRUE(Err(repo_->UpdateLicense(as_admin_, roleless, "L", "M")).Is(core::db::ErrNotFound()));

  // The category: trimmed, lower-cased, whatever the roles.
  EXPECT_EQ(Err(repo_->UpdatePilotCategory(as_admin_, pilot, "  ")).Message(), "pilot_category is required");
  ASSERT_TRUE(repo_->UpdatePilotCategory(as_admin_, pilot, " Freelance ").has_value());
  EXPECT_EQ(ProfileRow(directory::PilotProfileColumns(), pilot)->pilot_category, "freelance");
  // Changing the category leaves the licence written earlier in the same row alone.
  EXPECT_EQ(ProfileRow(directory::PilotProfileColumns(), pilot)->license_no, "L-1");

  // Chief flags into the primary role's table.
  ASSERT_TRUE(repo_->UpdateChiefFlags(as_admin_, pilot, {.is_chief_pilot = true}).has_value());
  EXPECT_TRUE(ProfileRow(directory::PilotProfileColumns(), pilot)->is_chief_pilot);
  ASSERT_TRUE(repo_->UpdateResponsibleComplaints(as_admin_, staff, true).has_value());
  // The complaints flag is read from the technician profile although this contact's primary role
  // is staff, so it does not follow the primary role as the chief flags do.
  EXPECT_TRUE(ProfileRow(directory::TechnicianProfileColumns(), staff)->is_responsible_complaints);

  // The status.
  Age(doctor);
  ASSERT_TRUE(repo_->UpdateContactStatus(as_admin_, doctor, false).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ? AND is_active = 0", {doctor}), 1);
  EXPECT_FALSE(Aged(doctor));
  EXPECT_TRUE(Err(repo_->UpdateContactStatus(as_admin_, kernel::uuidv7::MustNew(), true)).Is(core::db::ErrNotFound()));
}

TEST_F(ContactWritesTest, BulkStatusCountsTheRowsItChanged) {
  const Id a = Make({.role_id = staff_.id}, "a@x.test");
  const Id b = Make({.role_id = staff_.id}, "b@x.test");
  // Empties the record of statements that the two creates left, so the next take shows only what
  // the bulk call ran.
  TakeStatements();
  auto none = repo_->BulkUpdateStatus(as_admin_, {}, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  // An empty list returns 0 without sending a statement to the database.
  EXPECT_TRUE(TakeStatements().empty());

  // The third id matches no user. It is passed over without an error, so three ids give a count of
  // 2.
  auto changed = repo_->BulkUpdateStatus(as_admin_, {a, b, kernel::uuidv7::MustNew()}, false);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE is_active = 0 AND updated_by = ?", {boss_.id}), 2);
}

}  // namespace
