/*
 * Drives the circuit breaker through its closed, open and half-open states, in the fixture's tests
 * with a hand-moved clock, and checks counts, admissions, errors and log lines. A call pushed
 * through Do is admitted or refused; an admitted one reports success, failure or exclusion, which
 * the breaker adds to a rolling window of time buckets. Several tests nest one call inside another
 * to get calls in flight at once without threads. The fixture's executors point to its clock and
 * logger, so they must not outlive it. The closing tests feed single errors to the two
 * classifiers.
 */
#include "kernel/circuit_breaker.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kernel::resilience {
// Googletest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of Counts; a failed comparison then prints named fields, in the order the brace lists below use.
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{requests " << c.Requests << ", successes " << c.TotalSuccesses << ", failures " << c.TotalFailures
      << ", exclusions " << c.TotalExclusions << ", consecutive successes " << c.ConsecutiveSuccesses
      << ", consecutive failures " << c.ConsecutiveFailures << "}";
}
}  // namespace kernel::resilience

namespace {

using namespace std::chrono_literals;
using kernel::Context;
using kernel::Error;
using kernel::Result;
using kernel::config::CircuitBreakerPolicy;
namespace cb = kernel::resilience;

// A clock that moves only when the test says so.
struct FakeClock {
  cb::TimePoint now{std::chrono::hours(1000)};
  cb::Clock AsClock() {
    // The lambda keeps this, so the clock must stay at its address and outlive each executor that
    // reads it; advancing a copy would not reach the breaker.
    return [this] { return now; };
  }
  void Advance(std::chrono::nanoseconds d) { now += d; }
};

using testenv::CaptureSink;

// Leaves the other fields at their defaults, so tests that use it unchanged run with one trial
// slot, a 60 s window of 10 s buckets, a 30 s timeout, a minimum of 5 requests, a ratio of 0.6 and
// a run of 5.
CircuitBreakerPolicy EnabledPolicy() {
  CircuitBreakerPolicy p;
  p.Enabled = true;
  return p;
}

// Static so that each use hands out the same error node, which lets tests check by Node() that an
// error came through unchanged.
const Error& DependencyDown() {
  static const Error e("connection to dependency lost");
  return e;
}

// An excluded outcome under ClassifySQSError.
Error CallerMistake() {
  return Error(std::make_shared<cb::APIError>("InvalidParameterValue", "bad attribute", cb::ErrorFault::Client));
}

// Shared setup for the breaker tests. Each test gets a fresh clock, sink and logger, while
// executors made within one test share all three, so advancing the clock ages each of them.
class CircuitBreakerTest : public ::testing::Test {
 protected:
  std::shared_ptr<cb::Executor> Make(CircuitBreakerPolicy policy = EnabledPolicy(), std::string name = "sqs") {
    // Assigned in place and passed by address: the logger writes to sink_, where the log test
    // reads the lines back. A second Make replaces the logger that an earlier executor points to,
    // with the same settings and sink.
    logger_ = kernel::log::Logger(kernel::log::Level::Debug, kernel::log::Format::JSON, sink_);
    return cb::NewExecutor(std::move(name), policy, &logger_, cb::ClassifySQSError, clock_.AsClock());
  }

  // Runs one call that gives err (none when nullptr) and reports whether it
  // reached the dependency.
  static bool Call(const std::shared_ptr<cb::Executor>& ex, const Error* err, Result<void>* out = nullptr) {
    // Stays false when the breaker refuses, because the callback then isn't entered; that is how
    // callers tell a refusal from a call that ran and failed.
    bool ran = false;
    auto r = cb::Do(Context::Background(), ex, [&](const Context&) -> Result<void> {
      ran = true;
      // The qualifier is needed: inside this class plain Fail would name the helper below.
      if (err) return kernel::Fail(*err);
      return {};
    });
    if (out) *out = r;
    return ran;
  }
  static void Succeed(const std::shared_ptr<cb::Executor>& ex, int n = 1) {
    for (int i = 0; i < n; ++i) Call(ex, nullptr);
  }
  static void Fail(const std::shared_ptr<cb::Executor>& ex, int n = 1) {
    for (int i = 0; i < n; ++i) Call(ex, &DependencyDown());
  }
  static void Trip(const std::shared_ptr<cb::Executor>& ex) {
    Fail(ex, 5);
    // A failed assertion leaves just this helper, and the calling test goes on.
    ASSERT_EQ(ex->breaker()->state(), cb::State::Open);
  }

  FakeClock clock_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  kernel::log::Logger logger_;
};

// ---------------------------------------------------------------------------
// Construction

void ExpectSamePolicy(const CircuitBreakerPolicy& got, const CircuitBreakerPolicy& want) {
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.MaxRequests, want.MaxRequests);
  EXPECT_EQ(got.Interval, want.Interval);
  EXPECT_EQ(got.BucketPeriod, want.BucketPeriod);
  EXPECT_EQ(got.Timeout, want.Timeout);
  EXPECT_EQ(got.MinRequests, want.MinRequests);
  EXPECT_DOUBLE_EQ(got.FailureRatio, want.FailureRatio);
  EXPECT_EQ(got.ConsecutiveFailures, want.ConsecutiveFailures);
}

TEST(CircuitBreakerPolicyTest, NormalizeFillsDefaultsAndKeepsValidValues) {
  // Zero and negative settings both fall back to these values, so zero can't be used to switch one
  // rule off.
  const CircuitBreakerPolicy defaults{false, 1, 60s, 10s, 30s, 5, 0.6, 5};
  ExpectSamePolicy(cb::NormalizePolicy({}), defaults);
  ExpectSamePolicy(cb::NormalizePolicy({false, 0, -1s, -1s, -1s, 0, -1, 0}), defaults);

  const CircuitBreakerPolicy set{true, 3, 20s, 5s, 7s, 9, 0.25, 4};
  ExpectSamePolicy(cb::NormalizePolicy(set), set);

  // The ratio is kept when it is above 0 and at most 1: 1 and 0.01 survive, while 0, -0.1 and 1.5
  // turn into 0.6.
  struct {
    double in, out;
  } ratios[] = {{1.5, 0.6}, {0, 0.6}, {-0.1, 0.6}, {1, 1}, {0.01, 0.01}};
  for (const auto& r : ratios) {
    CircuitBreakerPolicy p;
    p.FailureRatio = r.in;
    EXPECT_DOUBLE_EQ(cb::NormalizePolicy(p).FailureRatio, r.out) << r.in;
  }
}

TEST(CircuitBreakerExecutorTest, NameFallsBackOnlyWhenBlank) {
  EXPECT_EQ(cb::NewExecutor("", {})->name(), "dependency");
  EXPECT_EQ(cb::NewExecutor(" \t ", EnabledPolicy())->name(), "dependency");
  EXPECT_EQ(cb::NewExecutor(" sqs", {})->name(), " sqs");
}

TEST(CircuitBreakerExecutorTest, DisabledPolicyRunsEveryCallDirectly) {
  int classified = 0;
  auto ex = cb::NewExecutor("sqs", {}, nullptr, [&](const Error&) {
    ++classified;
    return cb::ClassificationFailure;
  });
  EXPECT_FALSE(ex->Enabled());
  // A disabled executor has no breaker at all, so code that calls breaker() has to expect null.
  EXPECT_EQ(ex->breaker(), nullptr);
  for (int i = 0; i < 20; ++i) {
    auto r = ex->Execute(Context::Background(),
                         [](const Context&) -> Result<void> { return kernel::Fail(DependencyDown()); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Node(), DependencyDown().Node());
  }
  EXPECT_EQ(classified, 0);
  EXPECT_EQ(ex->Counts(), cb::Counts{});

  // No executor at all behaves the same.
  auto r = cb::Do(Context::Background(), static_cast<const cb::Executor*>(nullptr),
                  [](const Context&) -> Result<int> { return 7; });
  EXPECT_EQ(r.value(), 7);
}

// ---------------------------------------------------------------------------
// Closed state and the trip rule

TEST_F(CircuitBreakerTest, TripRuleWithDefaults) {
  // A failure opens the breaker when it completes a run of five, or when the window holds at least
  // five successes and failures and failures make up 0.6 of them. The rule is applied on failures:
  // "FFFSS" also reaches 3 of 5, but with a success, and stays closed. In "FFXXXXXXF" nine calls
  // hold just three that count, short of the minimum.
  struct Case {
    const char* results;  // S success, F failure, X excluded
    int trips_at;         // index of the result that opens the breaker, -1 for never
  } cases[] = {
      {"SSSSSSSSSSFFFFF", 14},  // a run of five trips despite earlier successes
      {"SSFFF", 4},             // 3 of 5 is the ratio exactly
      {"FFFSS", -1},
      {"FFFSSF", 5},        // 4 of 6
      {"FFFFSSSSSSF", -1},  // 5 of 11
      {"FFXXXXXXF", -1},    // exclusions do not make up the minimum
      {"FXFXFXFXF", 8},     // nor do they break a run
      {"FFFFX", -1},
  };
  for (const auto& c : cases) {
    auto ex = Make();
    const std::string seq = c.results;
    int tripped = -1;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      const Error mistake = CallerMistake();
      const Error* err = seq[i] == 'S' ? nullptr : seq[i] == 'F' ? &DependencyDown() : &mistake;
      ASSERT_TRUE(Call(ex, err)) << seq << " refused at " << i;
      if (ex->breaker()->state() == cb::State::Open) {
        tripped = static_cast<int>(i);
        // A further call would be refused by the open breaker and fail the admission check above.
        break;
      }
    }
    EXPECT_EQ(tripped, c.trips_at) << seq;
  }
}

TEST_F(CircuitBreakerTest, CountsEachKindOfResult) {
  auto ex = Make();
  const Error mistake = CallerMistake();
  Succeed(ex, 2);
  Call(ex, &mistake);
  Fail(ex, 2);
  EXPECT_EQ(ex->Counts(), (cb::Counts{5, 2, 2, 1, 0, 2}));
  Succeed(ex);
  EXPECT_EQ(ex->Counts(), (cb::Counts{6, 3, 2, 1, 1, 0}));
}

TEST_F(CircuitBreakerTest, CancellationsNeverTrip) {
  auto ex = Make();
  const Error cancelled = Error::Wrap("send message", kernel::ErrCanceled());
  for (int i = 0; i < 10; ++i) Call(ex, &cancelled);
  EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
  // Exclusions count as requests but add to neither run, so ten of them leave nothing for the trip
  // rule to act on.
  EXPECT_EQ(ex->Counts(), (cb::Counts{10, 0, 0, 10, 0, 0}));
}

TEST_F(CircuitBreakerTest, FailedCallGivesItsOwnErrorUnchanged) {
  auto ex = Make();
  const Error own = Error::Wrap("receive", DependencyDown());
  const Error mistake = CallerMistake();
  for (const Error* err : {&own, &mistake}) {
    Result<void> r;
    Call(ex, err, &r);
    ASSERT_FALSE(r);
    // A counted failure and an excluded error both come back with the same node; the breaker's own
    // error text belongs to refused calls, not to failed ones.
    EXPECT_EQ(r.error().Node(), err->Node());
    EXPECT_EQ(r.error().Message(), err->Message());
  }

  auto value = cb::Do(Context::Background(), ex, [](const Context&) -> Result<std::string> { return "ok"; });
  EXPECT_EQ(value.value(), "ok");
}

TEST_F(CircuitBreakerTest, ExceptionCountsAsFailureAndPropagates) {
  auto ex = Make();
  for (int i = 0; i < 5; ++i) {
    // The exception has to reach the caller and still be recorded; unrecorded, five of them would
    // leave the breaker closed.
    EXPECT_THROW(
        cb::Do(Context::Background(), ex, [](const Context&) -> Result<void> { throw std::runtime_error("boom"); }),
        std::runtime_error);
  }
  EXPECT_EQ(ex->breaker()->state(), cb::State::Open);
}

// ---------------------------------------------------------------------------
// Open and half-open

TEST_F(CircuitBreakerTest, OpenRefusesUntilTimeoutThenAdmitsOneTrial) {
  auto ex = Make();
  Trip(ex);
  // Opening clears the counts, so the five failures that caused it are no longer visible.
  EXPECT_EQ(ex->Counts(), cb::Counts{});

  clock_.Advance(29s);
  Result<void> r;
  EXPECT_FALSE(Call(ex, nullptr, &r));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sqs circuit breaker: circuit breaker is open");
  EXPECT_TRUE(r.error().Is(cb::ErrOpenState()));
  const auto* open = r.error().As<cb::OpenError>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Dependency(), "sqs");
  EXPECT_TRUE(open->Err().Is(cb::ErrOpenState()));

  clock_.Advance(1s);  // Timeout has now passed
  // Exactly 30 s after opening is enough for admission, and with MaxRequests at 1 this single
  // success closes the breaker.
  EXPECT_TRUE(Call(ex, nullptr));
  EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
}

TEST_F(CircuitBreakerTest, TrialSuccessClosesAndFailureReopens) {
  for (bool trial_succeeds : {true, false}) {
    auto ex = Make();
    Trip(ex);
    clock_.Advance(31s);

    Result<void> second;
    bool second_ran = false;
    // The trial makes the second call while still running, so the one slot is taken and the second
    // is refused without being entered.
    auto trial = cb::Do(Context::Background(), ex, [&](const Context&) -> Result<void> {
      EXPECT_EQ(ex->breaker()->state(), cb::State::HalfOpen);
      second_ran = Call(ex, nullptr, &second);
      if (trial_succeeds) return {};
      return kernel::Fail(DependencyDown());
    });
    EXPECT_FALSE(second_ran);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "sqs circuit breaker: too many requests");
    EXPECT_TRUE(second.error().Is(cb::ErrTooManyRequests()));
    EXPECT_EQ(ex->Counts(), cb::Counts{});

    if (trial_succeeds) {
      EXPECT_TRUE(trial);
      EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
      EXPECT_TRUE(Call(ex, nullptr));
    } else {
      EXPECT_EQ(ex->breaker()->state(), cb::State::Open);
      // A failed trial starts the 30 s wait afresh: 29 s later calls are still refused, at 30 s
      // one is admitted.
      clock_.Advance(29s);
      EXPECT_FALSE(Call(ex, nullptr));
      clock_.Advance(1s);
      EXPECT_TRUE(Call(ex, nullptr));
      EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
    }
  }
}

TEST_F(CircuitBreakerTest, HalfOpenAdmitsMaxRequestsAndNeedsAsManySuccesses) {
  auto policy = EnabledPolicy();
  policy.MaxRequests = 3;
  auto ex = Make(policy);
  Trip(ex);
  clock_.Advance(30s);

  // Three trials in flight at once; the fourth is refused. Each trial's
  // success leaves the breaker half-open until the third one.
  int admitted = 0;
  std::function<Result<void>(int)> trial = [&](int depth) -> Result<void> {
    return cb::Do(Context::Background(), ex, [&, depth](const Context&) -> Result<void> {
      ++admitted;
      // Depths 0, 1 and 2 take the three slots and depth 3 is refused, which is what depth 2
      // checks. The bound of 4 ends the recursion even if the breaker fails to refuse.
      if (depth < 4) {
        auto inner = trial(depth + 1);
        if (depth == 2) {
          EXPECT_FALSE(inner);
          EXPECT_TRUE(!inner && inner.error().Is(cb::ErrTooManyRequests()));
        }
      }
      // Runs while the recursion unwinds, at depth 2, 1 and 0, so each check comes before that
      // trial's own success is recorded; depth 0 sees two successes and a breaker that is still
      // half-open.
      EXPECT_EQ(ex->breaker()->state(), cb::State::HalfOpen) << "closed before the third success";
      return {};
    });
  };
  EXPECT_TRUE(trial(0));
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
}

TEST_F(CircuitBreakerTest, ExcludedTrialFreesTheSlot) {
  auto ex = Make();
  Trip(ex);
  clock_.Advance(31s);
  const Error mistake = CallerMistake();
  Result<void> r;
  EXPECT_TRUE(Call(ex, &mistake, &r));
  EXPECT_EQ(r.error().Node(), mistake.Node());
  EXPECT_EQ(ex->breaker()->state(), cb::State::HalfOpen);
  // The excluded call stays in the request count, so the slot limit can't rest on requests alone:
  // with MaxRequests at 1 the next call would otherwise be refused.
  EXPECT_EQ(ex->Counts(), (cb::Counts{1, 0, 0, 1, 0, 0}));

  EXPECT_TRUE(Call(ex, nullptr));
  EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
}

// ---------------------------------------------------------------------------
// Generations

TEST_F(CircuitBreakerTest, ResultOfAnEarlierGenerationIsIgnored) {
  auto ex = Make();
  // A slow call begins while closed; meanwhile the breaker opens, a trial
  // runs and closes it again. The slow call's failure then belongs to a
  // finished generation and must not count.
  auto slow = cb::Do(Context::Background(), ex, [&](const Context&) -> Result<void> {
    Fail(ex, 5);
    EXPECT_EQ(ex->breaker()->state(), cb::State::Open);
    clock_.Advance(31s);
    Succeed(ex);
    EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
    return kernel::Fail(DependencyDown());
  });
  EXPECT_FALSE(slow);
  // Counting the late failure would show up here as one failure, charged to a breaker that has
  // just recovered.
  EXPECT_EQ(ex->Counts(), cb::Counts{});

  // An old success does not close a half-open breaker either.
  auto old = cb::Do(Context::Background(), ex, [&](const Context&) -> Result<void> {
    Fail(ex, 5);
    clock_.Advance(31s);
    return {};
  });
  EXPECT_TRUE(old);
  // The timeout has passed, yet state() still says Open: the move to half-open happens when a call
  // is admitted, not when time runs out or the state is read.
  EXPECT_EQ(ex->breaker()->state(), cb::State::Open);  // still waiting for its trial
  EXPECT_TRUE(Call(ex, nullptr));
  EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
}

// ---------------------------------------------------------------------------
// Rolling window

TEST_F(CircuitBreakerTest, OldBucketsLeaveTheWindow) {
  auto ex = Make();  // six buckets of 10 s
  const Error mistake = CallerMistake();
  Fail(ex, 4);
  clock_.Advance(60s);
  Call(ex, &mistake);  // any admission moves the window
  EXPECT_EQ(ex->Counts(), (cb::Counts{1, 0, 0, 1, 0, 0}));
  Fail(ex);  // would have been the fifth failure in a row
  EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
}

TEST_F(CircuitBreakerTest, LeavingBucketShrinksOnlyARunThatCoversIt) {
  auto ex = Make();
  const Error mistake = CallerMistake();
  // Bucket 0: S F. Bucket 1 (t=15 s): S S.
  Succeed(ex);
  Fail(ex);
  clock_.Advance(15s);
  Succeed(ex, 2);
  EXPECT_EQ(ex->Counts(), (cb::Counts{4, 3, 1, 0, 2, 0}));
  clock_.Advance(46s);  // t=61 s: bucket 0 leaves
  // At 61 s the window holds buckets 1 to 6, that is 10 s up to 70 s, so the success and failure
  // of bucket 0 are taken off the totals: 4 requests less 2, plus this one.
  Call(ex, &mistake);
  // The success run lies wholly in bucket 1 and keeps its length.
  EXPECT_EQ(ex->Counts(), (cb::Counts{3, 2, 0, 1, 2, 0}));

  // A failure run that spans two buckets shrinks by the leaving part.
  auto ex2 = Make();
  Fail(ex2, 2);
  clock_.Advance(10s);
  Fail(ex2, 2);
  clock_.Advance(50s);  // the first bucket leaves
  Call(ex2, &mistake);
  // The run of four loses the two failures of the first bucket. Left at four, it would open the
  // breaker on the next failure, although the window would then hold just three.
  EXPECT_EQ(ex2->Counts(), (cb::Counts{3, 0, 2, 1, 0, 2}));
  Fail(ex2, 2);  // a run of four: not yet five
  EXPECT_EQ(ex2->breaker()->state(), cb::State::Closed);
  Fail(ex2);
  EXPECT_EQ(ex2->breaker()->state(), cb::State::Open);
}

TEST_F(CircuitBreakerTest, WindowRoundsUpToWholeBuckets) {
  auto policy = EnabledPolicy();
  // 25 s over 10 s gives 2.5, rounded up to 3, so a failure at 0 s is still counted at 29 s and
  // gone at 30 s.
  policy.Interval = 25s;
  policy.BucketPeriod = 10s;  // three buckets: 30 s
  auto ex = Make(policy);
  const Error mistake = CallerMistake();
  Fail(ex);
  clock_.Advance(29s);
  Call(ex, &mistake);
  EXPECT_EQ(ex->Counts().TotalFailures, 1u);
  clock_.Advance(1s);
  Call(ex, &mistake);
  EXPECT_EQ(ex->Counts().TotalFailures, 0u);
}

TEST_F(CircuitBreakerTest, ResultWhoseBucketLeftIsDropped) {
  auto ex = Make();
  auto r = cb::Do(Context::Background(), ex, [&](const Context&) -> Result<void> {
    clock_.Advance(65s);
    return kernel::Fail(DependencyDown());
  });
  EXPECT_FALSE(r);
  // At 65 s the bucket of the call's start is out of the window, so its request is gone along with
  // the result; the caller still receives the error.
  EXPECT_EQ(ex->Counts(), cb::Counts{});

  // A result whose bucket is still in the window counts there and leaves with it.
  auto r2 = cb::Do(Context::Background(), ex, [&](const Context&) -> Result<void> {
    clock_.Advance(15s);
    return kernel::Fail(DependencyDown());
  });
  // This call began at 65 s, in the bucket for 60 to 70 s, and its failure goes there although it
  // ended at 80 s. At 120 s the window starts at 70 s, so the failure leaves; booked under 80 s,
  // it would still be counted.
  EXPECT_EQ(ex->Counts(), (cb::Counts{1, 0, 1, 0, 0, 1}));
  clock_.Advance(40s);  // 55 s after the call began: its bucket has left
  Succeed(ex);
  EXPECT_EQ(ex->Counts(), (cb::Counts{1, 1, 0, 0, 1, 0}));
}

TEST_F(CircuitBreakerTest, SingleBucketIsClearedAfterInterval) {
  auto policy = EnabledPolicy();
  // Interval and bucket period are equal, so there is one bucket and nothing slides: the counts
  // are dropped together once 60 s have passed.
  policy.Interval = 60s;
  policy.BucketPeriod = 60s;
  auto ex = Make(policy);
  Fail(ex, 4);
  clock_.Advance(59s);
  Succeed(ex);
  EXPECT_EQ(ex->Counts(), (cb::Counts{5, 1, 4, 0, 1, 0}));

  // A call that began before the clearing belongs to the old generation.
  auto r = cb::Do(Context::Background(), ex, [&](const Context&) -> Result<void> {
    clock_.Advance(1s);
    Succeed(ex);  // first admission after 60 s: counts cleared
    return kernel::Fail(DependencyDown());
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(ex->Counts(), (cb::Counts{1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(ex->breaker()->state(), cb::State::Closed);
}

// Calls from many threads at once are all counted. (That the guarded call
// runs outside the breaker's lock is shown by the nested calls above, which
// would deadlock otherwise.)
TEST(CircuitBreakerConcurrencyTest, ConcurrentCallsAreAllCounted) {
  // No logger and no clock are given, so the test clock plays no part here; the totals below hold
  // as long as the 2000 calls finish within the 60 s window, since older buckets would leave.
  auto ex = cb::NewExecutor("sqs", EnabledPolicy(), nullptr, cb::ClassifySQSError);
  constexpr int kThreads = 8, kCalls = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        (void)ex->Execute(Context::Background(), [](const Context&) -> Result<void> { return {}; });
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto counts = ex->Counts();
  EXPECT_EQ(counts.Requests, static_cast<std::uint32_t>(kThreads * kCalls));
  EXPECT_EQ(counts.TotalSuccesses, counts.Requests);
}

// ---------------------------------------------------------------------------
// State-change log

TEST_F(CircuitBreakerTest, StateChangesAreLogged) {
  auto ex = Make();
  Trip(ex);
  clock_.Advance(31s);
  Succeed(ex);

  // The move to open is logged as a warning, and both steps of the recovery as information. The
  // exact line count also shows that single calls write nothing, even at Debug level.
  struct Expected {
    const char* level;
    const char* from;
    const char* to;
  } expected[] = {{"WARN", "closed", "open"}, {"INFO", "open", "half-open"}, {"INFO", "half-open", "closed"}};
  ASSERT_EQ(sink_->lines.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto record = boost::json::parse(sink_->lines[i]).as_object();
    EXPECT_EQ(record.at("msg").as_string(), "state changed");
    EXPECT_EQ(record.at("level").as_string(), expected[i].level);
    EXPECT_EQ(record.at("component").as_string(), "circuit_breaker");
    EXPECT_EQ(record.at("dependency").as_string(), "sqs");
    EXPECT_EQ(record.at("from").as_string(), expected[i].from);
    EXPECT_EQ(record.at("to").as_string(), expected[i].to);
  }
}

// The hook runs after the breaker's lock is released: one that looks at the
// breaker (as a logger or a metric might) sees the new state instead of
// waiting for ever.
TEST(CircuitBreakerHook, RunsOutsideTheLock) {
  // Declared before the settings because the hook captures it by reference. It is still null while
  // the constructor runs, so the hook must not fire before the assignment.
  std::shared_ptr<cb::CircuitBreaker> breaker;
  std::vector<cb::State> seen;
  cb::CircuitBreaker::Settings settings{};
  settings.name = "hook";
  settings.max_requests = 1;
  settings.interval = 60s;
  settings.bucket_period = 60s;
  settings.timeout = 30s;
  settings.ready_to_trip = [](const cb::Counts& c) { return c.ConsecutiveFailures >= 1; };
  settings.on_state_change = [&](std::string_view, cb::State, cb::State) { seen.push_back(breaker->state()); };
  breaker = std::make_shared<cb::CircuitBreaker>(std::move(settings));
  auto ticket = breaker->Allow();
  ASSERT_TRUE(ticket.has_value());
  const Error down("down");
  // Done records the result for the ticket from Allow and runs the hook before it returns, so seen
  // can be read straight afterwards.
  breaker->Done(*ticket, &down);
  EXPECT_EQ(seen, std::vector<cb::State>{cb::State::Open});
}

// ---------------------------------------------------------------------------
// Errors and classifiers

TEST(CircuitBreakerErrorsTest, HTTPStatusErrorText) {
  // The body is trimmed first and then cut to 256 characters, and a body left empty drops the "
  // body=" part. The last row shows the order: cutting first would count the two leading blanks
  // and keep 254 of the y's.
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"", "token exchange failed: status=400"},
      {" \n\t ", "token exchange failed: status=400"},
      {"  {\"error\":\"invalid_grant\"}\n", "token exchange failed: status=400 body={\"error\":\"invalid_grant\"}"},
      {std::string(300, 'x'), "token exchange failed: status=400 body=" + std::string(256, 'x')},
      {"  " + std::string(256, 'y') + "  ", "token exchange failed: status=400 body=" + std::string(256, 'y')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cb::HTTPStatusError("token exchange failed", 400, c.body).Message(), c.text);
  }
}

// Puts the API error under an outer one, so a classifier has to search the chain to find it.
Error APIAnswer(std::string code, cb::ErrorFault fault) {
  return Error::Wrap("operation error SQS: SendMessage",
                     Error(std::make_shared<cb::APIError>(std::move(code), "message", fault)));
}

Error HTTPStatus(int status) {
  return Error(std::make_shared<cb::HTTPStatusError>("token exchange failed", status, "{}"));
}

Error Network() {
  return Error::Wrap("post token", Error(std::make_shared<cb::NetworkError>("dial tcp: connection refused")));
}

TEST(CircuitBreakerClassifierTest, SQS) {
  using enum cb::ErrorFault;
  // Cancellation is excluded, and a server fault counts as a failure even with a client-type code.
  // With other faults the code decides: it is stripped of blanks and must match a throttling code
  // in full, so "ThrottlingExceptionX" stays excluded. An error of no recognised kind counts as a
  // failure.
  struct Case {
    const char* what;
    Error err;
    cb::Classification want;
  } cases[] = {
      {"cancelled", Error::Wrap("send", kernel::ErrCanceled()), cb::ClassificationExcluded},
      {"deadline", Error::Wrap("send", kernel::ErrDeadlineExceeded()), cb::ClassificationFailure},
      {"network", Network(), cb::ClassificationFailure},
      {"no answer", Error("failed to retrieve credentials"), cb::ClassificationFailure},
      {"server fault", APIAnswer("InternalError", Server), cb::ClassificationFailure},
      {"server fault, client code", APIAnswer("InvalidParameterValue", Server), cb::ClassificationFailure},
      {"throttling with blanks", APIAnswer("  ThrottlingException ", Client), cb::ClassificationFailure},
      {"slowdown", APIAnswer("SlowDown", Unknown), cb::ClassificationFailure},
      {"throttling", APIAnswer("Throttling", Client), cb::ClassificationFailure},
      {"requestthrottled", APIAnswer("RequestThrottled", Client), cb::ClassificationFailure},
      {"toomanyrequests", APIAnswer("TooManyRequestsException", Client), cb::ClassificationFailure},
      {"client fault", APIAnswer("AWS.SimpleQueueService.NonExistentQueue", Client), cb::ClassificationExcluded},
      {"unknown fault", APIAnswer("AccessDenied", Unknown), cb::ClassificationExcluded},
      {"throttle prefix only", APIAnswer("ThrottlingExceptionX", Client), cb::ClassificationExcluded},
  };
  for (const auto& c : cases) EXPECT_EQ(cb::ClassifySQSError(c.err), c.want) << c.what;
}

TEST(CircuitBreakerClassifierTest, MicrosoftSSO) {
  // The status decides: 4xx is excluded, since the dependency did answer, except 429, which counts
  // as a failure like 5xx. The rows without a status count as failures unless they are
  // cancellations.
  struct Case {
    const char* what;
    Error err;
    cb::Classification want;
  } cases[] = {
      {"cancelled", kernel::ErrCanceled(), cb::ClassificationExcluded},
      {"deadline", kernel::ErrDeadlineExceeded(), cb::ClassificationFailure},
      {"network", Network(), cb::ClassificationFailure},
      {"400", HTTPStatus(400), cb::ClassificationExcluded},
      {"401", HTTPStatus(401), cb::ClassificationExcluded},
      {"wrapped 404", Error::Wrap("exchange", HTTPStatus(404)), cb::ClassificationExcluded},
      {"429", HTTPStatus(429), cb::ClassificationFailure},
      {"499", HTTPStatus(499), cb::ClassificationExcluded},
      {"500", HTTPStatus(500), cb::ClassificationFailure},
      {"503", HTTPStatus(503), cb::ClassificationFailure},
      {"plain", Error("missing id_token"), cb::ClassificationFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(cb::ClassifyMicrosoftSSOError(c.err), c.want) << c.what;
}

}  // namespace
