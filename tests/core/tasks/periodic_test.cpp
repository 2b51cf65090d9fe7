// The periodic task runner on a clock the test moves: the first pass at
// once, one pass for any number of ticks missed during a long pass, and a
// stop that waits for the pass in progress, which its deadline bounds.
#include "core/tasks/periodic.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using core::tasks::WallTime;
using std::chrono::minutes;

// Time moves only when the test says so.
class FakeClock final : public core::tasks::TaskClock {
 public:
  WallTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void WaitUntil(WallTime at, const std::function<bool()>& stopped) override {
    std::unique_lock lock(mu_);
    waiting_for_ = at;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= at || stopped(); });
    waiting_for_.reset();
  }
  void Wake() override {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  void Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<WallTime::duration>(d);
    }
    cv_.notify_all();
  }
  // Blocks until the task waits for a time still to come; that time.
  WallTime AwaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_for_ && *waiting_for_ > now_; });
    return *waiting_for_;
  }
  WallTime start() const { return start_; }

 private:
  const WallTime start_ = WallTime(std::chrono::hours(24 * 365 * 50));
  std::mutex mu_;
  std::condition_variable cv_;
  WallTime now_ = start_;
  std::optional<WallTime> waiting_for_;
};

// Records when each pass ran; the pass with the index given moves the clock
// by a span while it runs.
class RecordingPass final : public core::tasks::PeriodicPass {
 public:
  RecordingPass(FakeClock* clock, std::size_t long_pass = 0, std::chrono::nanoseconds long_by = {})
      : clock_(clock), long_pass_(long_pass), long_by_(long_by) {}

  void RunPass(const kernel::Context&, WallTime now) override {
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      runs_.push_back(now);
      index = runs_.size();
    }
    if (index == long_pass_) clock_->Advance(long_by_);
  }
  std::vector<WallTime> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  FakeClock* clock_;
  std::size_t long_pass_;
  std::chrono::nanoseconds long_by_;
  std::mutex mu_;
  std::vector<WallTime> runs_;
};

TEST(PeriodicTask, FirstPassRunsAtOnceThenOnePerTick) {
  auto clock = std::make_shared<FakeClock>();
  auto pass = std::make_shared<RecordingPass>(clock.get());
  auto task = core::tasks::StartPeriodic({}, pass, {.interval = minutes(10)}, clock);

  EXPECT_EQ(clock->AwaitIdle(), clock->start() + minutes(10));
  EXPECT_EQ(pass->Runs(), std::vector<WallTime>{clock->start()}) << "the first pass runs before the first tick";

  clock->Advance(minutes(10));
  EXPECT_EQ(clock->AwaitIdle(), clock->start() + minutes(20));
  clock->Advance(minutes(10));
  clock->AwaitIdle();
  EXPECT_EQ(pass->Runs(), (std::vector<WallTime>{clock->start(), clock->start() + minutes(10),
                                                 clock->start() + minutes(20)}));
  task->Stop();
  EXPECT_EQ(pass->Runs().size(), 3u);
}

TEST(PeriodicTask, TicksMissedDuringALongPassGiveExactlyOnePass) {
  auto clock = std::make_shared<FakeClock>();
  // The second pass (the first tick's) lasts two and a half intervals.
  auto pass = std::make_shared<RecordingPass>(clock.get(), 2, minutes(25));
  auto task = core::tasks::StartPeriodic({}, pass, {.interval = minutes(10)}, clock);
  clock->AwaitIdle();
  clock->Advance(minutes(10));

  // The ticks at 20 and 30 fell due during the pass: one pass follows at
  // once, and the next waits for the tick at 40 on the original grid.
  EXPECT_EQ(clock->AwaitIdle(), clock->start() + minutes(40));
  EXPECT_EQ(pass->Runs(), (std::vector<WallTime>{clock->start(), clock->start() + minutes(10),
                                                 clock->start() + minutes(35)}));
  clock->Advance(minutes(5));
  clock->AwaitIdle();
  EXPECT_EQ(pass->Runs().size(), 4u);
  EXPECT_EQ(pass->Runs().back(), clock->start() + minutes(40));
}

// A pass that ends when its context says so: cancelled, or (for a pass that
// ignores cancellation, like a statement already sent) past its deadline.
class BlockingPass final : public core::tasks::PeriodicPass {
 public:
  explicit BlockingPass(bool honours_cancel) : honours_cancel_(honours_cancel) {}
  void RunPass(const kernel::Context& ctx, WallTime) override {
    started_ = true;
    while (honours_cancel_ ? !ctx.Done() : ctx.Remaining().value_or(std::chrono::hours(1)).count() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    deadline_passed_ = ctx.Remaining().has_value() && ctx.Remaining()->count() == 0;
    ++passes_;
  }
  std::atomic<bool> started_{false};
  std::atomic<int> passes_{0};
  std::atomic<bool> deadline_passed_{false};

 private:
  bool honours_cancel_;
};

TEST(PeriodicTask, StopEndsTheTaskAndWaitsForThePassInProgress) {
  for (bool honours_cancel : {true, false}) {
    SCOPED_TRACE(honours_cancel ? "pass honours cancellation" : "pass ends at its deadline");
    auto pass = std::make_shared<BlockingPass>(honours_cancel);
    const auto pass_timeout = honours_cancel ? std::chrono::milliseconds(3600000) : std::chrono::milliseconds(300);
    auto task =
        core::tasks::StartPeriodic({}, pass, {.interval = std::chrono::hours(1), .pass_timeout = pass_timeout});
    while (!pass->started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    task->Stop();
    EXPECT_EQ(pass->passes_, 1) << "the join waited for the pass, and no pass followed";
    EXPECT_EQ(pass->deadline_passed_, !honours_cancel);
    task->Stop();  // again: harmless
  }
}

TEST(BackgroundTasks, StopsInTheReverseOrderOfAdding) {
  std::vector<int> order;
  {
    core::tasks::BackgroundTasks tasks;
    tasks.Add([&] { order.push_back(1); });
    tasks.Add([&] { order.push_back(2); });
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
