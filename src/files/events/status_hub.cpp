/*
 * Hands published events to the open queues of the users they name, all in memory. Subscribe
 * registers a queue in the shared HubState and fills it from the user's retained events;
 * PublishToUsers appends to those events, puts the new one into each registered queue and runs the
 * callbacks after the locks are released. Readers drain their queue under its own lock alone.
 * Where both locks are held, the hub's is taken before the subscriber's. Subscriptions share
 * ownership of the state, so Close works even after the Hub object is gone.
 */
#include "files/events/status_hub.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kernel/text.hpp"

namespace files {

namespace detail {

struct StatusSubscriber {
  explicit StatusSubscriber(std::size_t cap) : capacity(cap) {}

  // Drop-oldest: a full queue loses its oldest event to the new one. False
  // when the subscriber is done.
  bool Put(const FileStatusEvent& event) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_acquire)) return false;
    // Capacity must be at least 1, as pop_front on an empty deque is undefined; the Hub
    // constructor sees to that. With capacity 2 and A, B queued, putting C leaves B, C.
    if (queue.size() >= capacity) queue.pop_front();
    queue.push_back(event);
    return true;
  }

  void Notify() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      // The callback is copied and then run unlocked, because it may call TryReceive, which takes
      // this same non-recursive mutex. The copy also keeps its captures alive if Close drops
      // notify meanwhile.
      fn = notify;
    }
    if (fn) fn();
  }

  const std::size_t capacity;
  std::mutex mu;  // over queue and notify
  std::deque<FileStatusEvent> queue;
  std::function<void()> notify;
  std::atomic<bool> done{false};
};

struct HubState {
  std::size_t buffer = 0;
  std::size_t replay_limit = 0;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::map<std::uint64_t, std::shared_ptr<StatusSubscriber>>> subscribers;
  std::unordered_map<std::string, std::deque<FileStatusEvent>> recent;
  std::uint64_t next_id = 0;
};

}  // namespace detail

namespace {

constexpr int kDefaultBuffer = 32;
constexpr std::size_t kMinReplayLimit = 32;

}  // namespace

// Both publishing and lookup go through here, so " AB-1 " and "ab-1" reach the same map entry.
// Letters outside ASCII keep their case.
std::string CanonicalUserID(std::string_view user_id) {
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(user_id));
}

// ---- StatusSubscription ----

StatusSubscription::StatusSubscription(std::shared_ptr<detail::HubState> hub, std::string user, std::uint64_t number,
                                       std::shared_ptr<detail::StatusSubscriber> subscriber)
    : hub_(std::move(hub)), user_(std::move(user)), number_(number), subscriber_(std::move(subscriber)) {}

StatusSubscription::~StatusSubscription() { Close(); }

std::optional<FileStatusEvent> StatusSubscription::TryReceive() {
  std::lock_guard lock(subscriber_->mu);
  // Done is not checked, so events queued before Close can still be drained after it.
  if (subscriber_->queue.empty()) return std::nullopt;
  FileStatusEvent event = std::move(subscriber_->queue.front());
  subscriber_->queue.pop_front();
  return event;
}

bool StatusSubscription::Done() const { return subscriber_->done.load(std::memory_order_acquire); }

void StatusSubscription::Close() {
  if (subscriber_->done.load(std::memory_order_acquire)) return;
  {
    std::unique_lock lock(hub_->mu);
    // Of several threads that passed the check above, the exchange lets one go on. Raising done
    // under the exclusive lock means it cannot change while PublishToUsers walks the subscribers
    // under the shared one.
    if (subscriber_->done.exchange(true, std::memory_order_acq_rel)) return;
    if (auto it = hub_->subscribers.find(user_); it != hub_->subscribers.end()) {
      it->second.erase(number_);
      if (it->second.empty()) hub_->subscribers.erase(it);
    }
  }
  std::function<void()> released;
  {
    std::lock_guard lock(subscriber_->mu);
    // Moved out so that the callback's captures are destroyed after the lock is released; their
    // destructors may then take it themselves.
    released = std::move(subscriber_->notify);
    subscriber_->notify = nullptr;
  }
}

void StatusSubscription::SetNotify(std::function<void()> fn) {
  std::lock_guard lock(subscriber_->mu);
  // Close raises done before it takes this lock, so either this check sees it or Close clears the
  // callback stored here.
  if (subscriber_->done.load(std::memory_order_acquire)) return;
  subscriber_->notify = std::move(fn);
}

// ---- Hub ----

Hub::Hub(int buffer) : state_(std::make_shared<detail::HubState>()) {
  state_->buffer = static_cast<std::size_t>(buffer > 0 ? buffer : kDefaultBuffer);
  // A buffer of 64 retains 256 events; a buffer of 5 would give 20 and is raised to 32.
  state_->replay_limit = std::max(state_->buffer * 4, kMinReplayLimit);
}

std::size_t Hub::Buffer() const { return state_->buffer; }
std::size_t Hub::ReplayLimit() const { return state_->replay_limit; }

kernel::Result<std::shared_ptr<StatusSubscription>> Hub::Subscribe(std::string_view user_id) {
  std::string user = CanonicalUserID(user_id);
  if (user.empty()) return kernel::Fail("user uuid is required");
  auto subscriber = std::make_shared<detail::StatusSubscriber>(state_->buffer);
  std::uint64_t number = 0;
  std::vector<FileStatusEvent> replay;
  {
    std::unique_lock lock(state_->mu);
    number = ++state_->next_id;
    // Registering and copying under one exclusive lock leaves no gap: an event retained after this
    // section finds the subscriber in the map when it is delivered.
    state_->subscribers[user][number] = subscriber;
    if (auto it = state_->recent.find(user); it != state_->recent.end()) {
      replay.assign(it->second.begin(), it->second.end());
    }
  }
  for (const auto& event : replay) subscriber->Put(event);
  return std::make_shared<StatusSubscription>(state_, std::move(user), number, std::move(subscriber));
}

int Hub::PublishToUsers(const std::vector<std::string>& user_ids, FileStatusEvent event) {
  if (kernel::text::TrimSpace(event.event_type).empty()) event.event_type = std::string(kFileStatusChangedEvent);
  if (kernel::text::TrimSpace(event.file_uuid).empty() || kernel::text::TrimSpace(event.status).empty()) return 0;
  std::vector<std::string> users;
  for (const auto& id : user_ids) {
    std::string user = CanonicalUserID(id);
    // Compared after canonicalising, so "AB" and "ab" in one call retain and deliver the event
    // once.
    if (user.empty() || std::find(users.begin(), users.end(), user) != users.end()) continue;
    users.push_back(std::move(user));
  }
  int delivered = 0;
  std::vector<std::shared_ptr<detail::StatusSubscriber>> took;
  for (const auto& user : users) {
    {
      // Retained even when the user has no open subscription. The inner scope must end before the
      // shared lock below, since a thread may not lock a shared_mutex it already holds.
      std::unique_lock lock(state_->mu);
      auto& list = state_->recent[user];
      list.push_back(event);
      while (list.size() > state_->replay_limit) list.pop_front();
    }
    std::shared_lock lock(state_->mu);
    auto it = state_->subscribers.find(user);
    if (it == state_->subscribers.end()) continue;
    for (const auto& [number, subscriber] : it->second) {
      if (!subscriber->Put(event)) continue;
      ++delivered;
      // Kept for after the loop: a callback run here could call Close, which would wait forever
      // for the exclusive lock while this thread holds the shared one.
      took.push_back(subscriber);
    }
  }
  for (const auto& subscriber : took) subscriber->Notify();
  return delivered;
}

std::vector<FileStatusEvent> Hub::Retained(std::string_view user_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->recent.find(CanonicalUserID(user_id));
  if (it == state_->recent.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::size_t Hub::Subscriptions(std::string_view user_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->subscribers.find(CanonicalUserID(user_id));
  return it == state_->subscribers.end() ? 0 : it->second.size();
}

std::shared_ptr<Hub> NewHub(int buffer) { return std::make_shared<Hub>(buffer); }

}  // namespace files
