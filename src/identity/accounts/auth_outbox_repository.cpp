// The e-mail outbox on the account store: rows written in the same
// transaction as the change that causes the e-mail, and the relay's
// operations on them.
#include "core/queue/outbox.hpp"
#include "identity/auth.hpp"

namespace identity {

namespace db = core::db;
namespace outbox = core::queue::outbox;

namespace {
// The table name comes from the record type, and each outbox call below passes this one constant,
// so writes, claims and counts work on the same table.
constexpr std::string_view kEmailOutbox = core::schema::EmailOutboxMessage::TableName();
}  // namespace

// Writes through the handle that db_.Get picks for the context. Called on the repository that
// WithTransaction hands to its body, the row is committed or rolled back with the account change
// beside it.
kernel::Result<void> AuthRepository::CreateEmailOutboxMessage(const kernel::Context& ctx,
                                                              core::schema::EmailOutboxMessage& message) {
  return outbox::Insert(ctx, db_.Get(ctx), kEmailOutbox, message);
}

// An empty body counts as success and opens no transaction. Otherwise a second repository is bound
// to the transaction's handle and passed twice, once for account writes and once as the outbox
// writer. The body must use these two and the context it is given; work done through other handles
// would not be rolled back with it.
kernel::Result<void> AuthRepository::WithTransaction(const kernel::Context& ctx, const Body& fn) {
  if (!fn) return {};
  return db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) {
    AuthRepository bound(in);
    return fn(tx, bound, bound);
  });
}

// The caller supplies the clock, the batch limit, the lock's lifetime and the worker's name;
// nothing is defaulted here.
kernel::Result<std::vector<core::schema::OutboxMessageRow>> AuthRepository::ClaimPendingEmailOutboxMessages(
    const kernel::Context& ctx, std::int64_t limit, TimePoint now, std::chrono::nanoseconds lock_ttl,
    std::string_view worker_id) {
  return outbox::ClaimPending(ctx, db_.Get(ctx), kEmailOutbox, limit, now, lock_ttl, worker_id);
}

kernel::Result<void> AuthRepository::MarkEmailOutboxMessagePublished(const kernel::Context& ctx, const Id& id,
                                                                     TimePoint published_at) {
  return outbox::MarkPublished(ctx, db_.Get(ctx), kEmailOutbox, id, published_at);
}

// Unlike the dead mark below, this one carries a time at which the message becomes available
// again.
kernel::Result<void> AuthRepository::MarkEmailOutboxMessageRetry(const kernel::Context& ctx, const Id& id,
                                                                 TimePoint available_at, std::string_view last_err) {
  return outbox::MarkRetry(ctx, db_.Get(ctx), kEmailOutbox, id, available_at, last_err);
}

kernel::Result<void> AuthRepository::MarkEmailOutboxMessageDead(const kernel::Context& ctx, const Id& id,
                                                                TimePoint failed_at, std::string_view last_err) {
  return outbox::MarkDead(ctx, db_.Get(ctx), kEmailOutbox, id, failed_at, last_err);
}

kernel::Result<std::int64_t> AuthRepository::CountPendingEmailOutboxMessages(const kernel::Context& ctx,
                                                                             TimePoint now) {
  return outbox::CountPending(ctx, db_.Get(ctx), kEmailOutbox, now);
}

}  // namespace identity
