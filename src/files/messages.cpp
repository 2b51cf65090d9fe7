// The constructors of the outbox rows and status events, and the outbox row's
// conversion back into the message a relay publishes.
#include <boost/json.hpp>

#include "core/db/db.hpp"
#include "files/records.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace files {

namespace {

using kernel::text::Trimmed;

// A JSON object of texts with its keys in order; null for an absent map.
std::string EncodeAttributes(const std::optional<std::map<std::string, std::string>>& attributes) {
  // Keeps an absent map apart from an empty one, which becomes "{}"; DecodeAttributes turns "null"
  // back into an absent map.
  if (!attributes) return "null";
  std::string out = "{";
  bool first = true;
  // std::map iterates in key order, so equal maps give identical text whatever the order of
  // insertion: b=2 then a=1 is written as {"a":"1","b":"2"}.
  for (const auto& [key, value] : *attributes) {
    if (!first) out.push_back(',');
    first = false;
    kernel::json::AppendString(out, key);
    out.push_back(':');
    kernel::json::AppendString(out, value);
  }
  out.push_back('}');
  return out;
}

// The reverse of EncodeAttributes, and strict: one value that is not a text, such as {"n":1},
// fails the whole decoding rather than being dropped or converted.
kernel::Result<std::optional<std::map<std::string, std::string>>> DecodeAttributes(const Bytes& raw) {
  boost::system::error_code ec;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  // With an error code passed in, malformed text is reported through ec instead of an exception.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return kernel::Fail("decode attributes: " + ec.message());
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return kernel::Fail("decode attributes: not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& member : value.get_object()) {
    if (!member.value().is_string()) {
      return kernel::Fail("decode attributes: value of \"" + std::string(member.key()) + "\" is not a text");
    }
    out.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return out;
}

// An absent map, a missing key and a blank value all give an empty text, so callers need one test
// before choosing a default.
std::string Attribute(const FileProcessingOutboundMessage& message, std::string_view key) {
  if (!message.attributes) return {};
  auto it = message.attributes->find(std::string(key));
  return it == message.attributes->end() ? std::string() : Trimmed(it->second);
}

}  // namespace

kernel::Result<FileProcessingOutboxMessage> NewFileProcessingOutboxMessage(
    TimePoint now, const FileProcessingOutboundMessage* message) {
  if (!message) return kernel::Fail("outbound message is required");
  if (kernel::text::TrimSpace(message->id).empty()) return kernel::Fail("outbound message id is required");
  if (message->body.empty()) return kernel::Fail("outbound message body is required");
  const std::string attributes = EncodeAttributes(message->attributes);
  // A default-constructed time means none was given. The value becomes available_at, so the row is
  // due from that moment.
  if (now == TimePoint{}) now = core::db::NowUTC();

  FileProcessingOutboxMessage row;
  row.message_id = Trimmed(message->id);
  // These columns are trimmed copies; the attributes are stored whole and unchanged. A default
  // goes into the column only: without a job_type attribute the row says "file_processing", but
  // the stored attributes, and so the relayed message, still lack it.
  row.kind = Attribute(*message, "message_kind");
  if (row.kind.empty()) row.kind = "file_manager.processing";
  row.job_type = Attribute(*message, "job_type");
  if (row.job_type.empty()) row.job_type = "file_processing";
  row.body = message->body;
  row.attributes.assign(attributes.begin(), attributes.end());
  row.message_group_id = Trimmed(message->message_group_id);
  row.deduplication_id = Trimmed(message->deduplication_id);
  row.status = "pending";
  row.available_at = now;
  row.correlation_id = Attribute(*message, "correlation_id");
  row.trace_id = Attribute(*message, "trace_id");
  return row;
}

kernel::Result<FileProcessingOutboundMessage> OutboundMessage(const FileProcessingOutboxMessage* row) {
  if (!row) return kernel::Fail("file processing outbox message is required");
  FileProcessingOutboundMessage out;
  // Empty bytes are not valid JSON and would fail to parse, so they are skipped and leave the
  // attributes absent, as a stored "null" does.
  if (!row->attributes.empty()) {
    auto decoded = DecodeAttributes(row->attributes);
    if (!decoded) return std::unexpected(decoded.error());
    out.attributes = std::move(*decoded);
  }
  // Only the test trims; the id is passed on exactly as stored. The kind, job type, correlation
  // and trace columns are not copied back, so they reach the message only through the attributes.
  if (kernel::text::TrimSpace(row->message_id).empty()) return kernel::Fail("message id is required");
  if (row->body.empty()) return kernel::Fail("message body is required");
  out.id = row->message_id;
  out.body = row->body;
  out.message_group_id = Trimmed(row->message_group_id);
  out.deduplication_id = Trimmed(row->deduplication_id);
  return out;
}

kernel::Result<FileStatusRealtimeEvent> NewFileStatusRealtimeEvent(const FileStatusRealtimeEventInput& input) {
  if (input.file_id.Empty()) return kernel::Fail("file id must be uuid bytes");
  if (input.user_id.Empty()) return kernel::Fail("user id must be uuid bytes");
  // Normalized before the check, so the event carries the form that was accepted, not the caller's
  // spelling.
  std::string status = NormalizeFileStatus(input.status);
  if (!IsFileStatus(status)) return kernel::Fail("invalid status");
  FileStatusRealtimeEvent event;
  event.file_id = input.file_id;
  event.user_id = input.user_id;
  event.status = std::move(status);
  event.name = Trimmed(input.name);
  event.failure_reason = Trimmed(input.failure_reason);
  // A default-constructed time counts as not given and is replaced by the current time.
  event.occurred_at = input.occurred_at == TimePoint{} ? core::db::NowUTC() : input.occurred_at;
  return event;
}

}  // namespace files
