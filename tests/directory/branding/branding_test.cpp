// The public branding endpoints over HTTP on a loopback server, behind the
// security-header step of the default chain: the master settings on a fresh
// database, the file manager on a fresh moto bucket (the test plays the file
// worker by writing the file rows and storing the objects), and a small
// loopback "storage" for the answers moto does not give (403, no
// Content-Type).
#include <zlib.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/middleware/middleware.hpp"
#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "directory/branding/branding_handler.hpp"
#include "directory/master_settings/master_settings_service.hpp"
#include "files/file_manager_service.hpp"
#include "files/file_repository.hpp"
#include "files/records.hpp"
#include "files/storage/moto_file_manager.hpp"
#include "identity/store/records.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/metrics.hpp"
#include "support/process.hpp"
#include "support/server_support.hpp"

namespace {

using kernel::Id;

// The two Cache-Control values differ in both numbers, so this header alone tells which image was
// served: 60 seconds fresh for a built-in fallback, 300 for a configured one.
constexpr const char* kFallbackCache = "public, max-age=60, stale-while-revalidate=300";
constexpr const char* kManagedCache = "public, max-age=300, stale-while-revalidate=86400";
// The HTTP form of BrandingDefaultLastModified(); the validator test ties the two together, so a
// change of that default has to be made here as well.
constexpr const char* kDefaultDate = "Thu, 01 Jan 2026 00:00:00 GMT";

// Presigns into the loopback stand-in, whose answer the key names.
struct LoopbackStorage final : files::DownloadURLStorage {
  // Stays 0 until the stub server listens, since its port is known only then; SetUp fills it in.
  std::uint16_t port = 0;
  // The context and the lifetime are ignored and the key goes into the URL as it is, so a key must
  // be one plain path segment to match the stub's /obj/:key route. "403-object" becomes
  // /obj/403-object and gets the 403 answer.
  kernel::Result<std::string> PresignGetObject(const kernel::Context&, std::string_view key,
                                               std::chrono::nanoseconds) override {
    return "http://127.0.0.1:" + std::to_string(port) + "/obj/" + std::string(key);
  }
};

// One value describes both the file row and the stored object, which may disagree on purpose. The
// tests fill it with designated initializers, which C++ accepts only in the order of declaration,
// so moving a field breaks their compilation.
struct StoredFile {
  std::string body;
  std::string mime = "image/png";      // declared on the file row
  std::string stored_type = "=mime";   // the object's own Content-Type ("=mime": the declared one)
  std::string status = "ready";
  std::string thumb_body;              // a thumbnail when not empty
  std::string thumb_mime;
  bool store = true;                   // false: the object is missing
};

// Holds a branding server and a stub storage server over one migrated database. A test usually
// calls File() to make an object and its row, Row() to point the settings at it, then Get();
// Serve() is called again only to change the storage.
class BrandingTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked here
    // before the pool is used.
    if (HasFatalFailure()) return;
    std::vector<core::db::Table> tables;
    // The tables of all four modules go into one list, so a single migration builds everything the
    // settings, file and folder calls below touch.
    for (auto part : {core::schema::Tables(), identity::Tables(), files::Tables(), directory::MasterSettingsTables()}) {
      tables.insert(tables.end(), part.begin(), part.end());
    }
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();

    auto made = storagetest::NewMotoFileManager(ctx_, pool_);
    ASSERT_TRUE(made) << made.error().Message();
    bucket_ = made->bucket;
    storage_ = made->storage;
    file_store_ = made->file_store;
    file_manager_ = made->file_manager;
    master_ = std::make_shared<directory::MasterSettingsService>(directory::NewMasterSettingsRepository(pool_), nullptr);

    // The stand-in storage: /obj/403..., /obj/500..., /obj/bare...
    stub_router_.Get("/obj/:key", {[](kernel::http::Exchange& ex) -> kernel::Result<void> {
                       const auto key = ex.Param("key");
                       if (key.starts_with("403")) {
                         ex.Res().Send(403, "application/xml", "<Error>AccessDenied</Error>");
                       } else if (key.starts_with("500")) {
                         // The body names an error and an address so that
                         // FailingStorageIsNoFallback can prove neither of them reaches the
                         // client.
                         ex.Res().Send(500, "application/xml", "<Error>InternalError at 127.0.0.1</Error>");
                       } else {
                         // A blank Content-Type (the server would add its default for none).
                         ex.Res().Send(200, "", "GIF89a-bare");
                       }
                       return {};
                     }});
    // The stub has to be running before its port can be read. LoopbackStorage is ready after that,
    // but the branding server starts on the moto storage; tests that want the stub call
    // Serve(loopback_) themselves.
    stub_ = std::make_unique<testhttp::TestServer>(stub_router_);
    loopback_ = std::make_shared<LoopbackStorage>();
    loopback_->port = stub_->port();
    Serve(storage_);
  }

  void TearDown() override {
    // The branding server goes first, because its handler depends on both the stub and the
    // database, which are taken down after it.
    server_.reset();
    stub_.reset();
    DatabaseTest::TearDown();
  }

  // (Re)starts the branding server on the given storage; the handler takes
  // the logger in force now (the capture).
  void Serve(std::shared_ptr<files::DownloadURLStorage> storage) {
    // The running server is stopped before its router is replaced. Starting from an empty router
    // also keeps a second call from registering the middleware and the routes twice.
    server_.reset();
    router_ = kernel::http::Router();
    router_.Use(core::middleware::SecurityHeaders(0));
    handler_ = std::make_shared<directory::BrandingHandler>(master_, file_manager_, std::move(storage));
    auto v1 = router_.Group("/api/v1");
    // BrandingRouteFile returns a function that registers the routes on the group it is given, so
    // the paths below are relative to /api/v1.
    directory::BrandingRouteFile(handler_)(v1);
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  testhttp::Reply Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& method = "GET") {
    return testhttp::Do(server_->port(), method, "/api/v1" + path, headers);
  }

  // Adds a settings row; an empty text leaves the default text in force and an empty id means no
  // configured image. The id is read from the row after Create, and the ETag tests build their
  // expected digests from it.
  Id Row(const std::string& title = "", const std::string& subtitle = "", Id logo = {}, Id cover = {}) {
    directory::MasterSettings row;
    row.company_name = "Air Rescue";
    row.title = title;
    row.subtitle = subtitle;
    row.logo_file_id = logo;
    row.cover_file_id = cover;
    auto made = master_->Create(ctx_, row);
    EXPECT_TRUE(made) << made.error().Message();
    return row.id;
  }

  // Stores an object under a fresh UUID key, so that cases sharing the bucket never overwrite each
  // other. If the upload fails, the expectation records it and the intended key is returned, which
  // lets the test run on to its end.
  std::string Put(const std::string& body, const std::string& type) {
    const std::string key = "branding/" + kernel::uuidv7::MustNew().ToString();
    std::istringstream in(body);
    auto put = storage_->PutObject(ctx_, {.object_key = key,
                                          .content_type = type,
                                          .size_bytes = static_cast<std::int64_t>(body.size()),
                                          .body = &in});
    EXPECT_TRUE(put) << put.error().Message();
    return put ? put->object_key : key;
  }

  // Writes a file row and, unless told otherwise, its object. A key given by the caller wins over
  // everything else: nothing is uploaded then, and the body only sets the row's size. Without one,
  // store = false yields a key that no object has, which is how a 404 from the storage is
  // produced.
  files::File File(const StoredFile& s, const std::string& key = "") {
    // The root folder is looked up on the first call and kept for the later ones; after a failed
    // lookup the id stays empty and the next call tries again.
    if (folder_.Empty()) {
      auto root = file_manager_->GetOrCreateSystemRootFolder(ctx_);
      EXPECT_TRUE(root) << root.error().Message();
      folder_ = root ? root->id : Id();
    }
    files::File f;
    f.folder_id = folder_;
    f.name = f.name_normalized = "logo-" + kernel::uuidv7::MustNew().ToString();
    f.mime_type = s.mime;
    f.size_bytes = s.body.size();
    f.bucket = bucket_;
    f.status = s.status;
    // The blanks around both values are deliberate: the expected ETag digests contain "etag-1|v1",
    // so they match only if the handler trims the two parts.
    f.etag = " etag-1 ";
    f.object_version = " v1 ";
    if (!key.empty()) {
      f.object_key = key;
    } else if (s.store) {
      f.object_key = Put(s.body, s.stored_type == "=mime" ? s.mime : s.stored_type);
    } else {
      f.object_key = "branding/missing-" + kernel::uuidv7::MustNew().ToString();
    }
    if (!s.thumb_body.empty()) {
      // The thumbnail is a second object with its own key and type, which the e-mail logo may
      // choose in place of the main one.
      f.thumbnail_object_key = Put(s.thumb_body, s.thumb_mime);
      f.thumbnail_mime_type = s.thumb_mime;
    }
    auto made = file_store_->Create(ctx_, f);
    EXPECT_TRUE(made) << made.error().Message();
    return f;
  }

  // The "error" attributes of the warnings with msg.
  std::vector<std::string> Warnings(std::string_view msg) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.WithMsg(msg)) out.emplace_back(r.at("error").as_string());
    return out;
  }

  testenv::LogCapture logs_;  // before the handler, which keeps the default logger
  std::string bucket_;
  std::shared_ptr<files::storage::FileObjectStorage> storage_;
  std::shared_ptr<files::FileManagerFileRepository> file_store_;
  std::shared_ptr<files::FileManagerService> file_manager_;
  std::shared_ptr<directory::MasterSettingsService> master_;
  std::shared_ptr<directory::BrandingHandler> handler_;
  std::shared_ptr<LoopbackStorage> loopback_;
  // Members are destroyed in reverse order, so both routers outlive the servers declared after
  // them.
  kernel::http::Router router_;
  kernel::http::Router stub_router_;
  std::unique_ptr<testhttp::TestServer> server_;
  std::unique_ptr<testhttp::TestServer> stub_;
  Id folder_;
};

// A series that does not exist yet counts as 0, so the first request ever counted still shows as a
// rise of one. The tests read the value before and after a request and compare the two, as SetUp
// resets no metrics.
double BrandingCount(const std::string& endpoint, const std::string& source, const std::string& status,
                     const std::string& result) {
  return testmetrics::Value("app_branding_requests_total", {{"component", "api"},
                                                            {"endpoint", endpoint},
                                                            {"source", source},
                                                            {"status_code", status},
                                                            {"result", result}})
      .value_or(0);
}

// ---- fallbacks ----

TEST(BrandingValidators, DigestsETagsAndDates) {
  // The expected text is the well-known SHA-256 of "abc" in lower-case hex; the double quotes
  // belong to the result because an ETag is a quoted string.
  EXPECT_EQ(directory::quotedSHA256("abc"), "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  EXPECT_EQ(directory::BrandingHTTPDate(directory::BrandingDefaultLastModified()), kDefaultDate);

  const std::string etag = "\"abc\"";
  // The comparison is weak: blanks and any W/ prefixes, in either case and even repeated, are
  // dropped before the tags are compared, and a list matches if one entry does. The quotes are
  // part of the tag, so a bare abc does not match.
  struct Case {
    const char* header;
    bool match;
  } cases[] = {
      {"\"abc\"", true},        {" W/\"abc\" ", true},          {"w/\"abc\"", true},
      {"W/w/\"abc\"", true},    {"\"x\", W/\"abc\"", true},     {"*", true},
      {" * ", true},            {"", false},                    {"   ", false},
      {"\"abd\"", false},       {"\"x\",\"y\"", false},         {"abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(directory::etagMatches(c.header, etag), c.match) << c.header;
  // Even "*" matches nothing when there is no tag to compare with, and a tag of blanks counts as
  // none.
  EXPECT_FALSE(directory::etagMatches("*", "  "));

  // The three date forms; whole seconds.
  const auto lm = directory::BrandingDefaultLastModified() + std::chrono::milliseconds(700);
  // The resource is 700 ms past midnight while the header carries whole seconds. Without dropping
  // the fraction, 00:00:00 would be earlier than 00:00:00.7 and the first three rows would count
  // as modified. A date that does not parse in full, trailing junk included, is treated as if it
  // were not sent.
  struct DateCase {
    const char* since;
    bool not_modified;
  } dates[] = {
      {"Thu, 01 Jan 2026 00:00:00 GMT", true},  {"Thursday, 01-Jan-26 00:00:00 GMT", true},
      {"Thu Jan  1 00:00:00 2026", true},       {"Wed, 31 Dec 2025 23:59:59 GMT", false},
      {"Fri, 02 Jan 2026 00:00:00 GMT", true},  {"yesterday", false},
      {"Thu, 01 Jan 2026 00:00:00 GMT junk", false},
  };
  for (const auto& d : dates) {
    kernel::http::Request req;
    req.headers.Set("If-Modified-Since", d.since);
    // The request has no If-None-Match, so the date alone decides.
    EXPECT_EQ(directory::brandingNotModified(req, "\"e\"", lm), d.not_modified) << d.since;
  }
}

// There is no settings row here, so the fallback is the regular answer and is counted as
// "success"; a configured image that fails gives the same bytes but counts as "error".
TEST_F(BrandingTest, FallbacksCarryTheirHeadersAndDigests) {
  struct Case {
    // The prefix is hashed in front of the body, so equal bytes served by two endpoints would
    // still get different ETags.
    std::string path, type, prefix, corp, source, endpoint;
  } cases[] = {
      {"/branding/logo", "image/svg+xml; charset=utf-8", "branding-default:", "same-origin", "default_logo", "logo"},
      {"/branding/login-cover", "image/svg+xml; charset=utf-8", "branding-cover-default:", "same-site",
       "default_cover", "login_cover"},
      {"/public/branding/email-logo", "image/png", "branding-email-default:", "cross-origin", "default_email_logo",
       "email_logo"},
  };
  for (const auto& c : cases) {
    const double before = BrandingCount(c.endpoint, c.source, "200", "success");
    auto r = Get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.H("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.H("Cache-Control"), kFallbackCache) << c.path;
    EXPECT_EQ(r.H("ETag"), directory::quotedSHA256(c.prefix + r.body)) << c.path;
    EXPECT_EQ(r.H("Last-Modified"), kDefaultDate) << c.path;
    EXPECT_EQ(r.H("Vary"), "Origin") << c.path;
    EXPECT_EQ(r.H("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.H("Cross-Origin-Resource-Policy"), c.corp) << c.path;
    // Only the e-mail logo may lack these three headers. Checking that the other two endpoints
    // still have them catches a relaxation that spreads beyond its own route.
    const bool email = c.endpoint == "email_logo";
    EXPECT_EQ(r.Header("Cross-Origin-Embedder-Policy").has_value(), !email) << c.path;
    EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy").has_value(), !email) << c.path;
    EXPECT_EQ(r.Header("Origin-Agent-Cluster").has_value(), !email) << c.path;
    EXPECT_EQ(BrandingCount(c.endpoint, c.source, "200", "success"), before + 1) << c.path;
  }
  EXPECT_EQ(Get("/branding/logo").body, directory::defaultLogoPayload().Body);
  EXPECT_TRUE(Get("/branding/logo").body.starts_with("<svg "));  // no XML declaration
  EXPECT_TRUE(Get("/branding/login-cover").body.find("viewBox=\"0 0 1600 900\"") != std::string::npos);
  EXPECT_EQ(Get("/public/branding/email-logo").body, directory::BrandingDefaultEmailLogoPNG());
  EXPECT_TRUE(logs_.WithMsg("branding logo fetch degraded to fallback").empty());  // no row is no failure
}

// Decodes the PNG by hand, from chunks and checksums to inflated rows and sampled pixels, so the
// test depends on the picture and not on how zlib happened to compress it.
TEST(BrandingFallbackPNG, ItsPixels) {
  const std::string& png = directory::BrandingDefaultEmailLogoPNG();
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG numbers are big-endian. The cast to unsigned char comes first because a signed char of
  // 0x89 would widen to 0xFFFFFF89 and spoil the other bytes.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  std::string idat;
  std::uint32_t width = 0, height = 0;
  int colour_type = -1;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so even an empty one
  // takes 12 bytes. The IHDR chunk at offset 8 has 13 bytes of data, which puts the next chunk at
  // 8 + 12 + 13 = 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto len = u32(at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, len);
    // The CRC covers the type and the data but not the length field, hence the start at at + 4 and
    // the len + 4 bytes.
    const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(u32(at + 8 + len), crc) << type;
    if (type == "IHDR") {
      width = u32(at + 8);
      height = u32(at + 12);
      // Within the IHDR data, width and height take bytes 0 to 7 and the bit depth byte 8, which
      // leaves the colour type at byte 9.
      colour_type = static_cast<unsigned char>(data[9]);
    }
    // The IDAT chunks together form one zlib stream, which may be cut anywhere, so they are joined
    // before inflating.
    if (type == "IDAT") idat += data;
    at += 12 + len;
  }
  ASSERT_EQ(width, 220u);
  ASSERT_EQ(height, 48u);
  ASSERT_EQ(colour_type, 6);  // RGBA
  // Each row is one filter byte plus 220 pixels of 4 bytes, 881 bytes in all; 48 rows make 42288.
  std::string raw(48 * (1 + 220 * 4), '\0');
  // uncompress reads this as the room available and overwrites it with the bytes produced, so the
  // later comparison also catches an image that is too short.
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  // With filter type 0 the bytes are the colours themselves; any other type would store
  // differences from neighbouring pixels. Pixel (16, 14) starts at 14 * 881 + 1 + 16 * 4 = 12399.
  auto pixel = [&](int x, int y) {
    const std::size_t row = static_cast<std::size_t>(y) * (1 + 220 * 4);
    EXPECT_EQ(raw[row], '\0');  // no filter
    char buf[16];
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + row + 1 + x * 4);
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X/%02X", p[0], p[1], p[2], p[3]);
    return std::string(buf);
  };
  // The samples sit on both sides of the edges: (47, 33) is still white, while (48, 14) and (16,
  // 34) are already background. The last one, (219, 47), ends at byte 42287, the final byte of the
  // image.
  EXPECT_EQ(pixel(100, 2), "#94A3B8/FF");
  EXPECT_EQ(pixel(100, 10), "#0F172A/FF");
  EXPECT_EQ(pixel(16, 14), "#FFFFFF/FF");
  EXPECT_EQ(pixel(47, 33), "#FFFFFF/FF");
  EXPECT_EQ(pixel(48, 14), "#0F172A/FF");
  EXPECT_EQ(pixel(16, 34), "#0F172A/FF");
  EXPECT_EQ(pixel(0, 0), "#94A3B8/FF");
  EXPECT_EQ(pixel(219, 47), "#0F172A/FF");
}

// ---- login content ----

TEST_F(BrandingTest, LoginContentDefaultsManagedTextsAndAFailedLookup) {
  auto r = Get("/branding/login-content");
  ASSERT_EQ(r.status, 200);
  // The whole text is compared, so the order of the JSON keys is fixed too.
  EXPECT_EQ(r.body,
            R"({"data":{"type":"login_branding","attributes":{"title":"Welcome back","subtitle":"Sign in to continue",)"
            R"("updated_at":"2026-01-01T00:00:00Z","version":"2026-01-01T00:00:00Z"}}})");
  EXPECT_EQ(r.H("Content-Type"), "application/json");
  EXPECT_EQ(r.H("Cache-Control"), kFallbackCache);
  EXPECT_EQ(r.H("Vary"), "Origin");
  EXPECT_EQ(r.H("Last-Modified"), kDefaultDate);
  EXPECT_EQ(r.H("ETag"), directory::quotedSHA256(
                             "branding-login-content|Welcome back|Sign in to continue|2026-01-01T00:00:00Z"));

  // A blank title keeps the default; the row's time to whole seconds.
  Row("   ", "  Fly with us ");
  // Sets a known time in place of the one from the insert. The fraction .890 is cut off, not
  // rounded, so the answer says 05:06:07 and not 05:06:08.
  Sql("UPDATE master_settings SET updated_at = '2026-03-04 05:06:07.890'");
  const double managed = BrandingCount("login_content", "managed_content", "200", "success");
  r = Get("/branding/login-content");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"type":"login_branding","attributes":{"title":"Welcome back","subtitle":"Fly with us",)"
                    R"("updated_at":"2026-03-04T05:06:07Z","version":"2026-03-04T05:06:07Z"}}})");
  EXPECT_EQ(r.H("Last-Modified"), "Wed, 04 Mar 2026 05:06:07 GMT");
  EXPECT_EQ(BrandingCount("login_content", "managed_content", "200", "success"), managed + 1);
  auto again = Get("/branding/login-content", {{"If-None-Match", r.H("ETag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.H("ETag"), r.H("ETag"));

  // The settings cannot be read: a failure, never the defaults, for the
  // texts and for every image; the cause stays in the log.
  Sql("DROP TABLE master_settings");
  // The images are asked for as well, because all four endpoints start from the settings row and
  // must not pass off a failed read as "nothing configured".
  for (const char* path : {"/branding/login-content", "/branding/logo", "/branding/login-cover",
                           "/public/branding/email-logo"}) {
    SCOPED_TRACE(path);
    r = Get(path);
    EXPECT_GE(r.status, 500);
    EXPECT_EQ(r.body.find("Welcome back"), std::string::npos);
    EXPECT_EQ(r.body.find("master_settings"), std::string::npos);
    // An error without an ETag cannot be confirmed by a later 304.
    EXPECT_EQ(r.H("ETag"), "");
  }
  // That warning belongs to an answer made of defaults, and none was given here.
  EXPECT_TRUE(Warnings("branding login content degraded to defaults").empty());
}

// ---- managed images ----

TEST_F(BrandingTest, AManagedLogoIsServedWithItsValidators) {
  const auto file = File({.body = "\x89PNG-logo"});
  const Id row = Row("", "", file.id);
  // Both times are fixed, with different fractions, so the digest below shows which of them went
  // into it.
  Sql("UPDATE master_settings SET updated_at = '2026-02-01 10:00:00.123'");
  Sql("UPDATE file_files SET updated_at = '2026-02-02 11:00:00.500'");
  const double before = BrandingCount("logo", "managed_logo", "200", "success");
  auto r = Get("/branding/logo");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\x89PNG-logo");
  EXPECT_EQ(r.H("Content-Type"), "image/png");
  EXPECT_EQ(r.H("Cache-Control"), kManagedCache);
  // The later of the two times; the digest of the parts, not of the bytes.
  EXPECT_EQ(r.H("Last-Modified"), "Mon, 02 Feb 2026 11:00:00 GMT");
  // The ETag keeps the fraction, with trailing zeros dropped (.500 becomes .5), while
  // Last-Modified has whole seconds. Two changes within one second therefore still give different
  // ETags.
  EXPECT_EQ(r.H("ETag"), directory::quotedSHA256("branding-managed-logo|" + row.ToString() + "|" +
                                                 file.id.ToString() + "|2026-02-02T11:00:00.5Z|etag-1|v1"));
  EXPECT_EQ(BrandingCount("logo", "managed_logo", "200", "success"), before + 1);

  // The row's time when the file's is earlier.
  Sql("UPDATE file_files SET updated_at = '2026-01-15 00:00:00'");
  r = Get("/branding/logo");
  EXPECT_EQ(r.H("Last-Modified"), "Sun, 01 Feb 2026 10:00:00 GMT");
  EXPECT_EQ(r.H("ETag"), directory::quotedSHA256("branding-managed-logo|" + row.ToString() + "|" +
                                                 file.id.ToString() + "|2026-02-01T10:00:00.123Z|etag-1|v1"));

  // The cover from its own column.
  const auto cover = File({.body = "<svg>cover</svg>", .mime = "image/svg+xml"});
  // The id is written as a hex literal: without its hyphens the UUID is 32 digits, that is, the 16
  // bytes of the binary value. Updating the existing row leaves the logo configured beside the
  // cover.
  Sql("UPDATE master_settings SET cover_file_id = 0x" + [&] {
    std::string t = cover.id.ToString();
    std::erase(t, '-');
    return t;
  }());
  r = Get("/branding/login-cover");
  EXPECT_EQ(r.body, "<svg>cover</svg>");
  EXPECT_EQ(r.H("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.H("Cross-Origin-Resource-Policy"), "same-site");
  EXPECT_TRUE(logs_.WithMsg("branding login cover fetch degraded to fallback").empty());
}

// Every way a configured image fails gives the fallback with one warning.
TEST_F(BrandingTest, FailuresFallBackWithOneWarning) {
  // The error is the exact text of the warning's cause, which tells apart cases whose answers look
  // the same. "stored as html" passes on its file row and fails on the object's own type; "neither
  // type" has a blank type in both places, so nothing says it is an image.
  struct Case {
    std::string name;
    StoredFile file;
    std::string error;
    bool loopback = false;
  } cases[] = {
      {"too large", {.body = std::string(core::outbound::kBrandingMaxBytes + 1, 'x')},
       "logo object exceeds max allowed size"},
      {"empty", {.body = ""}, "logo object body is empty"},
      {"missing object", {.body = "x", .store = false}, "object storage returned status 404"},
      {"not ready", {.body = "x", .status = "processing"}, "managed branding file is not ready"},
      {"html", {.body = "<script>alert(1)</script>", .mime = "text/html"}, "managed branding asset is not an image"},
      {"stored as html", {.body = "<html>", .stored_type = "text/html; charset=utf-8"},
       "managed branding asset is not an image"},
      {"forbidden", {.body = "x"}, "object storage returned status 403", true},
      {"neither type", {.body = "x", .mime = ""}, "managed branding asset is not an image", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the row of the previous case, so that the new one is the only settings row.
    Sql("DELETE FROM master_settings");
    // The start of the key selects the stub's answer: 403 for "403-object", and 200 with a blank
    // type for "bare-object".
    const auto file = c.loopback ? File(c.file, c.name == "forbidden" ? "403-object" : "bare-object") : File(c.file);
    Row("", "", file.id);
    // Runs in every round, so a moto case after a loopback case would get the right storage again.
    Serve(c.loopback ? std::shared_ptr<files::DownloadURLStorage>(loopback_) : storage_);
    // Earlier cases leave their warnings and counts behind, so only the difference made by this
    // one request is checked.
    const auto warned = Warnings("branding logo fetch degraded to fallback").size();
    const double errors = BrandingCount("logo", "default_logo", "200", "error");
    auto r = Get("/branding/logo");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, directory::defaultLogoPayload().Body);
    EXPECT_EQ(r.H("Cache-Control"), kFallbackCache);
    const auto now = Warnings("branding logo fetch degraded to fallback");
    // Fatal on purpose: back() on an empty vector would be undefined.
    ASSERT_EQ(now.size(), warned + 1);
    EXPECT_EQ(now.back(), c.error);
    EXPECT_EQ(BrandingCount("logo", "default_logo", "200", "error"), errors + 1);
  }
}

// The configured image's file row cannot be read: a failure, not the fallback.
TEST_F(BrandingTest, AFailedFileReadIsNoFallback) {
  const auto file = File({.body = "\x89PNG-logo"});
  // The file is both logo and cover; without a cover id the login cover would have nothing to look
  // up and would rightly answer with its fallback. The e-mail logo starts from the logo id.
  Row("", "", file.id, file.id);
  // The settings stay readable and only the file lookup fails. A rename, unlike a drop, can be
  // undone below, which shows that the same server recovers and has not kept the failure.
  Sql("RENAME TABLE file_files TO file_files_gone");
  for (const char* path : {"/branding/logo", "/branding/login-cover", "/public/branding/email-logo"}) {
    SCOPED_TRACE(path);
    auto r = Get(path);
    EXPECT_GE(r.status, 500);
    EXPECT_NE(r.body, directory::defaultLogoPayload().Body);
    EXPECT_EQ(r.body.find("file_files"), std::string::npos);
  }
  Sql("RENAME TABLE file_files_gone TO file_files");
  EXPECT_EQ(Get("/branding/logo").body, "\x89PNG-logo");
}

// Object storage that fails or cannot be reached fails the answer too: the
// image may well be there, so the fallback would stand in for a failed read.
TEST_F(BrandingTest, FailingStorageIsNoFallback) {
  const auto file = File({.body = "x"}, "500-object");
  Row("", "", file.id, file.id);
  auto unreachable = std::make_shared<LoopbackStorage>();
  unreachable->port = testprocess::FreePort();  // nothing listens there
  // Two ways to fail: an error status, and no connection at all.
  for (const auto& storage : {loopback_, unreachable}) {
    Serve(storage);
    for (const char* path : {"/branding/logo", "/branding/login-cover", "/public/branding/email-logo"}) {
      SCOPED_TRACE(std::string(path) + (storage == loopback_ ? " answering 500" : " unreachable"));
      auto r = Get(path);
      EXPECT_GE(r.status, 500);
      EXPECT_NE(r.body, directory::defaultLogoPayload().Body);
      // The address is part of the presigned URL and of the stub's error body, so this covers a
      // leak from either.
      EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("InternalError"), std::string::npos) << r.body;
    }
  }
}

TEST_F(BrandingTest, SizesStatusesAndTypesThatPass) {
  // The largest object allowed, whole.
  auto file = File({.body = std::string(core::outbound::kBrandingMaxBytes, 'x')});
  Row("", "", file.id);
  auto r = Get("/branding/logo");
  // The limit is inclusive: the same size plus one byte is the "too large" case above.
  EXPECT_EQ(r.body.size(), core::outbound::kBrandingMaxBytes);
  EXPECT_EQ(r.H("Cache-Control"), kManagedCache);

  // " READY " is ready.
  Sql("DELETE FROM master_settings");
  file = File({.body = "gif", .mime = "image/gif", .status = " READY "});
  Row("", "", file.id);
  r = Get("/branding/logo");
  EXPECT_EQ(r.body, "gif");

  // Without a Content-Type from the storage, the declared type.
  Sql("DELETE FROM master_settings");
  file = File({.body = "x", .mime = "image/gif"}, "bare-object");
  Row("", "", file.id);
  Serve(loopback_);
  r = Get("/branding/logo");
  // The file row says 1 byte and the stub sends 11, yet the body arrives whole, so the row's size
  // does not cut or reject the object.
  EXPECT_EQ(r.body, "GIF89a-bare");
  EXPECT_EQ(r.H("Content-Type"), "image/gif");
  EXPECT_TRUE(logs_.WithMsg("branding logo fetch degraded to fallback").empty()) << logs_.Text();
}

TEST_F(BrandingTest, ASoftDeletedFileIsNotFound) {
  const auto file = File({.body = "png"});
  Row("", "", file.id);
  // Only the row is marked; the object stays in the bucket, so the fallback can come from nothing
  // but the deleted row.
  Sql("UPDATE file_files SET deleted_at = NOW(3)");
  auto r = Get("/branding/logo");
  EXPECT_EQ(r.body, directory::defaultLogoPayload().Body);
  EXPECT_EQ(Warnings("branding logo fetch degraded to fallback"),
            std::vector<std::string>{"managed branding file not found"});
}

// ---- the e-mail logo ----

TEST_F(BrandingTest, TheEmailLogoTakesAnEmailSafeVariant) {
  // The thumbnail is taken when its type suits e-mail, otherwise the main file: an SVG gives way
  // to its PNG thumbnail, and a WebP thumbnail is passed over for the JPEG. The last case is
  // chosen by its declared PNG type and then refused for the SVG type the storage reports, hence
  // its different error.
  struct Case {
    std::string name;
    StoredFile file;
    std::string body;  // "" : the PNG fallback
    std::string error;
  } cases[] = {
      {"svg with a png thumbnail",
       {.body = "<svg/>", .mime = "image/svg+xml", .thumb_body = "thumb-png", .thumb_mime = "image/png"},
       "thumb-png",
       ""},
      {"svg alone", {.body = "<svg/>", .mime = "image/svg+xml"}, "", "managed branding file has no email-safe variant"},
      {"webp thumbnail, jpeg main",
       {.body = "main-jpeg", .mime = "image/jpeg", .thumb_body = "thumb-webp", .thumb_mime = "image/webp"},
       "main-jpeg",
       ""},
      {"a type in capitals with a parameter", {.body = "png!", .mime = "image/PNG; charset=x"}, "png!", ""},
      {"storage says svg", {.body = "x", .mime = "image/png", .stored_type = "image/svg+xml"}, "",
       "managed branding asset is not email-safe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM master_settings");
    const auto file = File(c.file);
    Row("", "", file.id);
    const auto warned = Warnings("branding email logo fetch degraded to fallback").size();
    auto r = Get("/public/branding/email-logo");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.H("Cross-Origin-Resource-Policy"), "cross-origin");
    EXPECT_FALSE(r.Header("Cross-Origin-Embedder-Policy").has_value());
    EXPECT_FALSE(r.Header("Cross-Origin-Opener-Policy").has_value());
    EXPECT_FALSE(r.Header("Origin-Agent-Cluster").has_value());
    const auto now = Warnings("branding email logo fetch degraded to fallback");
    if (c.body.empty()) {
      EXPECT_EQ(r.body, directory::BrandingDefaultEmailLogoPNG());
      EXPECT_EQ(r.H("Content-Type"), "image/png");
      ASSERT_EQ(now.size(), warned + 1);
      EXPECT_EQ(now.back(), c.error);
      // The checks after this hold for a managed image only.
      continue;
    }
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.H("Cache-Control"), kManagedCache);
    EXPECT_EQ(now.size(), warned);
    // A 304 keeps the relaxed headers.
    auto again = Get("/public/branding/email-logo", {{"If-None-Match", r.H("ETag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.H("Cross-Origin-Resource-Policy"), "cross-origin");
    EXPECT_FALSE(again.Header("Cross-Origin-Embedder-Policy").has_value());
  }
}

// ---- conditional requests ----

TEST_F(BrandingTest, ConditionalRequestsAndHead) {
  // No settings row exists, so this is the built-in logo, with a fixed date and a tag that stays
  // the same between requests.
  const auto full = Get("/branding/logo");
  const std::string etag = full.H("ETag");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"the etag", {{"If-None-Match", etag}}, 304},
      {"weak", {{"If-None-Match", "W/" + etag}}, 304},
      {"in a list", {{"If-None-Match", "\"other\", " + etag}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"empty", {{"If-None-Match", ""}}, 200},
      {"another", {{"If-None-Match", "\"other\""}}, 200},
      {"same date", {{"If-Modified-Since", kDefaultDate}}, 304},
      {"a second earlier", {{"If-Modified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, 200},
      {"garbage date", {{"If-Modified-Since", "not a date"}}, 200},
      {"no match but not modified since",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Fri, 02 Jan 2026 00:00:00 GMT"}},
       304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get("/branding/logo", c.headers);
    EXPECT_EQ(r.status, c.status);
    // The validators and the cache policy have to be present on 304 as well as on 200, so that a
    // client can refresh its stored copy.
    EXPECT_EQ(r.H("ETag"), etag);
    EXPECT_EQ(r.H("Last-Modified"), kDefaultDate);
    EXPECT_EQ(r.H("Cache-Control"), kFallbackCache);
    EXPECT_EQ(r.body.empty(), c.status == 304);
  }
  // A 304 is counted under its own status code and as a success.
  const double not_modified = BrandingCount("logo", "default_logo", "304", "success");
  EXPECT_EQ(Get("/branding/logo", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(BrandingCount("logo", "default_logo", "304", "success"), not_modified + 1);

  // HEAD must send the headers of GET, including the Content-Length of the body it leaves out.
  for (const std::string path :
       {"/branding/logo", "/branding/login-cover", "/branding/login-content", "/public/branding/email-logo"}) {
    SCOPED_TRACE(path);
    auto got = Get(path);
    auto head = testhttp::Do(server_->port(), "HEAD", "/api/v1" + path, {});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    for (const char* h : {"Content-Type", "ETag", "Last-Modified", "Cache-Control", "Vary",
                          "Cross-Origin-Resource-Policy", "Content-Length"}) {
      EXPECT_EQ(head.H(h), got.H(h)) << h;
    }
  }
}

// A null handler registers no routes at all, so these paths are simply unknown and no request can
// reach the missing handler.
TEST(BrandingRoutes, NothingWithoutAHandler) {
  kernel::http::Router router;
  directory::BrandingRouteFile(nullptr)(router);
  EXPECT_TRUE(router.Routes().empty());
}

}  // namespace
