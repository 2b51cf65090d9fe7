#pragma once
// The process metrics registry and the application metric families.
namespace prometheus {
class Registry;
}

namespace kernel::metrics {

// The one registry of the process; /metrics serves it.
prometheus::Registry& DefaultRegistry();

}  // namespace kernel::metrics
