#pragma once
// The relay operations of an outbox table: rows of core::schema::OutboxMessageRow
// that wait for an outside relay to publish them on a queue.
//
// Every operation takes the database handle to run on (the pool, or a
// transaction the caller holds) and the table's name, so one implementation
// serves every outbox of the process (e-mail, file processing):
//
//   namespace outbox = core::queue::outbox;
//   constexpr std::string_view kTable = "email_outbox_messages";
//
//   auto row = ...;                                         // an OutboxMessageRow
//   auto done = outbox::Insert(ctx, db, kTable, row);       // db: the pool or a Tx
//
//   auto claimed = outbox::ClaimPending(ctx, *pool, kTable, 50, now, 60s, "relay-1");
//   for (const auto& r : *claimed) {
//     if (publish(r)) outbox::MarkPublished(ctx, *pool, kTable, r.id, Now());
//     else outbox::MarkRetry(ctx, *pool, kTable, r.id, Now() + 30s, err.Message());
//   }
//   auto waiting = outbox::CountPending(ctx, *pool, kTable, now);
//
// The life of a row: born "pending" with available_at = now; a claim moves it
// to "processing" and counts an attempt; the relay then marks it "published"
// (final), back to "pending" with a later available_at (retry) or "dead"
// (final). A "processing" row whose lock is older than the lock time-to-live
// may be claimed again. Rows are never deleted here.
//
// Database errors come back unchanged. All times are UTC and kept to whole
// milliseconds, as datetime(3) stores them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/queue/message.hpp"
#include "core/schema/tables.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace core::queue::outbox {

using core::db::TimePoint;
using core::schema::OutboxMessageRow;

// The longest last_error kept, in bytes.
inline constexpr std::size_t kMaxLastErrorBytes = 4096;
// The lock time-to-live of a claim given none.
inline constexpr std::chrono::seconds kDefaultLockTTL{60};
// The worker id of a claim given a blank one.
inline constexpr std::string_view kDefaultWorkerID = "worker";

// Inserts row after its before-create rule (a new id when empty, "pending"
// when the status is blank, now when available_at is unset), filling the
// row's id, status, available_at, created_at and updated_at as written. On a
// transaction the insert joins it.
kernel::Result<void> Insert(const kernel::Context& ctx, core::db::Executor& db, std::string_view table,
                            OutboxMessageRow& row);

// Claims at most limit rows (1 when limit is below 1) in one transaction:
// rows "pending" with available_at at or before now, and rows "processing"
// whose locked_at is earlier than now minus lock_ttl (60 s when not
// positive), oldest available_at first, ties by created_at. They are locked
// FOR UPDATE and set to "processing", locked_at and updated_at now, locked_by
// worker_id trimmed ("worker" when blank), attempts plus one; the rows come
// back as updated. On the pool the claim opens its own transaction (or joins
// the one ctx carries); on a Tx it runs inside it and the locks last until
// the caller commits. With LockedRows::Wait a second claimer that meets
// locked rows waits for the first to commit, after which those rows no
// longer match; with LockedRows::Skip (FOR UPDATE SKIP LOCKED) it passes them
// over at once and takes the next due rows, so claimers work in parallel.
enum class LockedRows { Wait, Skip };
kernel::Result<std::vector<OutboxMessageRow>> ClaimPending(const kernel::Context& ctx, core::db::Executor& db,
                                                           std::string_view table, std::int64_t limit, TimePoint now,
                                                           std::chrono::nanoseconds lock_ttl,
                                                           std::string_view worker_id,
                                                           LockedRows locked = LockedRows::Wait);

// The three marks match the row by id alone, whatever its status; a missing
// row is no error.
//
// "published": published_at and updated_at = published_at, the lock cleared
// (locked_at NULL, locked_by empty) and last_error emptied.
kernel::Result<void> MarkPublished(const kernel::Context& ctx, core::db::Executor& db, std::string_view table,
                                   const kernel::Id& id, TimePoint published_at);
// Back to "pending" from available_at, the lock cleared, last_error = last_err
// trimmed and cut to kMaxLastErrorBytes (never inside a UTF-8 character),
// updated_at the current time.
kernel::Result<void> MarkRetry(const kernel::Context& ctx, core::db::Executor& db, std::string_view table,
                               const kernel::Id& id, TimePoint available_at, std::string_view last_err);
// "dead": available_at and updated_at = failed_at, the lock cleared,
// last_error as for MarkRetry.
kernel::Result<void> MarkDead(const kernel::Context& ctx, core::db::Executor& db, std::string_view table,
                              const kernel::Id& id, TimePoint failed_at, std::string_view last_err);

// Rows "pending" with available_at at or before now, plus every row in
// "processing", stale or not.
kernel::Result<std::int64_t> CountPending(const kernel::Context& ctx, core::db::Executor& db, std::string_view table,
                                          TimePoint now);

// ---- Rows and messages ----

// The row that stores message (nullptr: "outbound message is required"; a
// blank id: "outbound message id is required"; an empty body: "outbound
// message body is required"): message_id the trimmed id, kind the trimmed
// message_kind attribute (default_kind when empty), job_type the trimmed
// job_type attribute ("generic" when empty), the body copied, the attributes
// as a JSON object with sorted keys, the FIFO ids, correlation_id and
// trace_id trimmed, status "pending", available_at now (the current time
// when now is unset). The id stays empty for the before-create rule.
kernel::Result<OutboxMessageRow> NewRow(TimePoint now, const OutboundMessage* message, std::string_view default_kind);

// The message a row stores, for the relay to publish (nullptr: "<what> is
// required", what naming the outbox's row, e.g. "email outbox message"). A
// blank message_id gives "message id is required", an empty body "message
// body is required", attributes that are no JSON object of texts the decoding
// error.
kernel::Result<OutboundMessage> MessageOf(const OutboxMessageRow* row, std::string_view what);

// last_err as the marks store it: trimmed, then cut to at most kMaxLastErrorBytes
// on a character boundary.
std::string LastErrorText(std::string_view last_err);

}  // namespace core::queue::outbox
