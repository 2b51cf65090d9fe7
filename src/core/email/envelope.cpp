/*
 * Builds, encodes, decodes and checks the message that carries one e-mail job. When sending, the
 * job is made canonical, validated and stamped before it becomes text. When receiving,
 * DecodeEnvelope looks only at the JSON shape, so ValidateEnvelope must run before the result is
 * used. Header work is left to core::queue.
 */
#include "core/email/envelope.hpp"

#include <boost/json.hpp>

#include "core/queue/wire.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace core::email {

namespace json = boost::json;
namespace wire = core::queue::wire;

const kernel::Error& ErrInvalidEnvelope() {
  static const kernel::Error err("invalid queue envelope");
  return err;
}

kernel::Result<Envelope> NewEnvelope(const kernel::Context& ctx, std::string_view version, const EmailJob& job) {
  EmailJob payload = job.Canonical();
  if (auto ok = payload.Validate(); !ok) return std::unexpected(ok.error());
  Envelope env;
  static_cast<queue::EnvelopeHeader&>(env) = queue::StampEnvelopeHeader(ctx, version, kKindEmailDispatch);
  queue::StampJob(payload, env);
  // Must follow StampJob, which may just have filled a blank job_id, and precede the move below.
  env.idempotency_key = payload.job_id;
  env.payload = std::move(payload);
  return env;
}

std::string EncodeEnvelope(const Envelope& e) {
  json::object o = queue::HeaderToJSON(e);
  o.emplace("payload", JobToJSON(e.payload));
  return kernel::json::Encode(o);
}

kernel::Result<Envelope> DecodeEnvelope(std::string_view body) {
  auto value = wire::Parse(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(wire::TypeError(*value, "envelope", "Envelope"));
  const auto& o = value->get_object();
  Envelope e;
  if (auto read = queue::HeaderFromJSON(o, e); !read) return std::unexpected(read.error());
  // A missing or null payload leaves a default job, which Validate later refuses for its empty
  // recipient.
  if (auto it = o.find("payload"); it != o.end() && !it->value().is_null()) {
    auto job = JobFromJSON(it->value());
    if (!job) return std::unexpected(job.error());
    e.payload = std::move(*job);
  }
  return e;
}

kernel::Result<void> ValidateEnvelope(Envelope& e) {
  if (auto ok = queue::ValidateEnvelopeHeader(e, ErrInvalidEnvelope()); !ok) return ok;
  if (auto ok = e.payload.Validate(); !ok) {
    return std::unexpected(kernel::Error::Join(ErrInvalidEnvelope(), ok.error()));
  }
  // Done only after both checks, so a refused envelope keeps its payload as decoded.
  e.payload = e.payload.Canonical();
  queue::CompleteEnvelopeHeader(e);
  return {};
}

}  // namespace core::email
