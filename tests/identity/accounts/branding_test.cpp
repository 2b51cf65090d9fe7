// The e-mail branding resolver with stand-ins for the master settings, the
// file manager, object storage and the download client.
#include "identity/accounts/branding.hpp"

#include <gtest/gtest.h>

namespace {

using identity::BrandingFile;
using identity::BrandingHTTPResponse;
using identity::kMaxEmailLogoBytes;

struct FakeMaster : identity::BrandingMasterSettingsService {
  kernel::Result<std::vector<identity::BrandingMasterSettings>> rows = std::vector<identity::BrandingMasterSettings>{};
  mutable std::string asked;
  kernel::Result<std::vector<identity::BrandingMasterSettings>> ListMasterSettings(const kernel::Context&,
                                                                                   std::string_view search,
                                                                                   std::string_view sort,
                                                                                   std::int64_t limit,
                                                                                   std::int64_t offset) const override {
    asked = std::string(search) + "|" + std::string(sort) + "|" + std::to_string(limit) + "|" + std::to_string(offset);
    return rows;
  }
};

struct FakeFiles : identity::BrandingFileService {
  kernel::Result<std::optional<BrandingFile>> file = std::optional<BrandingFile>{};
  kernel::Result<std::optional<BrandingFile>> GetFileByID(const kernel::Context&, std::string_view) const override {
    return file;
  }
};

struct FakeStorage : identity::BrandingObjectStorage {
  mutable std::string key;
  mutable std::chrono::nanoseconds ttl{0};
  kernel::Result<std::string> PresignGetObject(const kernel::Context&, std::string_view k,
                                               std::chrono::nanoseconds t) const override {
    key = std::string(k);
    ttl = t;
    return "https://s3.test/" + key;
  }
};

// Answers with the response and keeps at most the asked number of bytes, as
// the real client does.
struct FakeHTTP : identity::BrandingHTTPClient {
  kernel::Result<BrandingHTTPResponse> response = BrandingHTTPResponse{};
  mutable std::string url;
  mutable std::size_t max_seen = 0;
  kernel::Result<BrandingHTTPResponse> Get(const kernel::Context&, std::string_view u,
                                           std::size_t max_body_bytes) const override {
    url = std::string(u);
    max_seen = max_body_bytes;
    auto r = response;
    if (r && r->body.size() > max_body_bytes) r->body.resize(max_body_bytes);
    return r;
  }
};

class BrandingTest : public ::testing::Test {
 public:
  void SetUp() override {
    master_ = std::make_shared<FakeMaster>();
    files_ = std::make_shared<FakeFiles>();
    storage_ = std::make_shared<FakeStorage>();
    http_ = std::make_shared<FakeHTTP>();
    master_->rows =
        std::vector<identity::BrandingMasterSettings>{{.company_name = "  Air Rescue  ", .logo_file_id = "logo-1"}};
    files_->file = std::optional<BrandingFile>{
        BrandingFile{.status = " Ready ", .object_key = "files/logo.png", .mime_type = "image/png"}};
    http_->response = BrandingHTTPResponse{.status = 200, .content_type = "image/png", .body = {0x89, 'P', 'N', 'G'}};
  }

  std::shared_ptr<identity::MasterSettingsBrandingResolver> Resolver() {
    return identity::NewAuthEmailBrandingResolver(
        {.master = master_, .files = files_, .storage = storage_, .http = http_});
  }

  kernel::Context ctx_;
  std::shared_ptr<FakeMaster> master_;
  std::shared_ptr<FakeFiles> files_;
  std::shared_ptr<FakeStorage> storage_;
  std::shared_ptr<FakeHTTP> http_;
};

TEST_F(BrandingTest, TheNewestRowGivesTheCompanyAndTheInlineLogo) {
  auto b = Resolver()->ResolveEmailBranding(ctx_);
  EXPECT_EQ(master_->asked, "|-updated_at|1|0");
  EXPECT_EQ(b.company_name, "Air Rescue");
  EXPECT_EQ(b.logo_content_id, "branding-email-logo");
  ASSERT_TRUE(b.logo_attachment.has_value());
  EXPECT_EQ(b.logo_attachment->filename, "email-logo.png");
  EXPECT_EQ(b.logo_attachment->content_type, "image/png");
  EXPECT_EQ(b.logo_attachment->content_id, "branding-email-logo");
  EXPECT_TRUE(b.logo_attachment->is_inline);
  EXPECT_EQ(b.logo_attachment->content, (core::email::Bytes{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(storage_->key, "files/logo.png");
  EXPECT_EQ(storage_->ttl, std::chrono::seconds(60));
  EXPECT_EQ(http_->url, "https://s3.test/files/logo.png");
  EXPECT_EQ(http_->max_seen, kMaxEmailLogoBytes + 1);  // one byte more than allowed tells a larger logo
}

TEST_F(BrandingTest, WithoutSettingsOrARowTheDefaultShows) {
  auto none = identity::NewAuthEmailBrandingResolver({.files = files_, .storage = storage_, .http = http_});
  auto b = none->ResolveEmailBranding(ctx_);
  EXPECT_EQ(b.company_name, "Oskren");
  EXPECT_FALSE(b.logo_attachment.has_value());

  master_->rows = std::vector<identity::BrandingMasterSettings>{};
  EXPECT_EQ(Resolver()->ResolveEmailBranding(ctx_).company_name, "Oskren");
  master_->rows = kernel::Fail("db down");
  EXPECT_EQ(Resolver()->ResolveEmailBranding(ctx_).company_name, "Oskren");
  master_->rows = std::vector<identity::BrandingMasterSettings>{{.company_name = "   ", .logo_file_id = " "}};
  b = Resolver()->ResolveEmailBranding(ctx_);
  EXPECT_EQ(b.company_name, "Oskren");
  EXPECT_EQ(b.logo_content_id, "");
  EXPECT_TRUE(http_->url.empty());  // no logo named, nothing fetched
}

// Every failure of the logo keeps the company name and drops the logo.
TEST_F(BrandingTest, EveryLogoFailureIsSilentAndNamesItsStep) {
  struct Case {
    std::string name;
    std::function<void(BrandingTest&)> setup;
    std::string error;
  } cases[] = {
      {"no file manager", [](BrandingTest& t) { t.files_ = nullptr; }, "file manager service is not configured"},
      {"no storage", [](BrandingTest& t) { t.storage_ = nullptr; }, "object storage is not configured"},
      {"lookup fails", [](BrandingTest& t) { t.files_->file = kernel::Fail("boom"); },
       "get managed branding file: boom"},
      {"no file", [](BrandingTest& t) { t.files_->file = std::optional<BrandingFile>{}; },
       "managed branding file not found"},
      {"not ready", [](BrandingTest& t) { (*t.files_->file)->status = "processing"; },
       "managed branding file is not ready"},
      {"no safe variant", [](BrandingTest& t) { (*t.files_->file)->mime_type = "image/webp"; },
       "managed branding file has no email-safe variant"},
      {"download fails", [](BrandingTest& t) { t.http_->response = kernel::Fail("download logo object: refused"); },
       "download logo object: refused"},
      {"status", [](BrandingTest& t) { t.http_->response->status = 403; }, "object storage returned status 403"},
      {"empty", [](BrandingTest& t) { t.http_->response->body.clear(); }, "logo object body is empty"},
      {"too large", [](BrandingTest& t) { t.http_->response->body.assign(kMaxEmailLogoBytes + 1, 'x'); },
       "logo object exceeds max allowed size"},
      // The header wins over the file's declared image/png.
      {"header wins", [](BrandingTest& t) { t.http_->response->content_type = "application/octet-stream"; },
       "managed branding asset is not email-safe"},
  };
  for (auto& c : cases) {
    SetUp();
    c.setup(*this);
    auto resolver = Resolver();
    auto logo = resolver->resolveInlineLogoAttachment(ctx_, "logo-1");
    ASSERT_FALSE(logo.has_value()) << c.name;
    EXPECT_EQ(logo.error().Message(), c.error) << c.name;
    auto b = resolver->ResolveEmailBranding(ctx_);
    EXPECT_EQ(b.company_name, "Air Rescue") << c.name;
    EXPECT_EQ(b.logo_content_id, "") << c.name;
    EXPECT_FALSE(b.logo_attachment.has_value()) << c.name;
  }
}

TEST_F(BrandingTest, TypesAndSizesThatPass) {
  // The largest logo allowed is attached whole.
  http_->response->body.assign(kMaxEmailLogoBytes, 'x');
  auto logo = Resolver()->resolveInlineLogoAttachment(ctx_, "logo-1");
  ASSERT_TRUE(logo.has_value()) << logo.error().Message();
  EXPECT_EQ(logo->content.size(), kMaxEmailLogoBytes);

  // A webp thumbnail is passed over for the png main object.
  SetUp();
  files_->file = std::optional<BrandingFile>{BrandingFile{.status = "ready",
                                                          .object_key = "main.png",
                                                          .mime_type = "image/png",
                                                          .thumbnail_object_key = "thumb.webp",
                                                          .thumbnail_mime_type = "image/webp"}};
  ASSERT_TRUE(Resolver()->resolveInlineLogoAttachment(ctx_, "logo-1").has_value());
  EXPECT_EQ(storage_->key, "main.png");

  // A JPG thumbnail with a parameter is used and attached as image/jpeg; a
  // blank header falls back to the declared type.
  files_->file = std::optional<BrandingFile>{BrandingFile{.status = "ready",
                                                          .object_key = "main.png",
                                                          .mime_type = "image/png",
                                                          .thumbnail_object_key = "thumb.jpg",
                                                          .thumbnail_mime_type = "image/JPG; charset=binary"}};
  http_->response->content_type = "  ";
  logo = Resolver()->resolveInlineLogoAttachment(ctx_, "logo-1");
  ASSERT_TRUE(logo.has_value()) << logo.error().Message();
  EXPECT_EQ(storage_->key, "thumb.jpg");
  EXPECT_EQ(logo->content_type, "image/jpeg");
  EXPECT_EQ(logo->filename, "email-logo.png");  // whatever the type
}

}  // namespace
