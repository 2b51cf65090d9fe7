// The file status event stream over HTTP, read byte by byte with a raw
// client: its headers and frames, replay and filters, refusals, delivery of
// the worker's rows through the poller, the end of a stream whose client
// left, many open streams on few workers, the mounts of other areas under
// the default middleware chain, and the file manager's route table.
#include <gtest/gtest.h>

#include <cctype>

#include "core/middleware/middleware.hpp"
#include "core/routes/routes.hpp"
#include "files/events/status_poller.hpp"
#include "files/http_fixture.hpp"
#include "files/events/status_rows.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using files::Id;
using testhttp::Conn;

// A line starting with a colon is a comment in the event stream format and the blank line ends the
// frame, so an event source client ignores it. The tests use it as the sign that a stream is open.
constexpr std::string_view kConnected = ": connected\n\n";

// Tests publish straight into the fixture's hub and look for the resulting bytes on a raw
// connection. Open returns after the greeting, so a Publish that follows it is expected to find
// the stream subscribed; the counts asserted on Publish depend on that order.
class EventStreamTest : public filestest::HTTPTest {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the short beat is in place before any
  // SetUp can read the options. At 200 ms, waits for a ping or for a dropped client fit easily
  // into the tests' 5 s limits.
  EventStreamTest() { events_options_.heartbeat = 200ms; }

  // A stream opened on its own connection; nullptr (and a failure) when it
  // did not greet.
  std::unique_ptr<Conn> Open(const testauth::SignedIn& who, const std::string& query = "",
                             std::vector<std::pair<std::string, std::string>> headers = {}, std::uint16_t port = 0,
                             const std::string& path = "/api/v1/file-manager/events") {
    // Port 0 stands for the fixture's own server; a test that starts a second server passes that
    // one's port.
    auto conn = std::make_unique<Conn>(port ? port : server_->port());
    headers.push_back(who.AccessCookieHeader());
    conn->Send(testhttp::RequestText("GET", path + query, headers));
    if (!conn->ReadUntil(kConnected, 5s)) {
      // A fatal gtest assertion cannot be used in a function that returns a value, so the failure
      // is recorded and nullptr handed back. Callers must check the pointer before they read from
      // it.
      ADD_FAILURE() << "no greeting: " << conn->Raw();
      return nullptr;
    }
    return conn;
  }

  // The status, type and time are fixed so that a test can compare a whole frame byte for byte.
  // Without a folder the frame carries "folder_id":null.
  static files::FileStatusEvent Event(const std::string& name, const std::string& file,
                                      std::optional<std::string> folder = std::nullopt) {
    return {.file_uuid = file,
            .folder_uuid = std::move(folder),
            .status = "ready",
            .name = name,
            .mime_type = "application/pdf",
            .updated_at = "2026-12-17T08:00:00Z"};
  }
  // The result counts the streams the event reached: 0 with none open, 1 with one matching stream,
  // 24 with the user's 24 streams open.
  int Publish(const testauth::SignedIn& who, const files::FileStatusEvent& e) {
    return hub_->PublishToUsers({who.user.id.ToString()}, e);
  }
  // The quotes around the name keep one name from matching inside a longer one. The name is not
  // escaped, so it must hold no characters that JSON would escape.
  static std::string NameKey(const std::string& name) { return "\"name\":\"" + name + "\""; }

  // gtest builds a new fixture object for each test, so these ids are fresh in each one and stay
  // the same throughout it.
  const std::string a_ = kernel::uuidv7::MustNew().ToString();
  const std::string b_ = kernel::uuidv7::MustNew().ToString();
  const std::string c_ = kernel::uuidv7::MustNew().ToString();
  const std::string d_ = kernel::uuidv7::MustNew().ToString();
  const std::string folder_ = kernel::uuidv7::MustNew().ToString();
};

TEST_F(EventStreamTest, TheStreamGreetsThenReplaysThenSendsLiveEventsInItsFrames) {
  ASSERT_EQ(Publish(writer_, Event("before.pdf", a_)), 0);  // retained for the stream to come
  // The client offers compression on purpose: without the offer, the later check for a missing
  // Content-Encoding would prove nothing.
  auto conn = Open(writer_, "", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(conn);
  // The line ends stand outside the raw string literals, because inside one a \n would be two
  // characters and not a line break.
  const std::string replayed =
      "event: file.updated\ndata: {\"file_id\":\"" + a_ +
      R"(","status":"ready","folder_id":null,"name":"before.pdf","mime_type":"application/pdf","updated_at":"2026-12-17T08:00:00Z"})"
      "\n\n";
  ASSERT_TRUE(conn->ReadUntil(replayed, 5s)) << conn->Raw();
  const std::string& raw = conn->Raw();
  // With a start position of 0, rfind tries that position alone, so this is a test for a prefix.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  // The line breaks on both sides make each entry match a complete header line; a content type
  // with a charset appended, for instance, would fail.
  for (const char* header :
       {"\r\nContent-Type: text/event-stream\r\n", "\r\nCache-Control: no-cache, no-transform\r\n",
        "\r\nConnection: keep-alive\r\n", "\r\nX-Accel-Buffering: no\r\n", "\r\nTransfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(raw.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(raw.find("Content-Encoding"), std::string::npos);
  EXPECT_LT(raw.find(kConnected), raw.find(replayed));

  // The blanks around the file id, folder id and name must be gone from the frame below, and the
  // failure reason must not appear in it at all.
  auto live = Event("  live.pdf ", " " + b_ + " ", " " + folder_ + " ");
  live.failure_reason = "not sent";
  EXPECT_EQ(Publish(writer_, live), 1);
  ASSERT_TRUE(conn->ReadUntil(
      "event: file.updated\ndata: {\"file_id\":\"" + b_ + R"(","status":"ready","folder_id":")" + folder_ +
          R"(","name":"live.pdf","mime_type":"application/pdf","updated_at":"2026-12-17T08:00:00Z"})"
          "\n\n",
      5s))
      << conn->Raw();
  EXPECT_EQ(conn->Raw().find("not sent"), std::string::npos);
  // The JSON key "file_id": does not trip this search, since a quote stands between its id and the
  // colon. What would match is an id field of the event stream format.
  EXPECT_EQ(conn->Raw().find("id:"), std::string::npos);
  EXPECT_EQ(conn->Raw().find("retry:"), std::string::npos);
}

TEST_F(EventStreamTest, FiltersPickFilesAndFoldersAndEachStreamKeepsItsOwn) {
  // The folder filter is sent in upper case with an encoded blank in front, while the events carry
  // the id as generated; e1 and e2 arrive only if neither difference counts.
  std::string upper = folder_;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto by_folder = Open(writer_, "?folder_id=%20" + upper);
  // Both parameters add to one set of files. The empty and blank entries between the commas are
  // dropped and not refused, which leaves a_, b_ and c_; e2 names d_ and so must stay out of this
  // stream.
  auto by_files = Open(writer_, "?file_id=" + a_ + "&file_ids=" + b_ + ",,%20" + c_ + "%20,");
  ASSERT_TRUE(by_folder && by_files);

  const std::string other_folder = kernel::uuidv7::MustNew().ToString();
  Publish(writer_, Event("e1", a_, folder_));
  Publish(writer_, Event("e2", d_, folder_));
  Publish(writer_, Event("e3", b_));                // no folder
  Publish(writer_, Event("e4", c_, other_folder));  // another folder
  Publish(writer_, Event("e5", " ", folder_));      // no file: never published
  // This event passes both filters and is published after the others. Once a stream has shown it,
  // an earlier event missing there was filtered out and is not merely late.
  Publish(writer_, Event("last", a_, folder_));
  ASSERT_TRUE(by_folder->ReadUntil(NameKey("last"), 5s));
  ASSERT_TRUE(by_files->ReadUntil(NameKey("last"), 5s));
  for (auto [conn, name, wanted] : std::vector<std::tuple<Conn*, std::string, bool>>{{by_folder.get(), "e1", true},
                                                                                     {by_folder.get(), "e2", true},
                                                                                     {by_folder.get(), "e3", false},
                                                                                     {by_folder.get(), "e4", false},
                                                                                     {by_files.get(), "e1", true},
                                                                                     {by_files.get(), "e2", false},
                                                                                     {by_files.get(), "e3", true},
                                                                                     {by_files.get(), "e4", true},
                                                                                     {by_folder.get(), "e5", false},
                                                                                     {by_files.get(), "e5", false}}) {
    SCOPED_TRACE(name + (conn == by_folder.get() ? " by folder" : " by files"));
    EXPECT_EQ(conn->Raw().find(NameKey(name)) != std::string::npos, wanted);
  }
}

TEST_F(EventStreamTest, BadFiltersAreRefusedAndOpenNoStream) {
  const std::string good = kernel::uuidv7::MustNew().ToString();
  struct Case {
    std::string query;
    std::string detail;
    std::string pointer;
  };
  // A bad file_id is reported under /query/file_ids, the same pointer as a bad file_ids entry. The
  // third id lacks its first character, 35 instead of 36, and the last case shows that the folder
  // is checked before the files.
  for (const auto& c : std::vector<Case>{
           {"?folder_id=not-a-uuid", "folder_id is invalid UUID", "/query/folder_id"},
           {"?file_ids=" + good + ",zz", "file_id/file_ids contains invalid UUID", "/query/file_ids"},
           {"?file_id=" + good.substr(1), "file_id/file_ids contains invalid UUID", "/query/file_ids"},
           {"?folder_id=bad&file_id=bad", "folder_id is invalid UUID", "/query/folder_id"},
       }) {
    SCOPED_TRACE(c.query);
    auto a = Call(writer_, "GET", "/events" + c.query);
    ASSERT_EQ(a.status, 422) << json::serialize(a.body);
    EXPECT_EQ(Str(Error(a).at("title")), "Validation error");
    EXPECT_EQ(Str(Error(a).at("detail")), c.detail);
    EXPECT_EQ(Str(Error(a).at("code")), "FILE_MANAGER_VALIDATION_FAILED");
    EXPECT_EQ(Str(Error(a).at("source").at("pointer")), c.pointer);
    // The refusal has to come before the handler subscribes, or a rejected request would leave an
    // entry in the hub.
    EXPECT_EQ(hub_->Subscriptions(writer_.user.id.ToString()), 0u);
  }
}

TEST_F(EventStreamTest, GuardsAndMissingPiecesAnswerBeforeAnyStream) {
  // This account is signed in but lacks the file manager's read permission, hence 403; the request
  // without a cookie gets 401. The reader further down shows that file_manager.read alone opens a
  // stream.
  auto stranger = accounts_->SignIn("stranger@x.test", {"user.read"});
  auto refused = Call(stranger, "GET", "/events");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Error(refused).at("detail"), "insufficient permission");
  auto anonymous = testhttp::Do(server_->port(), "GET", "/api/v1/file-manager/events");
  EXPECT_EQ(anonymous.status, 401);
  auto reader = accounts_->SignIn("reader@x.test", {"file_manager.read"});
  EXPECT_TRUE(Open(reader));

  // Without a hub, and without a signed-in user behind the route's guard.
  kernel::http::Router bare;
  auto group = bare.Group("/api/v1/file-manager");
  // This guard lets requests through without putting a user in the exchange, so the answers below
  // come from the handler's own checks.
  auto pass = [](kernel::http::Exchange& ex) { return ex.Next(); };
  auto no_hub = bare.Group("/no-hub");
  files::MountFileEvents(no_hub, std::make_shared<files::FileManagerEventsHandler>(nullptr), pass);
  files::MountFileEvents(group, handlers_.events, pass);
  testhttp::TestServer srv(bare);
  struct Case {
    std::string path;
    int status;
    std::string title, detail, code;
  };
  // Neither request has a user, yet the first is answered 503 and not 401: the handler looks for
  // its hub before it looks for the user.
  for (const auto& c : std::vector<Case>{
           {"/no-hub/events", 503, "Service unavailable", "file events stream is not configured",
            "FILE_MANAGER_ACTION_FAILED"},
           {"/api/v1/file-manager/events", 401, "Unauthorized", "invalid user context", "USER_UNAUTHORIZED"}}) {
    SCOPED_TRACE(c.path);
    auto r = testhttp::Do(srv.port(), "GET", c.path);
    ASSERT_EQ(r.status, c.status) << r.body;
    const json::value body = json::parse(r.body);
    const auto& error = body.at("errors").at(0);
    EXPECT_EQ(Str(error.at("title")), c.title);
    EXPECT_EQ(Str(error.at("detail")), c.detail);
    EXPECT_EQ(Str(error.at("code")), c.code);
    // The error body carries the status as a string, not as a number.
    EXPECT_EQ(Str(error.at("status")), std::to_string(c.status));
  }
}

TEST_F(EventStreamTest, AUsersStreamNeverCarriesAnotherUsersEvents) {
  auto reader = accounts_->SignIn("reader@x.test", {"file_manager.read"});
  auto mine = Open(writer_);
  auto theirs = Open(reader);
  ASSERT_TRUE(mine && theirs);
  // Both events name the same file, so the user id is the one thing that can keep them apart.
  EXPECT_EQ(Publish(reader, Event("for-reader", a_)), 1);
  EXPECT_EQ(Publish(writer_, Event("for-writer", a_)), 1);
  ASSERT_TRUE(mine->ReadUntil(NameKey("for-writer"), 5s));
  ASSERT_TRUE(theirs->ReadUntil(NameKey("for-reader"), 5s));
  // The reader's own event went out before the writer's, so reading it says nothing about a leak
  // that might follow. This later event does: once it is here, the writer's would have been too.
  Publish(reader, Event("last", a_));
  ASSERT_TRUE(theirs->ReadUntil(NameKey("last"), 5s));
  EXPECT_EQ(mine->Raw().find("for-reader"), std::string::npos);
  EXPECT_EQ(theirs->Raw().find("for-writer"), std::string::npos);
}

TEST_F(EventStreamTest, AnUploadAndTheWorkersRowsReachTheStreamThroughThePoller) {
  core::tasks::BackgroundTasks tasks;
  // The test never calls Publish. It starts a poller on the fixture's store and hub, and waits for
  // the events of the upload and of the row written below.
  files::StartStatusPoller(
      ctx_, std::make_shared<files::StatusPoller>(file_store_, hub_, std::nullopt, files::StatusPollerConfig{}), tasks,
      kernel::log::Default());
  auto conn = Open(writer_);
  ASSERT_TRUE(conn);

  auto intent = Intent("scan.txt");
  auto made = Call(writer_, "POST", "/files/create", CreateBody(intent, "scan.txt"));
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const std::string file = Str(made.body.at("data").at(0).at("resource").at("id"));
  // The expected text stops after the status, so the folder, name and time of this event are left
  // open.
  const std::string uploaded = "{\"file_id\":\"" + file + R"(","status":"uploaded",)";
  ASSERT_TRUE(conn->ReadUntil(uploaded, 3s)) << conn->Raw();

  filestest::WriteWorkerRow(
      ctx_, *pool_,
      {.file_id = *Id::Parse(file), .user_id = writer_.user.id, .status = "processing", .name = "scan.txt"});
  ASSERT_TRUE(conn->ReadUntil("{\"file_id\":\"" + file + R"(","status":"processing",)", 3s)) << conn->Raw();
  EXPECT_NE(conn->Raw().find(R"("mime_type":"text/plain")"), std::string::npos);
  // The poller is stopped while the store and hub it works on are still alive in the fixture.
  tasks.StopAll();
}

TEST_F(EventStreamTest, AStreamWhoseClientLeftIsClosedAtTheNextHeartbeat) {
  // Leaving the inner block destroys the connection and so closes the socket. The server notices
  // when it next writes, so the subscription goes after a delay and the check has to poll for it.
  const std::string user = writer_.user.id.ToString();
  {
    auto conn = Open(writer_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ReadUntil(": ping\n\n", 5s));
    EXPECT_EQ(hub_->Subscriptions(user), 1u);
  }
  EXPECT_TRUE(filestest::Eventually([&] { return hub_->Subscriptions(user) == 0; }));

  // HEAD answers the headers and leaves no subscription behind.
  auto head = testhttp::Do(server_->port(), "HEAD", "/api/v1/file-manager/events", {writer_.AccessCookieHeader()});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.H("Content-Type"), "text/event-stream");
  EXPECT_TRUE(filestest::Eventually([&] { return hub_->Subscriptions(user) == 0; }));
}

TEST_F(EventStreamTest, FarMoreOpenStreamsThanWorkersLeaveOrdinaryRequestsServed) {
  kernel::http::Router app;
  core::routes::RouteDependencies deps;
  auto* auth = accounts_->Service();
  deps.route_files[core::routes::RouteSlot::FileManager].push_back([this, auth](kernel::http::Router& v1) {
    // The file manager's routes are registered with the real sign-in and permission guards, so the
    // streams and the listing below pass the same checks as in the application.
    files::RegisterFileManagerRoutes(v1, handlers_, {identity::AuthRequired(auth), [auth](std::string key) {
                                                       return identity::PermissionRequired(auth, key);
                                                     }});
  });
  core::routes::RegisterRoutes(app, deps);
  // With 3 workers, a stream that held one for as long as it is open would leave none for the
  // fourth, and its Open would fail after 5 s. All 24 must greet, and two ordinary requests must
  // still be answered.
  testhttp::TestServer small(app, {.worker_threads = 3});

  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 24; ++i) {
    streams.push_back(Open(writer_, "", {}, small.port()));
    ASSERT_TRUE(streams.back());
  }
  EXPECT_EQ(testhttp::Do(small.port(), "GET", "/health").status, 200);
  auto listing = testhttp::Do(small.port(), "GET", "/api/v1/file-manager/get-all", {writer_.AccessCookieHeader()});
  EXPECT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(Publish(writer_, Event("to-all", a_)), 24);
  for (auto& s : streams) EXPECT_TRUE(s->ReadUntil(NameKey("to-all"), 5s));
}

TEST_F(EventStreamTest, OtherAreasMountTheStreamAndTheChainNeitherCompressesNorCutsIt) {
  kernel::config::HTTPConfig cfg;
  // The limit is a third of the 1200 ms heartbeat set below. The first ping therefore arrives
  // about 800 ms after an ordinary request would have run out of time, which shows that the stream
  // is exempt.
  cfg.RequestTimeout = 400ms;
  cfg.RateLimitMax = 1'000'000;
  cfg.RateLimitWindow = 1min;
  kernel::http::Router app;
  ASSERT_TRUE(core::middleware::UseDefaultMiddlewares(app, cfg));
  auto* auth = accounts_->Service();
  auto users = app.Group("/api/v1/users", {identity::AuthRequired(auth)});
  // A second handler on the same hub: Publish reaches its streams as well, while the beat differs
  // from the fixture's 200 ms.
  auto slow_beat =
      std::make_shared<files::FileManagerEventsHandler>(hub_, files::FileEventsOptions{.heartbeat = 1200ms});
  files::MountFileEvents(users, slow_beat, identity::PermissionRequired(auth, "user.read"));
  testhttp::TestServer srv(app);

  auto viewer = accounts_->SignIn("viewer@x.test", {"user.read"});
  auto conn = Open(viewer, "", {{"Accept-Encoding", "gzip"}}, srv.port(), "/api/v1/users/events");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->ReadUntil(": ping\n\n", 5s)) << conn->Raw();  // well past the request time limit
  EXPECT_EQ(Publish(viewer, Event("after-the-limit", a_)), 1);
  ASSERT_TRUE(conn->ReadUntil(NameKey("after-the-limit"), 5s));
  EXPECT_EQ(conn->Raw().find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(conn->Raw().find("408"), std::string::npos);
  // The writer is signed in but lacks user.read, so this mount is guarded by its own permission
  // and not by the file manager's.
  EXPECT_EQ(testhttp::Do(srv.port(), "GET", "/api/v1/users/events", {writer_.AccessCookieHeader()}).status, 403);
}

TEST_F(EventStreamTest, TheFileManagerRouteTableIsCompleteAndGetRoutesAnswerHead) {
  // The vectors are compared element by element, so the order of registration counts too: a new
  // route has to be added here at the place where it is registered.
  const std::vector<std::string> expected = {
      "GET /get-all",
      "GET /events",
      "GET /trash/get-all",
      "PATCH /move",
      "DELETE /delete",
      "PATCH /restore",
      "DELETE /purge-delete",
      "POST /folders/create",
      "GET /folders/get/:uuid",
      "PATCH /folders/update/:uuid",
      "POST /files/create",
      "POST /files/create-aircraft-image",
      "POST /files/create-base-image",
      "POST /files/create-dul-image",
      "POST /files/create-user-image",
      "POST /files/upload",
      "POST /files/upload-aircraft-image",
      "POST /files/upload-base-image",
      "POST /files/upload-dul-image",
      "POST /files/upload-user-image",
      "DELETE /files/cancel-upload",
      "GET /files/get/:uuid",
      "PATCH /files/update/:uuid",
      "POST /attachments/create",
      "GET /attachments/get-all",
      "GET /attachments/get/:uuid",
      "DELETE /attachments/delete/:uuid",
  };
  std::vector<std::string> got;
  for (const auto& r : router_.Routes()) {
    const std::string prefix = "/api/v1/file-manager";
    // The prefix is asserted before it is cut off, since substr would throw on a pattern shorter
    // than the prefix.
    ASSERT_EQ(r.pattern.rfind(prefix, 0), 0u) << r.pattern;
    got.push_back(r.method + " " + r.pattern.substr(prefix.size()));
  }
  EXPECT_EQ(got, expected);

  // This id belongs to no folder, file or attachment. The loop does not demand success; it demands
  // that HEAD answer with the same status as GET and without a body.
  const std::string some = kernel::uuidv7::MustNew().ToString();
  // The event stream is left out because its GET does not end by itself; its HEAD is checked in
  // the heartbeat test.
  for (const auto& path :
       std::vector<std::string>{"/get-all", "/trash/get-all", "/folders/get/" + some, "/files/get/" + some,
                                "/attachments/get-all?ref_type=x&ref_id=y", "/attachments/get/" + some}) {
    SCOPED_TRACE(path);
    auto get = testhttp::Do(server_->port(), "GET", "/api/v1/file-manager" + path, {writer_.AccessCookieHeader()});
    auto head = testhttp::Do(server_->port(), "HEAD", "/api/v1/file-manager" + path, {writer_.AccessCookieHeader()});
    EXPECT_EQ(head.status, get.status);
    EXPECT_TRUE(head.body.empty());
  }
}

}  // namespace
