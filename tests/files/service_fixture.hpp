#pragma once
// The file manager service over the three stores on a fresh database and a
// fresh moto bucket, with the log it writes and small builders of stored
// files (the test plays the processing worker by writing "ready" rows).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/queue/file_processing.hpp"
#include "files/file_manager_service.hpp"
#include "files/storage/file_object_storage.hpp"
#include "storage/storage_fixture.hpp"
#include "store_fixture.hpp"
#include "support/log_capture.hpp"

namespace filestest {

struct ServiceOptions {
  bool tagging = false;
  std::chrono::nanoseconds retention{-1};
  std::shared_ptr<files::FileRepository> files;  // none: the file store
  bool outbox = false;                           // the outbox hand-off on the file store
  std::shared_ptr<files::ObjectStorage> storage;  // none: the moto bucket
};

class ServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = storagetest::MotoConfig();
    cfg_.AutoCreateBucket = true;
    auto made = files::storage::NewFileObjectStorage(ctx_, cfg_);
    ASSERT_TRUE(made) << made.error().Message();
    storage_ = *made;
    file_store_ = std::make_shared<files::FileManagerFileRepository>(pool_);
    folder_store_ = std::make_shared<files::FileManagerFolderRepository>(pool_);
    attachment_store_ = std::make_shared<files::FileManagerAttachmentRepository>(pool_);
    service_ = NewService();
  }

  std::shared_ptr<files::FileManagerService> NewService(ServiceOptions o = {}) {
    files::FileManagerServiceDependencies deps;
    deps.storage = o.storage ? o.storage : storage_;
    deps.file_status_events = file_store_;
    deps.enable_s3_tagging = o.tagging;
    deps.trash_retention = o.retention;
    if (o.outbox) {
      deps.file_outbox = file_store_;
      deps.file_outbox_serializer = core::queue::NewFileProcessingJSONSerializer("", "", "");
    }
    deps.logger = kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, log_);
    return std::make_shared<files::FileManagerService>(folder_store_, o.files ? o.files : file_store_,
                                                       attachment_store_, std::move(deps));
  }

  files::Folder Root() {
    auto root = service_->GetOrCreateSystemRootFolder(ctx_);
    EXPECT_TRUE(root.has_value());
    return root ? *root : files::Folder{};
  }

  files::Folder Folder(const std::string& name, const files::Folder* parent = nullptr) {
    auto made = service_->CreateFolderNode(ctx_, {.name = name, .parent_id = parent ? parent->id : Id(), .actor_id = actor_});
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? *made : files::Folder{};
  }

  // A stored object under a new key; gives the full key.
  std::string StoreObject(const std::string& body = "content") {
    std::istringstream in(body);
    auto put = storage_->PutObject(ctx_, {.object_key = "files/t/" + kernel::uuidv7::MustNew().ToString() + ".txt",
                                          .content_type = "text/plain",
                                          .size_bytes = static_cast<std::int64_t>(body.size()),
                                          .body = &in});
    EXPECT_TRUE(put.has_value()) << put.error().Message();
    return put ? put->object_key : "";
  }

  // A placed file with its object in moto, in the given status.
  files::File StoredFile(const files::Folder& folder, const std::string& name, std::string status = "ready") {
    files::File f;
    f.folder_id = folder.id;
    f.name = name;
    f.name_normalized = name;
    f.mime_type = "text/plain";
    f.bucket = cfg_.Bucket;
    f.object_key = StoreObject();
    f.status = std::move(status);
    f.created_by = actor_;
    auto done = file_store_->Create(ctx_, f);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return f;
  }

  // A statement on the pool's sessions (UTC), for rows a test sets up.
  void Run(const std::string& sql) {
    auto done = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(done) << done.error().Message();
  }

  bool ObjectExists(const std::string& key) {
    auto head = storage_->HeadObject(ctx_, key);
    return head.has_value();
  }

  std::vector<boost::json::object> Logged(std::string_view msg) {
    std::vector<boost::json::object> out;
    for (auto& r : log_->Records()) {
      if (r.contains("msg") && r.at("msg").as_string() == msg) out.push_back(std::move(r));
    }
    return out;
  }

  kernel::config::FileStorageConfig cfg_;
  std::shared_ptr<files::storage::FileObjectStorage> storage_;
  std::shared_ptr<files::FileManagerFileRepository> file_store_;
  std::shared_ptr<files::FileManagerFolderRepository> folder_store_;
  std::shared_ptr<files::FileManagerAttachmentRepository> attachment_store_;
  std::shared_ptr<testenv::LineSink> log_ = std::make_shared<testenv::LineSink>();
  std::shared_ptr<files::FileManagerService> service_;
  Id actor_ = kernel::uuidv7::MustNew();
};

}  // namespace filestest
