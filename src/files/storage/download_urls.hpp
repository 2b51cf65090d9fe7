#pragma once
// The addresses with which a browser downloads a stored file and its
// thumbnail straight from object storage. Every resource that shows a file,
// photo or image builds them while it writes its answer:
//
//   auto urls = files::ResolveFileManagerDownloadURLs(ctx, storage, &file);  // storage may be null
//   attrs["download_url"] = urls.original_url;                                // "" when unavailable
//
// Addresses are valid for 15 minutes from the call, whatever download
// lifetime the storage is configured with; nothing is cached.
#include <chrono>
#include <cstdint>
#include <string>

#include "files/storage/object_storage.hpp"
#include "files/records.hpp"
#include "kernel/context.hpp"

namespace files {

inline constexpr std::chrono::minutes kDownloadURLLifetime{15};

struct FileManagerDownloadURLs {
  std::string original_url;   // empty when not available
  std::string thumbnail_url;  // empty when not available
  std::int64_t original_size_bytes = 0;
};

// Never fails. No row: everything empty and size 0. No storage: the row's
// size only. Otherwise each non-blank trimmed key (the object's, then the
// thumbnail's) is presigned; a failed or blank presign leaves its address
// empty. Each address issued counts the row's size (or thumbnail size) as
// "download" (or "download_thumbnail") bytes of GetObject; sizes of 0 are not
// counted.
FileManagerDownloadURLs ResolveFileManagerDownloadURLs(const kernel::Context& ctx, DownloadURLStorage* storage,
                                                       const File* row);

}  // namespace files
