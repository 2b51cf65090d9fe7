#pragma once
// The request context that every operation takes first.
//
// A Context is a cheap immutable handle on a chain of links; each With* call
// returns a child that adds one thing (a value, a deadline, a cancellation
// flag) and shares the rest. Values are keyed by the address of a ContextKey,
// so only the module that owns a key can read or write it.
#include <any>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kernel/error.hpp"

namespace kernel {

// A private key for a context value. Declare one static instance per value;
// the name is for debugging only.
struct ContextKey {
  const char* name;
};

// Request-scoped values, keyed by text ("user_id", "userctx-getter"). The HTTP
// layer owns one per request and the handlers of that request share it; it is
// not meant to be touched by two threads at once.
class RequestValues {
 public:
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  void Erase(const std::string& key) { values_.erase(key); }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// Cancels the contexts made from it with Context::WithCancel.
class CancelSource {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root: no values, no deadline, never cancelled.
  Context() = default;
  static Context Background() { return Context(); }

  Context WithValue(const ContextKey& key, std::any value) const;
  // The value stored under key by this context or an ancestor, or nullptr.
  const std::any* Value(const ContextKey& key) const;

  // A deadline never extends the parent's: the earlier one holds.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  std::optional<Clock::time_point> Deadline() const;

  Context WithCancel(std::shared_ptr<CancelSource> source) const;

  // Keeps every value (and the request values) but drops cancellation and
  // deadlines: for work that must outlive the connection that asked for it.
  Context WithoutCancel() const;

  Context WithRequestValues(std::shared_ptr<RequestValues> values) const;
  // The request values this context offers, or nullptr.
  RequestValues* Values() const;

  // Cancelled or past its deadline.
  bool Done() const;
  // Cancelled by its source (not merely past its deadline): the work was
  // stopped on purpose, as when the process ends, which is no failure of the
  // work itself and is not reported as one.
  bool Cancelled() const;
  // Why Done() is true: ErrCanceled or ErrDeadlineExceeded; nullopt otherwise.
  std::optional<Error> Err() const;

  // Time left before the deadline (zero when passed), or nullopt without one.
  std::optional<Clock::duration> Remaining() const;

 private:
  struct Link;
  explicit Context(std::shared_ptr<const Link> link) : link_(std::move(link)) {}
  std::shared_ptr<const Link> link_;
};

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace kernel
