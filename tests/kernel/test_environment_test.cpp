// The test script must really provide MariaDB and a local S3: this proves it
// by using both, so a run without them fails instead of passing quietly.
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include "support/environment.hpp"

namespace {

// libcurl may deliver a body in several pieces, so they are appended. Returning a number other
// than the bytes received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends one signed request and returns the HTTP status, or 0 when no response arrived. A transfer
// error is recorded with EXPECT after the cleanup, so the handle and the header list are freed in
// that case too.
long S3Request(const std::string& method, const std::string& url, const std::string& body, std::string* response) {
  const auto& aws = testenv::Aws();
  CURL* curl = curl_easy_init();
  // curl derives the signature from this string together with the key pair passed as user and
  // password.
  std::string sigv4 = "aws:amz:" + aws.region + ":s3";
  std::string userpwd = aws.access_key + ":" + aws.secret_key;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
  // Declares the payload as unsigned, so the signature does not depend on the body.
  struct curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "PUT") {
    // curl keeps this pointer without copying, so body must live until the transfer ends. Setting
    // a body alone would select POST; the custom request set above keeps PUT.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // curl holds on to the header list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  return status;
}

TEST(TestEnvironment, MariaDBAcceptsConnectionsAndDDL) {
  auto db = testenv::FreshDatabase();
  MYSQL* conn = mysql_init(nullptr);
  // The queries below need a live connection, hence ASSERT.
  ASSERT_NE(mysql_real_connect(conn, db.host.c_str(), db.user.c_str(), db.password.c_str(), db.database.c_str(),
                               db.port, nullptr, 0),
            nullptr)
      << mysql_error(conn);
  EXPECT_EQ(mysql_query(conn, "CREATE TABLE probe (id INT PRIMARY KEY)"), 0) << mysql_error(conn);
  EXPECT_EQ(mysql_query(conn, "INSERT INTO probe VALUES (1)"), 0) << mysql_error(conn);
  ASSERT_EQ(mysql_query(conn, "SELECT COUNT(*) FROM probe"), 0);
  MYSQL_RES* res = mysql_store_result(conn);
  MYSQL_ROW row = mysql_fetch_row(res);
  // The text protocol returns column values as strings, so the count is compared with "1".
  EXPECT_STREQ(row[0], "1");
  mysql_free_result(res);
  mysql_close(conn);
}

TEST(TestEnvironment, LocalS3StoresAndReturnsAnObject) {
  const auto& aws = testenv::Aws();
  std::string bucket = aws.endpoint + "/env-probe-bucket";
  std::string ignored;
  std::string location = "<CreateBucketConfiguration><LocationConstraint>" + aws.region +
                         "</LocationConstraint></CreateBucketConfiguration>";
  // The bucket has to exist before an object can be put into it.
  EXPECT_EQ(S3Request("PUT", bucket, location, &ignored), 200) << ignored;
  std::string put;
  EXPECT_EQ(S3Request("PUT", bucket + "/hello.txt", "hello moto", &put), 200) << put;
  std::string got;
  EXPECT_EQ(S3Request("GET", bucket + "/hello.txt", "", &got), 200);
  EXPECT_EQ(got, "hello moto");
}

}  // namespace
