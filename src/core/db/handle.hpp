#pragma once
// A store's database handle: the pool, or one open transaction that a caller
// hands down, and transactions that nest as save points.
//
//   core::db::Handle h(pool);                              // statements on the pool
//   auto done = h.Transact(ctx, [&](const kernel::Context& tx, const core::db::Handle& in) {
//     auto& db = in.Get(tx);                              // the transaction
//     ...                                                 // an error return rolls back
//   });
//   core::db::Handle bound = ...;                         // the `in` of an outer Transact
//   bound.Transact(ctx, fn);                              // a save point inside it
//
// A handle on the pool also joins the transaction that the context carries
// (core::db::WithTransaction), so stores called inside one run in it.
#include <functional>
#include <memory>

#include "core/db/db.hpp"

namespace core::db {

class Handle {
 public:
  explicit Handle(std::shared_ptr<Pool> pool, std::shared_ptr<Tx> tx = nullptr);

  // False for a handle built without a pool: stores check it first.
  explicit operator bool() const { return pool_ != nullptr; }

  // The bound transaction while it is open, else the transaction the context
  // carries, else the pool. Requires a pool.
  Executor& Get(const kernel::Context& ctx) const;

  // The open transaction that Get would run on, or nullptr.
  std::shared_ptr<Tx> OpenTransaction(const kernel::Context& ctx) const;

  using Body = std::function<kernel::Result<void>(const kernel::Context& ctx, const Handle& tx)>;

  // Runs fn in a transaction and hands it a handle bound to it (and a context
  // carrying it). On the pool: a new transaction, committed when fn succeeds
  // and rolled back when it fails or throws. Inside an open transaction: a
  // save point, released when fn succeeds and rolled back to when it fails;
  // the outer transaction decides about the rest. fn's error is returned.
  kernel::Result<void> Transact(const kernel::Context& ctx, const Body& fn) const;

  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Tx> tx_;
};

}  // namespace core::db
