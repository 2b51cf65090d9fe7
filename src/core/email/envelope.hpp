#pragma once
// The queue message of an e-mail job: a versioned envelope around the
// canonical job, as the outside e-mail worker reads it.
//
//   auto env = core::email::NewEnvelope(ctx, "v1", job);   // validates the job
//   std::string body = core::email::EncodeEnvelope(*env);  // the wire form
//
// Wire form: members in declared order, empty optional ones left out, times
// in RFC 3339 with up to nine fractional digits and "Z", map keys sorted,
// "<", ">" and "&" written as \u003c, \u003e and \u0026.
#include <map>
#include <string>
#include <string_view>

#include "core/email/job.hpp"
#include "core/queue/envelope.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::email {

// The kind of every e-mail envelope.
inline constexpr std::string_view kKindEmailDispatch = "email.dispatch";

// "invalid queue envelope": the sentinel of envelope failures, alone or
// joined with the detail. Test with Is().
const kernel::Error& ErrInvalidEnvelope();

// The shared header (version, ids, kind, occurred_at; DeduplicationKey) and
// the job.
struct Envelope : queue::EnvelopeHeader {
  EmailJob payload;
};

// Builds the envelope of the canonical, validated job (the validation error
// comes back as is): a new UUIDv7 message id; the correlation id of ctx, else
// the message id; the trace id of ctx, else the correlation id. The job takes
// the message id as job_id when it has none, now as created_at when unset,
// the trace id as trace_id and the correlation id as request_id when blank.
// The idempotency key is the job's job_id. Throws
// kernel::uuidv7::RandomSourceFailure when the random source fails.
kernel::Result<Envelope> NewEnvelope(const kernel::Context& ctx, std::string_view version, const EmailJob& job);

// The envelope's JSON text.
std::string EncodeEnvelope(const Envelope& envelope);
// An envelope from JSON text (unknown members ignored), not yet validated.
kernel::Result<Envelope> DecodeEnvelope(std::string_view body);

// Checks a decoded envelope, first failure wins: version, message id and kind
// must not be blank ("version is required", "message id is required", "kind
// is required"), occurred_at must be set ("occurred at is required"), the
// payload must pass Validate; each is ErrInvalidEnvelope joined with the
// detail. On success the envelope is completed: the payload canonical, blank
// correlation id, trace id and idempotency key filled from the message id
// and the correlation id.
kernel::Result<void> ValidateEnvelope(Envelope& envelope);

// The correlation and trace ids a caller may give the envelope through the
// context (core/queue/envelope.hpp).
using queue::CorrelationIDFromContext;
using queue::TraceIDFromContext;
using queue::WithCorrelationID;
using queue::WithTraceID;

}  // namespace core::email
