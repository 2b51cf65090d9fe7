#pragma once
// The file-processing message: what the file manager hands the outside
// processing worker when an upload has arrived, either published at once on
// the file queue or stored as a file outbox row that a relay publishes later.
// The worker reads the same format back with Deserialize.
//
//   auto serializer = core::queue::NewFileProcessingJSONSerializer("v1", "fifo", "");
//   core::queue::FileProcessingJob job{.file_uuid = id.ToString(), .bucket = "b", .object_key = "files/..."};
//   auto message = serializer->Serialize(ctx, job);   // envelope JSON, seven attributes, FIFO ids
//   if (!message && message.error().Is(core::queue::ErrInvalidFileProcessingJob())) ...
//
// Wire form: {"version","message_id","kind","occurred_at"[,"correlation_id"]
// [,"trace_id"][,"idempotency_key"],"payload":{["job_id",]"file_uuid",
// "bucket","object_key"[,"uploaded_by"][,"mime_type"],"size_bytes",
// "created_at"[,"trace_id"][,"request_id"]}}, empty optional members left out,
// times in RFC 3339 with up to nine fractional digits and "Z".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/queue/envelope.hpp"
#include "core/queue/message.hpp"
#include "kernel/circuit_breaker.hpp"
#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/log.hpp"

namespace core::queue {

// The kind of every file-processing envelope.
inline constexpr std::string_view kKindFileProcessing = "file_manager.processing";
// The job_type attribute of every file-processing message.
inline constexpr std::string_view kJobTypeFileProcessing = "file_processing";
// The FIFO group of a serializer configured without one.
inline constexpr std::string_view kDefaultFileProcessingGroup = "file-processing";

// "invalid file processing job" and "invalid file processing envelope": the
// sentinels of the validation failures, each joined with its detail (the
// text is both on two lines). Test with Is().
const kernel::Error& ErrInvalidFileProcessingJob();
const kernel::Error& ErrInvalidFileProcessingEnvelope();

struct FileProcessingJob {
  std::string job_id;
  std::string file_uuid;  // canonical UUID text of the file
  std::string bucket;
  std::string object_key;
  std::string uploaded_by;  // UUID text of the uploader
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::optional<Instant> created_at;  // nullopt is the zero time
  std::string trace_id;
  std::string request_id;

  // Every text trimmed, mime_type also lower-cased (a parameter after ";"
  // stays); size and time kept.
  FileProcessingJob Canonical() const;
  // Checks the canonical copy; the first failure is
  // ErrInvalidFileProcessingJob joined with "file uuid is required", "file
  // uuid is invalid" (not 36 characters of hex around four separators),
  // "bucket is required", "object key is required" or "size bytes must be
  // non-negative".
  kernel::Result<void> Validate() const;

  bool operator==(const FileProcessingJob&) const = default;
};

// The shared header and the job.
struct FileProcessingEnvelope : EnvelopeHeader {
  FileProcessingJob payload;
};

// The envelope of the canonical, validated job (the validation error comes
// back as is, and no message id is drawn): version trimmed ("v1" when
// blank), a new UUIDv7 message id, kind "file_manager.processing",
// occurred_at now, correlation and trace ids from ctx or else the message id;
// the job completed (queue::StampJob) and its job_id as idempotency key.
// Throws kernel::uuidv7::RandomSourceFailure when the random source fails.
kernel::Result<FileProcessingEnvelope> NewFileProcessingEnvelope(const kernel::Context& ctx,
                                                                 std::string_view version,
                                                                 const FileProcessingJob& job);

// The envelope's JSON text, and the envelope of a JSON text (not validated;
// unknown members ignored).
std::string EncodeFileProcessingEnvelope(const FileProcessingEnvelope& envelope);
kernel::Result<FileProcessingEnvelope> DecodeFileProcessingEnvelope(std::string_view body);

// Checks a decoded envelope, first failure wins: no envelope gives
// ErrInvalidFileProcessingEnvelope alone; then the header
// (queue::ValidateEnvelopeHeader with the kind "file_manager.processing"),
// then the canonical payload (its error joined to the envelope sentinel). On
// success the payload is canonical, the header completed
// (queue::CompleteEnvelopeHeader) and an unset payload created_at now.
kernel::Result<void> validateFileProcessingEnvelope(FileProcessingEnvelope* envelope);

class FileProcessingMessageSerializer {
 public:
  virtual ~FileProcessingMessageSerializer() = default;
  // The validated envelope of a received body (the worker's side); the
  // attributes are not used and may be null. A body that does not decode is
  // ErrInvalidFileProcessingEnvelope joined with the decoding error.
  virtual kernel::Result<FileProcessingEnvelope> Deserialize(std::string_view body,
                                                             const std::map<std::string, std::string>* attributes)
      const = 0;
  // The queue message of a job; the job's validation error comes back as is.
  virtual kernel::Result<OutboundMessage> Serialize(const kernel::Context& ctx, const FileProcessingJob& job) const = 0;
};

// Immutable after construction; one instance serves every request task.
class FileProcessingJSONSerializer final : public FileProcessingMessageSerializer {
 public:
  explicit FileProcessingJSONSerializer(SerializerSettings settings) : settings_(std::move(settings)) {}

  kernel::Result<FileProcessingEnvelope> Deserialize(std::string_view body,
                                                     const std::map<std::string, std::string>* attributes)
      const override;
  // The envelope's JSON as body, its message id as id, seven attributes
  // (job_type "file_processing", message_kind, message_id, correlation_id,
  // trace_id, schema_version, file_uuid); for the queue type "fifo" the group
  // id (the configured one, else "file-processing") and the envelope's
  // DeduplicationKey, none otherwise.
  kernel::Result<OutboundMessage> Serialize(const kernel::Context& ctx, const FileProcessingJob& job) const override;

  const SerializerSettings& settings() const { return settings_; }

 private:
  SerializerSettings settings_;
};

// version trimmed ("v1" when empty), queue_type trimmed and lower-cased
// ("standard" when empty), message_group_id trimmed.
std::shared_ptr<FileProcessingJSONSerializer> NewFileProcessingJSONSerializer(std::string_view version,
                                                                              std::string_view queue_type,
                                                                              std::string_view message_group_id);

class FileProcessingJobProducer {
 public:
  virtual ~FileProcessingJobProducer() = default;
  virtual kernel::Result<void> Enqueue(const kernel::Context& ctx, const FileProcessingJob& job) = 0;
};

// Serialises and publishes; immutable, shared by every request task.
class FileProcessingEnqueuer final : public FileProcessingJobProducer {
 public:
  FileProcessingEnqueuer(std::shared_ptr<const FileProcessingMessageSerializer> serializer,
                         std::shared_ptr<QueueProducer> producer, kernel::log::Logger logger)
      : serializer_(std::move(serializer)), producer_(std::move(producer)), logger_(std::move(logger)) {}

  // A serialisation failure comes back unchanged and logs nothing. A publish
  // failure is logged at error level as "file queue publish failed" and comes
  // back unchanged; a success is logged at info level as "file queue
  // published". Both records carry backend, message_id, file_uuid and
  // correlation_id (the failure also the error), written without the
  // request's context. Nothing is retried.
  kernel::Result<void> Enqueue(const kernel::Context& ctx, const FileProcessingJob& job) override;

 private:
  std::shared_ptr<const FileProcessingMessageSerializer> serializer_;
  std::shared_ptr<QueueProducer> producer_;
  kernel::log::Logger logger_;
};

// The serializer of fileQueue.messageSchemaVersion and the file queue's type
// and group id, for the direct producer and for outbox rows alike. The queue
// settings are not checked.
std::shared_ptr<FileProcessingJSONSerializer> NewFileProcessingOutboxSerializer(
    const kernel::config::FileQueueConfig& queue_cfg, const kernel::config::SQSConfig& sqs_cfg);

// A FileProcessingEnqueuer over the file queue of sqs_cfg (component "api",
// guarded by executor), serializing with NewFileProcessingOutboxSerializer's
// settings and logging through logger (the process default when null). The
// queue settings' errors come back unchanged.
kernel::Result<std::shared_ptr<FileProcessingJobProducer>> NewFileProcessingProducer(
    const kernel::Context& ctx, const kernel::config::FileQueueConfig& queue_cfg,
    const kernel::config::SQSConfig& sqs_cfg, std::shared_ptr<kernel::resilience::Executor> executor,
    const kernel::log::Logger* logger);

}  // namespace core::queue
