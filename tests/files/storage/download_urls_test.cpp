// Download addresses of a file row: what is signed, for how long, what is
// counted, and that nothing fails the caller.
#include "files/storage/download_urls.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/storage/storage_fixture.hpp"

namespace {

using ::testing::HasSubstr;

// Signs "signed:<key>" and fails for keys starting with "fail".
class FakeStorage : public files::DownloadURLStorage {
 public:
  kernel::Result<std::string> PresignGetObject(const kernel::Context&, std::string_view key,
                                               std::chrono::nanoseconds ttl) override {
    // The call is recorded before the outcome is chosen, so calls also holds the attempts that
    // fail.
    calls.push_back({std::string(key), ttl});
    if (key.starts_with("fail")) return kernel::Fail("signing failed");
    // This is a success that carries only blanks, unlike the failure above. The resolver is
    // expected to turn both into an empty address.
    if (key.starts_with("blank")) return std::string("  ");
    return "signed:" + std::string(key);
  }
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> calls;
};

// Gives the present value of the byte counter for one direction. The counters outlive a single
// test, so callers take a value first and compare the difference.
double Bytes(const char* direction) {
  return storagetest::Metric(
      "app_aws_transferred_bytes_total",
      {{"component", "api"}, {"service", "s3"}, {"operation", "getobject"}, {"direction", direction}});
}

TEST(DownloadURLs, SignsEachKeyForFifteenMinutesAndCountsBytes) {
  const auto ctx = kernel::Context::Background();
  files::File row;
  // The blanks around both keys must be gone before signing: "  files/a.pdf " is expected as
  // "signed:files/a.pdf".
  row.object_key = "  files/a.pdf ";
  row.size_bytes = 1000;
  row.thumbnail_object_key = " thumbs/a.png ";
  row.thumbnail_size_bytes = 70;
  FakeStorage storage;
  const double download = Bytes("download"), thumb = Bytes("download_thumbnail");

  auto urls = files::ResolveFileManagerDownloadURLs(ctx, &storage, &row);
  EXPECT_EQ(urls.original_url, "signed:files/a.pdf");
  EXPECT_EQ(urls.thumbnail_url, "signed:thumbs/a.png");
  EXPECT_EQ(urls.original_size_bytes, 1000);
  // One call for each key, the original first and the thumbnail second; the indexes below depend
  // on that order.
  ASSERT_EQ(storage.calls.size(), 2u);
  EXPECT_EQ(storage.calls[0].second, std::chrono::minutes(15));
  EXPECT_EQ(storage.calls[1].second, std::chrono::minutes(15));
  // The sizes go to separate directions, 1000 to the original and 70 to the thumbnail, so neither
  // is added to the other.
  EXPECT_EQ(Bytes("download"), download + 1000);
  EXPECT_EQ(Bytes("download_thumbnail"), thumb + 70);
}

TEST(DownloadURLs, NeverFails) {
  const auto ctx = kernel::Context::Background();
  struct Case {
    const char* name;
    const char* key;
    std::optional<std::string> thumb;
    std::uint64_t size;
    bool has_storage;
    const char* want_original;
    const char* want_thumb;
  };
  // The two addresses are independent: a blank key or a failed signing empties its own address and
  // leaves the other. Without a storage both are empty.
  const Case cases[] = {
      {"no thumbnail", "files/a", std::nullopt, 5, true, "signed:files/a", ""},
      {"blank key, size still shown", "  ", std::string("t"), 5, true, "", "signed:t"},
      {"thumbnail signing fails", "files/a", std::string("fail-thumb"), 5, true, "signed:files/a", ""},
      {"blank address", "blank", std::string(" "), 5, true, "", ""},
      {"no storage", "files/a", std::string("t"), 5, false, "", ""},
      {"size 0 still signed", "files/zero", std::nullopt, 0, true, "signed:files/zero", ""},
  };
  for (const auto& c : cases) {
    files::File row;
    row.object_key = c.key;
    row.thumbnail_object_key = c.thumb;
    row.size_bytes = c.size;
    FakeStorage storage;
    const double before = Bytes("download");
    auto urls = files::ResolveFileManagerDownloadURLs(ctx, c.has_storage ? &storage : nullptr, &row);
    EXPECT_EQ(urls.original_url, c.want_original) << c.name;
    EXPECT_EQ(urls.thumbnail_url, c.want_thumb) << c.name;
    // The size comes from the row and is reported even when no address could be made, as with the
    // blank key of size 5.
    EXPECT_EQ(urls.original_size_bytes, static_cast<std::int64_t>(c.size)) << c.name;
    // A file of size 0 still gets an address but must leave the byte counter as it was.
    if (c.size == 0) {
      EXPECT_EQ(Bytes("download"), before) << c.name;
    }
  }
  // A null row gives an empty result with size 0, and the storage is not asked to sign anything.
  FakeStorage storage;
  auto none = files::ResolveFileManagerDownloadURLs(ctx, &storage, nullptr);
  EXPECT_EQ(none.original_url, "");
  EXPECT_EQ(none.original_size_bytes, 0);
  EXPECT_TRUE(storage.calls.empty());
}

class DownloadURLsOnS3 : public storagetest::StorageTest {};

TEST_F(DownloadURLsOnS3, IgnoreTheConfiguredLifetime) {
  // Six hours are configured, but the resolver passes its own 15 minutes, so the address must say
  // 900 seconds.
  cfg_.PresignGetTTL = std::chrono::hours(6);
  files::storage::FileObjectStorage storage(cfg_, files::storage::ResolveCredentials(cfg_));
  files::File row;
  row.object_key = "files/a.pdf";
  row.size_bytes = 3;
  auto urls = files::ResolveFileManagerDownloadURLs(ctx_, &storage, &row);
  EXPECT_THAT(urls.original_url, HasSubstr("X-Amz-Expires=900&"));
  // A lifetime of 0 makes the storage fall back to the configured one: 6 hours are 21600 seconds.
  // This proves that the setting was in force and that the resolver overrode it.
  auto direct = storage.PresignGetObject(ctx_, "files/a.pdf", std::chrono::nanoseconds(0));
  ASSERT_TRUE(direct);
  EXPECT_THAT(*direct, HasSubstr("X-Amz-Expires=21600&"));
}

}  // namespace
