#pragma once
// The one client of the S3-compatible store that holds file contents.
//
//   auto storage = files::storage::NewFileObjectStorage(ctx, cfg.FileStorage);  // validates, maybe creates the bucket
//   if (!storage) return Fail(storage.error());                                 // exact validation texts
//   auto put = (*storage)->PresignPutObject(ctx, {.object_key = "files/a.pdf", .content_type = "application/pdf",
//                                                 .size_bytes = 1024});
//   // the browser PUTs exactly 1024 bytes to put->url with put->headers
//   auto meta = (*storage)->HeadObject(ctx, put->object_key);                   // ErrUploadObjectNotFound if it did
//   not
//
// Requests go out through libcurl, signed with SigV4 by curl itself and bounded
// by the context's deadline; presigned addresses are signed here. Every
// operation but the presigned upload is counted in the app_aws_* and app_file_*
// metrics (component "api", service "s3"). The instance is fixed at
// construction and safe to share between threads.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "files/storage/object_storage.hpp"
#include "files/storage/sigv4.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files::storage {

// The lifetime of a presigned address when neither the call nor the
// configuration gives one.
inline constexpr std::chrono::minutes kDefaultPresignLifetime{15};

// The settings' own checks, in this order: "unsupported file storage
// provider" (provider, trimmed and lower-cased, is not "s3"), "file storage
// bucket is required", "file storage region is required"; then the endpoint:
// empty passes, one that is no absolute address fails with the parser's error,
// "https" in any case passes, any other scheme only with
// AllowInsecureEndpoint, else "insecure file storage endpoint is disabled".
kernel::Result<void> ValidateConfig(const kernel::config::FileStorageConfig& cfg);

// The full key of key under prefix: key trimmed, one leading "/" and then one
// leading "./" dropped; prefix trimmed of blanks and of every leading and
// trailing "/". An empty key stays empty, an empty prefix adds nothing, and a
// key that already is the prefix or starts with the prefix and "/" is kept.
std::string BuildObjectKey(std::string_view prefix, std::string_view key);

// The credentials requests and addresses are signed with: the configured
// static keys when an endpoint is configured too, else the environment's
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN (empty when
// unset; requests then fail with "no credentials for signing").
sigv4::Credentials ResolveCredentials(const kernel::config::FileStorageConfig& cfg);

class FileObjectStorage final : public ObjectStorage, public ObjectTaggingStorage {
 public:
  using Clock = std::function<StorageTime()>;

  // Use NewFileObjectStorage; this one neither validates nor creates the
  // bucket. clock gives the signing time of presigned addresses (the system
  // clock when empty).
  FileObjectStorage(kernel::config::FileStorageConfig cfg, sigv4::Credentials credentials, Clock clock = {});
  ~FileObjectStorage() override;

  kernel::Result<void> EnsureBucket(const kernel::Context& ctx) override;
  kernel::Result<ObjectMetadata> PutObject(const kernel::Context& ctx, const PutObjectInput& input) override;
  kernel::Result<void> DeleteObject(const kernel::Context& ctx, std::string_view key) override;
  kernel::Result<ObjectMetadata> HeadObject(const kernel::Context& ctx, std::string_view key) override;
  // The open contents (read into memory) with the metadata of HeadObject.
  kernel::Result<std::pair<std::unique_ptr<std::istream>, ObjectMetadata>> GetObject(const kernel::Context& ctx,
                                                                                     std::string_view key);
  kernel::Result<void> PutObjectTagging(const kernel::Context& ctx, std::string_view key,
                                        const std::map<std::string, std::string>& tags) override;
  kernel::Result<void> DeleteObjectTaggingKeys(const kernel::Context& ctx, std::string_view key,
                                               const std::vector<std::string>& keys) override;
  // Signs host, content-length (size_bytes when 0 or more), the trimmed
  // content type when not empty and the metadata. Lifetime: the input's ttl
  // when positive, else the configured upload lifetime, else 15 minutes, at
  // most 7 days; expires_at is now plus that.
  kernel::Result<PresignedPutObject> PresignPutObject(const kernel::Context& ctx,
                                                      const PresignPutObjectInput& input) override;
  // Lifetime: ttl when positive, else the configured download lifetime, else
  // 15 minutes, at most 7 days.
  kernel::Result<std::string> PresignGetObject(const kernel::Context& ctx, std::string_view key,
                                               std::chrono::nanoseconds ttl) override;

  const kernel::config::FileStorageConfig& Config() const { return cfg_; }
  std::string FullKey(std::string_view key) const { return BuildObjectKey(cfg_.ObjectKeyPrefix, key); }

 private:
  struct Target {
    std::string scheme;
    std::string host;  // name, and ":port" unless the scheme's default
    std::string path;  // URI-encoded, signed and sent as it stands
  };

  struct Request;
  struct Response;
  kernel::Result<Response> Send(const kernel::Context& ctx, const Request& req) const;
  Target Address(std::string_view full_key) const;
  kernel::Result<void> WriteTagging(const kernel::Context& ctx, const std::string& full_key,
                                    const std::vector<std::pair<std::string, std::string>>& tags) const;
  kernel::Result<sigv4::Presigned> Presign(std::string_view method, std::string_view full_key,
                                           std::vector<std::pair<std::string, std::string>> headers, StorageTime now,
                                           std::chrono::nanoseconds lifetime) const;

  const kernel::config::FileStorageConfig cfg_;
  const sigv4::Credentials credentials_;
  const Clock clock_;
  Target endpoint_;  // the store's address; its path is the base of every request path
};

// Validates cfg (ValidateConfig), builds the storage and, with
// AutoCreateBucket, runs EnsureBucket, whose failure fails the construction.
kernel::Result<std::shared_ptr<FileObjectStorage>> NewFileObjectStorage(const kernel::Context& ctx,
                                                                        const kernel::config::FileStorageConfig& cfg);

}  // namespace files::storage
