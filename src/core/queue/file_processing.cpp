/*
 * Turns a file-processing job into a queue message and a received message body back into a checked
 * envelope. Sending runs from Enqueue through Serialize, which builds, encodes and labels the
 * envelope, to the queue producer's Publish, and the outcome is logged. Receiving runs from
 * Deserialize through decoding to validateFileProcessingEnvelope. Both ways canonicalise the job
 * before it is checked, so the payload kept is the one that passed.
 */
#include "core/queue/file_processing.hpp"

#include <boost/json.hpp>

#include "core/queue/producer.hpp"
#include "core/queue/wire.hpp"
#include "kernel/id.hpp"
#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace core::queue {

namespace json = boost::json;
using kernel::text::TrimSpace;

const kernel::Error& ErrInvalidFileProcessingJob() {
  static const kernel::Error err("invalid file processing job");
  return err;
}

const kernel::Error& ErrInvalidFileProcessingEnvelope() {
  static const kernel::Error err("invalid file processing envelope");
  return err;
}

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

kernel::Error InvalidJob(std::string detail) {
  return kernel::Error::Join(ErrInvalidFileProcessingJob(), kernel::Error(std::move(detail)));
}

json::object JobToJSON(const FileProcessingJob& job) {
  json::object o;
  // PutText leaves out empty text, while emplace writes the member in any case: a size of 0 still
  // appears as "size_bytes":0.
  wire::PutText(o, "job_id", job.job_id);
  o.emplace("file_uuid", job.file_uuid);
  o.emplace("bucket", job.bucket);
  o.emplace("object_key", job.object_key);
  wire::PutText(o, "uploaded_by", job.uploaded_by);
  wire::PutText(o, "mime_type", job.mime_type);
  o.emplace("size_bytes", job.size_bytes);
  o.emplace("created_at", FormatInstant(job.created_at));
  wire::PutText(o, "trace_id", job.trace_id);
  wire::PutText(o, "request_id", job.request_id);
  return o;
}

kernel::Result<FileProcessingJob> JobFromJSON(const json::value& value) {
  if (!value.is_object()) return std::unexpected(wire::TypeError(value, "payload", "FileProcessingJob"));
  const auto& o = value.get_object();
  FileProcessingJob job;
  // All members are read before the loop checks the results. A failure drops the partly filled
  // job, and the first error in this order is returned.
  for (auto read : {wire::ReadString(o, "job_id", job.job_id), wire::ReadString(o, "file_uuid", job.file_uuid),
                    wire::ReadString(o, "bucket", job.bucket), wire::ReadString(o, "object_key", job.object_key),
                    wire::ReadString(o, "uploaded_by", job.uploaded_by),
                    wire::ReadString(o, "mime_type", job.mime_type), wire::ReadInt(o, "size_bytes", job.size_bytes),
                    wire::ReadInstant(o, "created_at", job.created_at), wire::ReadString(o, "trace_id", job.trace_id),
                    wire::ReadString(o, "request_id", job.request_id)}) {
    if (!read) return std::unexpected(read.error());
  }
  return job;
}

}  // namespace

FileProcessingJob FileProcessingJob::Canonical() const {
  FileProcessingJob c = *this;
  // The pointers go into the copy, so the original stays untouched. mime_type is handled apart
  // because it alone loses its letter case: " Image/PNG " becomes "image/png", while an object key
  // keeps its capitals.
  for (std::string* text : {&c.job_id, &c.file_uuid, &c.bucket, &c.object_key, &c.uploaded_by, &c.trace_id,
                            &c.request_id}) {
    *text = Trimmed(*text);
  }
  c.mime_type = kernel::text::ToLowerASCII(TrimSpace(mime_type));
  return c;
}

kernel::Result<void> FileProcessingJob::Validate() const {
  // Checks a canonical copy and leaves the job as it is, so a bucket of only spaces fails as
  // missing. A caller that goes on to use the job must canonicalise it itself, as
  // NewFileProcessingEnvelope does.
  const FileProcessingJob c = Canonical();
  if (c.file_uuid.empty()) return std::unexpected(InvalidJob("file uuid is required"));
  if (!kernel::Id::Parse(c.file_uuid)) return std::unexpected(InvalidJob("file uuid is invalid"));
  if (c.bucket.empty()) return std::unexpected(InvalidJob("bucket is required"));
  if (c.object_key.empty()) return std::unexpected(InvalidJob("object key is required"));
  if (c.size_bytes < 0) return std::unexpected(InvalidJob("size bytes must be non-negative"));
  return {};
}

kernel::Result<FileProcessingEnvelope> NewFileProcessingEnvelope(const kernel::Context& ctx,
                                                                 std::string_view version,
                                                                 const FileProcessingJob& job) {
  FileProcessingJob payload = job.Canonical();
  if (auto ok = payload.Validate(); !ok) return std::unexpected(ok.error());
  FileProcessingEnvelope env;
  const std::string_view v = TrimSpace(version);
  // Assigns only the header part of the envelope; the payload follows once StampJob has completed
  // it.
  static_cast<EnvelopeHeader&>(env) = StampEnvelopeHeader(ctx, v.empty() ? "v1" : v, kKindFileProcessing);
  StampJob(payload, env);
  // Must follow StampJob, which gives a job without an id the message id. A job with id "j1" keeps
  // the key "j1" on each call, while one without an id gets a new key each time.
  env.idempotency_key = payload.job_id;
  env.payload = std::move(payload);
  return env;
}

std::string EncodeFileProcessingEnvelope(const FileProcessingEnvelope& e) {
  json::object o = HeaderToJSON(e);
  o.emplace("payload", JobToJSON(e.payload));
  return kernel::json::Encode(o);
}

kernel::Result<FileProcessingEnvelope> DecodeFileProcessingEnvelope(std::string_view body) {
  auto value = wire::Parse(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(wire::TypeError(*value, "envelope", "FileProcessingEnvelope"));
  const auto& o = value->get_object();
  FileProcessingEnvelope e;
  if (auto read = HeaderFromJSON(o, e); !read) return std::unexpected(read.error());
  // A missing or null payload is no decoding error: the default job stays, and validation then
  // reports the missing file uuid.
  if (auto it = o.find("payload"); it != o.end() && !it->value().is_null()) {
    auto job = JobFromJSON(it->value());
    if (!job) return std::unexpected(job.error());
    e.payload = std::move(*job);
  }
  return e;
}

kernel::Result<void> validateFileProcessingEnvelope(FileProcessingEnvelope* e) {
  if (e == nullptr) return std::unexpected(ErrInvalidFileProcessingEnvelope());
  if (auto ok = ValidateEnvelopeHeader(*e, ErrInvalidFileProcessingEnvelope(), kKindFileProcessing); !ok) return ok;
  // Stored before it is checked, so that the reader gets the trimmed values. If the payload then
  // fails, the envelope holds the canonical payload but an uncompleted header.
  e->payload = e->payload.Canonical();
  if (auto ok = e->payload.Validate(); !ok) {
    return std::unexpected(kernel::Error::Join(ErrInvalidFileProcessingEnvelope(), ok.error()));
  }
  CompleteEnvelopeHeader(*e);
  // The time of this check, not the header's occurred_at, which StampJob uses when sending.
  if (!e->payload.created_at) e->payload.created_at = NowInstant();
  return {};
}

std::shared_ptr<FileProcessingJSONSerializer> NewFileProcessingJSONSerializer(std::string_view version,
                                                                              std::string_view queue_type,
                                                                              std::string_view message_group_id) {
  return std::make_shared<FileProcessingJSONSerializer>(
      SerializerSettings::Normalize(version, queue_type, message_group_id));
}

kernel::Result<OutboundMessage> FileProcessingJSONSerializer::Serialize(const kernel::Context& ctx,
                                                                        const FileProcessingJob& job) const {
  auto env = NewFileProcessingEnvelope(ctx, settings_.version, job);
  if (!env) return std::unexpected(env.error());
  auto attributes = HeaderAttributes(*env);
  attributes.emplace("job_type", kJobTypeFileProcessing);
  // Taken from the envelope, not from the argument, so the attribute matches the trimmed value in
  // the body. With the five header attributes and job_type this makes seven.
  attributes.emplace("file_uuid", env->payload.file_uuid);
  return NewEnvelopeMessage(*env, EncodeFileProcessingEnvelope(*env), std::move(attributes), settings_,
                            kDefaultFileProcessingGroup);
}

kernel::Result<FileProcessingEnvelope> FileProcessingJSONSerializer::Deserialize(
    std::string_view body, const std::map<std::string, std::string>*) const {
  auto env = DecodeFileProcessingEnvelope(body);
  // Decoding errors get the envelope sentinel here; validation errors below already carry it.
  if (!env) return std::unexpected(kernel::Error::Join(ErrInvalidFileProcessingEnvelope(), env.error()));
  if (auto ok = validateFileProcessingEnvelope(&*env); !ok) return std::unexpected(ok.error());
  return env;
}

kernel::Result<void> FileProcessingEnqueuer::Enqueue(const kernel::Context& ctx, const FileProcessingJob& job) {
  auto message = serializer_->Serialize(ctx, job);
  if (!message) return std::unexpected(message.error());
  auto published = producer_->Publish(ctx, *message);
  // The serializer is an interface and may leave this attribute out, so a missing one is logged as
  // empty text.
  auto correlation = message->attributes.find("correlation_id");
  const std::string correlation_id = correlation == message->attributes.end() ? "" : correlation->second;
  // Serialize does not change the job it is given, so the job is trimmed again here to log the
  // canonical text.
  const std::string file_uuid = job.Canonical().file_uuid;
  if (!published) {
    logger_.Error("file queue publish failed", {{"backend", producer_->Backend()},
                                                {"message_id", message->id},
                                                {"file_uuid", file_uuid},
                                                {"correlation_id", correlation_id},
                                                {"error", published.error()}});
    return published;
  }
  logger_.Info("file queue published", {{"backend", producer_->Backend()},
                                        {"message_id", message->id},
                                        {"file_uuid", file_uuid},
                                        {"correlation_id", correlation_id}});
  return {};
}

std::shared_ptr<FileProcessingJSONSerializer> NewFileProcessingOutboxSerializer(
    const kernel::config::FileQueueConfig& queue_cfg, const kernel::config::SQSConfig& sqs_cfg) {
  return NewFileProcessingJSONSerializer(queue_cfg.MessageSchemaVersion, sqs_cfg.QueueType, sqs_cfg.MessageGroupID);
}

kernel::Result<std::shared_ptr<FileProcessingJobProducer>> NewFileProcessingProducer(
    const kernel::Context& ctx, const kernel::config::FileQueueConfig& queue_cfg,
    const kernel::config::SQSConfig& sqs_cfg, std::shared_ptr<kernel::resilience::Executor> executor,
    const kernel::log::Logger* logger) {
  // Built first, so that a settings error returns before a serializer or enqueuer exists. The
  // executor is handed on and not kept here.
  auto producer = NewQueueProducer(ctx, sqs_cfg, std::move(executor), "api");
  if (!producer) return std::unexpected(producer.error());
  // The logger is copied into the enqueuer, so the caller's pointer need only be valid during this
  // call.
  return std::shared_ptr<FileProcessingJobProducer>(std::make_shared<FileProcessingEnqueuer>(
      NewFileProcessingOutboxSerializer(queue_cfg, sqs_cfg), *producer,
      logger != nullptr ? *logger : kernel::log::Default()));
}

}  // namespace core::queue
