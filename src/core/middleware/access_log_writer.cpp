#include "core/middleware/access_log_writer.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "kernel/metrics.hpp"

namespace core::middleware {
namespace {

constexpr auto kWarningInterval = std::chrono::minutes(1);
// How long the thread, woken by a record, gathers more before it writes: it
// wakes (and writes) at most about once in this time however many requests
// log, instead of once a record.
constexpr auto kGatherTime = std::chrono::milliseconds(5);

// The process-wide count of dropped records, registered with the first
// writer; null when the registry refused it (the count is then kept only by
// the writers themselves).
prometheus::Counter* DroppedCounter() {
  static prometheus::Counter* counter = []() -> prometheus::Counter* {
    try {
      return &prometheus::BuildCounter()
                  .Name("http_access_log_dropped_total")
                  .Help("Total number of access log records dropped because the log writer was behind.")
                  .Register(kernel::metrics::DefaultRegistry())
                  .Add({});
    } catch (const std::exception& e) {
      kernel::log::Default().Error("register metric http_access_log_dropped_total", {{"error", e.what()}});
      return nullptr;
    }
  }();
  return counter;
}

}  // namespace

AccessLogWriter::AccessLogWriter(kernel::log::Logger out, std::size_t capacity)
    : out_(std::move(out)), capacity_(capacity) {
  DroppedCounter();
  pending_.reserve(std::min<std::size_t>(capacity_, 64 * 1024));
  thread_ = std::thread([this] { Run(); });
}

AccessLogWriter::~AccessLogWriter() { Stop(); }

void AccessLogWriter::Write(std::string_view line) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    out_.sink()->Write(line);
    return;
  }
  if (pending_.size() + line.size() > capacity_) {
    ++dropped_;
    ++unreported_;
    const bool wake = idle_;
    idle_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();  // the warning may be due
    if (auto* c = DroppedCounter()) c->Increment();
    return;
  }
  pending_.append(line);
  ++handed_;
  // One signal per wake-up: a busy or gathering writer takes what arrives
  // meanwhile with its next batch, unless the buffer is half full.
  bool wake = idle_;
  idle_ = false;
  if (gathering_ && pending_.size() >= capacity_ / 2) {
    gathering_ = false;
    wake = true;
  }
  lock.unlock();
  if (wake) wake_.notify_one();
}

void AccessLogWriter::Flush() {
  std::unique_lock lock(mu_);
  const auto target = handed_;
  if (done_ >= target || stopped_) return;
  urgent_ = true;
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target || stopped_; });
}

void AccessLogWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::uint64_t AccessLogWriter::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// The warning about dropped records, when there are any and the last warning
// is a minute old (or at once with now). Called and returns with lock held.
void AccessLogWriter::WarnIfDue(std::unique_lock<std::mutex>& lock, bool now) {
  if (unreported_ == 0) return;
  const auto at = std::chrono::steady_clock::now();
  if (!now && at < next_warning_) return;
  const auto n = unreported_;
  unreported_ = 0;
  next_warning_ = at + kWarningInterval;
  lock.unlock();
  out_.Warn("access log records dropped", {{"dropped", n}});
  lock.lock();
}

void AccessLogWriter::Run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stopping_) break;
      WarnIfDue(lock, false);
      if (!pending_.empty() || stopping_) continue;
      idle_ = true;
      const auto woken = [this] { return !idle_ || stopping_; };
      if (unreported_ > 0) {
        wake_.wait_until(lock, next_warning_, woken);
      } else {
        wake_.wait(lock, woken);
      }
      idle_ = false;
      continue;
    }
    if (!stopping_ && !urgent_ && pending_.size() < capacity_ / 2) {
      gathering_ = true;
      wake_.wait_for(lock, kGatherTime, [this] { return stopping_ || urgent_ || !gathering_; });
      gathering_ = false;
    }
    urgent_ = false;
    batch.swap(pending_);
    const auto upto = handed_;
    lock.unlock();
    out_.sink()->WriteBatch(batch);
    batch.clear();
    lock.lock();
    done_ = upto;
    written_.notify_all();
  }
  // Nothing is pending and the lock is held: from here on callers write
  // their records themselves.
  stopped_ = true;
  written_.notify_all();
  WarnIfDue(lock, true);
}

}  // namespace core::middleware
