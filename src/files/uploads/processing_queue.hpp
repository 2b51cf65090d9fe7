#pragma once
// The file manager's side of the hand-off to the processing worker: the job
// it hands over and the queue it hands it to. The wire format lives in
// core/queue/file_processing.hpp; AdaptFileProcessingQueue puts the enqueuer
// built there behind this interface.
//
//   auto queue = files::AdaptFileProcessingQueue(*core::queue::NewFileProcessingProducer(...));
//   auto sent = queue->Enqueue(ctx, {.file_uuid = file.id.ToString(), .bucket = file.bucket, ...});
#include <cstdint>
#include <memory>
#include <string>

#include "core/queue/file_processing.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace files {

// What the service hands over about one uploaded file. job_id, trace_id and
// request_id stay empty: the envelope fills them with its message id.
struct FileProcessingJob {
  std::string job_id;
  std::string file_uuid;
  std::string bucket;
  std::string object_key;
  std::string uploaded_by;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string trace_id;
  std::string request_id;
};

// The queue job of job, created_at left unset for the envelope to fill.
core::queue::FileProcessingJob ToQueueJob(const FileProcessingJob& job);

class FileProcessingQueue {
 public:
  virtual ~FileProcessingQueue() = default;
  virtual kernel::Result<void> Enqueue(const kernel::Context& ctx, const FileProcessingJob& job) = 0;
};

// A queue that copies each job into the queue job (created_at left unset) and
// gives the producer's result.
std::shared_ptr<FileProcessingQueue> AdaptFileProcessingQueue(
    std::shared_ptr<core::queue::FileProcessingJobProducer> producer);

}  // namespace files
