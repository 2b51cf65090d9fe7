/*
 * Turns a job into an outbound queue message and a received body back into an envelope. Serialize
 * has NewEnvelope validate and stamp the job, then takes both body and attributes from that one
 * envelope, so their ids agree. Deserialize tries the envelope form first and, if the fallback is
 * on, reads the same body again as a bare job and wraps it.
 */
#include "core/email/serializer.hpp"

#include <boost/json.hpp>

#include "core/queue/wire.hpp"
#include "kernel/text.hpp"

namespace core::email {

using kernel::text::TrimSpace;

namespace {

// A null map, a missing key and a blank value all give an empty string, so one test covers them
// before a fallback.
std::string Attribute(const Attributes* attributes, const char* key) {
  if (attributes == nullptr) return "";
  auto it = attributes->find(key);
  return it == attributes->end() ? "" : std::string(TrimSpace(it->second));
}

}  // namespace

std::shared_ptr<JSONSerializer> NewJSONSerializer(std::string_view version, bool enable_legacy_fallback,
                                                  std::string_view queue_type, std::string_view message_group_id) {
  auto s = queue::SerializerSettings::Normalize(version, queue_type, message_group_id);
  return std::make_shared<JSONSerializer>(std::move(s.version), enable_legacy_fallback, std::move(s.queue_type),
                                          std::move(s.message_group_id));
}

kernel::Result<queue::OutboundMessage> JSONSerializer::Serialize(const kernel::Context& ctx,
                                                                 const EmailJob& job) const {
  auto env = NewEnvelope(ctx, version_, job);
  if (!env) return std::unexpected(env.error());
  auto attributes = queue::HeaderAttributes(*env);
  attributes.emplace("job_type", env->payload.NormalizedType());
  return queue::NewEnvelopeMessage(*env, EncodeEnvelope(*env), std::move(attributes),
                                   {version_, queue_type_, message_group_id_}, "default");
}

kernel::Result<Envelope> JSONSerializer::Deserialize(std::string_view body, const Attributes* attributes) const {
  if (auto env = DecodeEnvelope(body); env) {
    if (auto ok = ValidateEnvelope(*env); ok) return env;
  }
  // Reached both when decoding fails and when a decoded envelope fails its checks.
  if (!enable_legacy_fallback_) return std::unexpected(ErrInvalidEnvelope());

  // A bare job, as producers wrote them before the envelope.
  auto value = queue::wire::Parse(body);
  if (!value) return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), value.error()));
  auto job = JobFromJSON(*value);
  if (!job) return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), job.error()));
  EmailJob payload = job->Canonical();
  if (auto ok = payload.Validate(); !ok) return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), ok.error()));

  Envelope env;
  env.version = "legacy";
  // Hashing the body gives the same message the same id and idempotency key on each delivery. 16
  // bytes make 32 hex digits.
  env.message_id = queue::wire::SHA256Hex(body, 16);
  env.kind = std::string(kKindEmailDispatch);
  env.occurred_at = queue::NowInstant();
  env.correlation_id = Attribute(attributes, "correlation_id");
  if (env.correlation_id.empty()) env.correlation_id = env.message_id;
  env.trace_id = Attribute(attributes, "trace_id");
  // The correlation id must be settled by now. Without attributes all the ids equal the body's
  // hash.
  if (env.trace_id.empty()) env.trace_id = env.correlation_id;
  env.idempotency_key = env.message_id;
  env.payload = std::move(payload);
  return env;
}

}  // namespace core::email
