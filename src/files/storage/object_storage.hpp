#pragma once
// What the file manager asks of object storage, and the records that pass
// through it. The S3 implementation is files::storage::FileObjectStorage;
// handlers that only show files see it through DownloadURLStorage.
//
// Object keys are the file manager's keys: the storage places them under its
// configured key prefix, and every key it hands back (ObjectMetadata,
// PresignedPutObject) is that full key, which it accepts again unchanged.
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/instant.hpp"

namespace files {

using StorageTime = std::chrono::system_clock::time_point;

// "uploaded object not found in storage": HeadObject or GetObject of a key
// that holds no object. Test with err.Is(ErrUploadObjectNotFound()).
const kernel::Error& ErrUploadObjectNotFound();

struct PutObjectInput {
  std::string object_key;
  std::string content_type;
  std::int64_t size_bytes = 0;   // exactly this many bytes are read from body and sent
  std::istream* body = nullptr;  // read from its current position; not owned
  std::map<std::string, std::string> metadata;
};

struct PresignPutObjectInput {
  std::string object_key;
  std::string content_type;
  std::int64_t size_bytes = -1;  // bound into the signature when 0 or more
  std::map<std::string, std::string> metadata;
  std::chrono::nanoseconds ttl{0};  // the storage's upload lifetime when not positive
};

struct PresignedPutObject {
  std::string bucket;
  std::string object_key;  // the full key
  std::string method;
  std::string url;
  // The headers the uploader must send with exactly these values (lower-case
  // names): host, content-length when the size is bound, content-type when
  // given, and one x-amz-meta-* per metadata entry.
  std::map<std::string, std::string> headers;
  kernel::Instant expires_at;
};

struct ObjectMetadata {
  std::string bucket;
  std::string object_key;  // the full key
  std::string etag;
  std::string version_id;
  std::int64_t size_bytes = 0;
  std::optional<kernel::Instant> last_modified;
  std::string content_type;
};

// The download address of one object; all a handler needs to show a file.
class DownloadURLStorage {
 public:
  virtual ~DownloadURLStorage() = default;
  // A presigned GET of key valid for ttl (the storage's download lifetime
  // when not positive).
  virtual kernel::Result<std::string> PresignGetObject(const kernel::Context& ctx, std::string_view key,
                                                       std::chrono::nanoseconds ttl) = 0;
};

class ObjectStorage : public virtual DownloadURLStorage {
 public:
  // Looks the bucket up and creates it when that fails; an existing bucket
  // (already owned, or already existing) is success.
  virtual kernel::Result<void> EnsureBucket(const kernel::Context& ctx) = 0;
  // Stores the object; the result holds bucket, full key, ETag and version id.
  virtual kernel::Result<ObjectMetadata> PutObject(const kernel::Context& ctx, const PutObjectInput& input) = 0;
  virtual kernel::Result<void> DeleteObject(const kernel::Context& ctx, std::string_view key) = 0;
  // ErrUploadObjectNotFound when the key holds no object.
  virtual kernel::Result<ObjectMetadata> HeadObject(const kernel::Context& ctx, std::string_view key) = 0;
  // An address the uploader sends the object to, with the headers it must
  // send; nothing is sent to the store.
  virtual kernel::Result<PresignedPutObject> PresignPutObject(const kernel::Context& ctx,
                                                              const PresignPutObjectInput& input) = 0;
};

class ObjectTaggingStorage {
 public:
  virtual ~ObjectTaggingStorage() = default;
  // Replaces the object's whole tag set by the entries whose key and value
  // are not blank (both trimmed). When none is left nothing is sent.
  virtual kernel::Result<void> PutObjectTagging(const kernel::Context& ctx, std::string_view key,
                                                const std::map<std::string, std::string>& tags) = 0;
  // Reads the tag set, drops the tags whose trimmed key is one of keys
  // (trimmed, blanks ignored) and writes the rest back, even when nothing
  // matched. An empty list sends nothing.
  virtual kernel::Result<void> DeleteObjectTaggingKeys(const kernel::Context& ctx, std::string_view key,
                                                       const std::vector<std::string>& keys) = 0;
};

}  // namespace files
