// The branding image download: the content-type rules, the variant choice,
// the fetch's steps with a stand-in client, and the libcurl client against a
// loopback server.
#include "core/outbound/branding_image.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using core::outbound::BrandingFile;

// Both functions get the raw string, so the e-mail check has to normalise for itself. "image/JPG;
// charset=binary" loses everything from the semicolon on, is lower-cased, and jpg becomes jpeg,
// which counts as safe. " ; image/png" has nothing before its semicolon, so it normalises to the
// empty string and is not safe.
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
    EXPECT_EQ(core::outbound::NormalizeImageContentType(c.in), c.normal) << c.in;
    EXPECT_EQ(core::outbound::isEmailSafeImageContentType(c.in), c.safe) << c.in;
  }
}

// With email_safe set, the thumbnail is tried first, then the main object, and the choice fails
// when neither has both a non-blank key and a safe type. A blank thumbnail key falls through to
// the main object even if its type is safe.
TEST(BrandingContentTypes, TheThumbnailIsPreferredWhenItIsEmailSafe) {
  struct Case {
    BrandingFile file;
    // The chosen type comes back trimmed but otherwise as declared: " image/JPG; charset=x " gives
    // "image/JPG; charset=x", not "image/jpeg".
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
    auto v = core::outbound::selectBrandingObjectVariant(c.file, /*email_safe=*/true);
    // An unsafe type and a blank main key end in the same error. The continue matters because v
    // holds no value to inspect below.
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

// Plays the storage: answers with response and keeps at most the asked
// number of bytes, as the real client does.
struct FakeHTTP : core::outbound::BrandingHTTPClient {
  core::outbound::BrandingHTTPResponse response;
  // Holds the limit of the latest call. It is mutable because Get is const in the interface.
  mutable std::size_t max_seen = 0;
  kernel::Result<core::outbound::BrandingHTTPResponse> Get(const kernel::Context&, std::string_view,
                                                           std::size_t max_body_bytes) const override {
    max_seen = max_body_bytes;
    // Works on a copy, so cutting the body leaves response whole for the next call of the same
    // test.
    auto r = response;
    if (r.body.size() > max_body_bytes) r.body.resize(max_body_bytes);
    return r;
  }
};

TEST(BrandingFetch, TheMainObjectOfAnImageAndItsContentType) {
  kernel::Context ctx;
  std::string presigned;
  // Records what it was asked for as key@seconds, so one string comparison checks both the key and
  // the lifetime of the link.
  const core::outbound::BrandingPresigner presign = [&](std::string_view key, std::chrono::nanoseconds ttl) {
    presigned = std::string(key) + "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
    return kernel::Result<std::string>("http://s3.test/" + std::string(key));
  };
  FakeHTTP http;
  http.response = {.status = 200, .content_type = "", .body = {'<', 's', 'v', 'g'}};
  // Without the e-mail flag the main object is fetched whatever its type,
  // the thumbnail is ignored and the declared type fills in for the header.
  BrandingFile file{.status = " READY ",
                    .object_key = " logo.svg ",
                    .mime_type = " image/svg+xml ",
                    .thumbnail_object_key = "thumb.png",
                    .thumbnail_mime_type = "image/png"};
  auto got = core::outbound::FetchBrandingImage(ctx, file, false, presign, http);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The padded " logo.svg " is trimmed before signing, and the link is asked to live for 60
  // seconds.
  EXPECT_EQ(presigned, "logo.svg@60");
  // The client cuts the body at the number asked for, so a body that fills the limit exactly can
  // be told from a larger one only by asking for one byte more.
  EXPECT_EQ(http.max_seen, core::outbound::kBrandingMaxBytes + 1);
  EXPECT_EQ(got->content_type, "image/svg+xml");
  // With neither a header nor a declared type.
  file.mime_type = "";
  got = core::outbound::FetchBrandingImage(ctx, file, false, presign, http);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content_type, "application/octet-stream");
  // The storage's header wins over the declared type, also for the e-mail
  // check.
  file.mime_type = "image/png";
  // Without a thumbnail the e-mail fetch further down has to take the main object. Its declared
  // image/png passes the variant choice, so the refusal there can come only from the text/html
  // header of the answer.
  file.thumbnail_object_key = "";
  http.response.content_type = "text/html";
  got = core::outbound::FetchBrandingImage(ctx, file, false, presign, http);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content_type, "text/html");
  got = core::outbound::FetchBrandingImage(ctx, file, true, presign, http);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "managed branding asset is not email-safe");
  // A blank key and a failing presign name their steps.
  file.object_key = "  ";
  // The e-mail flag is off, so no variant is chosen and the blank key itself is reported.
  got = core::outbound::FetchBrandingImage(ctx, file, false, presign, http);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "managed branding object key is empty");
  file.object_key = "logo.png";
  got = core::outbound::FetchBrandingImage(
      ctx, file, false, [](std::string_view, std::chrono::nanoseconds) -> kernel::Result<std::string> {
        // The presigner's text is kept and put after the name of the step, joined by a colon.
        return kernel::Fail("no credentials");
      },
      http);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "presign managed branding object: no credentials");
}

// ---- the libcurl client ----

// Serves one canned answer to every connection on a loopback port.
class OneAnswerServer {
 public:
  // Port 0 is bound, so the kernel picks a free port and tests running side by side don't collide.
  // The socket already listens when the constructor returns, so a client may connect at once, even
  // before the thread reaches accept.
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is known only after getsockname has overwritten addr; before that it is 0.
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // Started last, because the thread uses fd_ and answer_ through this. The object must
    // therefore stay where it is until the destructor has joined the thread.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // This is the way out of the loop: accept fails once the destructor has shut the listening
        // socket down.
        if (c < 0) return;
        // The request is read but not examined. Closing a connection with unread input can reset
        // it and cost the client the answer.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        std::size_t sent = 0;
        // send may take only part of the answer, so the loop goes on from sent. A client that
        // stops early, as a capped read may, makes send fail; MSG_NOSIGNAL turns that into an
        // error return where SIGPIPE would end the test process.
        while (sent < answer_.size()) {
          auto n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept; without it the join could wait for ever. The
  // join has to come before the members go, since the thread still reads them and destroying a
  // joinable std::thread terminates the process.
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
  auto client = core::outbound::NewCurlBrandingHTTPClient(std::chrono::seconds(10));
  const std::string body(100, 'x');
  OneAnswerServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: image/PNG\r\nContent-Length: 100\r\n"
      "Connection: close\r\n\r\n" +
      body);
  // The limit of 101 lies above the 100 bytes served, so the body arrives whole. The content type
  // is passed on as sent, capitals included; normalising it is not the client's work.
  auto whole = client->Get(ctx, server.URL(), 101);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->content_type, "image/PNG");
  EXPECT_EQ(whole->body.size(), 100u);

  // Reaching the limit is a success with a shortened body, not an error: 11 of the 100 bytes are
  // kept. A caller has to judge by the size whether something was cut.
  auto capped = client->Get(ctx, server.URL(), 11);
  ASSERT_TRUE(capped.has_value()) << capped.error().Message();
  EXPECT_EQ(capped->body.size(), 11u);

  OneAnswerServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A 404 is an answer like any other, so the result has a value and the caller must look at
  // status. A missing Content-Type header reads as the empty string.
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
