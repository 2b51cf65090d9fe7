#include "kernel/metrics.hpp"

#include <prometheus/registry.h>

namespace kernel::metrics {

prometheus::Registry& DefaultRegistry() {
  static prometheus::Registry registry;
  return registry;
}

}  // namespace kernel::metrics
