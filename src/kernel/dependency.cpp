#include "kernel/dependency.hpp"

#include <algorithm>
#include <array>

#include "kernel/circuit_breaker.hpp"
#include "kernel/database_error.hpp"

namespace kernel::dependency {

namespace {

const ContextKey kRecordKey{"dependency-record"};
const ContextKey kBestEffortKey{"dependency-best-effort"};

constexpr std::array kBestEffort = {
    BestEffortStep{Step::kSessionTouch, "session touch",
                   "the last-use time of a session is written at most once a second and only bounds its idle "
                   "expiry; the request was already signed in by a read that succeeded"},
    BestEffortStep{Step::kAfterCommit, "after commit",
                   "clean-up and reconciliation that runs once the request's transaction has committed: the "
                   "request's writes stand, and what is left over is found again by the background clean-up"},
    BestEffortStep{Step::kObjectTagging, "object tagging",
                   "the lifecycle tag of a stored object only steers the store's own expiry; the file rows hold "
                   "the truth, and a missing tag is set again on the next change"},
};

}  // namespace

Failure OfDatabaseError(const Error& err) {
  const unsigned n = DatabaseErrorNumber(err);
  switch (n) {
    case 0:
    // The request's own data: a duplicate, a foreign key naming nothing or
    // still referenced, a value the column or a check refuses.
    case 1048:  // column cannot be null
    case 1062:  // duplicate entry
    case 1264:  // out of range
    case 1265:  // data truncated
    case 1292:  // incorrect value
    case 1364:  // no default
    case 1366:  // incorrect value
    case 1406:  // data too long
    case 1451:  // still referenced
    case 1452:  // references nothing
    case 1586:  // duplicate entry
    case 1859:  // duplicate entry
    case 3819:  // check constraint
    case 4025:  // constraint failed
      return Failure::kNone;
    case 1205:  // lock wait timeout
    case 1213:  // deadlock
      return Failure::kConflict;
    case 1040:  // too many connections
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 4031:  // disconnected by the server
      return Failure::kUnavailable;
    default:
      // The client's own failures: connection refused, lost, gone away.
      if (n >= 2000 && n < 3000) return Failure::kUnavailable;
      return Failure::kOther;
  }
}

Error NewDependencyError(std::string service, bool unreachable, std::string message) {
  return Error(std::make_shared<DependencyError>(std::move(service), unreachable, std::move(message)));
}

Failure Of(const Error& err) {
  if (const auto* dep = err.As<DependencyError>()) return dep->unreachable() ? Failure::kUnavailable : Failure::kOther;
  // The outbound clients' own failures: the peer not reached, or a circuit
  // breaker that stopped calling it; an error answer of the peer.
  if (err.As<resilience::NetworkError>() || err.As<resilience::OpenError>()) return Failure::kUnavailable;
  if (err.As<resilience::APIError>() || err.As<resilience::HTTPStatusError>()) return Failure::kOther;
  return OfDatabaseError(err);
}

bool HoldsDependencyFailure(const Error& err) {
  return err.As<DatabaseError>() != nullptr || Of(err) != Failure::kNone;
}

void Record::Note(Failure failure) {
  if (failure == Failure::kNone) return;
  std::lock_guard lock(mu_);
  notes_.push_back(failure);
}

Failure Record::Worst() const {
  std::lock_guard lock(mu_);
  Failure worst = Failure::kNone;
  for (Failure f : notes_) worst = std::max(worst, f);
  return worst;
}

std::size_t Record::Count() const {
  std::lock_guard lock(mu_);
  return notes_.size();
}

void Record::ForgetAfter(std::size_t count) {
  std::lock_guard lock(mu_);
  if (notes_.size() > count) notes_.resize(count);
}

Context WithRecord(const Context& ctx) { return ctx.WithValue(kRecordKey, std::make_shared<Record>()); }

Record* RecordOf(const Context& ctx) {
  const std::any* v = ctx.Value(kRecordKey);
  if (!v) return nullptr;
  const auto* record = std::any_cast<std::shared_ptr<Record>>(v);
  return record ? record->get() : nullptr;
}

void Note(const Context& ctx, Failure failure) {
  if (failure == Failure::kNone || BestEffortOf(ctx)) return;
  if (Record* record = RecordOf(ctx)) record->Note(failure);
}

std::span<const BestEffortStep> BestEffortSteps() { return kBestEffort; }

Context BestEffort(const Context& ctx, Step step) { return ctx.WithValue(kBestEffortKey, step); }

std::optional<Step> BestEffortOf(const Context& ctx) {
  const std::any* v = ctx.Value(kBestEffortKey);
  if (!v) return std::nullopt;
  const auto* step = std::any_cast<Step>(v);
  return step ? std::optional<Step>(*step) : std::nullopt;
}

}  // namespace kernel::dependency
