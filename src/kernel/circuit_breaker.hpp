#pragma once
// Circuit breakers for calls to outside services.
//
// An Executor guards one dependency ("sqs", "microsoft_sso"). While the
// dependency keeps failing its breaker opens and calls are refused at once
// with an OpenError; after the policy's Timeout one trial call is let through
// and its success closes the breaker again. The executor's ErrorClassifier
// decides which errors count against the dependency and which are the
// caller's own problem and stay out of the counts.
//
// The breaker keeps its counts over a rolling window of buckets, under one
// lock per breaker; the guarded call itself always runs outside that lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/circuit_breaker_policy.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/log.hpp"

namespace kernel::resilience {

// ---------------------------------------------------------------------------
// Errors the breaker reports and the classifiers recognise.

// The breaker's refusals: "circuit breaker is open" and "too many requests".
const Error& ErrOpenState();
const Error& ErrTooManyRequests();

// A call refused by the breaker of dependency. Text "<name> circuit breaker:
// <refusal>"; it unwraps to the refusal, so Is(ErrOpenState()) works on it.
class OpenError final : public ErrorNode {
 public:
  OpenError(std::string dependency, Error err) : dependency_(std::move(dependency)), err_(std::move(err)) {}
  const std::string& Dependency() const { return dependency_; }
  const Error& Err() const { return err_; }
  std::string Message() const override { return dependency_ + " circuit breaker: " + err_.Message(); }
  std::shared_ptr<const ErrorNode> Unwrap() const override { return err_.Node(); }

 private:
  std::string dependency_;
  Error err_;
};

// An outside HTTP call that answered with an error status. The body is shown
// trimmed and cut to 256 bytes: "<operation>: status=<code> body=<body>", or
// "<operation>: status=<code>" when nothing of the body is left.
class HTTPStatusError final : public ErrorNode {
 public:
  HTTPStatusError(std::string operation, int status_code, std::string body)
      : operation_(std::move(operation)), status_code_(status_code), body_(std::move(body)) {}
  const std::string& Operation() const { return operation_; }
  int StatusCode() const { return status_code_; }
  const std::string& Body() const { return body_; }
  std::string Message() const override;

 private:
  std::string operation_;
  int status_code_;
  std::string body_;
};

// A failure below HTTP: connection refused or reset, name resolution, an I/O
// time-out. Transport clients raise it so that it counts against the
// dependency whatever else the chain holds.
class NetworkError final : public ErrorNode {
 public:
  explicit NetworkError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// Which side an AWS error answer blames.
enum class ErrorFault { Unknown, Client, Server };

// An error answer of an AWS service (the queue service, object storage): the
// service's error code, its message and the side at fault.
// Text "api error <code>: <message>".
class APIError final : public ErrorNode {
 public:
  APIError(std::string code, std::string message, ErrorFault fault)
      : code_(std::move(code)), message_(std::move(message)), fault_(fault) {}
  const std::string& ErrorCode() const { return code_; }
  const std::string& ErrorMessage() const { return message_; }
  ErrorFault Fault() const { return fault_; }
  std::string Message() const override { return "api error " + code_ + ": " + message_; }

 private:
  std::string code_;
  std::string message_;
  ErrorFault fault_;
};

// ---------------------------------------------------------------------------
// Classification of a guarded call's error.

enum Classification : int {
  ClassificationFailure = 0,   // counts as a failure of the dependency
  ClassificationExcluded = 1,  // left out of the counts
};

using ErrorClassifier = std::function<Classification(const Error&)>;

// Cancellation and the caller's own mistakes are excluded; deadlines, network
// failures, server faults and throttling count as failures.
Classification ClassifySQSError(const Error& err);
// Cancellation and HTTP answers below 500 (429 aside) are excluded; anything
// else counts as a failure.
Classification ClassifyMicrosoftSSOError(const Error& err);

// ---------------------------------------------------------------------------
// The breaker.

struct Counts {
  std::uint32_t Requests = 0;  // calls admitted
  std::uint32_t TotalSuccesses = 0;
  std::uint32_t TotalFailures = 0;
  std::uint32_t TotalExclusions = 0;
  std::uint32_t ConsecutiveSuccesses = 0;
  std::uint32_t ConsecutiveFailures = 0;

  bool operator==(const Counts&) const = default;
};

enum class State { Closed, HalfOpen, Open };
// "closed", "half-open", "open".
std::string_view StateName(State state);

using TimePoint = std::chrono::steady_clock::time_point;
// Where a breaker reads the time; the steady clock unless a test injects one.
using Clock = std::function<TimePoint()>;

class CircuitBreaker {
 public:
  struct Settings {
    std::string name;
    std::uint32_t max_requests = 1;                    // trial calls of a half-open period
    std::chrono::nanoseconds interval;                 // length of the rolling window
    std::chrono::nanoseconds bucket_period;            // length of one bucket of it
    std::chrono::nanoseconds timeout;                  // how long the breaker stays open
    std::function<bool(const Counts&)> ready_to_trip;  // asked after a failure while closed
    std::function<void(std::string_view name, State from, State to)> on_state_change;
    std::function<bool(const Error* err)> is_successful;  // err is nullptr when the call gave none
    std::function<bool(const Error& err)> is_excluded;
    Clock clock;
  };

  // What an admitted call takes to the recording of its result.
  struct Ticket {
    std::uint64_t generation = 0;
    std::uint64_t bucket = 0;  // the bucket in which the call began
  };

  // interval, bucket_period and timeout must be positive, max_requests at least 1.
  explicit CircuitBreaker(Settings settings);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Admits one call, or refuses it with ErrOpenState() or ErrTooManyRequests().
  Result<Ticket> Allow();
  // Records the result of an admitted call; err is nullptr when it gave none.
  // Results of an earlier generation, or of a bucket that has left the
  // window, are ignored.
  void Done(const Ticket& ticket, const Error* err);

  const std::string& name() const { return settings_.name; }
  Counts counts() const;
  State state() const;

 private:
  enum class Outcome { Success, Failure, Excluded };
  // Holds mu_; when it goes, releases it and only then calls the state-change
  // hook for the changes made meanwhile (the hook logs, and must not run
  // under the lock).
  class Locked;

  void Refresh(TimePoint now);
  void Evict(std::size_t index);
  void Count(std::size_t index, Outcome outcome);
  void SetState(State to, TimePoint now);
  void NewGeneration(TimePoint now);

  Settings settings_;
  std::size_t bucket_count_;

  mutable std::mutex mu_;
  State state_ = State::Closed;
  std::uint64_t generation_ = 0;
  TimePoint generation_start_;  // counts last cleared; when open, the moment it opened
  std::uint64_t age_ = 0;       // the current bucket, counted from generation_start_
  Counts counts_;
  std::vector<Counts> buckets_;
  std::vector<std::pair<State, State>> changes_;  // made under mu_, not yet told to the hook
};

// ---------------------------------------------------------------------------
// The executor.

// The policy with every unset or out-of-range field replaced by its default
// (MaxRequests 1, Interval 60 s, BucketPeriod 10 s, Timeout 30 s,
// MinRequests 5, FailureRatio 0.6, ConsecutiveFailures 5).
config::CircuitBreakerPolicy NormalizePolicy(config::CircuitBreakerPolicy policy);

class Executor {
 public:
  Executor(std::string name, std::unique_ptr<CircuitBreaker> breaker, ErrorClassifier classifier)
      : name_(std::move(name)), breaker_(std::move(breaker)), classifier_(std::move(classifier)) {}

  const std::string& name() const { return name_; }
  // nullptr when the policy is disabled.
  CircuitBreaker* breaker() const { return breaker_.get(); }
  const ErrorClassifier& classifier() const { return classifier_; }

  bool Enabled() const { return breaker_ != nullptr; }
  // The breaker's current counts; zeros without a breaker.
  kernel::resilience::Counts Counts() const;
  // Runs a call without result through Do.
  Result<void> Execute(const Context& ctx, const std::function<Result<void>(const Context&)>& call) const;

 private:
  std::string name_;
  std::unique_ptr<CircuitBreaker> breaker_;
  ErrorClassifier classifier_;
};

// Builds the guard of one dependency; it never fails. A name that is blank
// becomes "dependency". The breaker's state changes are logged through logger
// (the process default when nullptr) with component "circuit_breaker" and the
// dependency's name. Without policy.Enabled the executor has no breaker.
std::shared_ptr<Executor> NewExecutor(std::string name, config::CircuitBreakerPolicy policy,
                                      const log::Logger* logger = nullptr, ErrorClassifier classifier = {},
                                      Clock clock = {});

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// The OpenError for a refusal of executor's breaker.
Error Refused(const Executor& executor, const Error& refusal);
// Classifies err (nullptr for none) and records it with the breaker.
void Finish(const Executor& executor, const CircuitBreaker::Ticket& ticket, const Error* err);
// Records a call that ended by an exception as a failure.
void FinishRaised(const Executor& executor, const CircuitBreaker::Ticket& ticket);

}  // namespace detail

// Runs call(ctx) through executor's breaker and gives its result. A refused
// call gives an OpenError without running; a failed call gives its own error
// unchanged, whatever the classifier made of it. Without an executor or a
// breaker the call runs directly. A call that throws counts as a failure and
// the exception goes on to the caller.
template <class F>
auto Do(const Context& ctx, const Executor* executor, F&& call) -> std::invoke_result_t<F&, const Context&> {
  using R = std::invoke_result_t<F&, const Context&>;
  static_assert(detail::IsResult<R>::value, "a guarded call gives a kernel::Result");
  if (executor == nullptr || executor->breaker() == nullptr) return call(ctx);

  auto ticket = executor->breaker()->Allow();
  if (!ticket) return std::unexpected(detail::Refused(*executor, ticket.error()));

  std::optional<R> result;
  try {
    result.emplace(call(ctx));
  } catch (...) {
    detail::FinishRaised(*executor, *ticket);
    throw;
  }
  detail::Finish(*executor, *ticket, result->has_value() ? nullptr : &result->error());
  return std::move(*result);
}

template <class F>
auto Do(const Context& ctx, const std::shared_ptr<Executor>& executor, F&& call) {
  return Do(ctx, executor.get(), std::forward<F>(call));
}

}  // namespace kernel::resilience
