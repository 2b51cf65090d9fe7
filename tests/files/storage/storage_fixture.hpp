#pragma once
// What the object storage tests share: a fresh bucket on the test run's moto
// per test, a plain HTTP client that plays the browser, and metric readings.
#include <curl/curl.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "files/storage/file_object_storage.hpp"
#include "kernel/metrics.hpp"
#include "support/environment.hpp"
#include "support/metrics.hpp"

namespace storagetest {

// Storage settings for moto with a bucket name no other test uses.
inline kernel::config::FileStorageConfig MotoConfig() {
  static std::mt19937_64 rng{std::random_device{}()};
  const auto& aws = testenv::Aws();
  kernel::config::FileStorageConfig cfg;
  cfg.Provider = "s3";
  cfg.Bucket = "oskren-t-" + std::to_string(rng() % 1000000000000ULL);
  cfg.Region = aws.region;
  cfg.Endpoint = aws.endpoint;
  cfg.AccessKeyID = aws.access_key;
  cfg.SecretAccessKey = aws.secret_key;
  cfg.ForcePathStyle = true;
  cfg.AllowInsecureEndpoint = true;
  return cfg;
}

struct Reply {
  long status = 0;
  std::string body;
};

// One request as a browser would send it: exactly these headers and body.
inline Reply Call(const std::string& method, const std::string& url, const std::map<std::string, std::string>& headers,
                  const std::optional<std::string>& body = std::nullopt) {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : headers) {
    if (name == "host" || name == "content-length") continue;  // curl derives both, as browsers do
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  if (body) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// The sum over the series of counter name whose labels include want; 0 when
// there are none. Summed, not the first match: a family's series (one per
// result, say) come in no fixed order, and a new one may reorder them.
inline double Metric(const std::string& name, const prometheus::Labels& want) { return testmetrics::Sum(name, want); }

// A storage on a bucket of its own, created for the test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = MotoConfig();
    cfg_.AutoCreateBucket = true;
    auto made = files::storage::NewFileObjectStorage(kernel::Context::Background(), cfg_);
    ASSERT_TRUE(made) << made.error().Message();
    storage_ = *made;
  }

  kernel::Context ctx_ = kernel::Context::Background().WithTimeout(std::chrono::seconds(20));
  kernel::config::FileStorageConfig cfg_;
  std::shared_ptr<files::storage::FileObjectStorage> storage_;
};

}  // namespace storagetest
