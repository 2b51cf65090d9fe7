#pragma once
// The records of the application core: the audit log, the e-mail outbox and
// the queue consumers' idempotency records.
// (core/schema/: the application core's records and schema work, built on the
// data layer's table declarations of core/db/table.hpp.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/table.hpp"
#include "core/schema/record.hpp"

namespace core::schema {

struct AuditLog {
  Id id;
  std::string request_id;
  Id actor_user_id;
  std::string layer;
  std::string module;
  std::string action;
  std::string method;
  std::string path;
  std::int64_t status_code = 0;
  bool success = false;
  std::string ip;  // sealed
  std::string user_agent;
  std::string message;
  std::optional<std::string> metadata;  // JSON object text
  std::optional<TimePoint> created_at;

  static constexpr std::string_view TableName() { return "audit_logs"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { AssignIdIfEmpty(id); }
};

// One message waiting in an outbox table for the outside relay. The e-mail
// outbox and the file-processing outbox share this shape.
struct OutboxMessageRow {
  Id id;
  std::string message_id;
  std::string kind;
  std::string job_type;
  Bytes body;
  Bytes attributes;  // JSON object
  std::string message_group_id;
  std::string deduplication_id;
  std::string status;
  std::int64_t attempts = 0;
  TimePoint available_at{};
  std::optional<TimePoint> locked_at;
  std::string locked_by;
  std::optional<TimePoint> published_at;
  std::string last_error;
  std::string correlation_id;
  std::string trace_id;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;

  // A new id when empty; "pending" when the status is blank; now when
  // available_at is unset.
  void BeforeCreate();
};

// The table of an outbox of OutboxMessageRow rows under the given name.
core::db::Table OutboxTable(std::string name);

struct EmailOutboxMessage : OutboxMessageRow {
  static constexpr std::string_view TableName() { return "email_outbox_messages"; }
  static const core::db::Table& Schema();
};

// Created here, used by the outside queue consumers.
struct QueueIdempotencyRecord {
  std::string idempotency_key;
  std::string state;
  TimePoint expires_at{};
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;

  static constexpr std::string_view TableName() { return "queue_idempotency_records"; }
  static const core::db::Table& Schema();
};

// Every table of the application core, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace core::schema
