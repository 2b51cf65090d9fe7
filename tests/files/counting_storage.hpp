#pragma once
// An object storage in front of another one that counts its deletions.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "files/storage/object_storage.hpp"

namespace filestest {

// The object storage, counting the deletions it is asked for (and slowing
// them down when asked to).
class CountingStorage final : public files::ObjectStorage {
 public:
  explicit CountingStorage(std::shared_ptr<files::ObjectStorage> inner) : inner_(std::move(inner)) {}
  kernel::Result<std::string> PresignGetObject(const kernel::Context& ctx, std::string_view key,
                                               std::chrono::nanoseconds ttl) override {
    return inner_->PresignGetObject(ctx, key, ttl);
  }
  kernel::Result<void> EnsureBucket(const kernel::Context& ctx) override { return inner_->EnsureBucket(ctx); }
  kernel::Result<files::ObjectMetadata> PutObject(const kernel::Context& ctx,
                                                  const files::PutObjectInput& input) override {
    return inner_->PutObject(ctx, input);
  }
  kernel::Result<void> DeleteObject(const kernel::Context& ctx, std::string_view key) override {
    ++deletions;
    if (delete_delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delete_delay);
    return inner_->DeleteObject(ctx, key);
  }
  kernel::Result<files::ObjectMetadata> HeadObject(const kernel::Context& ctx, std::string_view key) override {
    return inner_->HeadObject(ctx, key);
  }
  kernel::Result<files::PresignedPutObject> PresignPutObject(const kernel::Context& ctx,
                                                             const files::PresignPutObjectInput& input) override {
    return inner_->PresignPutObject(ctx, input);
  }
  std::atomic<int> deletions{0};
  // How long each deletion waits before it is passed on: a slow store.
  std::chrono::milliseconds delete_delay{0};

 private:
  std::shared_ptr<files::ObjectStorage> inner_;
};

}  // namespace filestest
