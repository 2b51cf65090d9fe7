// The e-mail branding resolver with stand-ins for the master settings, the
// file manager and object storage, and its libcurl client against a loopback
// server.
#include "identity/accounts/branding.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

TEST(BrandingContentTypes, NormalisationAndTheEmailSafeTypes) {
  struct Case {
    const char* in;
    const char* normal;
    bool safe;
  } cases[] = {
      {" IMAGE/PNG ", "image/png", true},
      {"image/JPG; charset=binary", "image/jpeg", true},
      {"image/jpeg", "image/jpeg", true},
      {"image/gif ;x=1", "image/gif", true},
      {"image/webp", "image/webp", false},
      {"image/svg+xml", "image/svg+xml", false},
      {"application/octet-stream", "application/octet-stream", false},
      {"", "", false},
      {" ; image/png", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity::normalizeAuthEmailImageContentType(c.in), c.normal) << c.in;
    EXPECT_EQ(identity::isEmailSafeImageContentType(c.in), c.safe) << c.in;
  }
}

TEST(BrandingContentTypes, TheThumbnailIsPreferredWhenItIsEmailSafe) {
  struct Case {
    BrandingFile file;
    std::string key, type;  // "" key: no variant
  } cases[] = {
      {{.object_key = "main",
        .mime_type = "image/png",
        .thumbnail_object_key = " thumb ",
        .thumbnail_mime_type = " image/JPG; charset=x "},
       "thumb",
       "image/JPG; charset=x"},
      {{.object_key = "main",
        .mime_type = "image/png",
        .thumbnail_object_key = "thumb",
        .thumbnail_mime_type = "image/webp"},
       "main",
       "image/png"},
      {{.object_key = "main",
        .mime_type = "image/png",
        .thumbnail_object_key = "  ",
        .thumbnail_mime_type = "image/png"},
       "main",
       "image/png"},
      {{.object_key = "main", .mime_type = "image/tiff"}, "", ""},
      {{.object_key = " ", .mime_type = "image/png"}, "", ""},
  };
  for (const auto& c : cases) {
    auto v = identity::selectAuthEmailLogoVariant(c.file);
    if (c.key.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), "managed branding file has no email-safe variant");
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.key;
    EXPECT_EQ(v->object_key, c.key);
    EXPECT_EQ(v->content_type, c.type);
  }
}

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

// ---- the libcurl client ----

// Serves one canned answer to every connection on a loopback port.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        std::size_t sent = 0;
        while (sent < answer_.size()) {
          auto n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~OneAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/logo"; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(BrandingHTTPClient, ReadsStatusTypeAndNoMoreThanTheLimit) {
  kernel::Context ctx;
  auto client = identity::NewCurlBrandingHTTPClient(std::chrono::seconds(10));
  const std::string body(100, 'x');
  OneAnswerServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: image/PNG\r\nContent-Length: 100\r\n"
      "Connection: close\r\n\r\n" +
      body);
  auto whole = client->Get(ctx, server.URL(), 101);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->content_type, "image/PNG");
  EXPECT_EQ(whole->body.size(), 100u);

  auto capped = client->Get(ctx, server.URL(), 11);
  ASSERT_TRUE(capped.has_value()) << capped.error().Message();
  EXPECT_EQ(capped->body.size(), 11u);

  OneAnswerServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto gone = client->Get(ctx, missing.URL(), 10);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->content_type, "");

  // Only http and https are fetched.
  auto file = client->Get(ctx, "file:///etc/passwd", 10);
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().Message().starts_with("build object request: ")) << file.error().Message();
}

}  // namespace
