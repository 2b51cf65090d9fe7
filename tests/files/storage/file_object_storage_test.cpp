// The object storage against moto: settings checks, key placement, object
// round trips through the service and through presigned addresses as a
// browser uses them, tagging, bucket creation and the metrics.
#include "files/storage/file_object_storage.hpp"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage_fixture.hpp"

namespace {

using files::storage::BuildObjectKey;
using files::storage::FileObjectStorage;
using files::storage::ValidateConfig;
using storagetest::Call;
using storagetest::Metric;
using storagetest::StorageTest;
using ::testing::HasSubstr;

// Checks the object storage from its plain helpers up to full round trips against moto. Key
// building, settings checks and the choice of credentials are tested first and need no store. The
// fixture tests then send objects through storage_ or through presigned addresses and read them
// back another way, by a head, a get or a bare HTTP call. Where a setting matters, a test changes
// a configuration and builds its own FileObjectStorage from it. Metrics are read before and after
// a call, because their counters are shared by the whole process.
TEST(ObjectKey, PlacesKeysUnderThePrefixOnce) {
  struct Case {
    const char* prefix;
    const char* key;
    const char* want;
  };
  // The prefix loses its outer blanks and all outer slashes, while the key loses its blanks, one
  // "/" and then one "./". So "//x" becomes "/x" and is joined as "tenant-a//x". A key that equals
  // the prefix or starts with the prefix and a slash stays as it is, which is why "tenant-ab/x"
  // still gets the prefix. A key with nothing left stays empty, so the bare prefix is not returned
  // as an object key.
  const Case cases[] = {
      {"tenant-a", "files/x.pdf", "tenant-a/files/x.pdf"},
      {" /tenant-a/ ", "files/x.pdf", "tenant-a/files/x.pdf"},
      {"//tenant-a//", "files/x.pdf", "tenant-a/files/x.pdf"},
      {"tenant-a", "/files/x.pdf", "tenant-a/files/x.pdf"},
      {"tenant-a", "./files/x.pdf", "tenant-a/files/x.pdf"},
      {"tenant-a", " /./files/x.pdf ", "tenant-a/files/x.pdf"},  // one "/" then one "./"
      {"tenant-a", "tenant-a/files/x.pdf", "tenant-a/files/x.pdf"},
      {"tenant-a", "tenant-a", "tenant-a"},
      {"tenant-a", "//x", "tenant-a//x"},  // only one leading "/" is dropped
      {"tenant-a", "tenant-ab/x", "tenant-a/tenant-ab/x"},
      {"tenant-a", "   ", ""},
      {"tenant-a", "/", ""},
      {"", "/files/x.pdf", "files/x.pdf"},
      {"  ", "././x", "./x"},  // one "./" only
      {"/", "a b/ü.pdf", "a b/ü.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildObjectKey(c.prefix, c.key), c.want) << "prefix '" << c.prefix << "' key '" << c.key << "'";
  }
}

TEST(StorageConfig, ChecksRunInOrderWithTheirTexts) {
  // A configuration that passes each check. Every case changes a new copy, so an error can come
  // only from that one change.
  auto base = [] {
    kernel::config::FileStorageConfig c;
    c.Provider = "s3";
    c.Bucket = "b";
    c.Region = "eu-central-1";
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(kernel::config::FileStorageConfig&)> change;
    const char* want;  // "" when valid
  };
  // The order of the checks is provider, bucket, region, endpoint, and the first failure decides
  // the text. Cases with several bad settings pin this order: with blank bucket and region, the
  // bucket is reported. A value of blanks counts as empty.
  const Case cases[] = {
      {"valid, no endpoint", [](auto&) {}, ""},
      {"provider in capitals with blanks", [](auto& c) { c.Provider = " S3 "; }, ""},
      {"empty provider beats everything", [](auto& c) { c.Provider = "", c.Bucket = "", c.Region = ""; },
       "unsupported file storage provider"},
      {"other provider", [](auto& c) { c.Provider = "gcs"; }, "unsupported file storage provider"},
      {"bucket before region", [](auto& c) { c.Bucket = "  ", c.Region = ""; }, "file storage bucket is required"},
      {"region", [](auto& c) { c.Region = " "; }, "file storage region is required"},
      {"HTTPS endpoint", [](auto& c) { c.Endpoint = "HTTPS://s3.example.test"; }, ""},
      {"http endpoint refused", [](auto& c) { c.Endpoint = "http://127.0.0.1:9000"; },
       "insecure file storage endpoint is disabled"},
      {"http endpoint allowed",
       [](auto& c) {
         c.Endpoint = "http://127.0.0.1:9000";
         c.AllowInsecureEndpoint = true;
       },
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    c.change(cfg);
    auto r = ValidateConfig(cfg);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }

  // An address without a scheme must fail with a text that names it, and not with the refusal
  // meant for plain http.
  auto cfg = base();
  cfg.Endpoint = "127.0.0.1:9000";  // no scheme: not an absolute address
  auto r = ValidateConfig(cfg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1:9000"));
  EXPECT_NE(r.error().Message(), "insecure file storage endpoint is disabled");
}

TEST(StorageCredentials, StaticKeysOnlyWithACustomEndpoint) {
  kernel::config::FileStorageConfig cfg;
  cfg.AccessKeyID = " static-key ";
  cfg.SecretAccessKey = " static-secret ";
  ::setenv("AWS_ACCESS_KEY_ID", "env-key", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
  ::setenv("AWS_SESSION_TOKEN", "env-token", 1);

  // Without an endpoint the configured keys are ignored and the environment supplies all three
  // values.
  auto from_env = files::storage::ResolveCredentials(cfg);
  EXPECT_EQ(from_env.access_key_id, "env-key");
  EXPECT_EQ(from_env.secret_access_key, "env-secret");
  EXPECT_EQ(from_env.session_token, "env-token");

  // With an endpoint the configured keys win and are trimmed. AWS_SESSION_TOKEN is still set at
  // this point, but it must stay out: a session token belongs to the temporary keys it was issued
  // with and does not fit a static pair.
  cfg.Endpoint = "https://s3.example.test";
  auto fixed = files::storage::ResolveCredentials(cfg);
  EXPECT_EQ(fixed.access_key_id, "static-key");
  EXPECT_EQ(fixed.secret_access_key, "static-secret");
  EXPECT_EQ(fixed.session_token, "");
  ::unsetenv("AWS_SESSION_TOKEN");
}

TEST_F(StorageTest, PresignedUploadWithTheReturnedHeadersThenHead) {
  // Exactly 13 bytes long, to match the size_bytes that is signed below.
  const std::string content = "%PDF-1.7 tiny";
  // The blank and the plus sign in the key test the URL encoding. The key must come back unchanged
  // from the presign call and from the later head.
  auto put = storage_->PresignPutObject(
      ctx_, {.object_key = "files/2026/a b+c.pdf", .content_type = " application/pdf ", .size_bytes = 13});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->method, "PUT");
  EXPECT_EQ(put->bucket, cfg_.Bucket);
  EXPECT_EQ(put->object_key, "files/2026/a b+c.pdf");
  EXPECT_EQ(put->headers.at("content-type"), "application/pdf");
  EXPECT_EQ(put->headers.at("content-length"), "13");
  // The list is content-length;content-type;host with the semicolons encoded as %3B. Headers named
  // here are part of the signature, so the client has to send them with the returned values.
  EXPECT_THAT(put->url, HasSubstr("X-Amz-SignedHeaders=content-length%3Bcontent-type%3Bhost&"));

  // The returned headers are sent as they are, the way a browser client would use them.
  auto sent = Call("PUT", put->url, put->headers, content);
  ASSERT_EQ(sent.status, 200) << sent.body;

  auto head = storage_->HeadObject(ctx_, put->object_key);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->size_bytes, 13);
  EXPECT_EQ(head->content_type, "application/pdf");
  EXPECT_EQ(head->object_key, "files/2026/a b+c.pdf");
  EXPECT_FALSE(head->etag.empty());
  EXPECT_TRUE(head->last_modified.has_value());

  // A lifetime of 0 asks for the storage's own setting or default.
  auto get = storage_->PresignGetObject(ctx_, put->object_key, std::chrono::nanoseconds(0));
  ASSERT_TRUE(get) << get.error().Message();
  auto fetched = Call("GET", *get, {});
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, content);
}

TEST_F(StorageTest, PresignedUploadRefusesAnotherSize) {
  // No content type is given, so only content-length and host are expected in the signed list.
  auto put = storage_->PresignPutObject(ctx_, {.object_key = "files/sized.bin", .size_bytes = 4});
  ASSERT_TRUE(put) << put.error().Message();
  // moto checks no signatures, so the size bound shows only as a signed
  // header; what a real store refuses is a body whose length differs from it.
  EXPECT_EQ(put->headers.at("content-length"), "4");
  EXPECT_THAT(put->url, HasSubstr("X-Amz-SignedHeaders=content-length%3Bhost&"));

  // A negative size means that the length is unknown, so no content-length is bound. Size 0 is
  // different: it declares an empty object.
  auto unbound = storage_->PresignPutObject(ctx_, {.object_key = "files/unsized.bin", .size_bytes = -1});
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(unbound->headers.contains("content-length"));
}

TEST_F(StorageTest, ObjectsUnderThePrefixRoundTrip) {
  cfg_.ObjectKeyPrefix = "/tenant-a/";
  // This storage has the prefix, while storage_ is used without it to look at the full keys.
  FileObjectStorage storage(cfg_, files::storage::ResolveCredentials(cfg_));
  std::istringstream dotted("-");  // sent as it stands: no "./" squashed
  ASSERT_TRUE(storage.PutObject(ctx_, {.object_key = "a/./b", .size_bytes = 1, .body = &dotted}));
  // The head and the one after it belong together: the object must exist under the literal "a/./b"
  // and not under the "a/b" that a path-normalising HTTP client would have produced.
  ASSERT_TRUE(storage_->HeadObject(ctx_, "tenant-a/a/./b"));
  EXPECT_FALSE(storage_->HeadObject(ctx_, "tenant-a/a/b"));

  std::istringstream body("hello world, and more");  // only the declared 11 bytes go out
  auto put = storage.PutObject(ctx_, {.object_key = "//x",
                                      .content_type = " text/plain ",
                                      .size_bytes = 11,
                                      .body = &body,
                                      .metadata = {{"uploaded", "true"}}});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->bucket, cfg_.Bucket);
  // One slash of "//x" is dropped and the rest is joined to the cleaned prefix, so the result
  // holds the full key and not the one passed in.
  EXPECT_EQ(put->object_key, "tenant-a//x");
  EXPECT_FALSE(put->etag.empty());
  // The result of a put leaves the size at 0, although 11 bytes were sent. Callers that need the
  // size must take it from a head or a get.
  EXPECT_EQ(put->size_bytes, 0);

  auto got = storage.GetObject(ctx_, put->object_key);  // the full key is not prefixed again
  ASSERT_TRUE(got) << got.error().Message();
  std::string text(std::istreambuf_iterator<char>(*got->first), {});
  EXPECT_EQ(text, "hello world");
  EXPECT_EQ(got->second.size_bytes, 11);
  EXPECT_EQ(got->second.content_type, "text/plain");

  // Another storage without the prefix sees the object at its full key.
  auto head = storage_->HeadObject(ctx_, "tenant-a//x");
  ASSERT_TRUE(head) << head.error().Message();

  // The short key is resolved in the same way as for the put, so the delete reaches "tenant-a//x".
  ASSERT_TRUE(storage.DeleteObject(ctx_, "//x"));
  auto gone = storage.GetObject(ctx_, "//x");
  ASSERT_FALSE(gone);
  // A get on a missing object gives the same error value as a head, so callers can test for one
  // error.
  EXPECT_TRUE(gone.error().Is(files::ErrUploadObjectNotFound()));
}

TEST_F(StorageTest, PutObjectSendsExactlyTheDeclaredLength) {
  std::istringstream short_body("abc");
  // Ten bytes are declared but the stream holds three. The put must fail with both numbers in its
  // text, and the head below shows that no partial object was left behind.
  auto r = storage_->PutObject(ctx_, {.object_key = "short.bin", .size_bytes = 10, .body = &short_body});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("body ended after 3 of 10 bytes"));
  EXPECT_FALSE(storage_->HeadObject(ctx_, "short.bin"));

  // An empty stream with a declared size of 0 is a valid upload and not a short body.
  std::istringstream none;
  ASSERT_TRUE(storage_->PutObject(ctx_, {.object_key = "empty.bin", .size_bytes = 0, .body = &none}));
  auto head = storage_->HeadObject(ctx_, "empty.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size_bytes, 0);
}

TEST_F(StorageTest, MissingObjectIsNotFoundAndCountsAs4xx) {
  // One missing object must raise two counters by one each: the general AWS errors under class
  // 4xx, and the file heads with the result "error".
  const std::map<std::string, std::string> errors{
      {"component", "api"}, {"service", "s3"}, {"operation", "headobject"}, {"error_class", "4xx"}};
  const std::map<std::string, std::string> heads{{"component", "api"}, {"result", "error"}};
  const double errors_before = Metric("app_aws_errors_total", errors);
  const double heads_before = Metric("app_file_head_total", heads);

  auto r = storage_->HeadObject(ctx_, "files/never-uploaded.pdf");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(files::ErrUploadObjectNotFound()));
  EXPECT_EQ(r.error().Message(), "uploaded object not found in storage");
  EXPECT_EQ(Metric("app_aws_errors_total", errors), errors_before + 1);
  EXPECT_EQ(Metric("app_file_head_total", heads), heads_before + 1);
}

TEST_F(StorageTest, OtherFailuresComeBackUnchanged) {
  // The constructor is called directly and does not create the bucket, so this name leads to a
  // bucket that is not there.
  cfg_.Bucket += "-missing";
  FileObjectStorage storage(cfg_, files::storage::ResolveCredentials(cfg_));
  auto r = storage.DeleteObjectTaggingKeys(ctx_, "x", {"gc"});
  ASSERT_FALSE(r);
  // S3 answers 404 for a missing bucket as well as for a missing object. Only the missing object
  // may become the not-found error, otherwise a wrong bucket setting would look like a file that
  // was not uploaded.
  EXPECT_FALSE(r.error().Is(files::ErrUploadObjectNotFound()));
  EXPECT_THAT(r.error().Message(), HasSubstr("NoSuchBucket"));

  // The timeout of zero has run out before the request starts. The error must still be
  // recognisable as the kernel's deadline error.
  auto expired = storage_->HeadObject(kernel::Context::Background().WithTimeout(std::chrono::seconds(0)), "x");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(kernel::ErrDeadlineExceeded()));
}

TEST_F(StorageTest, TaggingReplacesSetsAndDropsKeys) {
  std::istringstream body("x");
  ASSERT_TRUE(storage_->PutObject(ctx_, {.object_key = "t.txt", .size_bytes = 1, .body = &body}));

  // Deleting tag keys is counted here too, since it writes the remaining set back with the same
  // operation.
  const std::map<std::string, std::string> puts{
      {"component", "api"}, {"service", "s3"}, {"operation", "putobjecttagging"}};
  double sent_before = Metric("app_aws_requests_total", puts);
  // Only blank entries: nothing is sent, and it succeeds (on a key that does
  // not even exist).
  ASSERT_TRUE(storage_->PutObjectTagging(ctx_, "no-such-key", {{" ", "v"}, {"k", "  "}}));
  ASSERT_TRUE(storage_->PutObjectTagging(ctx_, "no-such-key", {}));
  ASSERT_TRUE(storage_->DeleteObjectTaggingKeys(ctx_, "no-such-key", {" ", ""}));
  EXPECT_EQ(Metric("app_aws_requests_total", puts), sent_before);

  // Keys and values are trimmed, and a pair with an empty value is dropped while the others are
  // sent. The second pair holds characters that need escaping and must come back unchanged.
  auto tagged = storage_->PutObjectTagging(ctx_, "t.txt", {{" gc ", " temp "}, {"a/b c", "x=y+z@1"}, {"blank", ""}});
  ASSERT_TRUE(tagged) << tagged.error().Message();
  auto tags_of = [&] {
    auto get = storage_->PresignGetObject(ctx_, "t.txt", std::chrono::minutes(1));
    std::string url = *get;
    // Turns ".../t.txt?X-Amz-..." into ".../t.txt?tagging&X-Amz-...", which asks S3 for the tags
    // instead of the content. This changes the query after signing.
    url.insert(url.find('?') + 1, "tagging&");  // moto ignores the signature
    return Call("GET", url, {}).body;
  };
  std::string xml = tags_of();
  EXPECT_THAT(xml, HasSubstr("<Key>gc</Key><Value>temp</Value>"));
  EXPECT_THAT(xml, HasSubstr("<Key>a/b c</Key><Value>x=y+z@1</Value>"));
  EXPECT_THAT(xml, ::testing::Not(HasSubstr("blank")));

  // A key that matches nothing rewrites the same set; a match removes it.
  sent_before = Metric("app_aws_requests_total", puts);
  ASSERT_TRUE(storage_->DeleteObjectTaggingKeys(ctx_, "t.txt", {"other"}));
  // The set is written back even when no key matched, so the counter goes up by exactly one.
  EXPECT_EQ(Metric("app_aws_requests_total", puts), sent_before + 1);
  EXPECT_THAT(tags_of(), HasSubstr("<Key>gc</Key>"));
  ASSERT_TRUE(storage_->DeleteObjectTaggingKeys(ctx_, "t.txt", {" gc "}));
  xml = tags_of();
  EXPECT_THAT(xml, ::testing::Not(HasSubstr("<Key>gc</Key>")));
  // A tagging put replaces the whole set, so the tags that are kept have to be sent again or they
  // would be lost.
  EXPECT_THAT(xml, HasSubstr("<Key>a/b c</Key>"));
}

TEST(StorageBucket, CreatedOnceWithItsRegionAndFoundAfterwards) {
  auto cfg = storagetest::MotoConfig();
  cfg.Region = "eu-central-1";
  cfg.AutoCreateBucket = true;
  const std::map<std::string, std::string> creates{
      {"component", "api"}, {"service", "s3"}, {"operation", "createbucket"}};
  const double before = Metric("app_aws_requests_total", creates);
  // The first run creates the bucket and the second must find it, so two constructions add one
  // create request.
  for (int run = 0; run < 2; ++run) {
    auto made = files::storage::NewFileObjectStorage(kernel::Context::Background(), cfg);
    ASSERT_TRUE(made) << "run " << run << ": " << made.error().Message();
  }
  EXPECT_EQ(Metric("app_aws_requests_total", creates), before + 1);  // the second run found it

  // The bucket lives in the region it was created for.
  FileObjectStorage storage(cfg, files::storage::ResolveCredentials(cfg));
  auto url = storage.PresignGetObject(kernel::Context::Background(), "x", std::chrono::minutes(1));
  ASSERT_TRUE(url);
  // Cuts the presigned address before "/x?", which leaves the address of the bucket, and adds
  // "?location" to ask for its region.
  std::string location = url->substr(0, url->find("/x?")) + "?location";
  EXPECT_THAT(Call("GET", location, {}).body, HasSubstr("eu-central-1"));

  // Creating a bucket that already exists counts as success.
  ASSERT_TRUE(storage.EnsureBucket(kernel::Context::Background()));
}

// us-east-1 is the default region of S3 and needs its own path when a bucket is created.
TEST(StorageBucket, UsEast1CarriesNoLocationConstraint) {
  auto cfg = storagetest::MotoConfig();
  cfg.Region = "us-east-1";
  cfg.AutoCreateBucket = true;
  auto made = files::storage::NewFileObjectStorage(kernel::Context::Background(), cfg);
  // moto refuses a us-east-1 location constraint, so success shows that none was sent.
  ASSERT_TRUE(made) << made.error().Message();
}

TEST(StorageBucket, CreationFailureFailsConstruction) {
  auto cfg = storagetest::MotoConfig();
  cfg.Endpoint = "http://127.0.0.1:1";  // nothing listens there
  cfg.AutoCreateBucket = true;
  auto made = files::storage::NewFileObjectStorage(kernel::Context::Background(), cfg);
  ASSERT_FALSE(made);
  // The operation name must be in the text, so that a failed start shows which step it was.
  EXPECT_THAT(made.error().Message(), HasSubstr("s3 CreateBucket"));

  // The endpoint is still unreachable, yet construction succeeds. Without bucket creation, a bad
  // address does not show at this point.
  cfg.AutoCreateBucket = false;  // nothing is asked of the store then
  EXPECT_TRUE(files::storage::NewFileObjectStorage(kernel::Context::Background(), cfg));
}

TEST_F(StorageTest, PresignLifetimes) {
  // A fixed clock, 08:00 UTC on 1 March 2026, passed to the storage so that expires_at can be
  // compared exactly.
  const auto fixed = std::chrono::sys_days(std::chrono::year{2026} / 3 / 1) + std::chrono::hours(8);
  auto expires_of = [](const std::string& url) {
    // 14 is the length of "X-Amz-Expires=", so the position lands on the first digit.
    auto at = url.find("X-Amz-Expires=") + 14;
    return std::stoll(url.substr(at, url.find('&', at) - at));
  };
  struct Case {
    std::chrono::nanoseconds configured_put, configured_get, given;
    // Expected seconds for both directions, or 0 when put and get differ and the loop supplies
    // 1800 and 300.
    long long want;
  };
  // A given lifetime beats the configured one, and the configured one beats the default of 900
  // seconds. The last row gives 30 days, or 2592000 seconds, and is cut to 604800, the seven days
  // that Signature Version 4 allows at most.
  const Case cases[] = {
      {{}, {}, {}, 900},
      {std::chrono::minutes(30), std::chrono::minutes(5), {}, 0},  // 0: per direction below
      {std::chrono::minutes(30), std::chrono::minutes(5), std::chrono::seconds(42), 42},
      {{}, {}, std::chrono::hours(24 * 30), 604800},
  };
  for (const auto& c : cases) {
    auto cfg = cfg_;
    cfg.PresignPutTTL = c.configured_put;
    cfg.PresignGetTTL = c.configured_get;
    FileObjectStorage storage(cfg, files::storage::ResolveCredentials(cfg), [&] { return fixed; });
    auto put = storage.PresignPutObject(ctx_, {.object_key = "k", .size_bytes = 1, .ttl = c.given});
    auto get = storage.PresignGetObject(ctx_, "k", c.given);
    ASSERT_TRUE(put && get);
    // In the second row nothing is given, so each direction takes its own setting: 30 minutes are
    // 1800 seconds for the put and 5 minutes are 300 for the get.
    long long want_put = c.want ? c.want : 1800;
    long long want_get = c.want ? c.want : 300;
    EXPECT_EQ(expires_of(put->url), want_put);
    // The reported end must agree with the signed lifetime, also after the cut to seven days.
    EXPECT_EQ(put->expires_at, fixed + std::chrono::seconds(want_put));
    EXPECT_EQ(expires_of(*get), want_get);
  }
}

}  // namespace
