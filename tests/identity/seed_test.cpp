// Reference rows written at every start: counts on a fresh database, what a
// restart keeps of administrators' changes, and the optional roster users.
#include <gtest/gtest.h>

#include <set>

#include "identity/permission_catalogue.hpp"
#include "identity/seed.hpp"
#include "org/seed.hpp"
#include "schema_fixture.hpp"

namespace {

// Each test starts on a migrated database without seed rows and calls the seed helpers itself, so
// it can change rows between two runs to imitate a restart.
class SeedTest : public schematest::SchemaFixture {
 protected:
  // The base set-up has to come first, because the migration works through the context and pool it
  // provides.
  void SetUp() override {
    SchemaFixture::SetUp();
    Migrate();
  }

  // Runs the seeds in dependency order: links between roles and permissions can be written only
  // once both sides exist, otherwise that step ends with a not-found error. The first failure
  // stops the loop, so later seeds don't run on incomplete data.
  void SeedAll() {
    for (auto* seed : {&identity::SeedUsersTimezoneDefault, &identity::SeedRoles, &identity::SeedPermissions,
                       &identity::SeedRolePermissions, &org::SeedBaseCategories}) {
      auto done = (*seed)(ctx_, *pool_);
      ASSERT_TRUE(done.has_value()) << done.error().Message();
    }
  }

  // Counts through a join on the role's name, so a role that doesn't exist gives 0 just as one
  // without permissions does.
  std::int64_t RolePermissions(const std::string& role) {
    return Count("SELECT COUNT(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id WHERE r.name = ?", {role});
  }

  // Kept apart from SeedAll because these users are optional. The roles must already be seeded,
  // since a roster user whose role is absent is left out.
  void SeedRoster() {
    auto done = identity::SeedRosterUsers(ctx_, *pool_);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
};

TEST_F(SeedTest, FreshDatabaseGetsRolesPermissionsLinksAndBaseCategories) {
  SeedAll();

  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE code = name"), 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions"), 129);
  // One flagged row in total, together with the next check on audit.read, proves that no other
  // permission asks for a PIN by default.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions WHERE requires_pin"), 1);
  EXPECT_EQ(Count("SELECT requires_pin FROM permissions WHERE `key` = 'audit.read'"), 1);
  // The admin role is linked to the whole catalogue, so this number has to move with the
  // permission count above.
  EXPECT_EQ(RolePermissions("admin"), 129);
  EXPECT_EQ(RolePermissions("staff"), 32);
  EXPECT_EQ(RolePermissions("pilot"), 2);
  EXPECT_EQ(RolePermissions("doctor"), 0);
  // This query proves both key and name pairs are present, and the plain count after it proves
  // there is nothing else in the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM base_categories WHERE (`key`, name) IN (('regular', 'Regular Base'), "
                  "('hems', 'HEMS Base'))"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM base_categories"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
}

TEST_F(SeedTest, RestartKeepsAdministratorsChangesExceptSeededColumns) {
  SeedAll();
  // Mixes a column the seed leaves alone on existing rows (requires_pin) with two it writes again
  // (name and description). The next statement changes requires_pin the other way, so both
  // directions are covered.
  Sql("UPDATE permissions SET requires_pin = 1, name = 'Renamed', description = 'changed' WHERE `key` = 'flight.read'");
  Sql("UPDATE permissions SET requires_pin = 0 WHERE `key` = 'audit.read'");
  Sql("UPDATE roles SET description = 'mine' WHERE name = 'user'");
  // A permission outside the catalogue must survive the restart and also be granted to admin.
  Sql("INSERT INTO permissions (id, name, `key`) VALUES (UNHEX('AB'), 'Custom', 'custom.read')");
  // Takes one link from each role, leaving staff with 31 and admin with 128.
  Sql("DELETE rp FROM role_permissions rp JOIN roles r ON r.id = rp.role_id JOIN permissions p ON p.id = "
      "rp.permission_id "
      "WHERE (r.name = 'staff' AND p.`key` = 'land.read') OR (r.name = 'admin' AND p.`key` = 'dul.delete')");
  // Taken after the deletions, so the difference at the end counts exactly the links that the
  // second seeding adds.
  const auto ids = Count("SELECT COUNT(*) FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id");

  SeedAll();

  EXPECT_EQ(Count("SELECT requires_pin FROM permissions WHERE `key` = 'flight.read'"), 1);
  EXPECT_EQ(Count("SELECT requires_pin FROM permissions WHERE `key` = 'audit.read'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions WHERE `key` = 'flight.read' AND name = 'Read Flight' AND "
                  "description = 'Read flight'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM roles WHERE name = 'user' AND description = 'Regular end-user access.'"), 1);
  // The 129 seeded permissions plus the custom one: existing rows are updated in place, not
  // inserted again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions"), 130);
  // From 128, admin regains dul.delete and gains custom.read, which makes 130. Removing a seeded
  // link therefore doesn't outlast a restart.
  EXPECT_EQ(RolePermissions("admin"), 130);
  EXPECT_EQ(RolePermissions("staff"), 32);
  // The three new links are land.read for staff, and dul.delete and custom.read for admin. A
  // larger difference would mean duplicates or links for other roles.
  EXPECT_EQ(ids + 3, Count("SELECT COUNT(*) FROM permissions p JOIN role_permissions rp ON rp.permission_id = p.id"));
}

TEST_F(SeedTest, MissingRoleOrPermissionEndsRolePermissionsWithNotFound) {
  SeedAll();
  // The links go first so that none still refers to the permission deleted next, and so that the
  // seed has to build them anew.
  Sql("DELETE FROM role_permissions");
  Sql("DELETE FROM permissions WHERE `key` = 'hems_operation.read'");

  auto done = identity::SeedRolePermissions(ctx_, *pool_);

  // A permission that the role lists need but the table lacks is an error, not a link quietly left
  // out.
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(core::db::ErrNotFound())) << done.error().Message();
}

TEST_F(SeedTest, UsersWithoutTimeZoneGetUtc) {
  // One user has an empty time zone and one has a real choice, so the test sees both the default
  // being filled in and an existing value being kept.
  Sql("INSERT INTO users (id, email, first_name, last_name, timezone) VALUES "
      "(UNHEX('01'), 'a@x.test', 'A', 'B', ''), (UNHEX('02'), 'b@x.test', 'A', 'B', 'Europe/Vienna')");

  auto done = identity::SeedUsersTimezoneDefault(ctx_, *pool_);

  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE timezone = 'UTC'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE timezone = 'Europe/Vienna'"), 1);
}

TEST_F(SeedTest, RosterUsersAreUpsertedWithTheirRoles) {
  SeedAll();
  SeedRoster();
  // Edits a seeded user between the two runs. Unlike the PIN flag of a permission, these columns
  // are overwritten by the next seeding.
  Sql("UPDATE users SET first_name = 'Edited', timezone = 'Europe/Berlin' WHERE email LIKE 'pilot.main@%'");

  SeedRoster();

  // Still five users and five role links after two runs, so the second run updated rows instead of
  // adding them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_roles"), 5);
  // The count is 1 only if every condition holds for the same row: the role link agrees with the
  // user's own role_id, the edited name and time zone are back, and the account is active and
  // verified but has neither username nor password.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users u JOIN user_roles ur ON ur.user_id = u.id AND ur.role_id = u.role_id "
                  "JOIN roles r ON r.id = u.role_id WHERE u.email = ? AND r.code = 'pilot' AND u.first_name = 'Pilot' "
                  "AND u.timezone = 'UTC' AND u.is_active AND u.email_verified_at IS NOT NULL AND u.username IS NULL "
                  "AND u.password_hash IS NULL",
                  {"pilot.main@" + std::string(identity::kRosterSeedMailDomain)}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users u JOIN roles r ON r.id = u.role_id WHERE r.code = 'flight_assistant' "
                  "AND u.mobile_phone = '+620005'"),
            1);
}

TEST_F(SeedTest, RosterUserWhoseRoleIsMissingIsSkipped) {
  SeedAll();
  Sql("DELETE FROM roles WHERE name = 'doctor'");

  // The helper asserts success, so a missing role must not fail the whole seed. Four of the five
  // users are still written.
  SeedRoster();

  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email LIKE 'doctor.main@%'"), 0);
}

TEST(RosterSeedRequested, OnlyTrueInAnyCaseBetweenBlanks) {
  // The first entry names the pair type, which lets the rest be bare braces. "truely" shows that
  // the whole word is compared rather than its beginning, and "1" and "yes" that other common
  // spellings of true don't count.
  for (auto [value, expected] : {std::pair{"true", true},
                                 {" TRUE ", true},
                                 {"\tTrue\n", true},
                                 {"false", false},
                                 {"yes", false},
                                 {"1", false},
                                 {"", false},
                                 {"truely", false}}) {
    EXPECT_EQ(identity::RosterSeedRequested(value), expected) << "'" << value << "'";
  }
}

TEST(PermissionCatalogue, HoldsTheFixedKeysNamesAndPinDefaults) {
  const auto& all = identity::PermissionCatalogue();
  ASSERT_EQ(all.size(), 129u);
  std::set<std::string> keys, names;
  for (const auto& p : all) {
    // Inserting into a set reports false for a value already there, which exposes duplicates and
    // names the offender.
    EXPECT_TRUE(keys.insert(p.key).second) << "key listed twice: " << p.key;
    EXPECT_TRUE(names.insert(p.name).second) << "name given twice: " << p.name;
    EXPECT_LE(p.name.size(), 64u) << p.key;
    // Checks the flag in both directions: set for audit.read and clear for all other keys.
    EXPECT_EQ(p.requires_pin, p.key == "audit.read") << p.key;
  }

  // Returns a copy of the entry. The key must be in the catalogue, because the search result is
  // dereferenced directly.
  auto find = [&](std::string_view key) {
    return *std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.key == key; });
  };
  struct Case {
    const char* key;
    const char* name;
    const char* description;
  };
  // These texts are pinned one by one because a key doesn't always predict them: operation.update,
  // for instance, is described as "Update HEMS operational data".
  for (const auto& c :
       {Case{"audit.read", "Read Audit Log", "Read audit logs"},
        Case{"role.permission.assign", "Assign Permission", "Assign permissions to role"},
        Case{"role.permission.remove", "Remove Permission", "Remove permissions from role"},
        Case{"role.permission.update", "Update Permission", "Update permission configuration"},
        Case{"file_manager.read", "Read File Manager", "Read file manager"},
        Case{"file_manager.delete", "Delete File Manager", "Delete in file manager"},
        Case{"file_manager.folder.create", "Create Folders", "Create folders"},
        Case{"helicopter.report.generate", "Generate Helicopter Report Number",
             "Generate next helicopter report number"},
        Case{"filesystem.read", "Read Filesystem", "Read filesystem structure"},
        Case{"operation.update", "Update Operation", "Update HEMS operational data"},
        Case{"air_rescuer_checklist.delete", "Delete Air Rescuer Checklist", "Delete air rescuer checklist"}}) {
    const auto p = find(c.key);
    EXPECT_EQ(p.name, c.name) << c.key;
    EXPECT_EQ(p.description, c.description) << c.key;
  }
  // Fixes the two ends of the catalogue's order; the order in between isn't checked.
  EXPECT_EQ(all.front().key, "user.create");
  EXPECT_EQ(all.back().key, "dul.delete");
}

TEST(DefaultPermissionRequiresPIN, TrimsAndIgnoresCase) {
  EXPECT_TRUE(identity::DefaultPermissionRequiresPIN("audit.read"));
  EXPECT_TRUE(identity::DefaultPermissionRequiresPIN("  AUDIT.Read "));
  // One extra letter is enough to miss, so the match is on the whole key. The next line shows that
  // a deleting permission doesn't ask for a PIN by that fact alone.
  EXPECT_FALSE(identity::DefaultPermissionRequiresPIN("audit.reads"));
  EXPECT_FALSE(identity::DefaultPermissionRequiresPIN("user.delete"));
}

}  // namespace
