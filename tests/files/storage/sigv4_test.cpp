// The presigned-address signer. The local S3 does not check signatures, so
// these are the tests that catch a wrong one: the published example of
// query-string signing, and botocore's signer (installed with moto) on the
// same upload at the same instant.
#include "files/storage/sigv4.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/storage/file_object_storage.hpp"

namespace {

namespace sigv4 = files::storage::sigv4;
using ::testing::HasSubstr;

TEST(SigV4, PublishedQueryStringExample) {
  sigv4::PresignRequest req;
  req.method = "GET";
  req.scheme = "https";
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = sigv4::EncodePath("/test.txt");
  req.region = "us-east-1";
  req.time = std::chrono::sys_days(std::chrono::year{2013} / 5 / 24);
  req.expires = std::chrono::seconds(86400);
  auto out = sigv4::Presign(req, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->url,
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(out->signed_headers, (std::map<std::string, std::string>{{"host", "examplebucket.s3.amazonaws.com"}}));
}

TEST(SigV4, EncodesKeySegmentsAndRefusesMissingCredentials) {
  EXPECT_EQ(sigv4::EncodePath("/b/./a b+c//ü~_-.txt"), "/b/./a%20b%2Bc//%C3%BC~_-.txt");
  EXPECT_EQ(sigv4::UriEncode("a/b=c", true), "a%2Fb%3Dc");
  sigv4::PresignRequest req;
  req.method = "GET";
  auto out = sigv4::Presign(req, {"key", "", ""});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "no credentials for signing");
}

// botocore's presigned URL for the same request at the same instant.
std::string BotocoreURL(const std::string& url, const std::map<std::string, std::string>& headers,
                        const std::string& token) {
  std::string script =
      "import datetime, sys\n"
      "import botocore.auth as auth\n"
      "from botocore.awsrequest import AWSRequest\n"
      "from botocore.credentials import Credentials\n"
      "auth.get_current_datetime = lambda *a, **k: datetime.datetime(2026, 3, 1, 8, 30, 15)\n"
      "headers = dict(h.split(\":\", 1) for h in sys.argv[3:])\n"
      "req = AWSRequest(method=\"PUT\", url=sys.argv[1], headers=headers)\n"
      "token = sys.argv[2] or None\n"
      "auth.S3SigV4QueryAuth(Credentials(\"AKIDEXAMPLE\", \"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\", token),\n"
      "                      \"s3\", \"eu-central-1\", expires=900).add_auth(req)\n"
      "print(req.url)\n";
  std::string cmd = "python3 -c '" + script + "' '" + url + "' '" + token + "'";
  for (const auto& [name, value] : headers) cmd += " '" + name + ":" + value + "'";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(cmd.c_str(), "r"), &pclose);
  std::string out;
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Param(const std::string& url, const std::string& name) {
  auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return url.substr(at, url.find('&', at) - at);
}

TEST(SigV4, UploadSignatureMatchesBotocore) {
  kernel::config::FileStorageConfig cfg;
  cfg.Provider = "s3";
  cfg.Bucket = "uploads";
  cfg.Region = "eu-central-1";
  cfg.Endpoint = "https://storage.example.test:8443";
  cfg.ForcePathStyle = true;
  cfg.ObjectKeyPrefix = "tenant-a";
  const auto fixed = std::chrono::sys_days(std::chrono::year{2026} / 3 / 1) + std::chrono::hours(8) +
                     std::chrono::minutes(30) + std::chrono::seconds(15);

  for (const std::string token : {"", "FQoGZXIvYXdzEXAMPLE/token+="}) {
    files::storage::FileObjectStorage storage(cfg, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token},
                                              [&] { return fixed; });
    auto put = storage.PresignPutObject(kernel::Context::Background(), {.object_key = "files/2026/03/01/a b.pdf",
                                                                        .content_type = " application/pdf ",
                                                                        .size_bytes = 1048576,
                                                                        .metadata = {{"folder_id", "f1"}}});
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(put->headers, (std::map<std::string, std::string>{{"content-length", "1048576"},
                                                                {"content-type", "application/pdf"},
                                                                {"host", "storage.example.test:8443"},
                                                                {"x-amz-meta-folder_id", "f1"}}));
    const std::string base = put->url.substr(0, put->url.find('?'));
    EXPECT_EQ(base, "https://storage.example.test:8443/uploads/tenant-a/files/2026/03/01/a%20b.pdf");

    std::map<std::string, std::string> sent = put->headers;
    sent.erase("host");
    const std::string theirs = BotocoreURL(base, sent, token);
    ASSERT_FALSE(theirs.empty()) << "botocore did not answer";
    EXPECT_EQ(Param(put->url, "X-Amz-SignedHeaders"), "content-length%3Bcontent-type%3Bhost%3Bx-amz-meta-folder_id");
    EXPECT_EQ(Param(put->url, "X-Amz-Signature"), Param(theirs, "X-Amz-Signature")) << put->url << "\n" << theirs;
    EXPECT_EQ(Param(put->url, "X-Amz-Security-Token"), Param(theirs, "X-Amz-Security-Token"));
    if (token.empty()) {
      EXPECT_EQ(put->url, theirs);
    }
    EXPECT_THAT(put->url, HasSubstr("X-Amz-Credential=AKIDEXAMPLE%2F20260301%2Feu-central-1%2Fs3%2Faws4_request"));
  }
}

}  // namespace
