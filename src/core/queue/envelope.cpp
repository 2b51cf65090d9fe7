/*
 * Builds, reads and checks the header of job messages and turns an envelope into an outbound
 * message. When sending, StampEnvelopeHeader takes ids from the context, HeaderToJSON writes them,
 * and NewEnvelopeMessage adds the queue's own ids. When receiving, HeaderFromJSON fills the
 * header, ValidateEnvelopeHeader checks it and CompleteEnvelopeHeader fills the gaps. The check
 * must come before the completion, which copies the message id and relies on it not being blank.
 */
#include "core/queue/envelope.hpp"

#include <boost/json.hpp>

#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace core::queue {

namespace json = boost::json;
using kernel::text::TrimSpace;

namespace {

const kernel::ContextKey kCorrelationKey{"queue-correlation-id"};
const kernel::ContextKey kTraceKey{"queue-trace-id"};

// The pointer form of any_cast gives null instead of throwing, so a value stored as anything but
// std::string reads as empty text, the same as a missing one.
std::string FromContext(const kernel::Context& ctx, const kernel::ContextKey& key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return "";
  const auto* text = std::any_cast<std::string>(v);
  return text == nullptr ? "" : std::string(TrimSpace(*text));
}

std::string NewMessageID() {
  auto id = kernel::uuidv7::New();
  if (!id) throw kernel::uuidv7::RandomSourceFailure("new message id: " + id.error().Message());
  return id->ToString();
}

kernel::Error Invalid(const kernel::Error& invalid, std::string detail) {
  return kernel::Error::Join(invalid, kernel::Error(std::move(detail)));
}

}  // namespace

kernel::Context WithCorrelationID(const kernel::Context& ctx, std::string id) {
  return ctx.WithValue(kCorrelationKey, std::move(id));
}
kernel::Context WithTraceID(const kernel::Context& ctx, std::string id) {
  return ctx.WithValue(kTraceKey, std::move(id));
}
std::string CorrelationIDFromContext(const kernel::Context& ctx) { return FromContext(ctx, kCorrelationKey); }
std::string TraceIDFromContext(const kernel::Context& ctx) { return FromContext(ctx, kTraceKey); }

std::string EnvelopeHeader::DeduplicationKey() const {
  auto key = TrimSpace(idempotency_key);
  // A key of only spaces counts as absent: idempotency key "  " with message id "m1" gives "m1".
  return std::string(key.empty() ? TrimSpace(message_id) : key);
}

EnvelopeHeader StampEnvelopeHeader(const kernel::Context& ctx, std::string_view version, std::string_view kind) {
  EnvelopeHeader h;
  h.version = std::string(TrimSpace(version));
  h.message_id = NewMessageID();
  h.kind = std::string(kind);
  h.occurred_at = NowInstant();
  const std::string ctx_correlation = CorrelationIDFromContext(ctx);
  const std::string ctx_trace = TraceIDFromContext(ctx);
  // The fallbacks chain, so the message id must be set first: correlation "c1" without a trace id
  // gives "c1" for both, and an empty context gives the message id for both.
  h.correlation_id = ctx_correlation.empty() ? h.message_id : ctx_correlation;
  h.trace_id = ctx_trace.empty() ? h.correlation_id : ctx_trace;
  return h;
}

json::object HeaderToJSON(const EnvelopeHeader& h) {
  json::object o;
  o.emplace("version", h.version);
  o.emplace("message_id", h.message_id);
  o.emplace("kind", h.kind);
  o.emplace("occurred_at", FormatInstant(h.occurred_at));
  wire::PutText(o, "correlation_id", h.correlation_id);
  wire::PutText(o, "trace_id", h.trace_id);
  wire::PutText(o, "idempotency_key", h.idempotency_key);
  return o;
}

kernel::Result<void> HeaderFromJSON(const json::object& o, EnvelopeHeader& h) {
  // The braced list runs every read, left to right, before the loop looks at the first result. The
  // error returned is thus the first in this order, and h may be partly filled when it comes.
  for (auto read : {wire::ReadString(o, "version", h.version), wire::ReadString(o, "message_id", h.message_id),
                    wire::ReadString(o, "kind", h.kind), wire::ReadInstant(o, "occurred_at", h.occurred_at),
                    wire::ReadString(o, "correlation_id", h.correlation_id),
                    wire::ReadString(o, "trace_id", h.trace_id),
                    wire::ReadString(o, "idempotency_key", h.idempotency_key)}) {
    if (!read) return read;
  }
  return {};
}

kernel::Result<void> ValidateEnvelopeHeader(const EnvelopeHeader& h, const kernel::Error& invalid,
                                            std::string_view expected_kind) {
  if (TrimSpace(h.version).empty()) return std::unexpected(Invalid(invalid, "version is required"));
  if (TrimSpace(h.message_id).empty()) return std::unexpected(Invalid(invalid, "message id is required"));
  if (TrimSpace(h.kind).empty()) return std::unexpected(Invalid(invalid, "kind is required"));
  // Only the received kind is trimmed, so expected_kind must come without surrounding spaces. h
  // itself keeps its kind as received.
  if (!expected_kind.empty() &&
      kernel::text::ToLowerASCII(TrimSpace(h.kind)) != kernel::text::ToLowerASCII(expected_kind)) {
    return std::unexpected(Invalid(invalid, "unsupported message kind"));
  }
  if (!h.occurred_at) return std::unexpected(Invalid(invalid, "occurred at is required"));
  return {};
}

void CompleteEnvelopeHeader(EnvelopeHeader& h) {
  // Order matters: with message id "m1" and correlation id "c1", a blank trace id becomes "c1" and
  // a blank idempotency key "m1".
  if (TrimSpace(h.correlation_id).empty()) h.correlation_id = h.message_id;
  if (TrimSpace(h.trace_id).empty()) h.trace_id = h.correlation_id;
  if (TrimSpace(h.idempotency_key).empty()) h.idempotency_key = h.message_id;
}

SerializerSettings SerializerSettings::Normalize(std::string_view version, std::string_view queue_type,
                                                 std::string_view message_group_id) {
  SerializerSettings s;
  s.version = std::string(TrimSpace(version));
  if (s.version.empty()) s.version = "v1";
  // NewEnvelopeMessage compares with "fifo" exactly, so " FIFO " must be folded here. A type other
  // than "fifo" passes and is later handled like "standard".
  s.queue_type = kernel::text::ToLowerASCII(TrimSpace(queue_type));
  if (s.queue_type.empty()) s.queue_type = "standard";
  s.message_group_id = std::string(TrimSpace(message_group_id));
  return s;
}

std::map<std::string, std::string> HeaderAttributes(const EnvelopeHeader& h) {
  return {{"message_kind", h.kind},
          {"message_id", h.message_id},
          {"correlation_id", h.correlation_id},
          {"trace_id", h.trace_id},
          {"schema_version", h.version}};
}

OutboundMessage NewEnvelopeMessage(const EnvelopeHeader& h, std::string body,
                                   std::map<std::string, std::string> attributes, const SerializerSettings& settings,
                                   std::string_view default_group) {
  OutboundMessage m;
  m.id = h.message_id;
  m.body = std::move(body);
  m.attributes = std::move(attributes);
  if (settings.queue_type == "fifo") {
    m.message_group_id = settings.message_group_id.empty() ? std::string(default_group) : settings.message_group_id;
    // A repeat is recognised by this key, since the message id differs each time a header is
    // stamped.
    m.deduplication_id = h.DeduplicationKey();
  }
  return m;
}

}  // namespace core::queue
