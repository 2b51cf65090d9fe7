#pragma once
// A fresh database with the file manager's tables, the three stores on it,
// a log of every statement the pool runs and small row builders.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/db/migrate.hpp"
#include "files/attachments/attachment.hpp"
#include "files/file_repository.hpp"
#include "files/tree/folder.hpp"
#include "files/records.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"

namespace filestest {

namespace db = core::db;
using files::Id;
using files::TimePoint;

class StoreTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    auto done = db::MigrateTables(ctx_, *pool_, db::MigrationList().Add(files::Tables()));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    pool_->SetStatementObserver([this](std::string_view sql) {
      std::lock_guard lock(mu_);
      statements_.emplace_back(sql);
    });
    files_ = std::make_unique<files::FileManagerFileRepository>(pool_);
    folders_ = std::make_unique<files::FileManagerFolderRepository>(pool_);
    attachments_ = std::make_unique<files::FileManagerAttachmentRepository>(pool_);
  }

  // The statements run since the last call.
  std::vector<std::string> TakeStatements() {
    std::lock_guard lock(mu_);
    return std::exchange(statements_, {});
  }

  files::Folder MakeFolder(const std::string& name, const files::Folder* parent = nullptr) {
    files::Folder f;
    f.name = name;
    f.name_normalized = name;
    if (parent) {
      f.parent_id = parent->id;
      f.depth = parent->depth + 1;
      f.path_cache = parent->path_cache + "/" + name;
    } else {
      f.path_cache = "/" + name;
    }
    auto done = folders_->Create(ctx_, f);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return f;
  }

  files::File MakeFile(const files::Folder& folder, const std::string& name, std::string status = "uploaded") {
    files::File f;
    f.folder_id = folder.id;
    f.name = name;
    f.name_normalized = name;
    f.mime_type = "application/pdf";
    f.bucket = "bucket";
    f.object_key = "files/" + kernel::uuidv7::MustNew().ToString() + ".pdf";
    f.status = std::move(status);
    auto done = files_->Create(ctx_, f);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return f;
  }

  files::File Reload(const files::File& f) {
    auto got = files_->GetByIDAny(ctx_, f.id);
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : files::File{};
  }

  files::Folder Reload(const files::Folder& f) {
    auto got = folders_->GetByIDAny(ctx_, f.id);
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : files::Folder{};
  }

  std::unique_ptr<files::FileManagerFileRepository> files_;
  std::unique_ptr<files::FileManagerFolderRepository> folders_;
  std::unique_ptr<files::FileManagerAttachmentRepository> attachments_;

 private:
  std::mutex mu_;
  std::vector<std::string> statements_;
};

}  // namespace filestest
