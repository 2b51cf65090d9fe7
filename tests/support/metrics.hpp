#pragma once
// Reading the process metrics registry in tests.
#include <optional>
#include <string>

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "kernel/metrics.hpp"

namespace testmetrics {

// Whether the series' labels include all of want.
inline bool Matches(const prometheus::ClientMetric& metric, const prometheus::Labels& want) {
  std::size_t matched = 0;
  for (const auto& l : metric.label) {
    auto it = want.find(l.name);
    if (it != want.end() && it->second == l.value) ++matched;
  }
  return matched == want.size();
}

// The value of one series of its family's type: histograms give their
// sample count.
inline std::optional<double> ValueOf(prometheus::MetricType type, const prometheus::ClientMetric& metric) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return metric.counter.value;
    case prometheus::MetricType::Gauge:
      return metric.gauge.value;
    case prometheus::MetricType::Histogram:
      return static_cast<double>(metric.histogram.sample_count);
    default:
      return std::nullopt;
  }
}

// The value of the first series of family name whose labels include all of
// want; nullopt when there is no such series.
inline std::optional<double> Value(const std::string& name, const prometheus::Labels& want) {
  for (const auto& family : kernel::metrics::DefaultRegistry().Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      if (Matches(metric, want)) return ValueOf(family.type, metric);
    }
  }
  return std::nullopt;
}

// The sum over every series of family name whose labels include all of
// want; 0 when there is none.
inline double Sum(const std::string& name, const prometheus::Labels& want) {
  double sum = 0;
  for (const auto& family : kernel::metrics::DefaultRegistry().Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      if (Matches(metric, want)) sum += ValueOf(family.type, metric).value_or(0);
    }
  }
  return sum;
}

}  // namespace testmetrics
