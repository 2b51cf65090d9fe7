#pragma once
// Work the file manager starts for a request but does not wait for (the
// lifecycle tag on a stored object), run on a few threads of its own. The
// owner drains it before the clients the tasks use go away, so no task
// outlives the storage client it calls.
//
//   files::TaskQueue tasks(2);
//   tasks.Post([storage, key] { ... });   // returns at once
//   tasks.Drain();                        // queued tasks run, then the threads end
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace files {

class TaskQueue {
 public:
  explicit TaskQueue(std::size_t workers);
  // Drains.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues task; false (and the task is dropped) once draining has begun. A
  // task that throws is ended there; the others go on.
  bool Post(std::function<void()> task);
  // Returns once nothing is queued or running.
  void WaitIdle();
  // Refuses new tasks, runs the queued ones and joins the threads. Repeating
  // it does nothing.
  void Drain();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool draining_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace files
