#pragma once
// Periodic background work: one pass at once, then one per tick until the
// task is stopped or its context is cancelled.
//
//   auto task = core::tasks::StartPeriodic(ctx, pass, {.interval = std::chrono::hours(1)});
//   ...
//   task->Stop();  // cancels, wakes and joins; before the pool the pass uses closes
//
// Passes never overlap. A tick that falls due while a pass runs starts the
// next pass as soon as the running one ends; further ticks missed meanwhile
// are dropped, not made up. Ticks stay on the grid of the start time plus
// whole intervals.
//
// The process keeps every task that uses the database in one
// BackgroundTasks, which stops them all before the pool closes: a thread
// that outlives the pool would use a destroyed object.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/context.hpp"

namespace core::tasks {

using WallTime = std::chrono::system_clock::time_point;

// One unit of periodic work.
class PeriodicPass {
 public:
  virtual ~PeriodicPass() = default;
  // Runs one pass. ctx is cancelled when the task stops (and carries the
  // task's pass deadline, when it has one); now is the current UTC time.
  virtual void RunPass(const kernel::Context& ctx, WallTime now) = 0;
};

// Where a periodic task reads the time and waits for it: the system clock
// unless a test drives one of its own.
class TaskClock {
 public:
  virtual ~TaskClock() = default;
  virtual WallTime Now() = 0;
  // Blocks until Now() reaches at or stopped() holds. Wake() makes every
  // waiter look at stopped() again.
  virtual void WaitUntil(WallTime at, const std::function<bool()>& stopped) = 0;
  virtual void Wake() = 0;
};

// The system clock; waits measure steady time, so a change of the wall clock
// moves no wait by more than that change.
std::shared_ptr<TaskClock> SystemTaskClock();

struct PeriodicSettings {
  std::chrono::nanoseconds interval{0};      // not positive: the first pass only
  std::chrono::nanoseconds pass_timeout{0};  // a deadline for each pass; none when not positive
};

// A running periodic task. Stop (or the destructor) cancels the pass's
// context, wakes the waiting task and joins it; a pass in progress ends
// first, bounded by its own deadlines.
class PeriodicTask {
 public:
  PeriodicTask(const kernel::Context& ctx, std::shared_ptr<PeriodicPass> pass, PeriodicSettings settings,
               std::shared_ptr<TaskClock> clock);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Idempotent; from one thread.
  void Stop();

 private:
  void Loop();

  kernel::Context ctx_;
  std::shared_ptr<kernel::CancelSource> cancel_;
  std::shared_ptr<PeriodicPass> pass_;
  PeriodicSettings settings_;
  std::shared_ptr<TaskClock> clock_;
  std::thread thread_;  // last: it starts once everything it touches exists
};

// Starts the task on a thread of its own. A clock of nullptr is the system
// clock.
std::unique_ptr<PeriodicTask> StartPeriodic(const kernel::Context& ctx, std::shared_ptr<PeriodicPass> pass,
                                            PeriodicSettings settings, std::shared_ptr<TaskClock> clock = nullptr);

// The process's background tasks that use the database. StopAll (or the
// destructor) stops them in the reverse order of Add; afterwards none runs.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { StopAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // stop must end the task and wait for it.
  void Add(std::function<void()> stop);
  void Add(std::unique_ptr<PeriodicTask> task);
  void StopAll();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> stops_;
};

}  // namespace core::tasks
