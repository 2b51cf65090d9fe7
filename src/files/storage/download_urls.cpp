#include "files/storage/download_urls.hpp"

#include "kernel/metrics.hpp"
#include "kernel/text.hpp"

namespace files {
namespace {

// Signing is local CPU work of a few microseconds, so the two addresses are
// made one after the other on the calling thread: the same answer as two
// parallel signings, without a thread per call.
std::string Presigned(const kernel::Context& ctx, DownloadURLStorage& storage, std::string_view key,
                      std::string_view direction, std::uint64_t size) {
  key = kernel::text::TrimSpace(key);
  if (key.empty()) return {};
  auto url = storage.PresignGetObject(ctx, key, kDownloadURLLifetime);
  if (!url || kernel::text::TrimSpace(*url).empty()) return {};
  kernel::metrics::ObserveAWSTransferredBytes("api", "s3", "GetObject", direction, static_cast<std::int64_t>(size));
  return *url;
}

}  // namespace

FileManagerDownloadURLs ResolveFileManagerDownloadURLs(const kernel::Context& ctx, DownloadURLStorage* storage,
                                                       const File* row) {
  FileManagerDownloadURLs out;
  if (row == nullptr) return out;
  out.original_size_bytes = static_cast<std::int64_t>(row->size_bytes);
  if (storage == nullptr) return out;
  out.original_url = Presigned(ctx, *storage, row->object_key, "download", row->size_bytes);
  if (row->thumbnail_object_key) {
    out.thumbnail_url =
        Presigned(ctx, *storage, *row->thumbnail_object_key, "download_thumbnail", row->thumbnail_size_bytes);
  }
  return out;
}

}  // namespace files
