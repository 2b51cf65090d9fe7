#pragma once
// The file status poller: the background task that reads the undelivered
// rows of file_status_realtime_events (written by this process and by the
// outside processing worker), enriches them with the folder and MIME type of
// their files, publishes each to the hub for the one user its row names and
// marks the batch delivered.
//
//   auto poller = std::make_shared<files::StatusPoller>(file_store, hub, logger, files::StatusPollerConfig{});
//   files::StartStatusPoller(stop_ctx, poller, *tasks, logger);  // after the trash and clean-up loops
//
// Delivery lives in this process's memory: a row is marked delivered whether
// or not an open stream received it, so a stream of the same user on another
// process sharing the database never sees it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/tasks/periodic.hpp"
#include "files/file.hpp"
#include "files/events/status_hub.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/log.hpp"

namespace files {

struct StatusPollerConfig {
  std::chrono::nanoseconds poll_interval{0};  // the pause after a poll that delivered nothing; 0 or less: 1 s
  int batch_size = 0;                         // rows per read; 0 or less: 100
};

// The event a row stands for and the user it goes to; none when the row's
// status, after NormalizeFileStatus, is not one of the six, or its file or
// user id is empty. The folder and MIME type come from metadata when given;
// the time is occurred_at, else updated_at, else now.
std::optional<std::pair<std::string, FileStatusEvent>> BuildFileStatusEvent(const FileStatusRealtimeEvent& row,
                                                                            const FileStatusMetadata* metadata);

class StatusPoller {
 public:
  // A missing logger is the process default; every record carries component
  // "file-status-poller".
  StatusPoller(std::shared_ptr<FileStatusRealtimeEventReader> rows, std::shared_ptr<Hub> hub,
               std::optional<kernel::log::Logger> logger, StatusPollerConfig cfg);

  // Polls until stop ends: again at once after a poll that reached a stream,
  // else after the poll interval. A failed poll is logged "file status poll
  // failed" unless stop has ended. Fails at once with "status poller requires
  // database" or "status poller requires hub"; otherwise returns when stop
  // ends. A stop that cuts a batch after its events were published but
  // before it was marked leaves the rows undelivered, to be published again
  // by the next run: a stream that closes with the process may not have sent
  // them yet.
  kernel::Result<void> Run(const kernel::Context& stop);

  struct PollResult {
    int delivered = 0;  // rows whose event reached at least one subscription
    std::optional<kernel::Error> err;
  };
  // Reads batches until one comes back short. Each batch is published in
  // order and then marked delivered as a whole, rows that yielded no event
  // included; a failed mark leaves the batch for a later poll. A failed
  // enrichment is logged "file status metadata enrich failed" and the batch
  // goes out without folders and MIME types.
  PollResult PollOnce(const kernel::Context& ctx);

  // Ends a wait of Run early, so that it sees its stop context ended.
  void Wake();

 private:
  void Pause(const kernel::Context& stop);

  std::shared_ptr<FileStatusRealtimeEventReader> rows_;
  std::shared_ptr<Hub> hub_;
  kernel::log::Logger logger_;
  std::chrono::nanoseconds interval_;
  int batch_size_;
  std::mutex mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
};

// Runs poller on a thread of its own under a child of ctx until the process
// stops; tasks stops and joins it. When Run ends with an error while the
// process is not stopping, logs "file status poller stopped unexpectedly";
// the poller is not restarted.
void StartStatusPoller(const kernel::Context& ctx, std::shared_ptr<StatusPoller> poller,
                       core::tasks::BackgroundTasks& tasks, const kernel::log::Logger& logger);

}  // namespace files
