#pragma once
// Failures of what the server depends on (the database, object storage, the
// queues, outbound HTTP) during a request, and what they mean for its answer.
//
// Such a failure is never the client's doing: the request answers it as a
// failure (503 when the dependency cannot be reached, else the route's own
// failure answer), never as a missing record, a refused credential, an
// invalid token, a validation error or a success built on a default. The
// data layer and the clients note every failure in the request's record,
// which the context carries; the answer step of the API routes reads it.
//
//   auto ctx2 = kernel::dependency::WithRecord(ctx);          // once per request
//   ...
//   kernel::dependency::Note(ctx, kernel::dependency::OfDatabaseError(err));
//   if (auto* record = kernel::dependency::RecordOf(ctx); record && record->Worst() != Failure::kNone) ...
//
// A step whose failure must not change the answer (the session's last-use
// time, the clean-up after a commit) runs under BestEffort(ctx, step): its
// failures are not noted. Every such step is one entry of BestEffortSteps,
// with its reason.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace kernel::dependency {

// How a failure weighs on the answer, heaviest last.
enum class Failure {
  kNone,         // no failure, or one the request's own data caused (a duplicate key, a value refused)
  kOther,        // any other failure of a statement or a call: the route's failure answer
  kConflict,     // a deadlock or a lock wait timeout that remained: the conflict answer, else 503
  kUnavailable,  // the dependency could not be reached or went away: 503
};

// The weight of a database failure by its server number: the numbers of the
// request's own data are kNone, a deadlock or lock wait timeout kConflict, a
// connection refused, lost or killed and a server gone or shutting down
// kUnavailable, anything else (a statement stopped at its deadline, the
// server's login or rights refused, an unknown error) kOther. An error that
// holds no database failure is kNone.
Failure OfDatabaseError(const Error& err);

// A failed call to object storage, a queue or an outbound HTTP peer. Its
// message is the client's own text (addresses, library messages): for logs
// only, never for clients.
class DependencyError final : public ErrorNode {
 public:
  DependencyError(std::string service, bool unreachable, std::string message)
      : service_(std::move(service)), unreachable_(unreachable), message_(std::move(message)) {}
  const std::string& service() const { return service_; }
  // The peer could not be reached (refused, timed out, name not resolved).
  bool unreachable() const { return unreachable_; }
  std::string Message() const override { return message_; }

 private:
  std::string service_;
  bool unreachable_;
  std::string message_;
};

Error NewDependencyError(std::string service, bool unreachable, std::string message);

// The weight of err: a database failure by OfDatabaseError; a DependencyError,
// an outbound call's network failure or open circuit breaker kUnavailable
// when unreachable, else (an error answer of the peer) kOther; anything
// else kNone.
Failure Of(const Error& err);

// True when err holds a failure of a dependency (of the database too), whose
// text must not reach a client.
bool HoldsDependencyFailure(const Error& err);

// What went wrong with the dependencies of one request. Safe to note from
// any thread the request's work runs on.
class Record {
 public:
  void Note(Failure failure);
  Failure Worst() const;
  // The notes so far, and forgetting those made after such a count: what a
  // transaction that runs again after a conflict takes back.
  std::size_t Count() const;
  void ForgetAfter(std::size_t count);

 private:
  mutable std::mutex mu_;
  std::vector<Failure> notes_;
};

// ctx with a new, empty record.
Context WithRecord(const Context& ctx);
// The record ctx carries, or nullptr.
Record* RecordOf(const Context& ctx);
// Notes failure in ctx's record, unless ctx runs a best-effort step; does
// nothing without a record or for kNone.
void Note(const Context& ctx, Failure failure);
// Note(ctx, Of(err)).
inline void NoteError(const Context& ctx, const Error& err) { Note(ctx, Of(err)); }

// ---- best-effort steps ------------------------------------------------------

// The steps whose failure leaves the request's answer as it is. Each is one
// entry of BestEffortSteps with its reason; nothing else is best-effort.
enum class Step {
  kSessionTouch,
  kAfterCommit,
  kObjectTagging,
};

struct BestEffortStep {
  Step step;
  std::string_view name;
  std::string_view reason;
};
std::span<const BestEffortStep> BestEffortSteps();

// ctx for the work of step: its failures are not noted.
Context BestEffort(const Context& ctx, Step step);
// The best-effort step ctx runs, or none.
std::optional<Step> BestEffortOf(const Context& ctx);

}  // namespace kernel::dependency
