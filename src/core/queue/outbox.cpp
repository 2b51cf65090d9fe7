/*
 * Turns outbound messages into table rows and back, and moves those rows through their states with
 * SQL. NewRow builds a row and Insert writes it; ClaimPending settles its arguments and the
 * transaction, then leaves the selecting, locking and updating to Claim. MessageOf rebuilds the
 * message from a claimed row, and one of the three marks, which share Mark, records the outcome.
 * The table row is the only state shared between these steps, so a claim has to commit before
 * other connections can see it.
 */
#include "core/queue/outbox.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <optional>
#include <tuple>

#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace core::queue::outbox {

namespace db = core::db;
using std::chrono::milliseconds;

namespace {

// The order is a contract with Decode, which reads by position from 0 (`id`) to 18 (`updated_at`).
// Both full-row selects in Claim use this list, so a column inserted in the middle shifts every
// later index there.
constexpr std::string_view kColumns =
    "`id`, `message_id`, `kind`, `job_type`, `body`, `attributes`, `message_group_id`, `deduplication_id`, "
    "`status`, `attempts`, `available_at`, `locked_at`, `locked_by`, `published_at`, `last_error`, "
    "`correlation_id`, `trace_id`, `created_at`, `updated_at`";

// How many due rows a skipping claim looks at per row it wants: rows that
// other claimers took meanwhile are passed over.
constexpr std::int64_t kClaimWindow = 4;

// Rounds down, so 12:00:00.1239 becomes 12:00:00.123. Left to the database, a datetime(3) column
// would round it to .124, and a row could become due slightly later than the time the caller gave.
TimePoint Millis(TimePoint t) { return std::chrono::floor<milliseconds>(t); }

// Empty bytes are stored as NULL, like the nullable column they fill.
db::Param NullableBytes(const db::Blob& bytes) { return bytes.empty() ? db::Param() : db::Param(bytes); }

OutboxMessageRow Decode(const db::Row& r) {
  OutboxMessageRow row;
  row.id = r.Get<kernel::Id>(0);
  row.message_id = r.Get<std::string>(1);
  row.kind = r.Get<std::string>(2);
  row.job_type = r.Get<std::string>(3);
  row.body = r.Get<db::Blob>(4);
  row.attributes = r.Get<db::Blob>(5);
  row.message_group_id = r.Get<std::string>(6);
  row.deduplication_id = r.Get<std::string>(7);
  row.status = r.Get<std::string>(8);
  row.attempts = r.Get<std::int64_t>(9);
  row.available_at = r.Get<TimePoint>(10);
  row.locked_at = r.Get<std::optional<TimePoint>>(11);
  row.locked_by = r.Get<std::string>(12);
  row.published_at = r.Get<std::optional<TimePoint>>(13);
  row.last_error = r.Get<std::string>(14);
  row.correlation_id = r.Get<std::string>(15);
  row.trace_id = r.Get<std::string>(16);
  row.created_at = r.Get<std::optional<TimePoint>>(17);
  row.updated_at = r.Get<std::optional<TimePoint>>(18);
  return row;
}

db::Param IdParam(const kernel::Id& id) { return id; }

// Shared update of the three marks. The result of db::Update is dropped apart from its error,
// which is why an id that matches nothing still counts as success. Stamping is off because each
// mark supplies its own `updated_at`.
kernel::Result<void> Mark(const kernel::Context& ctx, db::Executor& db, std::string_view table, const kernel::Id& id,
                          std::vector<std::pair<std::string, db::Param>> values) {
  auto done = db::Update(ctx, db, table, std::move(values), "`id` = ?", {IdParam(id)}, /*stampUpdatedAt=*/false);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Must run inside a transaction: the row locks taken by the select have to last until the update
// below. If each statement committed alone, two claimers could select the same row before either
// marked it. Expects limit to be at least 1 and now in whole milliseconds, as ClaimPending
// arranges.
kernel::Result<std::vector<OutboxMessageRow>> Claim(const kernel::Context& ctx, db::Executor& tx,
                                                    std::string_view table, std::int64_t limit, TimePoint now,
                                                    TimePoint stale_before, const std::string& worker,
                                                    LockedRows locked) {
  const std::string name = db::QuoteIdent(table);
  std::vector<OutboxMessageRow> rows;
  if (locked == LockedRows::Wait) {
    // Here the database does the ordering and limiting in a single locking read, so the rows
    // arrive in their final order and need no sorting afterwards.
    auto found = tx.Query(ctx,
                          "SELECT " + std::string(kColumns) + " FROM " + name +
                              " WHERE (`status` = 'pending' AND `available_at` <= ?)"
                              " OR (`status` = 'processing' AND `locked_at` IS NOT NULL AND `locked_at` < ?)"
                              " ORDER BY `available_at` ASC, `created_at` ASC LIMIT ? FOR UPDATE",
                          {now, stale_before, limit});
    if (!found) return std::unexpected(found.error());
    for (const auto& r : *found) rows.push_back(Decode(r));
  } else {
    // A locking read locks every row it reads, and one statement over the due
    // rows must read and sort all of them before its limit applies: it would
    // lock every due row and leave the next claimer nothing. So the due rows
    // are read without locks, oldest first, and then locked by primary key,
    // only as many as are still wanted at a time, passing over the rows other
    // claimers hold. The locking read checks the due condition again on the
    // newest version of each row.
    const std::string due =
        "((`status` = 'pending' AND `available_at` <= ?)"
        " OR (`status` = 'processing' AND `locked_at` IS NOT NULL AND `locked_at` < ?))";
    // Reads ids only, up to four times the limit: a limit of 50 looks at 200. A limit too large to
    // multiply is capped at the largest int64 instead of overflowing.
    auto candidates = tx.Query(
        ctx, "SELECT `id` FROM " + name + " WHERE " + due + " ORDER BY `available_at` ASC, `created_at` ASC LIMIT ?",
        {now, stale_before,
         limit > std::numeric_limits<std::int64_t>::max() / kClaimWindow ? std::numeric_limits<std::int64_t>::max()
                                                                         : limit * kClaimWindow});
    if (!candidates) return std::unexpected(candidates.error());
    std::size_t next = 0;
    // With a limit of 10 and 40 candidates, the first pass tries ten ids; if three are held
    // elsewhere it gains seven rows, and the second pass tries the next three. The loop also ends
    // when the candidates run out, so a claim can return fewer rows than the limit while more are
    // due.
    while (rows.size() < static_cast<std::size_t>(limit) && next < candidates->size()) {
      const std::size_t wanted = static_cast<std::size_t>(limit) - rows.size();
      std::vector<kernel::Id> ids;
      // next carries over between passes, so no candidate is tried twice. The loop condition above
      // guarantees at least one id here, which keeps the IN list from being empty.
      for (; ids.size() < wanted && next < candidates->size(); ++next) {
        ids.push_back((*candidates)[next].Get<kernel::Id>(0));
      }
      auto locked_rows = tx.Query(ctx,
                                  "SELECT " + std::string(kColumns) + " FROM " + name +
                                      " FORCE INDEX (PRIMARY) WHERE `id` IN (?) AND " + due + " FOR UPDATE SKIP LOCKED",
                                  {db::In(ids), now, stale_before});
      if (!locked_rows) return std::unexpected(locked_rows.error());
      for (const auto& r : *locked_rows) rows.push_back(Decode(r));
    }
    // The locking reads have no ORDER BY and may run in several batches, so the promised order is
    // restored here. An unset created_at sorts before a set one, as NULL does in an ascending
    // MySQL sort.
    std::stable_sort(rows.begin(), rows.end(), [](const OutboxMessageRow& a, const OutboxMessageRow& b) {
      return std::tie(a.available_at, a.created_at) < std::tie(b.available_at, b.created_at);
    });
  }
  if (rows.empty()) return rows;

  std::vector<kernel::Id> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  // Matching by id alone is enough because this transaction still holds the locks on these rows.
  // The attempt is counted at claim time, so a worker that dies before marking the row has still
  // used one.
  auto updated = tx.Exec(ctx,
                         "UPDATE " + name +
                             " SET `status` = 'processing', `locked_at` = ?, `locked_by` = ?, `updated_at` = ?,"
                             " `attempts` = `attempts` + 1 WHERE `id` IN (?)",
                         {now, worker, now, db::In(ids)});
  if (!updated) return std::unexpected(updated.error());
  // Repeats the update in memory to spare a second select. A row read with 2 attempts is returned
  // with 3, the same as in the table, since the lock kept others from changing it in between.
  for (auto& row : rows) {
    row.status = "processing";
    row.locked_at = now;
    row.locked_by = worker;
    row.updated_at = now;
    row.attempts += 1;
  }
  return rows;
}

}  // namespace

kernel::Result<OutboxMessageRow> NewRow(TimePoint now, const OutboundMessage* message, std::string_view default_kind) {
  using kernel::text::TrimSpace;
  if (message == nullptr) return kernel::Fail("outbound message is required");
  if (TrimSpace(message->id).empty()) return kernel::Fail("outbound message id is required");
  if (message->body.empty()) return kernel::Fail("outbound message body is required");
  boost::json::object attributes;
  for (const auto& [k, v] : message->attributes) attributes.emplace(k, v);
  const std::string attributes_json = kernel::json::Encode(attributes);
  // A missing attribute and a blank one both give an empty string, so one empty() test covers both
  // when a default applies. Only the column copies are trimmed; the JSON above keeps the values as
  // given.
  auto attribute = [&](const char* key) {
    auto it = message->attributes.find(key);
    return it == message->attributes.end() ? std::string() : std::string(TrimSpace(it->second));
  };

  OutboxMessageRow row;
  row.message_id = std::string(TrimSpace(message->id));
  row.kind = attribute("message_kind");
  if (row.kind.empty()) row.kind = default_kind;
  row.job_type = attribute("job_type");
  if (row.job_type.empty()) row.job_type = "generic";
  row.body.assign(message->body.begin(), message->body.end());
  row.attributes.assign(attributes_json.begin(), attributes_json.end());
  row.message_group_id = std::string(TrimSpace(message->message_group_id));
  row.deduplication_id = std::string(TrimSpace(message->deduplication_id));
  row.status = "pending";
  // A default-constructed time stands for unset. The value is not yet cut to milliseconds; Insert
  // does that.
  row.available_at = now == TimePoint{} ? db::NowUTC() : now;
  row.correlation_id = attribute("correlation_id");
  row.trace_id = attribute("trace_id");
  return row;
}

// Attributes are decoded before the id and body are checked, so a row with several defects reports
// the attributes error first. Empty attributes, which Insert stores as NULL, simply give a message
// without any.
kernel::Result<OutboundMessage> MessageOf(const OutboxMessageRow* row, std::string_view what) {
  using kernel::text::TrimSpace;
  if (row == nullptr) return kernel::Fail(std::string(what) + " is required");
  OutboundMessage m;
  if (!row->attributes.empty()) {
    boost::system::error_code ec;
    auto value = boost::json::parse(
        std::string_view(reinterpret_cast<const char*>(row->attributes.data()), row->attributes.size()), ec);
    if (ec) return kernel::Fail("decode attributes: " + ec.message());
    if (!value.is_object()) return kernel::Fail("decode attributes: not a JSON object");
    for (const auto& kv : value.get_object()) {
      // Message attributes are a map of strings, so {"n":1} is refused with an error naming n
      // instead of being converted to text.
      if (!kv.value().is_string())
        return kernel::Fail("decode attributes: value of " + std::string(kv.key()) + " is not text");
      m.attributes.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
    }
  }
  if (TrimSpace(row->message_id).empty()) return kernel::Fail("message id is required");
  if (row->body.empty()) return kernel::Fail("message body is required");
  m.id = row->message_id;
  m.body.assign(row->body.begin(), row->body.end());
  m.message_group_id = std::string(TrimSpace(row->message_group_id));
  m.deduplication_id = std::string(TrimSpace(row->deduplication_id));
  return m;
}

// Trimming comes first so that leading blanks don't use up the byte limit.
std::string LastErrorText(std::string_view last_err) {
  return std::string(kernel::text::CutBytes(kernel::text::TrimSpace(last_err), kMaxLastErrorBytes));
}

kernel::Result<void> Insert(const kernel::Context& ctx, db::Executor& db, std::string_view table,
                            OutboxMessageRow& row) {
  // Has to come before the rounding below, because it may fill in available_at itself.
  row.BeforeCreate();
  row.available_at = Millis(row.available_at);
  const TimePoint now = db::NowUTC();
  if (!row.created_at) row.created_at = now;
  if (!row.updated_at) row.updated_at = now;
  // Column names and values pair up by position, so the two lists must change together. Automatic
  // timestamps are off because the row already carries both, including any the caller set.
  auto done = db::Insert(
      ctx, db, table,
      {"id", "message_id", "kind", "job_type", "body", "attributes", "message_group_id", "deduplication_id", "status",
       "attempts", "available_at", "locked_at", "locked_by", "published_at", "last_error", "correlation_id", "trace_id",
       "created_at", "updated_at"},
      {{row.id, row.message_id, row.kind, row.job_type, row.body, NullableBytes(row.attributes), row.message_group_id,
        row.deduplication_id, row.status, row.attempts, row.available_at, row.locked_at, row.locked_by,
        row.published_at, row.last_error, row.correlation_id, row.trace_id, row.created_at, row.updated_at}},
      db::InsertOptions{.timestamps = false});
  if (!done) return std::unexpected(done.error());
  return {};
}

kernel::Result<std::vector<OutboxMessageRow>> ClaimPending(const kernel::Context& ctx, db::Executor& db,
                                                           std::string_view table, std::int64_t limit, TimePoint now,
                                                           std::chrono::nanoseconds lock_ttl,
                                                           std::string_view worker_id, LockedRows locked) {
  // Rounded before anything is derived from it, so the stale limit, the due test and the written
  // locked_at share one instant.
  now = Millis(now);
  const auto ttl = lock_ttl > std::chrono::nanoseconds::zero() ? lock_ttl : std::chrono::nanoseconds(kDefaultLockTTL);
  // With now at 12:01:00.000 and 60 s, the limit is 12:00:00.000: a lock taken at 11:59:59.999 is
  // stale, one taken at exactly 12:00:00.000 is not, as the SQL compares with a strict less-than.
  // A positive lifetime under a millisecond rounds to zero.
  const TimePoint stale_before = now - std::chrono::floor<std::chrono::milliseconds>(ttl);
  std::string worker(kernel::text::TrimSpace(worker_id));
  if (worker.empty()) worker = kDefaultWorkerID;
  // Claim casts the limit to an unsigned size, where a negative value would turn into a huge one.
  if (limit < 1) limit = 1;

  // A pool runs the claim in a transaction of its own (or the one ctx
  // carries); a transaction handle already is one.
  if (auto* pool = dynamic_cast<db::Pool*>(&db)) {
    // The lambda's context carries the transaction, and db::DB picks the executor from it. Claim
    // must use that one so its select and update share the transaction.
    return db::WithTransaction(ctx, *pool, [&](const kernel::Context& tx) {
      return Claim(tx, db::DB(tx, *pool), table, limit, now, stale_before, worker, locked);
    });
  }
  return Claim(ctx, db, table, limit, now, stale_before, worker, locked);
}

kernel::Result<void> MarkPublished(const kernel::Context& ctx, db::Executor& db, std::string_view table,
                                   const kernel::Id& id, TimePoint published_at) {
  published_at = Millis(published_at);
  // Neither "published" nor "dead" matches a claim condition, so the status alone takes the row
  // out of circulation.
  return Mark(ctx, db, table, id,
              {{"status", "published"},
               {"published_at", published_at},
               {"updated_at", published_at},
               {"locked_at", nullptr},
               {"locked_by", ""},
               {"last_error", ""}});
}

kernel::Result<void> MarkRetry(const kernel::Context& ctx, db::Executor& db, std::string_view table,
                               const kernel::Id& id, TimePoint available_at, std::string_view last_err) {
  // attempts is left alone because the claim already counted it. updated_at takes the current
  // time, since available_at usually lies ahead.
  return Mark(ctx, db, table, id,
              {{"status", "pending"},
               {"available_at", Millis(available_at)},
               {"locked_at", nullptr},
               {"locked_by", ""},
               {"last_error", LastErrorText(last_err)},
               {"updated_at", db::NowUTC()}});
}

kernel::Result<void> MarkDead(const kernel::Context& ctx, db::Executor& db, std::string_view table,
                              const kernel::Id& id, TimePoint failed_at, std::string_view last_err) {
  failed_at = Millis(failed_at);
  // failed_at also overwrites available_at, although a dead row is no longer waiting for a due
  // time.
  return Mark(ctx, db, table, id,
              {{"status", "dead"},
               {"available_at", failed_at},
               {"updated_at", failed_at},
               {"locked_at", nullptr},
               {"locked_by", ""},
               {"last_error", LastErrorText(last_err)}});
}

kernel::Result<std::int64_t> CountPending(const kernel::Context& ctx, db::Executor& db, std::string_view table,
                                          TimePoint now) {
  // Three due rows, one pending for later and two in processing give 5.
  auto row = db.QueryOne(ctx,
                         "SELECT COUNT(*) FROM " + db::QuoteIdent(table) +
                             " WHERE (`status` = 'pending' AND `available_at` <= ?) OR `status` = 'processing'",
                         {Millis(now)});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0);
}

}  // namespace core::queue::outbox
