#pragma once
// The ambient database transaction of an operation, carried in its context.
#include <memory>

#include "kernel/context.hpp"

namespace kernel {

// Base of the data layer's transaction handle, so the kernel can carry one
// without knowing the database client.
class AmbientTransaction {
 public:
  virtual ~AmbientTransaction() = default;
};

namespace txctx {

// A child context carrying tx.
Context With(const Context& ctx, std::shared_ptr<AmbientTransaction> tx);

// The transaction carried by ctx or an ancestor, or nullptr.
std::shared_ptr<AmbientTransaction> Get(const Context& ctx);

}  // namespace txctx
}  // namespace kernel
