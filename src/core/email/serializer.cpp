#include "core/email/serializer.hpp"

#include <chrono>

#include <boost/json.hpp>

#include "core/email/wire.hpp"
#include "kernel/text.hpp"

namespace core::email {

using kernel::text::TrimSpace;

namespace {

std::string Attribute(const Attributes* attributes, const char* key) {
  if (attributes == nullptr) return "";
  auto it = attributes->find(key);
  return it == attributes->end() ? "" : std::string(TrimSpace(it->second));
}

}  // namespace

std::shared_ptr<JSONSerializer> NewJSONSerializer(std::string_view version, bool enable_legacy_fallback,
                                                  std::string_view queue_type, std::string_view message_group_id) {
  std::string v(TrimSpace(version));
  if (v.empty()) v = "v1";
  std::string type = kernel::text::ToLowerASCII(TrimSpace(queue_type));
  if (type.empty()) type = "standard";
  return std::make_shared<JSONSerializer>(std::move(v), enable_legacy_fallback, std::move(type),
                                          std::string(TrimSpace(message_group_id)));
}

kernel::Result<queue::OutboundMessage> JSONSerializer::Serialize(const kernel::Context& ctx,
                                                                 const EmailJob& job) const {
  auto env = NewEnvelope(ctx, version_, job);
  if (!env) return std::unexpected(env.error());
  queue::OutboundMessage m;
  m.id = env->message_id;
  m.body = EncodeEnvelope(*env);
  m.attributes = {
      {"message_kind", env->kind}, {"message_id", env->message_id},  {"correlation_id", env->correlation_id},
      {"trace_id", env->trace_id}, {"schema_version", env->version}, {"job_type", env->payload.NormalizedType()},
  };
  if (queue_type_ == "fifo") {
    m.message_group_id = message_group_id_.empty() ? "default" : message_group_id_;
    m.deduplication_id = env->DeduplicationKey();
  }
  return m;
}

kernel::Result<Envelope> JSONSerializer::Deserialize(std::string_view body, const Attributes* attributes) const {
  if (auto env = DecodeEnvelope(body); env) {
    if (auto ok = ValidateEnvelope(*env); ok) return env;
  }
  if (!enable_legacy_fallback_) return std::unexpected(ErrInvalidEnvelope());

  // A bare job, as producers wrote them before the envelope.
  auto value = wire::Parse(body);
  if (!value) return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), value.error()));
  auto job = JobFromJSON(*value);
  if (!job) return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), job.error()));
  EmailJob payload = job->Canonical();
  if (auto ok = payload.Validate(); !ok) return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), ok.error()));

  Envelope env;
  env.version = "legacy";
  env.message_id = wire::SHA256Hex(body, 16);
  env.kind = std::string(kKindEmailDispatch);
  env.occurred_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  env.correlation_id = Attribute(attributes, "correlation_id");
  if (env.correlation_id.empty()) env.correlation_id = env.message_id;
  env.trace_id = Attribute(attributes, "trace_id");
  if (env.trace_id.empty()) env.trace_id = env.correlation_id;
  env.idempotency_key = env.message_id;
  env.payload = std::move(payload);
  return env;
}

}  // namespace core::email
