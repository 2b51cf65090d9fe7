#include "core/email/envelope.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "core/email/wire.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace core::email {

namespace json = boost::json;
using kernel::text::TrimSpace;

const kernel::Error& ErrInvalidEnvelope() {
  static const kernel::Error err("invalid queue envelope");
  return err;
}

namespace {

const kernel::ContextKey kCorrelationKey{"queue-correlation-id"};
const kernel::ContextKey kTraceKey{"queue-trace-id"};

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

kernel::Error Invalid(std::string detail) {
  return kernel::Error::Join(ErrInvalidEnvelope(), kernel::Error(std::move(detail)));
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

std::string Envelope::DeduplicationKey() const {
  auto key = TrimSpace(idempotency_key);
  return std::string(key.empty() ? TrimSpace(message_id) : key);
}

kernel::Result<Envelope> NewEnvelope(const kernel::Context& ctx, std::string_view version, const EmailJob& job) {
  EmailJob payload = job.Canonical();
  if (auto ok = payload.Validate(); !ok) return std::unexpected(ok.error());
  const std::string message_id = NewMessageID();
  const std::string ctx_correlation = CorrelationIDFromContext(ctx);
  const std::string ctx_trace = TraceIDFromContext(ctx);
  const Instant now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  if (payload.job_id.empty()) payload.job_id = message_id;
  if (!payload.created_at) payload.created_at = now;
  const std::string correlation = ctx_correlation.empty() ? message_id : ctx_correlation;
  const std::string trace = ctx_trace.empty() ? correlation : ctx_trace;
  if (payload.trace_id.empty()) payload.trace_id = trace;
  if (payload.request_id.empty()) payload.request_id = correlation;

  Envelope env;
  env.version = std::string(TrimSpace(version));
  env.message_id = message_id;
  env.kind = std::string(kKindEmailDispatch);
  env.occurred_at = now;
  env.correlation_id = correlation;
  env.trace_id = trace;
  env.idempotency_key = payload.job_id;
  env.payload = std::move(payload);
  return env;
}

std::string EncodeEnvelope(const Envelope& e) {
  json::object o;
  o.emplace("version", e.version);
  o.emplace("message_id", e.message_id);
  o.emplace("kind", e.kind);
  o.emplace("occurred_at", FormatInstant(e.occurred_at));
  if (!e.correlation_id.empty()) o.emplace("correlation_id", e.correlation_id);
  if (!e.trace_id.empty()) o.emplace("trace_id", e.trace_id);
  if (!e.idempotency_key.empty()) o.emplace("idempotency_key", e.idempotency_key);
  o.emplace("payload", JobToJSON(e.payload));
  return kernel::json::Encode(o);
}

kernel::Result<Envelope> DecodeEnvelope(std::string_view body) {
  auto value = wire::Parse(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(wire::TypeError(*value, "envelope", "Envelope"));
  const auto& o = value->get_object();
  Envelope e;
  std::string occurred_at;
  for (auto read :
       {wire::ReadString(o, "version", e.version), wire::ReadString(o, "message_id", e.message_id),
        wire::ReadString(o, "kind", e.kind), wire::ReadString(o, "occurred_at", occurred_at),
        wire::ReadString(o, "correlation_id", e.correlation_id), wire::ReadString(o, "trace_id", e.trace_id),
        wire::ReadString(o, "idempotency_key", e.idempotency_key)}) {
    if (!read) return std::unexpected(read.error());
  }
  if (!occurred_at.empty()) {
    auto t = ParseInstant(occurred_at);
    if (!t) return std::unexpected(t.error());
    e.occurred_at = *t;
  }
  if (auto it = o.find("payload"); it != o.end() && !it->value().is_null()) {
    auto job = JobFromJSON(it->value());
    if (!job) return std::unexpected(job.error());
    e.payload = std::move(*job);
  }
  return e;
}

kernel::Result<void> ValidateEnvelope(Envelope& e) {
  if (TrimSpace(e.version).empty()) return std::unexpected(Invalid("version is required"));
  if (TrimSpace(e.message_id).empty()) return std::unexpected(Invalid("message id is required"));
  if (TrimSpace(e.kind).empty()) return std::unexpected(Invalid("kind is required"));
  if (!e.occurred_at) return std::unexpected(Invalid("occurred at is required"));
  if (auto ok = e.payload.Validate(); !ok) {
    return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), ok.error()));
  }
  e.payload = e.payload.Canonical();
  if (TrimSpace(e.correlation_id).empty()) e.correlation_id = e.message_id;
  if (TrimSpace(e.trace_id).empty()) e.trace_id = e.correlation_id;
  if (TrimSpace(e.idempotency_key).empty()) e.idempotency_key = e.message_id;
  return {};
}

}  // namespace core::email
