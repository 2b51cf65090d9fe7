#include "core/db/handle.hpp"

#include <atomic>
#include <string>

#include "kernel/dependency.hpp"

namespace core::db {

namespace {

// Save point names only need to differ from the ones still open on the same
// connection; a process-wide counter gives that.
std::string NextSavepointName() {
  static std::atomic<std::uint64_t> next{0};
  return "sp_" + std::to_string(next.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace

Handle::Handle(std::shared_ptr<Pool> pool, std::shared_ptr<Tx> tx) : pool_(std::move(pool)), tx_(std::move(tx)) {}

std::shared_ptr<Tx> Handle::OpenTransaction(const kernel::Context& ctx) const {
  const auto open = [](const std::shared_ptr<Tx>& tx) { return tx && (!tx->Finished() || tx->Abandoned()); };
  if (open(tx_)) return tx_;
  auto carried = std::dynamic_pointer_cast<Tx>(kernel::txctx::Get(ctx));
  return open(carried) ? carried : nullptr;
}

Executor& Handle::Get(const kernel::Context& ctx) const {
  if (auto tx = OpenTransaction(ctx)) return *tx;
  return *pool_;
}

kernel::Result<void> Handle::Transact(const kernel::Context& ctx, const Body& fn) const {
  if (auto outer = OpenTransaction(ctx)) {
    const std::string name = NextSavepointName();
    if (auto r = outer->Exec(ctx, "SAVEPOINT " + name); !r) return std::unexpected(r.error());
    Handle inner(pool_, outer);
    const kernel::Context in = kernel::txctx::With(ctx, outer);
    // What fn asked to run on commit goes with what it wrote.
    const std::size_t callbacks = outer->OnCommitCount();
    kernel::Result<void> done;
    try {
      done = fn(in, inner);
    } catch (...) {
      if (auto back = outer->Exec(kernel::Context::Background(), "ROLLBACK TO SAVEPOINT " + name); !back) {
        outer->Abandon(back.error());
      }
      outer->DropOnCommitAfter(callbacks);
      throw;
    }
    if (!done) {
      // The caller's context may be the reason fn failed; the rollback to the
      // save point must still run. When it cannot, the outer transaction
      // would commit what fn wrote: it ends here, rolled back whole, and
      // fails from now on.
      if (auto back = outer->Exec(ctx.WithoutCancel(), "ROLLBACK TO SAVEPOINT " + name); !back) {
        outer->Abandon(back.error());
      }
      outer->DropOnCommitAfter(callbacks);
      return done;
    }
    if (auto r = outer->Exec(ctx, "RELEASE SAVEPOINT " + name); !r) return std::unexpected(r.error());
    return {};
  }
  return RunTransaction(ctx, [&](const kernel::Context& ctx) -> kernel::Result<void> {
    auto tx = Begin(ctx, *pool_);
    if (!tx) return std::unexpected(tx.error());
    Handle inner(pool_, *tx);
    kernel::Result<void> done = fn(kernel::txctx::With(ctx, *tx), inner);  // a throw rolls back in ~Tx
    if (!done) {
      if (!(*tx)->Finished()) (void)(*tx)->Rollback();
      return done;
    }
    auto committed = (*tx)->Commit();
    if (!committed) kernel::dependency::NoteError(ctx, committed.error());
    return committed;
  });
}

}  // namespace core::db
