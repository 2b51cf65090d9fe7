#pragma once
// What every job envelope of this process shares, whatever its payload: the
// header members, how a new one is stamped, how it is written, read, checked
// and completed, and how it becomes an outbound message with its attributes
// and FIFO ids. The e-mail envelope (core/email/envelope.hpp) and the
// file-processing envelope (core/queue/file_processing.hpp) add their
// payloads.
//
//   queue::EnvelopeHeader h = queue::StampEnvelopeHeader(ctx, "v1", "file_manager.processing");
//   queue::StampJob(job, h);                 // job_id, created_at, trace_id, request_id
//   json::object o = queue::HeaderToJSON(h);
//   o.emplace("payload", ...);
//   auto m = queue::NewEnvelopeMessage(h, kernel::json::Encode(o), settings, "file-processing");
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/queue/message.hpp"
#include "core/queue/wire.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::queue {

struct EnvelopeHeader {
  std::string version;
  std::string message_id;
  std::string kind;
  std::optional<Instant> occurred_at;  // nullopt is the zero time
  std::string correlation_id;
  std::string trace_id;
  std::string idempotency_key;

  // The trimmed idempotency key, else the trimmed message id.
  std::string DeduplicationKey() const;
};

// A new header: version trimmed, a new UUIDv7 message id, the kind,
// occurred_at now, the correlation id of ctx (else the message id) and the
// trace id of ctx (else the correlation id). The idempotency key is left to
// the caller. Throws kernel::uuidv7::RandomSourceFailure when the random
// source fails.
EnvelopeHeader StampEnvelopeHeader(const kernel::Context& ctx, std::string_view version, std::string_view kind);

// Completes a job's own ids from its new header: an empty job_id becomes the
// message id, an unset created_at occurred_at, an empty trace_id the trace id
// and an empty request_id the correlation id.
template <class Job>
void StampJob(Job& job, const EnvelopeHeader& h) {
  if (job.job_id.empty()) job.job_id = h.message_id;
  if (!job.created_at) job.created_at = h.occurred_at;
  if (job.trace_id.empty()) job.trace_id = h.trace_id;
  if (job.request_id.empty()) job.request_id = h.correlation_id;
}

// version, message_id, kind and occurred_at always; correlation_id, trace_id
// and idempotency_key when not empty; in that order.
boost::json::object HeaderToJSON(const EnvelopeHeader& h);
// The header members of a decoded envelope object (unknown members ignored).
kernel::Result<void> HeaderFromJSON(const boost::json::object& o, EnvelopeHeader& h);

// Checks a decoded header, first failure wins, each failure invalid joined
// with its detail: "version is required", "message id is required", "kind is
// required" (all blank after trimming), then, when expected_kind is given,
// "unsupported message kind" for another kind (trimmed, letter case
// ignored), then "occurred at is required".
kernel::Result<void> ValidateEnvelopeHeader(const EnvelopeHeader& h, const kernel::Error& invalid,
                                            std::string_view expected_kind = {});
// Fills a blank correlation id with the message id, a blank trace id with the
// correlation id and a blank idempotency key with the message id.
void CompleteEnvelopeHeader(EnvelopeHeader& h);

// How a serializer writes messages, fixed at construction: the version
// (trimmed, "v1" when empty), the queue type (trimmed and lower-cased,
// "standard" when empty) and the FIFO group id (trimmed, may stay empty).
struct SerializerSettings {
  std::string version;
  std::string queue_type;
  std::string message_group_id;

  static SerializerSettings Normalize(std::string_view version, std::string_view queue_type,
                                      std::string_view message_group_id);
};

// The five header attributes every job message carries: message_kind,
// message_id, correlation_id, trace_id and schema_version.
std::map<std::string, std::string> HeaderAttributes(const EnvelopeHeader& h);

// The message: the header's message id as id, body, attributes; for the queue
// type "fifo" only, the group id (the configured one, else default_group) and
// the header's DeduplicationKey.
OutboundMessage NewEnvelopeMessage(const EnvelopeHeader& h, std::string body,
                                   std::map<std::string, std::string> attributes, const SerializerSettings& settings,
                                   std::string_view default_group);

// The correlation and trace ids a caller may give a new envelope through the
// context (keys "queue-correlation-id" and "queue-trace-id"); the getters
// give the stored text trimmed, or empty text.
kernel::Context WithCorrelationID(const kernel::Context& ctx, std::string id);
kernel::Context WithTraceID(const kernel::Context& ctx, std::string id);
std::string CorrelationIDFromContext(const kernel::Context& ctx);
std::string TraceIDFromContext(const kernel::Context& ctx);

}  // namespace core::queue
