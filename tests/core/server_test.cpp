// The server's own answers, keep-alive, concurrency, event streams and
// shutdown, over real loopback connections; hostile and malformed requests
// as raw bytes: each is refused with its status, nothing runs as a second
// request, nothing is buffered past its limit, and the server keeps
// answering.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include "kernel/text.hpp"
#include "support/log_capture.hpp"
#include "support/server_support.hpp"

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

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// A chunked POST /echo whose body is "x" and whose trailer section is trailer
// (without the blank line that ends it).
std::string ChunkedWithTrailer(const std::string& trailer) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" + trailer;
}

// A request whose header fields take exactly n bytes, each counted as name,
// ": ", value and CRLF ("Host: t\r\n" is 9 of them).
std::string HeaderFieldsOf(std::size_t n) {
  const std::size_t value = n - 9 - (std::string_view("X-Fill").size() + 4);
  return "GET /hello HTTP/1.1\r\nHost: t\r\nX-Fill: " + Repeat('a', value) + "\r\n\r\n";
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
    router_.Get("/slow", {[this](Exchange& ex) -> kernel::Result<void> {
                  ++slow_started_;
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

  // Until a /slow request is in its handler (at most 10 s); false if none came.
  bool WaitForSlowRequest() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (slow_started_ == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  kernel::http::Router router_;
  std::atomic<int> slow_started_{0};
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

// Every answer carries one Date (IMF-fixdate) of the second it was written,
// the server's own answers and failures included; a handler's Date is not
// written.
TEST_F(ServerTest, EveryAnswerCarriesTheCurrentDate) {
  router_.Get("/own-date", {[](Exchange& ex) -> kernel::Result<void> {
                ex.Res().headers.Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
                ex.Res().Send(200, "text/plain", "x");
                return {};
              }});
  TestServer srv(router_, Options());
  const std::regex fixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"([0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT)");
  const std::vector<std::pair<std::string, int>> cases = {
      {RequestText("GET", "/hello"), 200},         {RequestText("GET", "/nothing"), 404},
      {RequestText("GET", "/internal-fail"), 500}, {RequestText("GET", "/status-fail"), 418},
      {RequestText("FOO", "/hello"), 400},         {RequestText("GET", "/own-date"), 200},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 30));
    const std::time_t before = std::time(nullptr);
    Conn conn(srv.port());
    conn.Send(request);
    auto r = conn.Read();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    std::vector<std::string> dates;
    for (const auto& [name, value] : r->headers) {
      if (kernel::text::EqualFoldASCII(name, "Date")) dates.push_back(value);
    }
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_TRUE(std::regex_match(dates[0], fixdate)) << dates[0];
    std::tm t{};
    const char* end = strptime(dates[0].c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
    ASSERT_NE(end, nullptr) << dates[0];
    EXPECT_EQ(*end, '\0');
    const std::time_t sent = timegm(&t);
    EXPECT_GE(sent, before) << dates[0];
    EXPECT_LE(sent, after) << dates[0];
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

// A worker writes its answer and takes up the connection's next request
// itself: the connection keeps its time-outs after such an answer (a partial
// request gets its 408, an idle one is closed), and a request sent right
// behind the answer is served.
TEST_F(ServerTest, AfterAWorkersAnswerTheConnectionKeepsItsTimeOuts) {
  TestServer srv(router_, Options());
  Conn partial(srv.port());
  partial.Send(RequestText("GET", "/hello"));
  auto first = partial.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello");
  partial.Send("GET /hello HTTP/1.1\r\nHost: t\r\n");
  auto r = partial.Read(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);

  Conn idle(srv.port());
  for (int i = 0; i < 20; ++i) {
    idle.Send(RequestText("POST", "/echo", {}, "n" + std::to_string(i)));
    auto echoed = idle.Read();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "n" + std::to_string(i));
  }
  EXPECT_TRUE(idle.WaitClosed(3s));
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

// Bytes of the next request that come while a worker makes the answer,
// whole or in part, are read once the answer is out, and a client that waits
// for each answer never waits for a read.
TEST_F(ServerTest, TheNextRequestIsServedWhetherItArrivesDuringOrAfterTheAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  router_.Get("/gate", {[&](Exchange& ex) -> kernel::Result<void> {
                std::unique_lock lock(mu);
                ++entered;
                cv.notify_all();
                cv.wait_for(lock, 10s, [&] { return open; });
                open = false;
                ex.Res().Send(200, "text/plain", "gate");
                return {};
              }});
  router_.Get("/memory", {Text("memory")}, {}, kernel::http::Blocking::Never);
  auto options = Options();
  options.read_timeout = 5s;  // time-outs are not what is tested here, however slow the machine
  TestServer srv(router_, options);
  Conn conn(srv.port());
  // Sends /gate and, once its handler runs, the given bytes.
  auto gate_then = [&](std::string_view bytes) {
    const int before = entered;
    conn.Send(RequestText("GET", "/gate"));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered > before; }));
    conn.Send(bytes);
    std::this_thread::sleep_for(50ms);  // the bytes are there before the answer
    open = true;
    cv.notify_all();
  };

  gate_then(RequestText("GET", "/hello"));
  auto gate = conn.Read();
  auto hello = conn.Read();
  ASSERT_TRUE(gate && hello);
  EXPECT_EQ(gate->body, "gate");
  EXPECT_EQ(hello->body, "hello");

  gate_then("GET /memory HTTP/1.1\r\nHo");
  gate = conn.Read();
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->body, "gate");
  conn.Send("st: t\r\n\r\n");
  auto memory = conn.Read();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->body, "memory");

  // Each request sent only once the answer before it is in, on a worker and
  // on the loop by turns.
  for (int i = 0; i < 50; ++i) {
    const bool on_loop = i % 2 == 1;
    conn.Send(RequestText("GET", on_loop ? "/memory" : "/hello"));
    auto r = conn.Read(2s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, on_loop ? "memory" : "hello") << i;
  }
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
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  router_.Get("/held", {[&](Exchange& ex) -> kernel::Result<void> {
                held = true;
                released.wait_for(20s);
                ex.Res().Send(200, "text/plain", "held");
                return {};
              }});
  TestServer srv(router_, Options());
  auto slow = std::async(std::launch::async, [&] { return Do(srv.port(), "GET", "/held"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!held && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(held);
  // Answered while the handler is still held, however loaded the machine is.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do(srv.port(), "GET", "/hello").body, "hello");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(slow.get().body, "held");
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
  ASSERT_TRUE(WaitForSlowRequest());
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
  ASSERT_TRUE(WaitForSlowRequest());
  auto r = srv.Stop(200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kernel::ErrDeadlineExceeded()));
}

// A latch the blocking handlers wait on, and the threads handlers ran on.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
  std::set<std::thread::id> blocking_threads, inline_threads;

  void Wait() {
    std::unique_lock lock(mu);
    blocking_threads.insert(std::this_thread::get_id());
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(ServerTest, RouteMarkedNeverBlockingAnswersWhileEveryWorkerIsHeld) {
  Held held;
  router_.Get("/block", {[&](Exchange& ex) -> kernel::Result<void> {
                held.Wait();
                ex.Res().Send(200, "text/plain", "released");
                return {};
              }});
  router_.Get("/memory", {[&](Exchange& ex) -> kernel::Result<void> {
                {
                  std::lock_guard lock(held.mu);
                  held.inline_threads.insert(std::this_thread::get_id());
                }
                ex.Res().Send(200, "text/plain", "from memory");
                return {};
              }},
              {}, kernel::http::Blocking::Never);
  auto options = Options();
  options.worker_threads = 2;
  options.io_threads = 2;
  TestServer srv(router_, options);

  std::vector<std::future<testhttp::Reply>> blocked;
  for (int i = 0; i < 3; ++i) {  // two hold the workers, one waits in the queue
    blocked.push_back(std::async(std::launch::async, [&] { return Do(srv.port(), "GET", "/block"); }));
  }
  {
    std::unique_lock lock(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lock, 5s, [&] { return held.waiting == 2; }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Do(srv.port(), "GET", "/memory").body, "from memory");
  // A route without the mark is queued behind the held workers.
  Conn queued(srv.port());
  queued.Send(testhttp::RequestText("GET", "/hello"));
  EXPECT_FALSE(queued.Read(200ms));

  held.Release();
  for (auto& b : blocked) EXPECT_EQ(b.get().body, "released");
  auto late = queued.Read(3s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "hello");

  // Blocking handlers ran on workers only, never on a thread of the loops.
  std::lock_guard lock(held.mu);
  EXPECT_EQ(held.blocking_threads.size(), 2u);
  EXPECT_FALSE(held.inline_threads.empty());
  for (const auto& id : held.inline_threads) EXPECT_FALSE(held.blocking_threads.count(id));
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

TEST_F(ServerTest, EveryMalformedOrOverlongRequestIsRefusedAndTheServerKeepsAnswering) {
  TestServer srv(router_, Options());
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body{};  // when not empty, the answer's body
  };
  const std::string pipelined = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::vector<Case> cases = {
      // A trailer field over 65,535 bytes used to raise inside the I/O thread
      // and end the process.
      {"long trailer name", ChunkedWithTrailer(Repeat('n', 70'000) + ": v\r\n\r\n"), 431},
      {"long trailer value", ChunkedWithTrailer("X-T: " + Repeat('v', 70'000) + "\r\n\r\n"), 431},
      // Trailers count against the header limit even when they fit the buffer.
      {"trailers over the header limit",
       ChunkedWithTrailer("X-A: " + Repeat('a', 2500) + "\r\nX-B: " + Repeat('b', 2500) + "\r\n\r\n"), 431},
      // The server refuses before the trailer ends: nothing waits to be buffered whole.
      {"endless trailer", ChunkedWithTrailer("X-T: " + Repeat('v', 512 * 1024)), 431},
      {"small trailer is accepted", ChunkedWithTrailer("X-T: v\r\n\r\n"), 200, "x"},
      {"chunk extension over its limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + Repeat('e', 300) +
           "\r\nx\r\n0\r\n\r\n",
       413},
      {"endless chunk extension",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + Repeat('e', 512 * 1024), 413},
      {"chunk extensions over the body limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + Repeat('e', 40) +
           "\r\nx\r\n1;e=" + Repeat('e', 40) + "\r\nx\r\n0\r\n\r\n",
       413},
      {"quoted chunk extension left open",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;e=\"open\r\nx\r\n0\r\n\r\n", 400},
      {"chunk extension within its limits",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2;e=1\r\nxy\r\n0\r\n\r\n", 200, "xy"},
      // A Transfer-Encoding that does not end in chunked must not leave its
      // body to be read as the next request.
      {"identity coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + pipelined, 400},
      {"gzip coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + pipelined, 400},
      {"chunked then identity",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + pipelined, 400},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding and length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"length and coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding and length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"two lengths that differ", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"invalid Host", "GET /hello HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"HTTP/1.0 may leave Host out", "GET /hello HTTP/1.0\r\n\r\n", 200, "hello"},
      {"target without a slash", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"authority target", "CONNECT t:443 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header fields of exactly 4,096 bytes", HeaderFieldsOf(4096), 200, "hello"},
      {"header fields of 4,097 bytes", HeaderFieldsOf(4097), 431},
      {"header block past any limit", "GET /hello HTTP/1.1\r\nHost: t\r\nX: " + Repeat('a', 512 * 1024), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Conn conn(srv.port());
      conn.Send(c.bytes);
      auto r = conn.Read(3s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r->body, c.body);
      }
      if (c.status >= 400) {
        EXPECT_TRUE(conn.WaitClosed(3s));
        EXPECT_THAT(conn.Raw(), testing::Not(testing::HasSubstr("HTTP/1.1")));  // no second answer
      }
    }
    EXPECT_EQ(Do(srv.port(), "GET", "/hello").body, "hello");
  }
}

TEST_F(ServerTest, PeerThatClosesMidRequestIsJustClosed) {
  TestServer srv(router_, Options());
  for (std::string bytes :
       {"GET /hello HTTP/1.1\r\nHo", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nab",
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-"}) {
    {
      Conn conn(srv.port());
      conn.Send(bytes);
    }
    EXPECT_EQ(Do(srv.port(), "GET", "/hello").body, "hello") << bytes;
  }
}

TEST_F(ServerTest, ChunkedBodySplitRightAfterTheLastChunkIsRead) {
  TestServer srv(router_, Options());
  Conn conn(srv.port());
  // Beast asserts when the last chunk's line is followed by a single byte.
  conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  std::this_thread::sleep_for(50ms);
  conn.Send("X");
  std::this_thread::sleep_for(50ms);
  conn.Send("-T: v\r\n\r\n");
  auto r = conn.Read(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

// accept() as the server calls it, made to fail with EMFILE while
// g_descriptors_exhausted is set. Exhausting the real descriptor table would
// also starve the sanitizers, which need descriptors for their own checks.
std::atomic<bool> g_descriptors_exhausted{false};
std::atomic<int> g_failed_accepts{0};

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
  if (g_descriptors_exhausted) {
    ++g_failed_accepts;
    errno = EMFILE;
    return -1;
  }
  return real(fd, addr, len);
}

namespace {

TEST_F(ServerTest, OutOfDescriptorsAcceptingPausesLogsOnceAndRecovers) {
  testenv::LogCapture logs;
  TestServer srv(router_, Options());
  ASSERT_EQ(Do(srv.port(), "GET", "/hello").body, "hello");

  g_descriptors_exhausted = true;
  Conn client(srv.port());  // waits in the backlog while accepting fails
  client.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(client.Read(400ms));
  g_descriptors_exhausted = false;
  // A retry every few tens of milliseconds, not a spinning loop.
  EXPECT_GE(g_failed_accepts.load(), 2);
  EXPECT_LE(g_failed_accepts.load(), 20);

  auto r = client.Read(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(logs.WithMsg("http server: accepting paused").size(), 1u);
  EXPECT_EQ(logs.WithMsg("http server: accepting again").size(), 1u);
}

TEST(ServerBindFailure, PortInUseNamesTheReason) {
  kernel::http::Router router;
  core::server::Server first(router);
  auto port = first.Bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  core::server::Server second(router);
  auto r = second.Bind("127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), testing::HasSubstr("bind: Address already in use"));
}

}  // namespace
