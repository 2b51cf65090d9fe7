#pragma once
// Races for tests: a few callables released together, each on its own
// thread, so that their requests or transactions overlap on the server.
//
//   testenv::AtOnce({[&] { first = Call("PATCH", path, name_body); },
//                    [&] { second = Call("PATCH", path, note_body); }});
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace testenv {

// Starts every callable of fns on a thread of its own, lets them all go at
// the same moment and returns when every one has ended.
inline void AtOnce(const std::vector<std::function<void()>>& fns) {
  std::latch go(static_cast<std::ptrdiff_t>(fns.size()));
  std::vector<std::jthread> threads;
  threads.reserve(fns.size());
  for (const auto& fn : fns) {
    threads.emplace_back([&go, &fn] {
      go.arrive_and_wait();
      fn();
    });
  }
}

}  // namespace testenv
