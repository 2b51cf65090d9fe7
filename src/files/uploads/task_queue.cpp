/*
 * Runs posted closures on a fixed set of threads, taking them from the front of one deque. Post
 * wakes a worker, which pops under mu_ and runs the task unlocked; Drain lets the deque empty,
 * then joins. mu_ guards the deque, the count and the flag but not threads_. A task must not call
 * Drain, as its thread would join itself.
 */
#include "files/uploads/task_queue.hpp"

namespace files {

TaskQueue::TaskQueue(std::size_t workers) {
  // Zero workers still gives one thread, or queued tasks would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i) threads_.emplace_back([this] { Work(); });
}

TaskQueue::~TaskQueue() { Drain(); }

bool TaskQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (draining_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void TaskQueue::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskQueue::Drain() {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return draining_ || !queue_.empty(); });
    if (queue_.empty()) return;  // draining and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so WaitIdle cannot see an empty queue while a taken
    // task is still uncounted.
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failed tag task has nothing to report to; the others go on.
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace files
