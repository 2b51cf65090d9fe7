#pragma once
// The access log's writer: a sink that never holds the request that logs.
//
// A record is formatted on the request's thread (by the logger) and handed
// over here; one background thread writes the records, in the order they were
// handed over and each whole, to the sink of the logger it was given. The
// hand-over only copies the record into a bounded buffer: when the buffer
// already holds `capacity` bytes that wait to be written, the record is
// dropped whole and counted (Dropped(), the counter
// http_access_log_dropped_total), and the writer says so in one warning
// record "access log records dropped" (attribute dropped, the count since the
// last such warning) at most once a minute. Woken by a record, the thread
// gathers what follows for a few milliseconds (or until the buffer is half
// full) and writes it as one batch, so that it wakes about once in that time
// rather than once a request. Stop, which the destructor calls, writes what
// is buffered and ends the thread.
//
//   auto writer = std::make_shared<AccessLogWriter>(kernel::log::Default());
//   router.Use(AccessLog(kernel::log::Default().WithSink(writer)));
//   ...
//   writer->Stop();  // at shutdown, once the server has stopped
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kernel/log.hpp"

namespace core::middleware {

class AccessLogWriter final : public kernel::log::Sink {
 public:
  static constexpr std::size_t kDefaultCapacity = 1 << 20;  // bytes waiting to be written

  // Writes to out's sink and warns about dropped records through out.
  explicit AccessLogWriter(kernel::log::Logger out, std::size_t capacity = kDefaultCapacity);
  ~AccessLogWriter() override;
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;

  // Hands one record over, or drops it when the buffer is full; never waits
  // for the writing. After Stop, records are written at once by the caller.
  void Write(std::string_view line) override;

  // Returns once every record handed over before the call is written.
  void Flush();
  // Writes what is buffered (and a last warning when records were dropped
  // since the previous one) and ends the thread. Later calls do nothing.
  void Stop();

  // Records dropped since the writer was made.
  std::uint64_t Dropped() const;

 private:
  void Run();
  void WarnIfDue(std::unique_lock<std::mutex>& lock, bool now);

  const kernel::log::Logger out_;
  const std::size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the thread: records, a due warning or Stop
  std::condition_variable written_;  // Flush: a batch is written
  std::string pending_;              // handed over, not yet taken by the thread
  std::uint64_t handed_ = 0;         // records handed over (and kept) so far
  std::uint64_t done_ = 0;           // of those, written so far
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;  // dropped since the last warning
  std::chrono::steady_clock::time_point next_warning_{};
  bool idle_ = false;       // the thread waits and has not been woken
  bool gathering_ = false;  // the thread gathers records before it writes them
  bool urgent_ = false;     // a Flush waits: the thread writes at once
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once everything it touches exists
};

}  // namespace core::middleware
