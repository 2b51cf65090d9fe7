// The server's own answers, keep-alive, concurrency, event streams and
// shutdown, over real loopback connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server_support.hpp"

namespace {

using namespace std::chrono_literals;
using kernel::http::Exchange;
using testhttp::Conn;
using testhttp::Do;
using testhttp::RequestText;
using testhttp::TestServer;

kernel::http::Handler Text(std::string body) {
  return [body](Exchange& ex) -> kernel::Result<void> {
    ex.Res().Send(200, "text/plain; charset=utf-8", body);
    return {};
  };
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.Get("/hello", {Text("hello")});
    router_.Post("/echo", {[](Exchange& ex) -> kernel::Result<void> {
                   ex.Res().Send(200, "text/plain", ex.Req().body);
                   return {};
                 }});
    router_.Get("/status-fail", {[](Exchange&) -> kernel::Result<void> {
                  return kernel::Fail(kernel::http::MakeStatusError(418, "short and stout"));
                }});
    router_.Get("/internal-fail", {[](Exchange&) -> kernel::Result<void> {
                  return kernel::Fail("db: password=secret connection refused");
                }});
    router_.Get("/slow", {[](Exchange& ex) -> kernel::Result<void> {
                  std::this_thread::sleep_for(1500ms);
                  ex.Res().Send(200, "text/plain", "slow");
                  return {};
                }});
  }

  core::server::ServerOptions Options() {
    core::server::ServerOptions o;
    o.body_limit = 64;
    o.read_timeout = 300ms;
    return o;
  }

  kernel::http::Router router_;
};

TEST_F(ServerTest, FrameworkAnswersArePlainTextWithTheirStatus) {
  TestServer srv(router_, Options());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string big_header = "X-Big: " + std::string(5000, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {RequestText("FOO", "/hello"), 400, "Invalid http method"},
      {RequestText("TRACK", "/hello"), 400, "Invalid http method"},
      {RequestText("get", "/hello"), 400, "Invalid http method"},
      {RequestText("GET", "/nothing&here"), 404, "Cannot GET /nothing&amp;here"},
      {RequestText("GET", "/nothing%3Chere"), 404, "Cannot GET /nothing%3Chere"},
      {RequestText("POST", "/hello"), 405, "Method Not Allowed"},
      {RequestText("POST", "/echo", {}, std::string(65, 'x')), 413, "Request Entity Too Large"},
      {"GET /hello HTTP/1.1\r\nHost: t\r\n" + big_header + "\r\n", 431, "Request Header Fields Too Large"},
      {RequestText("GET", "/status-fail"), 418, "short and stout"},
      {RequestText("GET", "/internal-fail"), 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    Conn conn(srv.port());
    conn.Send(c.request);
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->H("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, AbsoluteFormTargetIsRoutedByItsPathAndQuery) {
  router_.Get("/query", {[](Exchange& ex) -> kernel::Result<void> {
                ex.Res().Send(200, "text/plain", ex.Req().path + " " + ex.Query("q").value_or("-"));
                return {};
              }});
  TestServer srv(router_, Options());
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"http://api.example/hello", 200, "hello"},
           {"HTTPS://api.example:8443/query?q=1", 200, "/query 1"},
           {"http://api.example?q=2", 404, "Cannot GET /"},
           {"http://api.example", 404, "Cannot GET /"},
           {"/query?q=3", 200, "/query 3"},
       }) {
    auto r = Do(srv.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(ServerTest, UnparsableRequestGetsParserText) {
  TestServer srv(router_, Options());
  Conn conn(srv.port());
  conn.Send("GET /hello HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_FALSE(r->body.empty());
  EXPECT_TRUE(conn.WaitClosed(2s));
}

TEST_F(ServerTest, PartialRequestTimesOutWith408ButAnIdleConnectionIsJustClosed) {
  TestServer srv(router_, Options());
  Conn partial(srv.port());
  partial.Send("GET /hello HTTP/1.1\r\nHost: t\r\n");
  auto r = partial.Read(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "Request Timeout");

  Conn idle(srv.port());
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_EQ(idle.Raw(), "");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsAndHeadHasNoBody) {
  TestServer srv(router_, Options());
  Conn conn(srv.port());
  conn.Send(RequestText("GET", "/hello") + RequestText("POST", "/echo", {}, "ping"));
  auto a = conn.Read();
  auto b = conn.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(b->body, "ping");

  conn.Send(RequestText("HEAD", "/HELLO/"));
  auto h = conn.Read(5s, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->H("Content-Length"), "5");
  conn.Send(RequestText("GET", "/hello", {{"Connection", "close"}}));
  auto c = conn.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "hello");  // nothing of HEAD's body was left in between
  EXPECT_TRUE(conn.WaitClosed(2s));
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  TestServer srv(router_, Options());
  Conn conn(srv.port());
  conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(conn.ReadUntil("100 Continue", 2s));
  conn.Send("body");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body");
}

TEST_F(ServerTest, SlowHandlerDoesNotStallOtherConnections) {
  TestServer srv(router_, Options());
  auto slow = std::async(std::launch::async, [&] { return Do(srv.port(), "GET", "/slow"); });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do(srv.port(), "GET", "/hello").body, "hello");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(slow.get().body, "slow");
}

TEST_F(ServerTest, EventStreamDeliversEventsAndEndsOnShutdown) {
  std::promise<std::shared_ptr<kernel::http::EventStream>> kept;
  router_.Get("/events", {[&](Exchange& ex) -> kernel::Result<void> {
                ex.Res().headers.Set("Content-Type", "text/event-stream");
                ex.Res().stream = [&](std::shared_ptr<kernel::http::EventStream> s) {
                  s->Write("data: one\n\n");
                  kept.set_value(s);  // the stream outlives this call
                };
                return {};
              }});
  TestServer srv(router_, Options());
  Conn conn(srv.port());
  conn.Send(RequestText("GET", "/events"));
  ASSERT_TRUE(conn.ReadUntil("data: one", 2s));
  EXPECT_THAT(conn.Raw(), testing::HasSubstr("Transfer-Encoding: chunked"));
  auto stream = kept.get_future().get();
  std::this_thread::sleep_for(400ms);  // longer than the read time-out: a stream is not a slow request
  EXPECT_TRUE(stream->Write("data: two\n\n"));
  ASSERT_TRUE(conn.ReadUntil("data: two", 2s));

  ASSERT_TRUE(srv.Stop(2s));
  EXPECT_TRUE(conn.WaitClosed(2s));
  EXPECT_THAT(conn.Raw(), testing::HasSubstr("\r\n0\r\n\r\n"));
  EXPECT_FALSE(stream->Write("data: three\n\n"));
}

TEST_F(ServerTest, EventStreamClosesWhenClientGoes) {
  std::promise<std::shared_ptr<kernel::http::EventStream>> kept;
  router_.Get("/events", {[&](Exchange& ex) -> kernel::Result<void> {
                ex.Res().stream = [&](std::shared_ptr<kernel::http::EventStream> s) { kept.set_value(s); };
                return {};
              }});
  TestServer srv(router_, Options());
  auto stream = [&] {
    Conn conn(srv.port());
    conn.Send(RequestText("GET", "/events"));
    return kept.get_future().get();
  }();
  for (int i = 0; i < 100 && !stream->Closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stream->Closed());
  EXPECT_FALSE(stream->Write("data: x\n\n"));
}

TEST_F(ServerTest, ShutdownFinishesRequestsInProgressAndClosesIdleConnections) {
  TestServer srv(router_, Options());
  Conn idle(srv.port());
  idle.Send(RequestText("GET", "/hello"));
  ASSERT_TRUE(idle.Read());
  Conn busy(srv.port());
  busy.Send(RequestText("GET", "/slow"));
  std::this_thread::sleep_for(100ms);
  auto stop = std::async(std::launch::async, [&] { return srv.Stop(5s); });
  EXPECT_TRUE(idle.WaitClosed(1s));
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->H("Connection"), "close");
  EXPECT_TRUE(stop.get());
}

TEST_F(ServerTest, ShutdownPastItsDeadlineReportsTheExpiry) {
  TestServer srv(router_, Options());
  Conn busy(srv.port());
  busy.Send(RequestText("GET", "/slow"));
  std::this_thread::sleep_for(100ms);
  auto r = srv.Stop(200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kernel::ErrDeadlineExceeded()));
}

TEST(ServerBind, ListenAddressAndBadAddresses) {
  EXPECT_EQ(core::server::ListenAddress(0), ":8080");
  EXPECT_EQ(core::server::ListenAddress(-3), ":8080");
  EXPECT_EQ(core::server::ListenAddress(9000), ":9000");
  kernel::http::Router router;
  core::server::Server s(router);
  EXPECT_FALSE(s.Bind("nonsense"));
  EXPECT_FALSE(s.Bind(":99999"));
  EXPECT_FALSE(s.Serve());
}

}  // namespace
