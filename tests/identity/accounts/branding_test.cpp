// The e-mail branding resolver with stand-ins for the master settings, the
// file manager, object storage and the download client.
#include "identity/accounts/branding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"

namespace {

using identity::BrandingFile;
using identity::BrandingHTTPResponse;
using identity::kMaxEmailLogoBytes;

// These tests run the branding resolver against four fakes that return preset results and record
// what they were asked. The resolver reads one settings row, looks up the logo file it names,
// presigns a link to the stored object and downloads it as an inline attachment. The fixture sets
// up a run in which all of that works, and each case then changes one piece. The main distinction
// is between a read that fails, which fails the whole branding, and a logo that is missing or
// unusable, which is only left out.
struct FakeMaster : identity::BrandingMasterSettingsService {
  kernel::Result<std::vector<identity::BrandingMasterSettings>> rows = std::vector<identity::BrandingMasterSettings>{};
  mutable std::string asked;
  kernel::Result<std::vector<identity::BrandingMasterSettings>> ListMasterSettings(const kernel::Context&,
                                                                                   std::string_view search,
                                                                                   std::string_view sort,
                                                                                   std::int64_t limit,
                                                                                   std::int64_t offset) const override {
    // Joins the four arguments so one comparison covers them: an empty search, sort "-updated_at",
    // limit 1 and offset 0 give "|-updated_at|1|0".
    asked = std::string(search) + "|" + std::string(sort) + "|" + std::to_string(limit) + "|" + std::to_string(offset);
    return rows;
  }
};

// Has three outcomes: an error, a success without a file, and a file. The id is ignored, so any
// logo id finds the same file.
struct FakeFiles : identity::BrandingFileService {
  kernel::Result<std::optional<BrandingFile>> file = std::optional<BrandingFile>{};
  kernel::Result<std::optional<BrandingFile>> GetFileByID(const kernel::Context&, std::string_view) const override {
    return file;
  }
};

struct FakeStorage : identity::BrandingObjectStorage {
  // The recording fields are mutable because the interface's methods are const.
  mutable std::string key;
  mutable std::chrono::nanoseconds ttl{0};
  // Holds a whole error rather than a text, so a test can give it a dependency error and check how
  // that is classed later.
  std::optional<kernel::Error> failure;
  kernel::Result<std::string> PresignGetObject(const kernel::Context&, std::string_view k,
                                               std::chrono::nanoseconds t) const override {
    key = std::string(k);
    ttl = t;
    if (failure) return kernel::Fail(*failure);
    // The link contains the key, so a test can follow the chosen object from the file row through
    // to the download.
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
    // Works on a copy, so cutting the body leaves the preset response as the test wrote it.
    auto r = response;
    // When asked for the limit plus one, a body of exactly that size passes uncut, and the
    // resolver can still see that it is too large.
    if (r && r->body.size() > max_body_bytes) r->body.resize(max_body_bytes);
    return r;
  }
};

// The members are public because the case tables change them through a BrandingTest reference;
// from a derived test class, protected members could not be reached that way.
class BrandingTest : public ::testing::Test {
 public:
  // Replaces all four fakes, so calling it again undoes whatever an earlier case changed, a
  // pointer set to null included.
  void SetUp() override {
    master_ = std::make_shared<FakeMaster>();
    files_ = std::make_shared<FakeFiles>();
    storage_ = std::make_shared<FakeStorage>();
    http_ = std::make_shared<FakeHTTP>();
    // The padded name here and the padded, capitalised status below make the good run also cover
    // trimming and letter case.
    master_->rows =
        std::vector<identity::BrandingMasterSettings>{{.company_name = "  Air Rescue  ", .logo_file_id = "logo-1"}};
    files_->file = std::optional<BrandingFile>{
        BrandingFile{.status = " Ready ", .object_key = "files/logo.png", .mime_type = "image/png"}};
    http_->response = BrandingHTTPResponse{.status = 200, .content_type = "image/png", .body = {0x89, 'P', 'N', 'G'}};
  }

  // Passes on the pointers as they are at the moment of the call. A test that sets one to null
  // must do so first, while changes inside a fake still reach a resolver already built.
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
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Sorting by update time, newest first, with a limit of one is what makes the row the newest.
  EXPECT_EQ(master_->asked, "|-updated_at|1|0");
  EXPECT_EQ(b->company_name, "Air Rescue");
  // The same id is expected on the attachment below, since the HTML refers to the image by it.
  EXPECT_EQ(b->logo_content_id, "branding-email-logo");
  ASSERT_TRUE(b->logo_attachment.has_value());
  EXPECT_EQ(b->logo_attachment->filename, "email-logo.png");
  EXPECT_EQ(b->logo_attachment->content_type, "image/png");
  EXPECT_EQ(b->logo_attachment->content_id, "branding-email-logo");
  EXPECT_TRUE(b->logo_attachment->is_inline);
  EXPECT_EQ(b->logo_attachment->content, (core::email::Bytes{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(storage_->key, "files/logo.png");
  EXPECT_EQ(storage_->ttl, std::chrono::seconds(60));
  // Shows that the download used the presigned link and not the bare key.
  EXPECT_EQ(http_->url, "https://s3.test/files/logo.png");
  EXPECT_EQ(http_->max_seen, kMaxEmailLogoBytes + 1);  // one byte more than allowed tells a larger logo
}

TEST_F(BrandingTest, WithoutSettingsOrARowTheDefaultShows) {
  // No settings service is given. The other three are there, but without a row nothing names a
  // logo.
  auto none = identity::NewAuthEmailBrandingResolver({.files = files_, .storage = storage_, .http = http_});
  auto b = none->ResolveEmailBranding(ctx_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->company_name, "Oskren");
  EXPECT_FALSE(b->logo_attachment.has_value());

  // A read that succeeds with no rows is an ordinary answer and leads to the default, unlike a
  // failed read.
  master_->rows = std::vector<identity::BrandingMasterSettings>{};
  b = Resolver()->ResolveEmailBranding(ctx_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->company_name, "Oskren");
  // Blank fields count as unset: the name falls back to the default and the blank id names no
  // logo.
  master_->rows = std::vector<identity::BrandingMasterSettings>{{.company_name = "   ", .logo_file_id = " "}};
  b = Resolver()->ResolveEmailBranding(ctx_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->company_name, "Oskren");
  EXPECT_EQ(b->logo_content_id, "");
  // The same HTTP fake served all three resolvers above, so an empty URL covers every one of them.
  EXPECT_TRUE(http_->url.empty());  // no logo named, nothing fetched
}

// A read that fails is no missing row and no missing logo: the branding
// fails, and with it the e-mail that would show it.
TEST_F(BrandingTest, AReadThatFailsFailsTheBranding) {
  // A MySQL lock wait timeout, shared by the settings case and the file case. Both expect a
  // conflict, so the database error must still be recognisable in whatever the resolver returns.
  const auto lock_wait =
      kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  struct Case {
    std::string name;
    std::function<void(BrandingTest&)> setup;
    kernel::dependency::Failure weight;  // how the failure weighs on the answer
  } cases[] = {
      {"settings read fails", [&](BrandingTest& t) { t.master_->rows = kernel::Fail(lock_wait); },
       kernel::dependency::Failure::kConflict},
      {"file read fails", [&](BrandingTest& t) { t.files_->file = kernel::Fail(lock_wait); },
       kernel::dependency::Failure::kConflict},
      {"presign fails",
       [](BrandingTest& t) {
         t.storage_->failure = kernel::dependency::NewDependencyError("s3", true, "s3 presign: no credentials");
       },
       kernel::dependency::Failure::kUnavailable},
      {"download fails", [](BrandingTest& t) { t.http_->response = kernel::Fail("download logo object: refused"); },
       kernel::dependency::Failure::kUnavailable},
      {"storage answers 503", [](BrandingTest& t) { t.http_->response->status = 503; },
       kernel::dependency::Failure::kOther},
  };
  for (auto& c : cases) {
    // Adds the case name to each failure message raised in this pass of the loop.
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once per test, not once per loop pass, so the loop renews the fakes
    // itself.
    SetUp();
    c.setup(*this);
    auto b = Resolver()->ResolveEmailBranding(ctx_);
    ASSERT_FALSE(b.has_value()) << "the branding stood in for a failed read";
    // Compares how the error is classed, not its text, so wording may change but the cause must
    // survive any wrapping.
    EXPECT_EQ(kernel::dependency::Of(b.error()), c.weight) << b.error().Message();
  }
}

// A logo that is missing or cannot be used keeps the company name and drops
// the logo; the logo's error names the step.
TEST_F(BrandingTest, AMissingOrUnusableLogoIsLeftOutAndNamesItsStep) {
  // Each case breaks one step and gives the full message expected for it. A 403 from storage
  // belongs here as an unusable logo, while the 503 in the test above fails the branding.
  struct Case {
    std::string name;
    std::function<void(BrandingTest&)> setup;
    std::string error;
  } cases[] = {
      {"no file manager", [](BrandingTest& t) { t.files_ = nullptr; }, "file manager service is not configured"},
      {"no storage", [](BrandingTest& t) { t.storage_ = nullptr; }, "object storage is not configured"},
      {"no file", [](BrandingTest& t) { t.files_->file = std::optional<BrandingFile>{}; },
       "managed branding file not found"},
      {"not ready", [](BrandingTest& t) { (*t.files_->file)->status = "processing"; },
       "managed branding file is not ready"},
      {"no safe variant", [](BrandingTest& t) { (*t.files_->file)->mime_type = "image/webp"; },
       "managed branding file has no email-safe variant"},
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
    // Built after the case's setup, because two cases set a service pointer to null and the
    // resolver only gets the pointers it is given here.
    auto resolver = Resolver();
    // Calls the logo step directly, since the full branding below succeeds and gives no sign of
    // why the logo is absent.
    auto logo = resolver->resolveInlineLogoAttachment(ctx_, "logo-1");
    ASSERT_FALSE(logo.has_value()) << c.name;
    EXPECT_EQ(logo.error().Message(), c.error) << c.name;
    auto b = resolver->ResolveEmailBranding(ctx_);
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().Message();
    EXPECT_EQ(b->company_name, "Air Rescue") << c.name;
    // The id must go together with the attachment, or the e-mail would point at an image it does
    // not carry.
    EXPECT_EQ(b->logo_content_id, "") << c.name;
    EXPECT_FALSE(b->logo_attachment.has_value()) << c.name;
  }
  // The failed reads name their step too.
  SetUp();
  // The file service's own text gets the step put in front: "boom" becomes "get managed branding
  // file: boom".
  files_->file = kernel::Fail("boom");
  auto logo = Resolver()->resolveInlineLogoAttachment(ctx_, "logo-1");
  ASSERT_FALSE(logo.has_value());
  EXPECT_EQ(logo.error().Message(), "get managed branding file: boom");
  // Restores a working file read, so that the next failure comes from the download.
  SetUp();
  http_->response = kernel::Fail("download logo object: refused");
  logo = Resolver()->resolveInlineLogoAttachment(ctx_, "logo-1");
  ASSERT_FALSE(logo.has_value());
  // This message names its step already and is expected back without a second prefix.
  EXPECT_EQ(logo.error().Message(), "download logo object: refused");
}

TEST_F(BrandingTest, TypesAndSizesThatPass) {
  // The largest logo allowed is attached whole.
  http_->response->body.assign(kMaxEmailLogoBytes, 'x');
  // The limit itself is allowed: a body of exactly the maximum passes here, and one byte more is
  // refused in the test above.
  auto logo = Resolver()->resolveInlineLogoAttachment(ctx_, "logo-1");
  ASSERT_TRUE(logo.has_value()) << logo.error().Message();
  EXPECT_EQ(logo->content.size(), kMaxEmailLogoBytes);

  // A webp thumbnail is passed over for the png main object.
  SetUp();
  // Both objects are declared, so the recorded key shows which was chosen. The thumbnail's type is
  // not accepted, and the resolver must go on to the main object instead of giving up.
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
  // Needed because the fixture's header says image/png and a filled header wins. Once blank, the
  // thumbnail's declared type is used: "image/JPG; charset=binary" loses its parameter and
  // capitals and becomes "image/jpeg".
  http_->response->content_type = "  ";
  logo = Resolver()->resolveInlineLogoAttachment(ctx_, "logo-1");
  ASSERT_TRUE(logo.has_value()) << logo.error().Message();
  // The main object is a usable png too, so this key shows that an accepted thumbnail is preferred
  // to it.
  EXPECT_EQ(storage_->key, "thumb.jpg");
  EXPECT_EQ(logo->content_type, "image/jpeg");
  EXPECT_EQ(logo->filename, "email-logo.png");  // whatever the type
}

}  // namespace
