#include "files/uploads/processing_queue.hpp"

#include "kernel/dependency.hpp"

namespace files {

core::queue::FileProcessingJob ToQueueJob(const FileProcessingJob& job) {
  return {.job_id = job.job_id,
          .file_uuid = job.file_uuid,
          .bucket = job.bucket,
          .object_key = job.object_key,
          .uploaded_by = job.uploaded_by,
          .mime_type = job.mime_type,
          .size_bytes = job.size_bytes,
          .trace_id = job.trace_id,
          .request_id = job.request_id};
}

namespace {

class FileProcessingQueueAdapter final : public FileProcessingQueue {
 public:
  explicit FileProcessingQueueAdapter(std::shared_ptr<core::queue::FileProcessingJobProducer> producer)
      : producer_(std::move(producer)) {}

  // A failure of the queue is a dependency's failure, noted in the request's
  // record, whose text is for the log alone. The queue client does not yet
  // tell an unreachable queue from a refusal: a failure it has not typed
  // itself counts as the route's failure answer.
  kernel::Result<void> Enqueue(const kernel::Context& ctx, const FileProcessingJob& job) override {
    auto sent = producer_->Enqueue(ctx, ToQueueJob(job));
    if (sent) return {};
    if (sent.error().As<kernel::dependency::DependencyError>() != nullptr) {
      kernel::dependency::NoteError(ctx, sent.error());
      return sent;
    }
    auto err = kernel::dependency::NewDependencyError("sqs", false, sent.error().Message());
    kernel::dependency::NoteError(ctx, err);
    return kernel::Fail(err);
  }

 private:
  std::shared_ptr<core::queue::FileProcessingJobProducer> producer_;
};

}  // namespace

std::shared_ptr<FileProcessingQueue> AdaptFileProcessingQueue(
    std::shared_ptr<core::queue::FileProcessingJobProducer> producer) {
  return std::make_shared<FileProcessingQueueAdapter>(std::move(producer));
}

}  // namespace files
