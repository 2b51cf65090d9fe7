// The file store's transactions and its processing outbox.
#include "core/queue/outbox.hpp"
#include "files/file_repository.hpp"

namespace files {

namespace db = core::db;
namespace outbox = core::queue::outbox;

namespace {
// Each outbox helper call below gets this one name, so the rows inserted, claimed, marked and
// counted here share a table. Taking it from the row type keeps the two in step.
constexpr std::string_view kTable = FileProcessingOutboxMessage::TableName();
}  // namespace

// Lends step one repository under two faces, as file store and as outbox writer, both on the
// handle of a single transaction. File rows and outbox rows written through them therefore belong
// to the same transaction. An empty step succeeds even without a database, because that test comes
// first.
kernel::Result<void> FileManagerFileRepository::WithTransaction(const kernel::Context& ctx, const Step& step) {
  if (!step) return {};
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  return db_.Transact(ctx, [&](const kernel::Context&, const db::Handle& in) {
    // bound lives only for this call, so a step must not keep either reference after it returns.
    FileManagerFileRepository bound(in);
    return step(bound, bound);
  });
}

// Unlike WithTransaction, body receives no bound repository, only the context that Transact
// supplies. Calls inside it should be given that context, not the outer one.
kernel::Result<void> FileManagerFileRepository::InTransaction(const kernel::Context& ctx, const Body& body) {
  if (!body) return {};
  if (!db_) return kernel::Fail(db::ErrInvalidDB());
  return db_.Transact(ctx, [&](const kernel::Context& tx, const db::Handle&) { return body(tx); });
}

kernel::Result<void> FileManagerFileRepository::CreateFileProcessingOutboxMessage(
    const kernel::Context& ctx, FileProcessingOutboxMessage* message) {
  // Tested first because the insert dereferences the pointer.
  if (!message) return kernel::Fail(db::ErrInvalidData());
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return outbox::Insert(ctx, **x, kTable, *message);
}

kernel::Result<std::vector<FileProcessingOutboxMessage>>
FileManagerFileRepository::ClaimPendingFileProcessingOutboxMessages(const kernel::Context& ctx, std::int64_t limit,
                                                                    TimePoint now, std::chrono::nanoseconds lock_ttl,
                                                                    std::string_view worker_id) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  // Asks for rows locked by others to be skipped, so that workers claiming side by side do not
  // queue up behind each other.
  auto claimed = outbox::ClaimPending(ctx, **x, kTable, limit, now, lock_ttl, worker_id, outbox::LockedRows::Skip);
  if (!claimed) return std::unexpected(claimed.error());
  std::vector<FileProcessingOutboxMessage> out(claimed->size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The helper returns plain base rows. Each is moved into the base part of the matching
    // element, and whatever the derived type adds keeps its default. With 3 claimed rows, out
    // starts with 3 default elements and slots 0 to 2 are filled; with none, the result is an
    // empty vector and not an error.
    static_cast<core::schema::OutboxMessageRow&>(out[i]) = std::move((*claimed)[i]);
  }
  return out;
}

kernel::Result<void> FileManagerFileRepository::MarkFileProcessingOutboxMessagePublished(const kernel::Context& ctx,
                                                                                         const Id& id,
                                                                                         TimePoint published_at) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return outbox::MarkPublished(ctx, **x, kTable, id, published_at);
}

// The caller works out available_at, so any back-off between tries is decided before this call.
kernel::Result<void> FileManagerFileRepository::MarkFileProcessingOutboxMessageRetry(const kernel::Context& ctx,
                                                                                     const Id& id,
                                                                                     TimePoint available_at,
                                                                                     std::string_view last_error) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return outbox::MarkRetry(ctx, **x, kTable, id, available_at, last_error);
}

kernel::Result<void> FileManagerFileRepository::MarkFileProcessingOutboxMessageDead(const kernel::Context& ctx,
                                                                                    const Id& id, TimePoint failed_at,
                                                                                    std::string_view last_error) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return outbox::MarkDead(ctx, **x, kTable, id, failed_at, last_error);
}

// Uses the caller's now and reads no clock, so a count and a claim given the same instant judge
// the rows by the same time.
kernel::Result<std::int64_t> FileManagerFileRepository::CountPendingFileProcessingOutboxMessages(
    const kernel::Context& ctx, TimePoint now) {
  auto x = Db(ctx);
  if (!x) return std::unexpected(x.error());
  return outbox::CountPending(ctx, **x, kTable, now);
}

}  // namespace files
