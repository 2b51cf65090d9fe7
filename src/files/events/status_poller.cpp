/*
 * Moves undelivered status rows from the store into the hub on a background thread. Run repeats
 * PollOnce, which reads a batch, looks up the files' metadata, turns rows into events with
 * BuildFileStatusEvent, publishes them and marks the batch. Between polls that delivered nothing,
 * Pause sleeps on a condition variable that Wake signals. StartStatusPoller creates the thread and
 * registers the step that ends it.
 */
#include "files/events/status_poller.hpp"

#include <set>
#include <thread>

#include "core/db/db.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace files {

namespace {

constexpr std::chrono::seconds kDefaultPollInterval{1};
constexpr int kDefaultBatchSize = 100;

// The value-initialised time stands for "not set"; EventTime passes over such values.
bool IsZero(const TimePoint& t) { return t == TimePoint{}; }

std::string EventTime(const FileStatusRealtimeEvent& row) {
  TimePoint at = row.occurred_at;
  if (IsZero(at) && row.updated_at && !IsZero(*row.updated_at)) at = *row.updated_at;
  if (IsZero(at)) at = core::db::NowUTC();
  return kernel::handlers::TimeStringOrEmpty(at);
}

}  // namespace

std::optional<std::pair<std::string, FileStatusEvent>> BuildFileStatusEvent(const FileStatusRealtimeEvent& row,
                                                                            const FileStatusMetadata* metadata) {
  // The event carries this normalised text, not the row's own, so readers see the same form that
  // was checked.
  const std::string status = NormalizeFileStatus(row.status);
  if (!IsFileStatus(status)) return std::nullopt;
  const std::string file = row.file_id.ToString();
  const std::string user = CanonicalUserID(row.user_id.ToString());
  if (file.empty() || user.empty()) return std::nullopt;
  FileStatusEvent event;
  event.event_type = std::string(kFileStatusChangedEvent);
  event.file_uuid = file;
  if (metadata && !metadata->folder_id.Empty()) event.folder_uuid = metadata->folder_id.ToString();
  event.status = status;
  event.name = row.name;
  if (metadata) event.mime_type = std::string(kernel::text::TrimSpace(metadata->mime_type));
  // A reason of blanks alone leaves the optional unset rather than holding an empty text.
  if (auto reason = kernel::text::TrimSpace(row.failure_reason); !reason.empty())
    event.failure_reason = std::string(reason);
  event.updated_at = EventTime(row);
  return std::pair{user, std::move(event)};
}

// Null rows or hub are accepted here and refused by Run. A positive interval is kept however
// short; only zero or less takes the default.
StatusPoller::StatusPoller(std::shared_ptr<FileStatusRealtimeEventReader> rows, std::shared_ptr<Hub> hub,
                           std::optional<kernel::log::Logger> logger, StatusPollerConfig cfg)
    : rows_(std::move(rows)),
      hub_(std::move(hub)),
      logger_(logger.value_or(kernel::log::Default()).With({{"component", "file-status-poller"}})),
      interval_(cfg.poll_interval > std::chrono::nanoseconds::zero() ? cfg.poll_interval
                                                                     : std::chrono::nanoseconds(kDefaultPollInterval)),
      batch_size_(cfg.batch_size > 0 ? cfg.batch_size : kDefaultBatchSize) {}

kernel::Result<void> StatusPoller::Run(const kernel::Context& stop) {
  if (!rows_) return kernel::Fail("status poller requires database");
  if (!hub_) return kernel::Fail("status poller requires hub");
  for (;;) {
    auto poll = PollOnce(stop);
    if (poll.err) {
      // A stop can itself make the database call fail, so an error after it ends the loop quietly.
      if (stop.Done()) return {};
      logger_.Error("file status poll failed", {{"error", *poll.err}});
    }
    if (stop.Done()) return {};
    if (poll.delivered > 0) continue;
    Pause(stop);
    if (stop.Done()) return {};
  }
}

StatusPoller::PollResult StatusPoller::PollOnce(const kernel::Context& ctx) {
  PollResult out;
  if (!rows_ || !hub_) return out;
  for (;;) {
    auto batch = rows_->ListPendingFileStatusRealtimeEvents(ctx, batch_size_);
    if (!batch) {
      out.err = batch.error();
      return out;
    }
    if (batch->empty()) return out;
    const TimePoint delivered_at = core::db::NowUTC();

    // Ten rows of one file need one metadata lookup, so ids are gathered in a set. If all are
    // empty, the store answers without a query.
    std::set<Id> distinct;
    for (const auto& row : *batch) {
      if (!row.file_id.Empty()) distinct.insert(row.file_id);
    }
    std::map<Id, FileStatusMetadata> metadata;
    if (auto loaded = rows_->LoadFileStatusMetadata(ctx, {distinct.begin(), distinct.end()})) {
      metadata = std::move(*loaded);
    } else {
      logger_.Warn("file status metadata enrich failed", {{"error", loaded.error()}});
    }

    std::vector<Id> ids;
    ids.reserve(batch->size());
    for (const auto& row : *batch) {
      // Added before the row is judged, so rows that yield no event are marked too. Left pending,
      // a full batch of them would be read again by this loop without end.
      ids.push_back(row.id);
      auto it = metadata.find(row.file_id);
      auto built = BuildFileStatusEvent(row, it == metadata.end() ? nullptr : &it->second);
      if (!built) continue;
      // Counts rows, not queues: a row that reaches three streams adds 1.
      if (hub_->PublishToUsers({built->first}, std::move(built->second)) > 0) ++out.delivered;
    }

    if (auto marked = rows_->MarkFileStatusRealtimeEventsDelivered(ctx, ids, delivered_at); !marked) {
      out.err = marked.error();
      return out;
    }
    // A short batch means the backlog is drained. With a batch size of 100, 250 rows take three
    // reads; 200 rows take a third, empty read, which ends the loop above.
    if (static_cast<int>(batch->size()) < batch_size_) return out;
  }
}

void StatusPoller::Wake() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that the signal cannot fall between Pause's check and its sleep. A
    // Wake that comes before Pause makes the next Pause return at once.
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void StatusPoller::Pause(const kernel::Context& stop) {
  std::unique_lock lock(mu_);
  // A stop that ends without Wake notifies nobody here and may be noticed only when the interval
  // runs out.
  wake_cv_.wait_for(lock, interval_, [&] { return wake_ || stop.Done(); });
  wake_ = false;
}

void StartStatusPoller(const kernel::Context& ctx, std::shared_ptr<StatusPoller> poller,
                       core::tasks::BackgroundTasks& tasks, const kernel::log::Logger& logger) {
  if (!poller) return;
  auto cancel = std::make_shared<kernel::CancelSource>();
  const kernel::Context stop = ctx.WithCancel(cancel);
  // The thread is held by shared_ptr because std::thread cannot be copied, which keeps the stop
  // step below copyable. The captured poller stays alive as long as the thread runs.
  auto thread = std::make_shared<std::thread>([poller, stop, logger] {
    if (auto r = poller->Run(stop); !r && !stop.Done()) {
      logger.Error("file status poller stopped unexpectedly", {{"error", r.error()}});
    }
  });
  tasks.Add([poller, cancel, thread] {
    // Cancel comes before Wake: woken first, Run could find its context still live, poll again and
    // sleep another interval while join waits.
    cancel->Cancel();
    poller->Wake();
    if (thread->joinable()) thread->join();
  });
}

}  // namespace files
