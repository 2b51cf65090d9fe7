/*
 * Gives each test a freshly migrated database with known roles and people, plus helpers that read
 * and write its tables directly. SetUp keeps a fixed order: tables, then roles, then the users
 * holding them, then the contexts that name those users as the acting person, and last the store.
 * Tests change contacts through the store as one of these people and read the result back through
 * the pool, so the check does not pass through the code under test. When a query helper fails it
 * marks the test failed and returns an empty value, and the test goes on.
 */
#pragma once
// A fresh database with the tables of the core, identity, the file manager,
// the directory and the organisation, the contact roles and an administrator,
// and the contact store on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "directory/contact_repository.hpp"
#include "directory/directory.hpp"
#include "directory/profiles.hpp"
#include "files/records.hpp"
#include "identity/store/records.hpp"
#include "kernel/appctx.hpp"
#include "kernel/uuid.hpp"
#include "org/records.hpp"
#include "support/database_fixture.hpp"
#include "support/signed_in.hpp"

namespace contacttest {

using kernel::Id;

class ContactTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion in the base class returns from its own SetUp only, so the flag is checked
    // here before pool_ is used.
    if (HasFatalFailure()) return;
    // The parts are joined into one list before the migration because their foreign keys cross
    // parts: a user row refers to an attachment, for example.
    std::vector<core::db::Table> tables;
    for (auto part :
         {core::schema::Tables(), identity::Tables(), files::Tables(), directory::Tables(), org::Tables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    pilot_ = accounts_->Role("pilot");
    doctor_ = accounts_->Role("doctor");
    technician_ = accounts_->Role("technician");
    staff_ = accounts_->Role("staff");
    admin_ = accounts_->Role("admin");
    boss_ = accounts_->User("boss@x.test", admin_.id);
    clerk_ = accounts_->User("clerk@x.test", staff_.id);
    as_admin_ = kernel::appctx::WithUserID(ctx_, boss_.id);
    as_clerk_ = kernel::appctx::WithUserID(ctx_, clerk_.id);
    repo_ = directory::NewContactRepository(pool_);
  }

  // A contact made by the administrator; fails the test when refused.
  Id Make(directory::CreateInput in, const std::string& email) {
    in.user.email = email;
    if (!in.user.first_name) in.user.first_name = "First";
    if (!in.user.last_name) in.user.last_name = "Last";
    auto id = repo_->CreateContact(as_admin_, in);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    // A refused create gives an empty Id, so later lookups by it find nothing instead of reading a
    // missing value.
    return id ? *id : Id{};
  }

  // The user's user_roles role ids, sorted.
  std::vector<Id> AssignedRoles(const Id& user) {
    auto rows = pool_->Query(ctx_, "SELECT role_id FROM user_roles WHERE user_id = ? ORDER BY role_id", {user});
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<Id> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<Id>(0));
    }
    return out;
  }

  // A user without a primary role gives an empty Id here, so callers check a cleared role with
  // Empty().
  Id PrimaryRole(const Id& user) {
    auto row = pool_->QueryOne(ctx_, "SELECT role_id FROM users WHERE id = ?", {user});
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<Id>(0) : Id{};
  }

  // The profile row of the record's table, or none.
  template <class R>
  std::optional<R> ProfileRow(const core::db::ColumnTable<R>& t, const Id& user) {
    // The columns come from SelectList() and go to Decode() of the same table object, which keeps
    // their order in step with the record.
    auto rows = pool_->Query(
        ctx_, "SELECT " + t.SelectList() + " FROM " + core::db::QuoteIdent(t.Table()) + " WHERE user_id = ?", {user});
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    if (!rows || rows->empty()) return std::nullopt;
    return t.Decode(rows->front());
  }

  // A base row of the category "hems" (category_name_ its name); its id.
  Id Base(const std::string& name, bool dul, bool deleted = false) {
    // The category is looked up or made on the first call and kept in category_, so later bases of
    // the same test share it.
    if (category_.Empty()) {
      auto found = pool_->Query(ctx_, "SELECT id, name FROM base_categories WHERE `key` = 'hems'");
      EXPECT_TRUE(found.has_value()) << found.error().Message();
      if (found && !found->empty()) {
        category_ = found->front().Get<Id>(0);
        category_name_ = found->front().Get<std::string>(1);
      } else {
        category_ = kernel::uuidv7::MustNew();
        category_name_ = "HEMS";
        Sql("INSERT INTO base_categories (id, `key`, name) VALUES (UNHEX('" + Hex(category_) + "'), 'hems', 'HEMS')");
      }
    }
    const Id id = kernel::uuidv7::MustNew();
    // Whether the base counts as deleted is written into the statement as NOW() or NULL, since an
    // SQL function cannot be bound as a value.
    auto r = pool_->Exec(ctx_,
                         "INSERT INTO bases (id, base, base_category_id, dul, deleted_at) VALUES (?, ?, ?, ?, " +
                             std::string(deleted ? "NOW()" : "NULL") + ")",
                         {id, name, category_, dul});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return id;
  }

  // A base role of the contact with the role code.
  void BaseRole(const Id& base, const Id& contact, const std::string& code) {
    auto r =
        pool_->Exec(ctx_, "INSERT INTO base_contact_roles (id, base_id, contact_id, role_code) VALUES (?, ?, ?, ?)",
                    {kernel::uuidv7::MustNew(), base, contact, code});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }

  std::vector<Id> DULBases(const Id& contact) {
    auto rows = pool_->Query(ctx_,
                             "SELECT base_id FROM base_contact_roles WHERE contact_id = ? AND role_code = 'dul' "
                             "ORDER BY base_id",
                             {contact});
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    std::vector<Id> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Get<Id>(0));
    }
    return out;
  }

  // Puts expected ids in ascending order, to compare with the helpers above that read theirs with
  // ORDER BY.
  static std::vector<Id> Sorted(std::vector<Id> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The error of a result, or "no error".
  template <class T>
  static kernel::Error Err(const kernel::Result<T>& r) {
    return r ? kernel::Error("no error") : r.error();
  }

  // Drops the dashes of the id's text, leaving the bare hex digits that UNHEX('...') and 0x
  // literals take.
  static std::string Hex(const Id& id) {
    std::string s = id.ToString();
    std::erase(s, '-');
    return s;
  }
  // Lower-case hex of a text's bytes.
  static std::string Hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The byte is read as unsigned so that values from 128 up give an index of 0 to 15. The letter
    // A is 0x41: 0x41 >> 4 is 4 and 0x41 & 15 is 1, giving "41".
    for (unsigned char c : text) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  identity::Role pilot_, doctor_, technician_, staff_, admin_;
  identity::User boss_, clerk_;  // an administrator and a staff member
  kernel::Context as_admin_, as_clerk_;
  std::shared_ptr<directory::ContactRepository> repo_;
  Id category_;
  std::string category_name_;
};

}  // namespace contacttest
