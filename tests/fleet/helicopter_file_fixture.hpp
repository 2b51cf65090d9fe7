/*
 * Brings up the whole chain behind the helicopter file routes and tears it down in an order that
 * keeps the background thread away from a closed database. UploadedIntent, CreateItem and
 * CreateOne together walk the upload road over HTTP, and the thread moves the stored file to the
 * state it needs on the way. Attachment and Row take the short way through the file manager and
 * the store, for tests that only need existing rows. Requests made with Call carry the session of
 * one signed-in writer. Mount can be called again in a test to put the routes over another
 * service.
 */
#pragma once
// The helicopter master files on a fresh database with the identity, file
// manager and fleet tables and a fresh moto bucket: the file manager service
// (hand-off through its outbox), the helicopter file store, service and
// routes on a loopback server, a signed-in writer with the helicopter keys,
// and a stand-in for the file worker that marks every uploaded file ready.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "files/service_fixture.hpp"
#include "fleet/helicopter_files/helicopter_file_handler.hpp"
#include "fleet/helicopter_files/helicopter_file_repository.hpp"
#include "fleet/helicopter_files/helicopter_file_service.hpp"
#include "helicopter_fixture.hpp"
#include "identity/guards.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace fleettest {

namespace json = boost::json;
using fleet::HelicopterFile;

class HelicopterFileTest : public filestest::ServiceTest {
 protected:
  // The order counts: the base sets up the pool, the tables must exist before the stores are used,
  // and the accounts must exist before Mount, which takes the guards' service from them.
  void SetUp() override {
    filestest::ServiceTest::SetUp();
    service_ = NewService({.outbox = true});
    MigrateFleetTables(*pool_);
    // Users have names: an id shown through the name lookup reads as one.
    names_ = std::make_unique<testenv::WiredUserNames>(pool_);
    helicopters_ = std::make_shared<fleet::HelicopterRepository>(pool_);
    helicopter_service_ = std::make_shared<fleet::HelicopterService>(helicopters_);
    store_ = std::make_shared<fleet::HelicopterFileRepository>(pool_);
    files_ = std::make_shared<fleet::HelicopterFileService>(store_);
    // Without this step the service has no file manager and refuses uploads, creates, cancels and
    // renames.
    files_->WithFileManagerService(service_);
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    Mount(files_);
    writer_ = accounts_->SignIn("writer@x.test", {"helicopter.read", "helicopter.update", "helicopter.delete"});
    // Runs beside the test until stop_ is set, passing over the table about every 50 ms. The
    // result is dropped because the next pass makes up for one that failed.
    worker_ = std::thread([this] {
      while (!stop_) {
        (void)pool_->Exec(ctx_,
                          "UPDATE file_files SET status = 'ready' WHERE status IN ('uploaded', 'processing', "
                          "'validated')");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Drops the statements recorded during set-up, so a test that looks at them does not start
    // with these.
    TakeStatements();
  }

  // The thread is joined first because it uses the pool and the context of the base, which is torn
  // down last. The joinable check covers a set-up that ended before the thread was started; a
  // thread still joinable when destroyed would end the process.
  void TearDown() override {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    server_.reset();
    names_.reset();
    filestest::ServiceTest::TearDown();
  }

  // The routes over service (its file manager as handed in).
  void Mount(std::shared_ptr<fleet::HelicopterFileService> service) {
    // The running server goes down before the handler and the router behind it are replaced.
    server_.reset();
    handler_ = std::make_shared<fleet::HelicopterFileHandler>(service, helicopter_service_, storage_);
    router_ = kernel::http::Router();
    auto v1 = router_.Group("/api/v1");
    // The guards keep this plain pointer, so accounts_ has to outlive the server. It is declared
    // before server_ and so is destroyed after it.
    auto* auth = accounts_->Service();
    fleet::RegisterHelicopterFileRoutes(
        v1, handler_, nullptr,
        {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }});
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  // The counter gives every helicopter its own identifier, D-1, D-2 and so on, so a test only has
  // to choose the designation.
  fleet::Helicopter MakeHelicopter(std::string designation) {
    fleet::Helicopter h;
    h.designation = std::move(designation);
    h.identifier = "D-" + std::to_string(++helicopter_count_);
    h.type = "EC135";
    auto done = helicopters_->Create(ctx_, h);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return h;
  }

  // A ready file in the hidden root attached to the helicopter.
  Id Attachment(const fleet::Helicopter& h, const std::string& name = "doc.pdf") {
    // The number in front, as in \"1-doc.pdf\", keeps the names apart when several files are
    // stored under the same default name.
    files::File f = StoredFile(Root(), std::to_string(++file_count_) + "-" + name);
    auto made = service_->CreateAttachment(ctx_, {.file_id = f.id,
                                                  .ref_type = "helicopter",
                                                  .ref_id = h.id.ToString(),
                                                  .category = std::string("helicopter_file"),
                                                  .actor_id = actor_});
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    // A failure is recorded above and an empty id is returned, since a helper with a return value
    // cannot use a fatal assertion.
    return made ? made->id : Id();
  }

  // A row written through the store as given.
  HelicopterFile Row(const fleet::Helicopter& h, std::string section, std::int64_t position) {
    // Goes past the service, so its rules for sections and positions are not applied. Each row
    // gets an attachment of its own.
    HelicopterFile row{.section = std::move(section),
                       .position = position,
                       .helicopter_id = h.id,
                       .file_attachment_id = Attachment(h)};
    auto done = store_->Create(ctx_, row);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return row;
  }

  using Answer = testhttp::Answer;
  Answer Call(std::string_view method, std::string_view path, const std::string& body = "") {
    return testhttp::AsJSON(testhttp::Do(server_->port(), method, "/api/v1/helicopter-files" + std::string(path),
                                         {writer_.AccessCookieHeader(), {"Content-Type", "application/json"}}, body));
  }
  static std::string Str(const json::value& v) { return testhttp::Str(v); }
  static const json::object& Error(const Answer& a) { return testhttp::FirstError(a); }

  // The size is given apart from any content, so a test can announce sizes such as 0 or -1.
  static json::object UploadItem(const std::string& name, std::int64_t size) {
    return {{"type", "helicopter_file_upload"},
            {"attributes", json::object{{"name", name}, {"content_type", "application/pdf"}, {"size_bytes", size}}}};
  }

  // An upload intent requested through the single upload and its bytes put
  // as a browser puts them; gives the intent id.
  std::string UploadedIntent(const std::string& name, const std::string& bytes = "%PDF-1.4 test") {
    // The announced size is that of the bytes sent afterwards, 13 for the default content.
    auto a = Call("POST", "/upload",
                  json::serialize(json::object{{"data", UploadItem(name, static_cast<std::int64_t>(bytes.size()))}}));
    EXPECT_EQ(a.status, 201) << json::serialize(a.body);
    // Without an intent there are no attributes to read, so the helper stops with an empty id
    // after recording the failure.
    if (a.status != 201) return "";
    const auto& attrs = a.body.at("data").at("attributes").as_object();
    std::map<std::string, std::string> headers;
    // The headers named in the answer have to go along with the upload itself, so they are copied
    // as they are.
    if (attrs.contains("required_headers")) {
      for (const auto& [k, v] : attrs.at("required_headers").as_object()) headers[std::string(k)] = Str(v);
    }
    auto put = storagetest::Call(Str(attrs.at("method")), Str(attrs.at("upload_url")), headers, bytes);
    EXPECT_EQ(put.status, 200);
    return Str(attrs.at("upload_intent_uuid"));
  }

  static json::object CreateItem(const std::string& intent, const Id& helicopter, const std::string& section,
                                 const std::string& file_name) {
    // Intent and section are taken as plain text so that a test can also send values the route has
    // to refuse.
    return {{"type", "helicopter_file_create"},
            {"attributes", json::object{{"upload_intent_uuid", intent},
                                        {"helicopter_id", helicopter.ToString()},
                                        {"section", section},
                                        {"file_name", file_name}}}};
  }

  // POST /create with one object; the longest such wait is kept.
  Answer CreateOne(const json::object& item) {
    // The steady clock is not moved by changes to the system time, so the measured wait cannot
    // come out negative.
    const auto started = std::chrono::steady_clock::now();
    auto a = Call("POST", "/create", json::serialize(json::object{{"data", item}}));
    longest_create_ = std::max(longest_create_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - started));
    return a;
  }

  // Gives the 32 digits without hyphens, ready to follow 0x in a statement that compares with a
  // binary(16) column.
  static std::string Hex(const Id& id) {
    std::string text = id.ToString();
    std::erase(text, '-');
    return text;
  }

  std::shared_ptr<fleet::HelicopterRepository> helicopters_;
  std::shared_ptr<fleet::HelicopterService> helicopter_service_;
  std::shared_ptr<fleet::HelicopterFileRepository> store_;
  std::shared_ptr<fleet::HelicopterFileService> files_;
  std::shared_ptr<fleet::HelicopterFileHandler> handler_;
  std::unique_ptr<testenv::WiredUserNames> names_;
  std::unique_ptr<testauth::Accounts> accounts_;
  kernel::http::Router router_;
  std::unique_ptr<testhttp::TestServer> server_;
  testauth::SignedIn writer_;
  std::chrono::milliseconds longest_create_{0};

 private:
  std::thread worker_;
  // Written by the test's thread and read by the worker's, hence atomic.
  std::atomic<bool> stop_ = false;
  int helicopter_count_ = 0;
  int file_count_ = 0;
};

}  // namespace fleettest
