// Holds the answer of an API request to the failures of its dependencies.
#include <atomic>

#include <boost/json.hpp>

#include "core/middleware/middleware.hpp"
#include "kernel/dependency.hpp"
#include "kernel/translate.hpp"

namespace core::middleware {
namespace {

using kernel::dependency::Failure;

std::atomic<std::uint64_t> replaced{0};

// The title of the first error object of an errors document, or "".
std::string FirstTitle(const kernel::http::Response& res) {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(res.body, ec);
  if (ec || !doc.is_object()) return {};
  const auto* errors = doc.as_object().if_contains("errors");
  if (!errors || !errors->is_array() || errors->as_array().empty()) return {};
  const auto& first = errors->as_array().front();
  const auto* title = first.is_object() ? first.as_object().if_contains("title") : nullptr;
  return title && title->is_string() ? std::string(title->as_string()) : std::string();
}

// Whether the answer tells the client something about its request that the
// server never found out: anything but a server error, a route's "... failed"
// or, after a lock conflict, the conflict answer.
bool RefusesOrSucceeds(const kernel::http::Response& res, Failure worst) {
  if (res.status >= 500) return false;
  if (worst == Failure::kConflict && res.status == 409) return false;
  if (res.status != 400) return true;
  const std::string title = FirstTitle(res);
  return !title.ends_with("failed") && !title.ends_with("Failed");
}

// Counts and logs an answer that the route gave in spite of a failure.
void Replacing(const Exchange& ex) {
  replaced.fetch_add(1, std::memory_order_relaxed);
  kernel::log::Default().Error("answer replaced after a dependency failure", {{"method", ex.Req().method},
                                                                              {"path", ex.Req().path},
                                                                              {"status", std::to_string(ex.Res().status)}});
}

}  // namespace

std::uint64_t DependencyAnswersReplaced() { return replaced.load(std::memory_order_relaxed); }

Handler DependencyFailureAnswers() {
  return [](Exchange& ex) -> kernel::Result<void> {
    ex.SetCtx(kernel::dependency::WithRecord(ex.Ctx()));
    const kernel::dependency::Record* record = kernel::dependency::RecordOf(ex.Ctx());
    auto r = ex.Next();
    if (ex.Res().stream) return r;
    const Failure worst = record->Worst();
    if (worst == Failure::kNone) return r;
    auto& res = ex.Res();
    if (r && RefusesOrSucceeds(res, worst)) {
      Replacing(ex);
    } else if (worst == Failure::kOther || (worst == Failure::kConflict && r && res.status == 409)) {
      return r;  // the route's own failure answer
    }
    // Otherwise one answer for an unreachable dependency or a conflict that
    // remained: the outage body, whatever the route wrote (its text may be
    // the client library's).
    // Nothing of the answer it replaces stays: no cookie it set, no place.
    for (const char* name : {"Set-Cookie", "Location", "Content-Encoding", "Content-Disposition", "Cache-Control"}) {
      res.headers.Erase(name);
    }
    return kernel::apperrors::Write(res, kernel::apperrors::New(kernel::apperrors::ErrAuthServiceUnavailable),
                                    &ex.Values());
  };
}

}  // namespace core::middleware
