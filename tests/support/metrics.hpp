#pragma once
// Reading the process metrics registry in tests.
#include <optional>
#include <string>

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "kernel/metrics.hpp"

namespace testmetrics {

// The value of the series of family name whose labels include all of want;
// nullopt when there is no such series. Histograms give their sample count.
inline std::optional<double> Value(const std::string& name, const prometheus::Labels& want) {
  for (const auto& family : kernel::metrics::DefaultRegistry().Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      std::size_t matched = 0;
      for (const auto& l : metric.label) {
        auto it = want.find(l.name);
        if (it != want.end() && it->second == l.value) ++matched;
      }
      if (matched != want.size()) continue;
      switch (family.type) {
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
  }
  return std::nullopt;
}

}  // namespace testmetrics
