// Turns an exception raised below into a failure of the request.
#include <execinfo.h>

#include <cstdlib>

#include "core/middleware/middleware.hpp"

namespace core::middleware {
namespace {

// The call stack where the raised value was caught, one frame a line.
std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

kernel::Result<void> Recovered(const Exchange& ex, kernel::Error failure) {
  kernel::log::Default().Error(
      "panic recovered",
      {{"method", ex.Req().method}, {"path", ex.Req().path}, {"error", failure.Message()}, {"stack", StackText()}});
  return kernel::Fail(std::move(failure));
}

}  // namespace

Handler Recovery() {
  return [](Exchange& ex) -> kernel::Result<void> {
    try {
      return ex.Next();
    } catch (const kernel::Error& e) {
      return Recovered(ex, e);
    } catch (const std::exception& e) {
      return Recovered(ex, kernel::Error(e.what()));
    } catch (...) {
      return Recovered(ex, kernel::Error("unknown panic"));
    }
  };
}

}  // namespace core::middleware
