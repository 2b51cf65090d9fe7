#pragma once
// Turns e-mail jobs into queue messages and reads them back.
//
//   auto serializer = core::email::NewJSONSerializer("v1", false, "fifo", "mail");
//   auto message = serializer->Serialize(ctx, job);   // body, six attributes, FIFO ids
//   if (!message && message.error().Is(core::email::ErrInvalidEmailJob())) ...
//
// The six text attributes of every message: message_kind, message_id,
// correlation_id, trace_id, schema_version (the envelope's) and job_type (the
// job's NormalizedType).
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/email/envelope.hpp"
#include "core/queue/message.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::email {

using Attributes = std::map<std::string, std::string>;

class MessageSerializer {
 public:
  virtual ~MessageSerializer() = default;
  // The envelope of a received body (the consumer's side); attributes may be
  // null.
  virtual kernel::Result<Envelope> Deserialize(std::string_view body, const Attributes* attributes) const = 0;
  // The queue message of a job; the job's validation error comes back as is.
  virtual kernel::Result<queue::OutboundMessage> Serialize(const kernel::Context& ctx, const EmailJob& job) const = 0;
};

// Immutable after construction; one instance serves every request task.
class JSONSerializer final : public MessageSerializer {
 public:
  JSONSerializer(std::string version, bool enable_legacy_fallback, std::string queue_type, std::string message_group_id)
      : version_(std::move(version)),
        enable_legacy_fallback_(enable_legacy_fallback),
        queue_type_(std::move(queue_type)),
        message_group_id_(std::move(message_group_id)) {}

  // A valid envelope, or, with the legacy fallback off, ErrInvalidEnvelope
  // alone (the decoding or validation detail is dropped). With the fallback
  // on, a body that is no valid envelope is read as a bare job: a decoding
  // error or the job's validation error is joined to ErrInvalidEnvelope; a
  // valid job gets an envelope of version "legacy" whose message id and
  // idempotency key are the first 16 bytes of SHA-256 over the body in hex,
  // correlation and trace ids from the attributes of the same names.
  kernel::Result<Envelope> Deserialize(std::string_view body, const Attributes* attributes) const override;
  // The envelope's JSON as body, its message id as id, the six attributes;
  // for the queue type "fifo" the group id (the configured one, else
  // "default") and the envelope's DeduplicationKey.
  kernel::Result<queue::OutboundMessage> Serialize(const kernel::Context& ctx, const EmailJob& job) const override;

  const std::string& version() const { return version_; }
  bool enable_legacy_fallback() const { return enable_legacy_fallback_; }
  const std::string& queue_type() const { return queue_type_; }
  const std::string& message_group_id() const { return message_group_id_; }

 private:
  std::string version_;
  bool enable_legacy_fallback_;
  std::string queue_type_;
  std::string message_group_id_;
};

// version trimmed ("v1" when empty), queue_type trimmed and lower-cased
// ("standard" when empty), message_group_id trimmed.
std::shared_ptr<JSONSerializer> NewJSONSerializer(std::string_view version, bool enable_legacy_fallback,
                                                  std::string_view queue_type, std::string_view message_group_id);

}  // namespace core::email
