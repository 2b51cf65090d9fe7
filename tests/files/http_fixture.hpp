/*
 * Runs real requests against a local server and reads back the JSON answers. SetUp builds the
 * service, then the accounts, then mounts the routes and signs in the writer; Mount needs the
 * service, storage, hub and accounts in place and may be called again with other lookups. An
 * upload takes three steps: IntentOf posts an intent, puts the bytes at the URL it gets back, and
 * returns the id that CreateBody places in the create request. MakeReady then moves the stored
 * file on without a worker. The fakes and the hub are shared with the handlers, so a test can fill
 * or use them while the server is up.
 */
#pragma once
// The file manager's routes over HTTP on a loopback server, against the
// service fixture's database and bucket, with a signed-in writer holding
// every file manager key (and the update keys of helicopters and bases), fake
// record lookups for the image endpoints and a hub behind the event stream.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "core/middleware/middleware.hpp"
#include "files/file_handler.hpp"
#include "files/tree/folder_handler.hpp"
#include "files/routes.hpp"
#include "identity/guards.hpp"
#include "service_fixture.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace filestest {

namespace json = boost::json;

class FakeHelicopters final : public files::HelicopterLookup {
 public:
  kernel::Result<std::optional<files::HelicopterRecord>> GetByID(const kernel::Context&, const Id& id) override {
    // An unknown id is a successful result holding an empty optional, not an error, so the
    // handlers see "no such record" rather than a failed lookup.
    if (auto it = records.find(id); it != records.end()) return std::optional(it->second);
    return std::optional<files::HelicopterRecord>();
  }
  std::map<Id, files::HelicopterRecord> records;
};

class FakeBases final : public files::BaseLookup {
 public:
  kernel::Result<std::optional<files::BaseRecord>> GetBaseByID(const kernel::Context&, const Id& id,
                                                               std::string_view category) override {
    // The stored category must match as well as the id: a base kept under "a" and asked for under
    // "b" comes back empty, just like an unknown id.
    if (auto it = records.find(id); it != records.end() && it->second.first == category) {
      return std::optional(it->second.second);
    }
    return std::optional<files::BaseRecord>();
  }
  // Keyed by base id; the pair holds the category first, then the record to answer with.
  std::map<Id, std::pair<std::string, files::BaseRecord>> records;
};

class FakeUsers final : public files::UserLookup {
 public:
  kernel::Result<std::optional<files::UserRecord>> GetByID(const kernel::Context&, const Id& id) override {
    if (auto it = records.find(id); it != records.end()) return std::optional(it->second);
    return std::optional<files::UserRecord>();
  }
  std::map<Id, files::UserRecord> records;
};

class HTTPTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service_ = NewService({.outbox = true});
    testauth::MigrateIdentityTables(*pool_);
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    files::ImageRecordLookups lookups{.helicopters = helicopters_, .bases = bases_, .users = users_};
    // The permission check goes to the real accounts service, unlike the record lookups. The
    // lambda keeps a raw pointer, so accounts_ must outlive the handlers.
    auto* auth = accounts_->Service();
    lookups.permissions = [auth](const kernel::Context& c, const Id& user, std::string_view key) {
      return auth->HasPermission(c, user, key);
    };
    Mount(lookups);
    writer_ = accounts_->SignIn("writer@x.test", {"file_manager.read", "file_manager.create", "file_manager.update",
                                                   "file_manager.delete", "helicopter.update", "base.update"});
  }

  void Mount(files::ImageRecordLookups lookups) {
    // Drops the running server before the handlers and router it was built on are replaced. The
    // new one may listen on another port, which is why Call asks for the port each time.
    server_.reset();
    // The handlers read events_options_ here, so a later change to it takes effect at the next
    // Mount. The hub stays the same across mounts unless a test replaces hub_.
    handlers_ = {std::make_shared<files::FileManagerFileHandler>(service_, storage_, std::move(lookups)),
                 std::make_shared<files::FileManagerAttachmentHandler>(service_),
                 std::make_shared<files::FileManagerFolderHandler>(service_, storage_),
                 std::make_shared<files::FileManagerEventsHandler>(hub_, events_options_)};
    router_ = kernel::http::Router();
    // The API's answer step, as the application mounts it: a dependency's
    // failure is answered as a failure.
    auto v1 = router_.Group("/api/v1", {core::middleware::DependencyFailureAnswers()});
    auto* auth = accounts_->Service();
    files::RegisterFileManagerRoutes(
        v1, handlers_,
        {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }});
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  using Answer = testhttp::Answer;
  // The path is relative to the file manager's prefix: "/files/upload" becomes
  // "/api/v1/file-manager/files/upload". The caller's access cookie decides who is asking.
  Answer Call(const testauth::SignedIn& who, std::string_view method, std::string_view path,
              const std::string& body = "") {
    return testhttp::AsJSON(testhttp::Do(server_->port(), method, "/api/v1/file-manager" + std::string(path),
                                         {who.AccessCookieHeader(), {"Content-Type", "application/json"}}, body));
  }
  static std::string Str(const json::value& v) { return testhttp::Str(v); }
  static const json::object& Error(const Answer& a) { return testhttp::FirstError(a); }

  // An intent for name, its bytes put as a browser does; gives the intent id.
  std::string Intent(const std::string& name, const std::string& type = "text/plain",
                     const std::string& bytes = "hello", const std::string& route = "/files/upload") {
    return IntentOf(writer_, name, type, bytes, route);
  }
  std::string IntentOf(const testauth::SignedIn& who, const std::string& name, const std::string& type,
                       const std::string& bytes = "x", const std::string& route = "/files/upload") {
    // The declared size is taken from the bytes themselves, so the intent and the upload agree:
    // "hello" declares 5.
    json::object attrs{{"name", name}, {"content_type", type}, {"size_bytes", bytes.size()}};
    json::value body{{"data", json::array{json::object{{"type", "file_manager_file_upload_intent"},
                                                       {"attributes", attrs}}}}};
    auto a = Call(who, "POST", route, json::serialize(body));
    EXPECT_EQ(a.status, 201) << json::serialize(a.body);
    // EXPECT_EQ does not stop the helper, so a refused intent returns an empty id here instead of
    // reading attributes the answer lacks.
    if (a.status != 201) return "";
    const auto& attrs_out = a.body.at("data").at(0).at("resource").at("attributes").as_object();
    std::map<std::string, std::string> headers;
    if (attrs_out.contains("required_headers")) {
      for (const auto& [k, v] : attrs_out.at("required_headers").as_object()) {
        headers[std::string(k)] = std::string(v.as_string());
      }
    }
    // The bytes go straight to the answered URL with the answered method and headers, not through
    // the API server.
    auto put = storagetest::Call(std::string(attrs_out.at("method").as_string()),
                                 std::string(attrs_out.at("upload_url").as_string()), headers, bytes);
    EXPECT_EQ(put.status, 200);
    return std::string(attrs_out.at("upload_intent_uuid").as_string());
  }

  // The text is joined without escaping, so a quote or backslash in name must already be escaped.
  // A non-empty extra follows the name's closing quote and must start with a comma, as in ,"k":1.
  static std::string CreateBody(const std::string& intent, const std::string& name, const std::string& extra = "") {
    return R"({"data":[{"type":"file_manager_file_create","attributes":{"upload_intent_uuid":")" + intent +
           R"(","name":")" + name + "\"" + extra + "}}]}";
  }

  // The worker's moves up to "ready".
  void MakeReady(const std::string& file_id) {
    // Dereferences the parse result unchecked, so file_id must be a valid id.
    auto id = *Id::Parse(file_id);
    for (auto [from, to] : {std::pair{"uploaded", "processing"}, std::pair{"processing", "validated"}}) {
      ASSERT_TRUE(file_store_->TransitionStatus(ctx_, {.id = id, .expected_from = from, .to = to}));
    }
    // The last move is written straight to the row and bypasses the store's expected_from check.
    Run("UPDATE file_files SET status = 'ready' WHERE id = 0x" + HexOf(id));
  }
  // Gives the 32 hex digits that follow 0x in an SQL literal; the dashes of the text form would
  // break it.
  static std::string HexOf(const Id& id) {
    std::string text = id.ToString();
    std::erase(text, '-');
    return text;
  }

  // The event stream's hub; a fixture may shorten the heartbeat before SetUp.
  std::shared_ptr<files::Hub> hub_ = files::NewHub(files::kFileStatusHubBuffer);
  files::FileEventsOptions events_options_;
  std::unique_ptr<testauth::Accounts> accounts_;
  std::shared_ptr<FakeHelicopters> helicopters_ = std::make_shared<FakeHelicopters>();
  std::shared_ptr<FakeBases> bases_ = std::make_shared<FakeBases>();
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  files::FileManagerHandlers handlers_;
  kernel::http::Router router_;
  // Declared after the accounts, handlers and router, so it is destroyed before them at the end of
  // a test.
  std::unique_ptr<testhttp::TestServer> server_;
  testauth::SignedIn writer_;
};

}  // namespace filestest
