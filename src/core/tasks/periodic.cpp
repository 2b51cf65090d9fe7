/*
 * Runs a caller's pass on a thread of its own, once at the start and then at ticks counted from
 * that start. Loop works out the next tick and sleeps in the TaskClock until it is due. Stop
 * cancels the shared CancelSource, then wakes the clock, then joins; woken before the cancel, the
 * waiter would find nothing changed and sleep on. BackgroundTasks keeps stop callbacks and runs
 * them last added first.
 */
#include "core/tasks/periodic.hpp"

#include <utility>

namespace core::tasks {
namespace {

class SystemClock final : public TaskClock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }

  void WaitUntil(WallTime at, const std::function<bool()>& stopped) override {
    std::unique_lock lock(mu_);
    while (!stopped()) {
      const auto left = at - std::chrono::system_clock::now();
      if (left <= WallTime::duration::zero()) return;
      cv_.wait_for(lock, left);
    }
  }

  // Taking the lock, though it guards no data, makes sure a waiter that has just seen stopped()
  // false is already in wait_for, so the notification is not lost between the two.
  void Wake() override {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

std::shared_ptr<TaskClock> SystemTaskClock() { return std::make_shared<SystemClock>(); }

PeriodicTask::PeriodicTask(const kernel::Context& ctx, std::shared_ptr<PeriodicPass> pass, PeriodicSettings settings,
                           std::shared_ptr<TaskClock> clock)
    : cancel_(std::make_shared<kernel::CancelSource>()),
      pass_(std::move(pass)),
      settings_(settings),
      clock_(clock ? std::move(clock) : SystemTaskClock()) {
  // Set in the body because ctx_ is declared before cancel_, and ahead of the thread because Loop
  // reads it.
  ctx_ = ctx.WithCancel(cancel_);
  thread_ = std::thread([this] { Loop(); });
}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() {
  cancel_->Cancel();
  clock_->Wake();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::Loop() {
  const auto interval = settings_.interval;
  const auto run = [&] {
    kernel::Context pass_ctx = ctx_;
    if (settings_.pass_timeout > std::chrono::nanoseconds::zero()) pass_ctx = ctx_.WithTimeout(settings_.pass_timeout);
    pass_->RunPass(pass_ctx, clock_->Now());
  };
  const auto cancelled = [&] { return ctx_.Done(); };

  const WallTime start = clock_->Now();
  WallTime consumed = start;  // the tick the last pass stood for; the first stands for the start
  run();
  if (interval <= std::chrono::nanoseconds::zero()) return;
  while (!cancelled()) {
    // The latest tick that fell due by now; when it is newer than the one
    // last served, it is served at once and those before it are dropped.
    const auto now = clock_->Now();
    // With start 0, interval 10 and a pass that ends at 35, latest is 30 and runs at once; the
    // next round finds 30 consumed and waits for 40.
    const WallTime latest = now >= start ? start + ((now - start) / interval) * interval : start;
    const WallTime next = latest > consumed ? latest : consumed + interval;
    clock_->WaitUntil(next, cancelled);
    if (cancelled()) break;
    consumed = next;
    run();
  }
}

std::unique_ptr<PeriodicTask> StartPeriodic(const kernel::Context& ctx, std::shared_ptr<PeriodicPass> pass,
                                            PeriodicSettings settings, std::shared_ptr<TaskClock> clock) {
  return std::make_unique<PeriodicTask>(ctx, std::move(pass), settings, std::move(clock));
}

void BackgroundTasks::Add(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stops_.push_back(std::move(stop));
}

void BackgroundTasks::Add(std::unique_ptr<PeriodicTask> task) {
  // std::function needs a copyable target, hence the shared_ptr.
  Add([task = std::shared_ptr<PeriodicTask>(std::move(task))] { task->Stop(); });
}

void BackgroundTasks::StopAll() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    stops.swap(stops_);
  }
  // Run outside the lock, so a slow stop does not hold up Add; after the swap a second call finds
  // nothing to stop.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

}  // namespace core::tasks
