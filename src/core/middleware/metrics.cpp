// HTTP request metrics on the process registry.
#include <array>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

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

namespace {

// The two series of one label set. A family's Add takes the family's lock
// and builds a histogram on every call, even for a label set it already has;
// so each thread keeps the series it has met (a family never drops one), up
// to kMaxCachedSeries, and asks the family only for new ones.
struct HTTPSeries {
  std::string method;
  std::string path;
  int status = 0;
  prometheus::Counter* requests = nullptr;
  prometheus::Histogram* duration = nullptr;
};

constexpr std::size_t kMaxCachedSeries = 512;

HTTPSeries SeriesOf(HTTPFamilies& f, std::string method, std::string path, int status) {
  const prometheus::Labels labels{{"method", method}, {"path", path}, {"status", std::to_string(status)}};
  HTTPSeries s{std::move(method), std::move(path), status};
  s.requests = &f.requests->Add(labels);
  s.duration = &f.duration->Add(labels, DefaultBuckets());
  return s;
}

const HTTPSeries& CachedSeries(HTTPFamilies& f, const std::string& method, std::string_view path, int status) {
  thread_local std::vector<HTTPSeries> cache;
  for (const auto& s : cache) {
    if (s.status == status && s.method == method && s.path == path) return s;
  }
  if (cache.size() < kMaxCachedSeries) {
    cache.push_back(SeriesOf(f, method, std::string(path), status));
    return cache.back();
  }
  thread_local HTTPSeries uncached;
  uncached = SeriesOf(f, method, std::string(path), status);
  return uncached;
}

}  // namespace

Handler HTTPMetrics() {
  return [](Exchange& ex) -> kernel::Result<void> {
    const auto start = std::chrono::steady_clock::now();
    std::string method = NormalizeHTTPMethod(ex.Req().method);
    auto result = ex.Next();
    // MetricsPathLabel without the copy.
    std::string_view path = kernel::text::TrimSpace(ex.RoutePattern());
    if (path.empty()) path = "unmatched";
    auto& f = Families();
    if (ShouldSkipHTTPMetrics(path) || !f.requests || !f.duration) return result;
    const auto& series = CachedSeries(f, method, path, ex.Res().status);
    series.requests->Increment();
    series.duration->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return result;
  };
}

}  // namespace core::middleware
