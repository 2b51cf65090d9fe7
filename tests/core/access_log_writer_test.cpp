// The access log's writer: records arrive whole and in order, a held writer
// never holds a request, what does not fit is dropped and counted, and
// stopping writes what is buffered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/middleware/access_log_writer.hpp"
#include "core/middleware/middleware.hpp"
#include "kernel/metrics.hpp"
#include "support/log_capture.hpp"
#include "support/server_support.hpp"

namespace {

using namespace std::chrono_literals;
using core::middleware::AccessLogWriter;
using kernel::http::Exchange;

// A sink whose writes wait while it is held, as a blocked standard output
// would; it keeps every record it was given.
class HeldSink final : public kernel::log::Sink {
 public:
  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    ++entered_;
    entered_cv_.notify_all();
    release_.wait(lock, [this] { return !held_; });
    lines_.emplace_back(line);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    release_.notify_all();
  }
  // Waits until the writer is inside Write (and so holds a record).
  bool AwaitBlocked(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return entered_cv_.wait_for(lock, timeout, [this] { return entered_ > lines_.size(); });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The parsed records with this msg.
  std::vector<boost::json::object> WithMsg(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (const auto& l : Lines()) {
      auto r = boost::json::parse(l).as_object();
      const auto* m = r.if_contains("msg");
      if (m != nullptr && m->is_string() && m->as_string() == msg) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable release_, entered_cv_;
  bool held_ = false;
  std::size_t entered_ = 0;
  std::vector<std::string> lines_;
};

kernel::log::Logger JSONTo(std::shared_ptr<kernel::log::Sink> sink) {
  return kernel::log::Logger(kernel::log::Level::Info, kernel::log::Format::JSON, std::move(sink));
}

double DroppedMetric() {
  const std::string text = kernel::metrics::Exposition();
  const std::string key = "\nhttp_access_log_dropped_total ";
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

TEST(AccessLogWriter, RecordsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  auto sink = std::make_shared<testenv::LineSink>();
  auto writer = std::make_shared<AccessLogWriter>(JSONTo(sink));
  const auto logger = JSONTo(writer);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        logger.Info("http request", {{"thread", t}, {"n", i}, {"path", std::string(40, 'p')}});
    });
  }
  for (auto& th : threads) th.join();
  writer->Flush();

  const auto records = sink->Records();  // each line parses as one whole record
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& r : records) {
    const auto t = r.at("thread").as_int64();
    ASSERT_EQ(r.at("n").as_int64(), next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
  EXPECT_EQ(writer->Dropped(), 0u);
}

TEST(AccessLogWriter, StopWritesWhatIsBufferedAndLaterRecordsGoStraightThrough) {
  auto sink = std::make_shared<HeldSink>();
  auto writer = std::make_shared<AccessLogWriter>(JSONTo(sink));
  const auto logger = JSONTo(writer);
  sink->Hold();
  for (int i = 0; i < 5; ++i) logger.Info("http request", {{"n", i}});
  ASSERT_TRUE(sink->AwaitBlocked(5s));
  std::thread stopping([&] { writer->Stop(); });
  std::this_thread::sleep_for(50ms);
  sink->Release();
  stopping.join();
  logger.Info("http request", {{"n", 5}});

  const auto records = sink->WithMsg("http request");
  ASSERT_EQ(records.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(records[i].at("n").as_int64(), i);
}

// The chain's request id and access log steps on a real server, the log's
// writer held and its buffer room for about one record.
TEST(AccessLogWriter, HeldWriterWithATinyBufferDropsAndCountsButEveryRequestIsAnswered) {
  auto sink = std::make_shared<HeldSink>();
  auto writer = std::make_shared<AccessLogWriter>(JSONTo(sink), 300);
  kernel::http::Router app;
  app.Use(core::middleware::RequestID(), kernel::http::Blocking::Never);
  app.Use(core::middleware::AccessLog(JSONTo(writer)), kernel::http::Blocking::Never);
  app.Get("/hello", {[](Exchange& ex) -> kernel::Result<void> {
            ex.Res().Send(200, "text/plain", "hello");
            return {};
          }});
  testhttp::TestServer server(app);
  const double metric_before = DroppedMetric();
  ASSERT_GE(metric_before, 0) << "http_access_log_dropped_total is not registered";

  sink->Hold();
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = testhttp::Do(server.port(), "GET", "/hello", {{"X-Request-ID", "r" + std::to_string(i)}});
    ASSERT_EQ(reply.status, 200) << "request " << i;
    if (i == 0) {
      ASSERT_TRUE(sink->AwaitBlocked(5s));
    }
  }
  // The writer holds the first record; one more fits the buffer.
  EXPECT_EQ(writer->Dropped(), static_cast<std::uint64_t>(kRequests - 2));
  EXPECT_EQ(DroppedMetric() - metric_before, kRequests - 2);

  sink->Release();
  writer->Flush();
  auto kept = sink->WithMsg("http request");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["request_id"], "r0");
  EXPECT_EQ(kept[1]["request_id"], "r1");
  EXPECT_EQ(kept[1]["path"], "/hello");
  EXPECT_EQ(kept[1]["status"], 200);

  // One warning for the drops, with their count, soon after they happened.
  for (int i = 0; i < 500 && sink->WithMsg("access log records dropped").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  auto warnings = sink->WithMsg("access log records dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["dropped"], kRequests - 2);

  // More drops within the minute: no second warning until shutdown, which
  // reports them.
  sink->Hold();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(testhttp::Do(server.port(), "GET", "/hello").status, 200);
    if (i == 0) {
      ASSERT_TRUE(sink->AwaitBlocked(5s));
    }
  }
  sink->Release();
  writer->Flush();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink->WithMsg("access log records dropped").size(), 1u);
  writer->Stop();
  warnings = sink->WithMsg("access log records dropped");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1]["dropped"], 3);
  EXPECT_EQ(writer->Dropped(), static_cast<std::uint64_t>(kRequests - 2 + 3));
}

}  // namespace
