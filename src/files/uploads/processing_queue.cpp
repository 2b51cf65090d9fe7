#include "files/uploads/processing_queue.hpp"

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

  kernel::Result<void> Enqueue(const kernel::Context& ctx, const FileProcessingJob& job) override {
    return producer_->Enqueue(ctx, ToQueueJob(job));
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
