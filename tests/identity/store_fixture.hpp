#pragma once
// A migrated database for the identity stores, with a pool large enough for
// concurrent callers and helpers that write the rows a case starts from.
#include <gtest/gtest.h>

#include <string>

#include "core/db/handle.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/records.hpp"
#include "identity/auth.hpp"
#include "identity/store/records.hpp"
#include "identity/store/role.hpp"
#include "kernel/uuid.hpp"
#include "schema_fixture.hpp"

namespace storetest {

namespace db = core::db;
using identity::Id;

class IdentityStoreTest : public schematest::SchemaFixture {
 protected:
  void SetUp() override {
    SchemaFixture::SetUp();
    pool_->SetMaxOpenConns(24);
    pool_->SetMaxIdleConns(24);
    // The tables the identity stores touch: their own, the file manager's
    // that users reference, and the outbox of the application core.
    std::vector<db::Table> tables;
    for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  db::Handle Handle() { return db::Handle(pool_); }

  identity::Role NewRole(const std::string& name) {
    identity::Role role;
    role.name = name;
    role.code = name;
    identity::DBRoleRepository roles(Handle());
    auto r = roles.CreateRole(ctx_, role);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return role;
  }

  identity::Permission NewPermission(const std::string& key, const std::string& name = {}) {
    identity::Permission p;
    p.id = kernel::uuidv7::MustNew();
    p.key = key;
    p.name = name.empty() ? key : name;
    auto r = pool_->Exec(ctx_, "INSERT INTO permissions (id, name, `key`, requires_pin) VALUES (?, ?, ?, 0)",
                         {p.id, p.name, p.key});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return p;
  }

  // A user created through the repository with the given primary and
  // assigned roles.
  identity::User NewUser(const std::string& email, const Id& primary = {}, std::vector<Id> roles = {}) {
    identity::User u;
    u.email = email;
    u.first_name = "First";
    u.last_name = "Last";
    u.role_id = primary;
    u.role_ids = std::move(roles);
    identity::AuthRepository repo(Handle());
    auto r = repo.CreateUser(ctx_, u);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return u;
  }

  // The id as a hexadecimal literal for statements a test writes itself.
  static std::string HexLiteral(const Id& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "X'";
    for (auto b : id.Data()) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out + "'";
  }

  static std::vector<std::string> Names(const std::vector<identity::Role>& roles) {
    std::vector<std::string> out;
    for (const auto& r : roles) out.push_back(r.name);
    return out;
  }
};

}  // namespace storetest
