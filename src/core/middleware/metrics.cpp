// HTTP request metrics on the process registry.
#include <array>
#include <cctype>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "core/middleware/middleware.hpp"
#include "kernel/metrics.hpp"
#include "kernel/text.hpp"

namespace core::middleware {
namespace {

struct HTTPFamilies {
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  prometheus::Family<prometheus::Histogram>* duration = nullptr;
};

HTTPFamilies& Families() {
  static HTTPFamilies families;
  return families;
}

const prometheus::Histogram::BucketBoundaries& DefaultBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5,   1,    2.5,   5,    10};
  return buckets;
}

// One collector on the registry. A family registered before with the same
// name, help and labels is taken as it is; any other clash is a failure.
template <class Build>
kernel::Result<void> RegisterHTTPCollector(const char* name, Build build) {
  try {
    build();
    return {};
  } catch (const std::exception& e) {
    return kernel::Fail(std::string("register metric ") + name + ": " + e.what());
  }
}

}  // namespace

kernel::Result<void> RegisterHTTPMetrics() {
  // The application families are set up with the HTTP ones, at start, so
  // that /metrics shows them before their first use.
  kernel::metrics::Register();
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& f = Families();
  if (f.requests && f.duration) return {};
  auto& registry = kernel::metrics::DefaultRegistry();
  if (auto r = RegisterHTTPCollector("http_requests_total",
                                     [&] {
                                       f.requests = &prometheus::BuildCounter()
                                                         .Name("http_requests_total")
                                                         .Help("Total number of HTTP requests.")
                                                         .Register(registry);
                                     });
      !r) {
    return r;
  }
  return RegisterHTTPCollector("http_request_duration_seconds", [&] {
    f.duration = &prometheus::BuildHistogram()
                      .Name("http_request_duration_seconds")
                      .Help("HTTP request duration in seconds.")
                      .Register(registry);
  });
}

std::string NormalizeHTTPMethod(std::string_view method) {
  const std::string m = kernel::text::ToUpperASCII(kernel::text::TrimSpace(method));
  if (m.empty()) return "UNKNOWN";
  static constexpr std::array<std::string_view, 9> kKnown = {"GET",   "PUT",    "HEAD",    "POST",   "PATCH",
                                                             "TRACE", "DELETE", "CONNECT", "OPTIONS"};
  for (auto k : kKnown) {
    if (m == k) return m;
  }
  return "OTHER";
}

std::string MetricsPathLabel(const Exchange& ex) {
  std::string label(kernel::text::TrimSpace(ex.RoutePattern()));
  return label.empty() ? "unmatched" : label;
}

bool ShouldSkipHTTPMetrics(std::string_view path_label) { return path_label == "/metrics" || path_label == "/health"; }

Handler HTTPMetrics() {
  return [](Exchange& ex) -> kernel::Result<void> {
    const auto start = std::chrono::steady_clock::now();
    std::string method = NormalizeHTTPMethod(ex.Req().method);
    auto result = ex.Next();
    std::string path = MetricsPathLabel(ex);
    auto& f = Families();
    if (ShouldSkipHTTPMetrics(path) || !f.requests || !f.duration) return result;
    const prometheus::Labels labels{{"method", method}, {"path", path}, {"status", std::to_string(ex.Res().status)}};
    f.requests->Add(labels).Increment();
    f.duration->Add(labels, DefaultBuckets())
        .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return result;
  };
}

}  // namespace core::middleware
