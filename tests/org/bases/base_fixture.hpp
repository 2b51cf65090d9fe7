/*
 * Builds the database state for a base test before its body runs and lends helpers that write
 * through the same pool. SetUp works in a fixed order, since the seed needs the tables, the
 * service needs the store, and the acting context needs a user row. Bases are created with
 * as_actor_, while reads and file rows use plain ctx_. Helpers record a failure without stopping
 * the test, so a caller may get an empty or half-filled result back.
 */
#pragma once
// A fresh database with the tables of the base store (and the users,
// attachments and files it reads), the seeded categories, the store and the
// service on it, and small builders for users, photos and bases.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "files/attachments/attachment.hpp"
#include "files/file_repository.hpp"
#include "files/records.hpp"
#include "files/tree/folder.hpp"
#include "identity/store/records.hpp"
#include "kernel/appctx.hpp"
#include "kernel/uuid.hpp"
#include "org/bases/base_repository.hpp"
#include "org/bases/base_service.hpp"
#include "org/records.hpp"
#include "org/seed.hpp"
#include "support/database_fixture.hpp"

namespace basetest {

using kernel::Id;

class BaseTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    std::vector<core::db::Table> tables;
    // The four lists are joined first, so that a single migration list covers them together.
    for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), org::Tables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    // A failed ASSERT leaves this function at once with store_ and service_ still null.
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    auto seeded = org::SeedBaseCategories(ctx_, *pool_);
    ASSERT_TRUE(seeded.has_value()) << seeded.error().Message();
    store_ = std::make_shared<org::BaseStore>(pool_);
    service_ = std::make_shared<org::BaseService>(store_);
    actor_ = MakeUser("Acting", "Admin");
    as_actor_ = kernel::appctx::WithUserID(ctx_, actor_);
    TakeStatements();
  }

  Id MakeUser(const std::string& first, const std::string& last) {
    const Id id = kernel::uuidv7::MustNew();
    // The email is built from the new id, so two users of the same name still get different
    // addresses.
    auto done = pool_->Exec(ctx_, "INSERT INTO `users` (`id`, `email`, `first_name`, `last_name`) VALUES (?, ?, ?, ?)",
                            {id, id.ToString() + "@x.test", first, last});
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return id;
  }

  // A base made through the store under the category, as the acting user.
  org::Base MakeBase(const std::string& name, std::string_view category = "regular",
                     std::function<void(org::Base&)> change = {}) {
    org::Base b;
    b.base_name = name;
    // Runs after the name is set and before the store sees the base, so a change may also replace
    // the name. An empty function tests false and is skipped.
    if (change) change(b);
    auto done = store_->CreateBase(as_actor_, b, category);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return b;
  }

  std::optional<org::Base> Get(const Id& id, std::string_view category = "regular") {
    auto got = store_->GetBaseByID(ctx_, id, category);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    // A failed query and a missing base both give nullopt, but only the failed query has already
    // marked the test as failed.
    return got ? *got : std::nullopt;
  }

  // The attachment of a new ready file.
  Id MakePhoto(const std::string& name) {
    files::FileManagerFolderRepository folders(pool_);
    files::FileManagerFileRepository file_store(pool_);
    files::FileManagerAttachmentRepository attachments(pool_);
    // The first call creates the folder and later calls reuse it through folder_.
    if (folder_.Empty()) {
      files::Folder f;
      f.name = f.name_normalized = "photos";
      f.path_cache = "/photos";
      auto made = folders.Create(ctx_, f);
      EXPECT_TRUE(made.has_value()) << made.error().Message();
      folder_ = f.id;
    }
    files::File file;
    file.folder_id = folder_;
    file.name = file.name_normalized = name;
    file.mime_type = "image/png";
    file.bucket = "bucket";
    file.object_key = "files/" + kernel::uuidv7::MustNew().ToString() + ".png";
    file.status = "ready";
    auto made = file_store.Create(ctx_, file);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    files::Attachment a;
    a.file_id = file.id;
    a.ref_type = "base_photo";
    // This is a fixed text, not the id of a base: the attachment exists before a base takes it as
    // its photo.
    a.ref_id = "base";
    auto linked = attachments.Create(ctx_, a);
    EXPECT_TRUE(linked.has_value()) << linked.error().Message();
    // The caller gets the attachment id, not the file id.
    return a.id;
  }

  // The role rows of a base as "code contact" texts, in id order.
  std::vector<std::string> RoleRows(const Id& base) {
    std::vector<std::string> out;
    auto rows = pool_->Query(ctx_,
                             "SELECT `role_code`, `contact_id` FROM `base_contact_roles` WHERE `base_id` = ? "
                             "ORDER BY `id`",
                             {base});
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(r.Get<std::string>(0) + " " + r.Get<Id>(1).ToString());
    return out;
  }

  std::shared_ptr<org::BaseStore> store_;
  std::shared_ptr<org::BaseService> service_;
  Id actor_;
  kernel::Context as_actor_;
  // Empty until the first file is made. The HTTP tests use the same member for their own folder.
  Id folder_;
};

}  // namespace basetest
