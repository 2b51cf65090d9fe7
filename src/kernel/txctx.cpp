/*
 * Carries the transaction as a type-erased context value: With stores exactly a
 * shared_ptr<AmbientTransaction>, and Get must cast to that same type, or it yields nullptr.
 */
#include "kernel/txctx.hpp"

namespace kernel::txctx {
namespace {

const ContextKey kTransactionKey{"txctx-transaction"};

}  // namespace

Context With(const Context& ctx, std::shared_ptr<AmbientTransaction> tx) {
  return ctx.WithValue(kTransactionKey, std::move(tx));
}

std::shared_ptr<AmbientTransaction> Get(const Context& ctx) {
  const std::any* v = ctx.Value(kTransactionKey);
  if (!v) return nullptr;
  const auto* tx = std::any_cast<std::shared_ptr<AmbientTransaction>>(v);
  return tx ? *tx : nullptr;
}

}  // namespace kernel::txctx
