#pragma once
// A small S3 stand-in on a loopback port for the whole application: it keeps
// objects in memory (path-style keys), answers HEAD, GET, PUT and DELETE of
// objects, the tagging calls and the bucket's look-up, and fails the k-th
// call it is asked on purpose, with a 500 whose text no client may see.
//
//   testenv::FakeStore store;
//   cfg.FileStorage = store.Config();            // bucket "oskren-files", path style
//   store.Put("oskren-files/files/a.pdf", 1024, "application/pdf");
//   store.FailCall(2);                           // the second call from now fails
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kernel/config.hpp"
#include "kernel/http/router.hpp"
#include "support/environment.hpp"
#include "support/server_support.hpp"

namespace testenv {

class FakeStore {
 public:
  static constexpr std::string_view kMarker = "[injected store failure]";

  FakeStore() {
    auto handler = [this](kernel::http::Exchange& ex) -> kernel::Result<void> { return Serve(ex); };
    router_.Get("/*", {handler});  // and HEAD
    for (const char* method : {"PUT", "POST", "DELETE"}) router_.Add(method, "/*", {handler});
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  kernel::config::FileStorageConfig Config() const {
    kernel::config::FileStorageConfig cfg;
    cfg.Provider = "s3";
    cfg.Bucket = "oskren-files";
    cfg.Region = "eu-central-1";
    cfg.Endpoint = "http://127.0.0.1:" + std::to_string(server_->port());
    cfg.AccessKeyID = "fake";
    cfg.SecretAccessKey = "fake";
    cfg.ForcePathStyle = true;
    cfg.AllowInsecureEndpoint = true;
    return cfg;
  }

  // An object as an uploader leaves it: key is the path as the storage
  // writes it, the bucket first ("oskren-files/files/a.pdf").
  void Put(const std::string& key, std::size_t size, const std::string& content_type) {
    std::lock_guard lock(mu_);
    objects_[key] = {std::string(size, 'x'), content_type};
  }

  // Fails the k-th counted call from now on (tagging calls are not counted,
  // they run after the answer); 0 fails none. Resets the count.
  void FailCall(int k) {
    std::lock_guard lock(mu_);
    fail_at_ = k;
    calls_ = 0;
    fired_ = false;
    fired_method_.clear();
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // The method of the call that failed ("" before one did).
  std::string FiredMethod() const {
    std::lock_guard lock(mu_);
    return fired_method_;
  }

 private:
  struct Object {
    std::string body;
    std::string content_type;
  };

  kernel::Result<void> Serve(kernel::http::Exchange& ex) {
    const auto& req = ex.Req();
    const std::string key = req.path.size() > 1 ? req.path.substr(1) : std::string();
    const bool tagging = req.query.find("tagging") != std::string::npos;
    std::lock_guard lock(mu_);
    if (!tagging && ++calls_ == fail_at_) {
      fired_ = true;
      fired_method_ = req.method;
      ex.Res().Send(500, "application/xml",
                    "<Error><Code>InternalError</Code><Message>" + std::string(kMarker) + "</Message></Error>");
      return {};
    }
    if (tagging) {
      ex.Res().Send(200, "application/xml", req.method == "GET" ? "<Tagging><TagSet></TagSet></Tagging>" : "");
      return {};
    }
    if (key.find('/') == std::string::npos) {  // the bucket itself
      ex.Res().Send(200, "application/xml", "");
      return {};
    }
    if (req.method == "PUT") {
      objects_[key] = {req.body, std::string(req.Header("Content-Type").value_or("application/octet-stream"))};
      ex.Res().headers.Set("ETag", "\"fake-etag\"");
      ex.Res().Send(200, "application/xml", "");
      return {};
    }
    if (req.method == "DELETE") {
      objects_.erase(key);
      ex.Res().Send(204, "application/xml", "");
      return {};
    }
    const auto found = objects_.find(key);
    if (found == objects_.end()) {
      ex.Res().Send(404, "application/xml", "<Error><Code>NoSuchKey</Code></Error>");
      return {};
    }
    ex.Res().headers.Set("ETag", "\"fake-etag\"");
    ex.Res().headers.Set("Last-Modified", "Mon, 05 Jan 2026 10:00:00 GMT");
    ex.Res().Send(200, found->second.content_type, found->second.body);
    return {};
  }

  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  int fail_at_ = 0;
  int calls_ = 0;
  bool fired_ = false;
  std::string fired_method_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
};

}  // namespace testenv
