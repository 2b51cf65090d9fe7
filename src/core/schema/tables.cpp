/*
 * Declares the tables behind the core's own records and fills the defaults of a new outbox row.
 * Each Schema() builds its table once, in a function-local static on first use, and hands out a
 * reference to it; Tables() gathers the three into one list. The outbox columns come from a
 * builder that takes only the table name, so outboxes with the same row shape share one
 * definition.
 */
#include "core/schema/tables.hpp"

#include "core/db/db.hpp"
#include "kernel/text.hpp"

namespace core::schema {

namespace db = core::db;

// AuditLog has a created_at but no updated_at field; its time column is listed here, without
// db::Timestamps().
const db::Table& AuditLog::Schema() {
  static const db::Table t{
      .name = "audit_logs",
      .columns =
          {
              db::Id("id").PrimaryKey(),
              db::Text("request_id", 64).Index(),
              db::Id("actor_user_id").Index(),
              db::Text("layer", 32).NotNull().Index(),
              db::Text("module", 64).Index(),
              db::Text("action", 128).NotNull().Index(),
              db::Text("method", 12).Index(),
              db::Text("path", 255).Index(),
              db::Int("status_code").Index(),
              db::Sql("success", "tinyint(1)").NotNull().Default("0").Index(),
              db::Text("ip", 128),
              db::Text("user_agent", 255),
              db::Text("message", 512),
              db::Json("metadata"),
              // The list's default order, newest first.
              db::Timestamp("created_at").Index(),
          },
  };
  return t;
}

db::Table OutboxTable(std::string name) {
  return db::Table{
      .name = std::move(name),
      .columns = db::Columns(
          {
              db::Id("id").PrimaryKey(),
              db::Text("message_id", 64).NotNull().Unique(),
              db::Text("kind", 64).NotNull().Index(),
              db::Text("job_type", 64).NotNull().Index(),
              db::Bytes("body").NotNull(),
              db::Bytes("attributes"),
              db::Text("message_group_id", 128),
              db::Text("deduplication_id", 128),
              db::Text("status", 32).NotNull().Index(),
              db::Int("attempts").NotNull().Default("0"),
              db::Timestamp("available_at").NotNull().Index(),
              db::Timestamp("locked_at").Index(),
              db::Text("locked_by", 64),
              db::Timestamp("published_at"),
              db::Sql("last_error", "text"),
              db::Text("correlation_id", 64).Index(),
              db::Text("trace_id", 64).Index(),
          },
          db::Timestamps()),
  };
}

// Only these three fields get defaults; message_id, kind, job_type and body, also NOT NULL
// columns, stay as the caller left them.
void OutboxMessageRow::BeforeCreate() {
  AssignIdIfEmpty(id);
  if (kernel::text::TrimSpace(status).empty()) status = "pending";
  // A default-made TimePoint counts as unset; a later time chosen by the caller stays.
  if (available_at == TimePoint{}) available_at = db::NowUTC();
}

const db::Table& EmailOutboxMessage::Schema() {
  static const db::Table t = OutboxTable(std::string(TableName()));
  return t;
}

// The idempotency key is itself the primary key, so the database refuses a second row with the
// same key.
const db::Table& QueueIdempotencyRecord::Schema() {
  static const db::Table t{
      .name = "queue_idempotency_records",
      .columns = db::Columns(
          {
              db::Text("idempotency_key", 191).PrimaryKey(),
              db::Text("state", 32).NotNull().Index(),
              db::Timestamp("expires_at").NotNull().Index(),
          },
          db::Timestamps()),
  };
  return t;
}

std::vector<db::Table> Tables() {
  // The list holds copies, so changing it leaves the shared declarations alone. A new record's
  // table must be added here to be listed.
  return {AuditLog::Schema(), EmailOutboxMessage::Schema(), QueueIdempotencyRecord::Schema()};
}

}  // namespace core::schema
