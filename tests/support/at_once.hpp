#pragma once
// Races for tests: a few callables released together, each on its own
// thread, so that their requests or transactions overlap on the server.
//
//   testenv::AtOnce({[&] { first = Call("PATCH", path, name_body); },
//                    [&] { second = Call("PATCH", path, note_body); }});
//   auto replies = testenv::AtOnce(8, [&](int i) { return Call("PATCH", path, Body(i)); });
#include <cstddef>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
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

// Runs fn(0) ... fn(n - 1) as AtOnce above does, and gives what each call
// returned, in the order of i (nothing for an fn that returns nothing).
template <class F>
auto AtOnce(int n, F&& fn) {
  using R = std::invoke_result_t<F&, int>;
  std::vector<std::function<void()>> calls;
  calls.reserve(static_cast<std::size_t>(n));
  if constexpr (std::is_void_v<R>) {
    for (int i = 0; i < n; ++i) calls.emplace_back([&fn, i] { fn(i); });
    AtOnce(calls);
  } else {
    std::vector<std::optional<R>> got(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) calls.emplace_back([&fn, &got, i] { got[static_cast<std::size_t>(i)].emplace(fn(i)); });
    AtOnce(calls);
    std::vector<R> out;
    out.reserve(got.size());
    for (auto& r : got) out.push_back(std::move(*r));
    return out;
  }
}

}  // namespace testenv
