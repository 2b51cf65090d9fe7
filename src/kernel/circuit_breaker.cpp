/*
 * Admits or refuses calls to one dependency and learns from their results when to stop and when to
 * try again. Allow hands out a ticket for an admitted call and Done brings it back with the
 * result; both work under the breaker's lock and move the rolling window forward before using the
 * counts. State changes are collected meanwhile and reported once the lock is released.
 * NewExecutor turns a policy into the breaker's settings, and Finish wraps a call's error so that
 * the classifier's verdict travels with it. Each ticket needs its Done: a half-open breaker leaves
 * that state only through a recorded result.
 */
#include "kernel/circuit_breaker.hpp"

#include <algorithm>

#include "kernel/text.hpp"

namespace kernel::resilience {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBodyShown = 256;

// Carries a guarded call's error to the breaker together with the
// classifier's verdict. It never leaves this file: Do gives the call's own
// error back.
class ClassifiedError final : public ErrorNode {
 public:
  ClassifiedError(Error err, bool excluded) : err_(std::move(err)), excluded_(excluded) {}
  bool excluded() const { return excluded_; }
  std::string Message() const override { return err_.Message(); }
  std::shared_ptr<const ErrorNode> Unwrap() const override { return err_.Node(); }

 private:
  Error err_;
  bool excluded_;
};

bool IsThrottleCode(std::string_view code) {
  // The code is compared whole after trimming and lowering, so " SlowDown" matches while a longer
  // code that merely contains "throttling" does not.
  const std::string c = text::ToLowerASCII(text::TrimSpace(code));
  return c == "slowdown" || c == "throttling" || c == "requestthrottled" || c == "throttlingexception" ||
         c == "toomanyrequestsexception";
}

// The verdict both classifiers share: a cancelled caller is not the
// dependency's fault; an expired deadline or a broken connection is.
std::optional<Classification> ClassifyContextOrTransport(const Error& err) {
  // Cancellation is tested first, so a chain that holds both a cancellation and a NetworkError is
  // still excluded.
  if (err.Is(ErrCanceled())) return ClassificationExcluded;
  if (err.Is(ErrDeadlineExceeded()) || err.As<NetworkError>() != nullptr) return ClassificationFailure;
  // No verdict: the calling classifier goes on to look at the service's own answer.
  return std::nullopt;
}

// Trips on a run of failures, or on a failure ratio once enough calls counted.
bool ShouldTrip(const config::CircuitBreakerPolicy& policy, const Counts& counts) {
  // The run of failures is tested before MinRequests, so it can trip the breaker while too few
  // calls have counted for the ratio.
  if (counts.ConsecutiveFailures >= policy.ConsecutiveFailures) return true;
  // Widened to 64 bits so that the sum cannot wrap. Excluded calls and calls still running are not
  // part of it.
  const std::uint64_t counted = std::uint64_t{counts.TotalSuccesses} + counts.TotalFailures;
  if (counted < policy.MinRequests) return false;
  // With a ratio of 0.6 and 5 counted calls, 3 failures trip and 2 do not. NormalizePolicy makes
  // MinRequests at least 1, so the divisor is not zero here.
  return static_cast<double>(counts.TotalFailures) / static_cast<double>(counted) >= policy.FailureRatio;
}

// An exception carries no Error, so this fixed one takes its place. It is not a ClassifiedError,
// hence the is_excluded hook of NewExecutor lets it count as a failure.
const Error& CallRaised() {
  static const Error e("guarded call ended by an exception");
  return e;
}

}  // namespace

const Error& ErrOpenState() {
  static const Error e("circuit breaker is open");
  return e;
}

const Error& ErrTooManyRequests() {
  static const Error e("too many requests");
  return e;
}

std::string HTTPStatusError::Message() const {
  // Trimming comes before the cut, so leading blanks do not use up the 256 bytes.
  std::string_view body = text::TrimSpace(body_);
  if (body.size() > kMaxBodyShown) body = body.substr(0, kMaxBodyShown);
  std::string text = operation_ + ": status=" + std::to_string(status_code_);
  if (!body.empty()) {
    text += " body=";
    text += body;
  }
  return text;
}

Classification ClassifySQSError(const Error& err) {
  if (auto verdict = ClassifyContextOrTransport(err)) return *verdict;
  const auto* answer = err.As<APIError>();
  if (answer == nullptr) return ClassificationFailure;  // no answer from the service at all
  // Of the service's answers, server faults count whatever their code; for the other faults only a
  // throttling code counts, and the rest are excluded as the caller's own.
  if (answer->Fault() == ErrorFault::Server) return ClassificationFailure;
  if (IsThrottleCode(answer->ErrorCode())) return ClassificationFailure;
  return ClassificationExcluded;
}

Classification ClassifyMicrosoftSSOError(const Error& err) {
  if (auto verdict = ClassifyContextOrTransport(err)) return *verdict;
  if (const auto* status = err.As<HTTPStatusError>()) {
    const int code = status->StatusCode();
    // A 404 is excluded, while 429 and 503 count. An error without any HTTP status in its chain
    // also falls through to failure.
    if (code != 429 && code < 500) return ClassificationExcluded;
  }
  return ClassificationFailure;
}

std::string_view StateName(State state) {
  switch (state) {
    case State::Closed:
      return "closed";
    case State::HalfOpen:
      return "half-open";
    case State::Open:
      return "open";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// CircuitBreaker

namespace {

// Takes a leaving bucket's counts off the window's totals. A run of
// consecutive results shrinks with it only while the run covers every result
// of its kind still in the window.
void Subtract(Counts& totals, const Counts& leaving) {
  auto shrink = [](std::uint32_t& v, std::uint32_t by) { v = v > by ? v - by : 0; };
  // Both runs must be adjusted before the totals are lowered, since the comparison needs the old
  // totals. With 5 failures in a run of 5 and 2 leaving, the run becomes 3; with a run of only 3
  // out of 5 it stays 3.
  if (totals.ConsecutiveSuccesses == totals.TotalSuccesses) shrink(totals.ConsecutiveSuccesses, leaving.TotalSuccesses);
  if (totals.ConsecutiveFailures == totals.TotalFailures) shrink(totals.ConsecutiveFailures, leaving.TotalFailures);
  shrink(totals.Requests, leaving.Requests);
  shrink(totals.TotalSuccesses, leaving.TotalSuccesses);
  shrink(totals.TotalFailures, leaving.TotalFailures);
  shrink(totals.TotalExclusions, leaving.TotalExclusions);
}

std::size_t BucketCount(nanoseconds interval, nanoseconds bucket_period) {
  // Rounds up so that the buckets cover the whole interval: 60 s in buckets of 10 s gives 6, 65 s
  // gives 7. The division is why bucket_period must be positive.
  const auto n = (interval.count() + bucket_period.count() - 1) / bucket_period.count();
  return static_cast<std::size_t>(std::max<decltype(n)>(n, 1));
}

}  // namespace

CircuitBreaker::CircuitBreaker(Settings settings)
    : settings_(std::move(settings)), bucket_count_(BucketCount(settings_.interval, settings_.bucket_period)) {
  // Must be set before the first reading below; calling an empty std::function throws.
  if (!settings_.clock) settings_.clock = [] { return std::chrono::steady_clock::now(); };
  buckets_.assign(bucket_count_, Counts{});
  generation_start_ = settings_.clock();
}

class CircuitBreaker::Locked {
 public:
  explicit Locked(CircuitBreaker& breaker) : breaker_(breaker), lock_(breaker.mu_) {}
  ~Locked() {
    // Taken while the lock is still held, so each change is reported once, by the thread that made
    // it. The hook must not throw, because an exception leaving a destructor ends the program.
    auto changes = std::exchange(breaker_.changes_, {});
    lock_.unlock();
    if (!breaker_.settings_.on_state_change) return;
    for (auto [from, to] : changes) breaker_.settings_.on_state_change(breaker_.settings_.name, from, to);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CircuitBreaker& breaker_;
  std::unique_lock<std::mutex> lock_;
};

Result<CircuitBreaker::Ticket> CircuitBreaker::Allow() {
  Locked lock(*this);
  const TimePoint now = settings_.clock();
  if (state_ == State::Open) {
    // Nothing wakes an open breaker: the first Allow at or after the timeout moves it to
    // half-open, and until then state() keeps saying open.
    if (now - generation_start_ < settings_.timeout) return std::unexpected(ErrOpenState());
    SetState(State::HalfOpen, now);
  }
  Refresh(now);
  // An excluded result gives its trial slot back. With max_requests 1, a cancelled trial leaves 1
  // - 1 = 0 in use, so another call may try.
  if (state_ == State::HalfOpen && counts_.Requests - counts_.TotalExclusions >= settings_.max_requests) {
    return std::unexpected(ErrTooManyRequests());
  }
  auto& bucket = buckets_[age_ % bucket_count_];
  ++counts_.Requests;
  ++bucket.Requests;
  // The ticket holds the running age, not the index in the ring, so that Done can tell a reused
  // bucket from the one the call began in.
  return Ticket{generation_, age_};
}

void CircuitBreaker::Done(const Ticket& ticket, const Error* err) {
  Locked lock(*this);
  const TimePoint now = settings_.clock();
  // Comes before the ticket checks, because it may evict the ticket's bucket or, with a single
  // bucket, start a new generation.
  Refresh(now);
  if (ticket.generation != generation_) return;
  // With 6 buckets, a ticket from bucket 2 still counts at age 7 (difference 5) and is dropped at
  // age 8.
  if (age_ - ticket.bucket >= bucket_count_) return;  // its bucket has left the window

  Outcome outcome = Outcome::Failure;
  if (settings_.is_successful ? settings_.is_successful(err) : err == nullptr) {
    outcome = Outcome::Success;
  } else if (err != nullptr && settings_.is_excluded && settings_.is_excluded(*err)) {
    outcome = Outcome::Excluded;
  }
  // The result goes to the bucket that already holds the call's request, so both leave the window
  // together.
  Count(ticket.bucket % bucket_count_, outcome);

  if (outcome == Outcome::Success) {
    // Closing takes max_requests successes in a row, whereas one failure below reopens the breaker
    // and restarts its timeout. An excluded result changes no state.
    if (state_ == State::HalfOpen && counts_.ConsecutiveSuccesses >= settings_.max_requests) {
      SetState(State::Closed, now);
    }
  } else if (outcome == Outcome::Failure) {
    if (state_ == State::HalfOpen) {
      SetState(State::Open, now);
    } else if (state_ == State::Closed && settings_.ready_to_trip && settings_.ready_to_trip(counts_)) {
      SetState(State::Open, now);
    }
  }
}

Counts CircuitBreaker::counts() const {
  // Gives a copy without refreshing the window, so the figures are those left by the last Allow or
  // Done.
  std::lock_guard lock(mu_);
  return counts_;
}

State CircuitBreaker::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void CircuitBreaker::Count(std::size_t index, Outcome outcome) {
  // The totals and the bucket must change in step, or Evict would later subtract the wrong
  // amounts. An exclusion leaves both runs unbroken.
  for (Counts* c : {&counts_, &buckets_[index]}) {
    switch (outcome) {
      case Outcome::Success:
        ++c->TotalSuccesses;
        ++c->ConsecutiveSuccesses;
        c->ConsecutiveFailures = 0;
        break;
      case Outcome::Failure:
        ++c->TotalFailures;
        ++c->ConsecutiveFailures;
        c->ConsecutiveSuccesses = 0;
        break;
      case Outcome::Excluded:
        ++c->TotalExclusions;
        break;
    }
  }
}

// Moves the closed breaker's window up to now. With a single bucket the
// counts are simply cleared once Interval has passed since the last clearing.
void CircuitBreaker::Refresh(TimePoint now) {
  // While open or half-open the window stands still; generation_start_ then serves Allow as the
  // moment of opening.
  if (state_ != State::Closed) return;
  const nanoseconds elapsed = now - generation_start_;
  if (bucket_count_ == 1) {
    if (elapsed >= settings_.interval) NewGeneration(now);
    return;
  }
  if (elapsed.count() < 0) return;
  const auto age = static_cast<std::uint64_t>(elapsed / settings_.bucket_period);
  if (age <= age_) return;
  // Capped at one turn of the ring, so a long idle time clears each bucket just once. With 6
  // buckets, going from age 4 to 6 evicts indexes 5 and 0.
  const std::uint64_t steps = std::min<std::uint64_t>(age - age_, bucket_count_);
  for (std::uint64_t i = 1; i <= steps; ++i) Evict((age_ + i) % bucket_count_);
  age_ = age;
}

void CircuitBreaker::Evict(std::size_t index) {
  Subtract(counts_, buckets_[index]);
  buckets_[index] = Counts{};
}

void CircuitBreaker::SetState(State to, TimePoint now) {
  if (state_ == to) return;
  const State from = state_;
  state_ = to;
  // Clears the counts and makes tickets of the old state stale, so a late result cannot close or
  // reopen the breaker.
  NewGeneration(now);
  changes_.emplace_back(from, to);
}

void CircuitBreaker::NewGeneration(TimePoint now) {
  ++generation_;
  generation_start_ = now;
  age_ = 0;
  counts_ = Counts{};
  // Cleared together with counts_, otherwise old buckets would later be subtracted from fresh
  // totals.
  std::fill(buckets_.begin(), buckets_.end(), Counts{});
}

// ---------------------------------------------------------------------------
// Executor

config::CircuitBreakerPolicy NormalizePolicy(config::CircuitBreakerPolicy p) {
  if (p.MaxRequests == 0) p.MaxRequests = 1;
  if (p.Interval <= nanoseconds::zero()) p.Interval = 60s;
  if (p.BucketPeriod <= nanoseconds::zero()) p.BucketPeriod = 10s;
  if (p.Timeout <= nanoseconds::zero()) p.Timeout = 30s;
  if (p.MinRequests == 0) p.MinRequests = 5;
  // Written as a negation so that NaN, which fails every comparison, also gets the default.
  if (!(p.FailureRatio > 0) || p.FailureRatio > 1) p.FailureRatio = 0.6;
  if (p.ConsecutiveFailures == 0) p.ConsecutiveFailures = 5;
  return p;
}

std::shared_ptr<Executor> NewExecutor(std::string name, config::CircuitBreakerPolicy policy, const log::Logger* logger,
                                      ErrorClassifier classifier, Clock clock) {
  policy = NormalizePolicy(policy);
  if (text::TrimSpace(name).empty()) name = "dependency";
  if (!policy.Enabled) return std::make_shared<Executor>(std::move(name), nullptr, std::move(classifier));

  const log::Logger& base = logger != nullptr ? *logger : log::Default();
  log::Logger state_log = base.With({{"component", "circuit_breaker"}, {"dependency", name}});

  CircuitBreaker::Settings settings{
      .name = name,
      .max_requests = policy.MaxRequests,
      .interval = policy.Interval,
      .bucket_period = policy.BucketPeriod,
      .timeout = policy.Timeout,
      .ready_to_trip = [policy](const Counts& counts) { return ShouldTrip(policy, counts); },
      .on_state_change =
          [state_log = std::move(state_log)](std::string_view, State from, State to) {
            const auto level = to == State::Open ? log::Level::Warn : log::Level::Info;
            const log::Attr attrs[] = {{"from", StateName(from)}, {"to", StateName(to)}};
            state_log.Log(level, "state changed", attrs);
          },
      .is_successful = [](const Error* err) { return err == nullptr; },
      .is_excluded =
          [](const Error& err) {
            // Looks only at the outermost node, which is where Finish puts the ClassifiedError.
            const auto* classified = dynamic_cast<const ClassifiedError*>(err.Node().get());
            return classified != nullptr && classified->excluded();
          },
      .clock = std::move(clock),
  };
  return std::make_shared<Executor>(std::move(name), std::make_unique<CircuitBreaker>(std::move(settings)),
                                    std::move(classifier));
}

// The return value is fully qualified because Counts alone names this member function here.
Counts Executor::Counts() const { return breaker_ ? breaker_->counts() : kernel::resilience::Counts{}; }

Result<void> Executor::Execute(const Context& ctx, const std::function<Result<void>(const Context&)>& call) const {
  return Do(ctx, this, call);
}

namespace detail {

Error Refused(const Executor& executor, const Error& refusal) {
  return Error(std::make_shared<OpenError>(executor.name(), refusal));
}

void Finish(const Executor& executor, const CircuitBreaker::Ticket& ticket, const Error* err) {
  if (err == nullptr) {
    executor.breaker()->Done(ticket, nullptr);
    return;
  }
  // Runs before Done, hence outside the breaker's lock. Without a classifier every error counts as
  // a failure.
  const bool excluded = executor.classifier() && executor.classifier()(*err) == ClassificationExcluded;
  const Error classified(std::make_shared<ClassifiedError>(*err, excluded));
  executor.breaker()->Done(ticket, &classified);
}

void FinishRaised(const Executor& executor, const CircuitBreaker::Ticket& ticket) {
  executor.breaker()->Done(ticket, &CallRaised());
}

}  // namespace detail

}  // namespace kernel::resilience
