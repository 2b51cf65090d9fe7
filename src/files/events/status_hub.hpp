#pragma once
// The file status hub: the process's one fan-out of file status events to
// the open event streams of each user, with a short replay of each user's
// recent events for streams that open later.
//
//   auto hub = files::NewHub(64);                        // queues of 64, 256 retained per user
//   auto sub = hub->Subscribe(user_id_text);             // replayed events already queued
//   (*sub)->SetNotify([] { ... });                       // called after each event enters the queue
//   while (auto event = (*sub)->TryReceive()) ...
//   hub->PublishToUsers({user_id_text}, event);          // never waits for a reader
//   (*sub)->Close();                                     // any number of times, from any thread
//
// One read-write lock covers the subscriber maps and the replay lists; no
// operation waits while holding it. A put into a full queue drops the oldest
// queued event. Replay lists are never removed: the hub holds up to the
// replay limit for every user who received an event during the process's
// life. Nothing of it survives a restart.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"

namespace files {

// The queue capacity start-up gives the hub: 256 events retained per user.
inline constexpr int kFileStatusHubBuffer = 64;

// The event type the hub puts into an event that has none.
inline constexpr std::string_view kFileStatusChangedEvent = "file_status_changed";

// One file status change as the hub carries it; all texts.
struct FileStatusEvent {
  std::string event_type;
  std::string file_uuid;                   // canonical lower-case UUID text
  std::optional<std::string> folder_uuid;  // the folder that holds the file, when known
  std::string status;                      // a normalised file status
  std::string name;
  std::string mime_type;  // may be empty
  std::optional<std::string> failure_reason;
  std::string updated_at;  // RFC 3339 in UTC with whole seconds
};

// Trimmed and lower-cased: the key under which the hub keeps a user. Empty
// names no user.
std::string CanonicalUserID(std::string_view user_id);

namespace detail {
struct HubState;
struct StatusSubscriber;
}  // namespace detail

// One open subscription: a bounded queue that only the hub fills and a done
// signal raised once by Close. The queue itself is never closed.
class StatusSubscription {
 public:
  StatusSubscription(std::shared_ptr<detail::HubState> hub, std::string user, std::uint64_t number,
                     std::shared_ptr<detail::StatusSubscriber> subscriber);
  ~StatusSubscription();
  StatusSubscription(const StatusSubscription&) = delete;
  StatusSubscription& operator=(const StatusSubscription&) = delete;

  // The oldest queued event, taken off the queue; none when it is empty.
  std::optional<FileStatusEvent> TryReceive();
  // Raised by Close; never lowered.
  bool Done() const;
  // Removes the subscription from the hub (its user's map goes with its last
  // subscription) and raises done; later calls do nothing.
  void Close();
  // fn runs after each event that entered this queue, on the publishing
  // thread and outside the hub's lock; it must not block. Replayed events
  // are queued before any callback can be set.
  void SetNotify(std::function<void()> fn);

 private:
  std::shared_ptr<detail::HubState> hub_;
  std::string user_;
  std::uint64_t number_;
  std::shared_ptr<detail::StatusSubscriber> subscriber_;
};

class Hub {
 public:
  // A buffer of 0 or less means 32; the replay limit is four times the
  // buffer, at least 32.
  explicit Hub(int buffer);

  std::size_t Buffer() const;
  std::size_t ReplayLimit() const;

  // A new subscription of the user, its queue filled (outside the lock) from
  // a copy of the user's replay list, oldest first, so that the newest
  // Buffer() retained events remain. "user uuid is required" when the
  // canonical user id is empty.
  kernel::Result<std::shared_ptr<StatusSubscription>> Subscribe(std::string_view user_id);

  // Retains event for each named user (canonical ids, repeats and empty ones
  // dropped) and offers it to their open subscriptions; the number of queues
  // that took it. A blank event type becomes "file_status_changed"; an event
  // without file id or status is neither retained nor delivered (0).
  int PublishToUsers(const std::vector<std::string>& user_ids, FileStatusEvent event);

  // What the hub holds of a user, for inspection: the retained events,
  // oldest first, and the number of open subscriptions.
  std::vector<FileStatusEvent> Retained(std::string_view user_id) const;
  std::size_t Subscriptions(std::string_view user_id) const;

 private:
  std::shared_ptr<detail::HubState> state_;
};

std::shared_ptr<Hub> NewHub(int buffer);

}  // namespace files
