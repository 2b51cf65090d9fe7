/*
 * Serves file status changes as server-sent events without a thread per client. Stream checks the
 * request, subscribes to the hub and leaves a callback in the response; when the connection calls
 * it, Attach sends the greeting, registers the stream for heartbeats and drains the queued events.
 * After that the subscription's notifications drive Drain and the shared timer drives Ping, and a
 * failure in either leads to End. Each stream has its own mutex and the registry has another: a
 * stream's lock may be held while taking the registry's, so the registry must not call into a
 * stream while holding its own.
 */
#include "files/events/events_handler.hpp"

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "files/error_mapping.hpp"
#include "files/handler_support.hpp"
#include "kernel/text.hpp"

namespace files {

namespace {

// In server-sent events a line starting with a colon is a comment that clients ignore, and the
// blank line ends the block.
constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kPing = ": ping\n\n";

std::string TrimLower(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

struct EventFilter {
  std::optional<std::string> folder_id;  // canonical lower-case text
  std::set<std::string> file_ids;        // empty: any file

  // Both conditions must hold when both are set. An event without a file id is dropped even by an
  // empty filter, and one without a folder fails any folder filter. Event ids are trimmed and
  // lowered to compare with the parsed ids in the filter.
  bool Match(const FileStatusEvent& event) const {
    const std::string file = TrimLower(event.file_uuid);
    if (file.empty()) return false;
    if (!file_ids.empty() && !file_ids.contains(file)) return false;
    if (!folder_id) return true;
    if (!event.folder_uuid) return false;
    const std::string folder = TrimLower(*event.folder_uuid);
    return !folder.empty() && folder == *folder_id;
  }
};

// The filter of the request's query; otherwise its 422 is written and none
// comes back.
std::optional<EventFilter> ReadFilter(kernel::http::Exchange& ex) {
  EventFilter filter;
  const std::string folder(kernel::text::TrimSpace(ex.Query("folder_id").value_or("")));
  if (!folder.empty()) {
    auto id = Id::Parse(folder);
    if (!id) {
      (void)writeFileManagerError(ex, 422, "Validation error", "folder_id is invalid UUID", "/query/folder_id");
      return std::nullopt;
    }
    filter.folder_id = id->ToString();
  }
  std::vector<std::string> tokens;
  const std::string one(kernel::text::TrimSpace(ex.Query("file_id").value_or("")));
  if (!one.empty()) tokens.push_back(one);
  const std::string many(kernel::text::TrimSpace(ex.Query("file_ids").value_or("")));
  std::size_t start = 0;
  // Using <= lets a trailing comma give one last empty piece, which is skipped. For "a,,b" start
  // goes 0, 2, 3 and then 5, past the size of 4, leaving the tokens a and b. A value of only
  // commas gives no tokens and so no file filter.
  while (!many.empty() && start <= many.size()) {
    std::size_t comma = many.find(',', start);
    if (comma == std::string::npos) comma = many.size();
    if (auto piece = kernel::text::TrimSpace(std::string_view(many).substr(start, comma - start)); !piece.empty()) {
      tokens.emplace_back(piece);
    }
    start = comma + 1;
  }
  for (const auto& token : tokens) {
    auto id = Id::Parse(token);
    if (!id) {
      (void)writeFileManagerError(ex, 422, "Validation error", "file_id/file_ids contains invalid UUID",
                                  "/query/file_ids");
      return std::nullopt;
    }
    // Storing the parsed form makes different spellings of one id collapse into a single entry.
    filter.file_ids.insert(id->ToString());
  }
  return filter;
}

std::string Trimmed(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// "event: file.updated" and one data line with the payload, keys in their
// fixed order.
std::string EventFrame(const FileStatusEvent& event) {
  boost::json::object payload;
  payload["file_id"] = Trimmed(event.file_uuid);
  payload["status"] = Trimmed(event.status);
  const std::string folder = event.folder_uuid ? Trimmed(*event.folder_uuid) : std::string();
  if (folder.empty()) {
    payload["folder_id"] = nullptr;
  } else {
    payload["folder_id"] = folder;
  }
  payload["name"] = Trimmed(event.name);
  payload["mime_type"] = Trimmed(event.mime_type);
  payload["updated_at"] = Trimmed(event.updated_at);
  // The serializer escapes line breaks inside strings, so the payload stays on the one data line
  // the format needs.
  return "event: file.updated\ndata: " + boost::json::serialize(payload) + "\n\n";
}

}  // namespace

namespace detail {

class OpenStream;

// The open streams and the one heartbeat timer they share.
class EventStreams {
 public:
  explicit EventStreams(std::chrono::nanoseconds heartbeat) : heartbeat_(heartbeat) {}
  ~EventStreams() { Stop(); }
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  void Add(std::shared_ptr<OpenStream> stream);
  void Remove(const OpenStream* stream);
  // Ends the timer and every stream still open.
  void Stop();

 private:
  void Beat();

  const std::chrono::nanoseconds heartbeat_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Owns the attached streams; once the connection drops its callback, this keeps them alive.
  std::set<std::shared_ptr<OpenStream>> open_;
  bool stopping_ = false;
  std::thread timer_;  // started with the first stream
};

// One stream: its subscription, its filter and, once the connection took
// it, the event stream it writes to. Writes of one stream never interleave.
class OpenStream : public std::enable_shared_from_this<OpenStream> {
 public:
  OpenStream(std::shared_ptr<StatusSubscription> sub, EventFilter filter, std::weak_ptr<EventStreams> streams)
      : sub_(std::move(sub)), filter_(std::move(filter)), streams_(std::move(streams)) {}

  // Whatever way the stream ends, also when the connection never took it.
  ~OpenStream() {
    sub_->Close();
    if (out_) out_->Close();
  }

  void Listen() {
    // Holds a weak pointer because the stream owns the subscription, and a strong one stored there
    // would keep both alive forever. It also means Listen works only after the stream is owned by
    // a shared_ptr, not from the constructor.
    sub_->SetNotify([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Drain();
    });
  }

  // The connection took the stream: the greeting, then what is queued.
  void Attach(std::shared_ptr<kernel::http::EventStream> out) {
    bool ok = false;
    {
      // Holding the lock throughout makes a publisher's Drain wait, so the greeting goes out
      // first. Events that arrived earlier are still queued, because Drain returns early while
      // out_ is null.
      std::lock_guard lock(mu_);
      out_ = std::move(out);
      ok = out_->Write(kConnected);
      if (ok) {
        if (auto streams = streams_.lock()) streams->Add(shared_from_this());
        ok = DrainLocked();
      }
    }
    if (!ok) End();
  }

  void Drain() {
    bool ok = true;
    {
      std::lock_guard lock(mu_);
      if (!out_ || ended_) return;
      ok = DrainLocked();
    }
    if (!ok) End();
  }

  // False when the stream is over.
  bool Ping() {
    std::lock_guard lock(mu_);
    // A stream not yet attached counts as alive; an ended one does not.
    if (ended_ || !out_) return !ended_;
    return !sub_->Done() && out_->Write(kPing);
  }

  // The first caller does the work and later calls return at once. Closing and removing happen
  // after mu_ is released, so a notification raised by them can still take it. Remove may drop the
  // registry's reference, so callers hold their own.
  void End() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
    }
    sub_->Close();
    if (out_) out_->Close();
    if (auto streams = streams_.lock()) streams->Remove(this);
  }

 private:
  // Needs mu_ held and out_ set. True means the queue is empty and the stream goes on; false means
  // it is over and the caller must call End after unlocking. With three queued events of which the
  // filter rejects the second, two frames are written and the result is true.
  bool DrainLocked() {
    while (!ended_) {
      if (sub_->Done()) return false;
      auto event = sub_->TryReceive();
      if (!event) return true;
      if (!filter_.Match(*event)) continue;
      if (!out_->Write(EventFrame(*event))) return false;
    }
    return false;
  }

  std::shared_ptr<StatusSubscription> sub_;
  const EventFilter filter_;
  std::weak_ptr<EventStreams> streams_;
  std::mutex mu_;
  std::shared_ptr<kernel::http::EventStream> out_;  // set once, by Attach
  bool ended_ = false;
};

void EventStreams::Add(std::shared_ptr<OpenStream> stream) {
  std::lock_guard lock(mu_);
  if (stopping_) return;  // the stream ends with its last owner
  open_.insert(std::move(stream));
  if (!timer_.joinable()) timer_ = std::thread([this] { Beat(); });
}

void EventStreams::Remove(const OpenStream* stream) {
  std::shared_ptr<OpenStream> removed;  // released outside the lock
  std::lock_guard lock(mu_);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->get() != stream) continue;
    removed = *it;
    open_.erase(it);
    break;
  }
}

void EventStreams::Beat() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, heartbeat_, [this] { return stopping_; })) return;
    // The copy lets Ping and End run without the lock; End calls Remove, which takes the same
    // mutex and would deadlock otherwise.
    std::vector<std::shared_ptr<OpenStream>> streams(open_.begin(), open_.end());
    lock.unlock();
    for (const auto& s : streams) {
      if (!s->Ping()) s->End();
    }
    // Drops these references before relocking, so a stream whose last owner is this copy is
    // destroyed outside the lock.
    streams.clear();
    lock.lock();
  }
}

// Can be called repeatedly: a second call finds no joinable timer and no streams. The join happens
// without mu_, which Beat needs in order to return, and once stopping_ is set Add starts no new
// timer.
void EventStreams::Stop() {
  std::set<std::shared_ptr<OpenStream>> open;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    open.swap(open_);
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (const auto& s : open) s->End();
}

}  // namespace detail

// A zero interval would make Beat loop without a pause, so it is replaced.
FileManagerEventsHandler::FileManagerEventsHandler(std::shared_ptr<Hub> hub, FileEventsOptions options)
    : hub_(std::move(hub)),
      streams_(std::make_shared<detail::EventStreams>(
          options.heartbeat > std::chrono::nanoseconds::zero() ? options.heartbeat : std::chrono::seconds(20))) {}

// Stops explicitly instead of relying on the registry's destructor, since a stream in Attach or
// End may briefly hold the registry and outlast this handler's reference.
FileManagerEventsHandler::~FileManagerEventsHandler() { streams_->Stop(); }

kernel::Result<void> FileManagerEventsHandler::Stream(kernel::http::Exchange& ex) const {
  if (!hub_) return writeFileManagerError(ex, 503, "Service unavailable", "file events stream is not configured");
  const Id user = handlers::Actor(ex);
  if (user.Empty()) return writeFileManagerError(ex, 401, "Unauthorized", "invalid user context");
  auto filter = ReadFilter(ex);
  // ReadFilter has already written the 422, so nothing more may be written. Subscribing comes
  // after the checks, so a rejected request leaves no subscription behind.
  if (!filter) return {};
  auto sub = hub_->Subscribe(user.ToString());
  if (!sub) return writeFileManagerError(ex, 503, "Service unavailable", "cannot subscribe to file events stream");

  auto open = std::make_shared<detail::OpenStream>(std::move(*sub), std::move(*filter), streams_);
  open->Listen();
  auto& res = ex.Res();
  res.status = 200;
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-cache, no-transform");
  res.headers.Set("Connection", "keep-alive");
  // Asks a reverse proxy that knows this header not to hold events back in a buffer.
  res.headers.Set("X-Accel-Buffering", "no");
  res.body.clear();
  // The callback owns the stream until it is attached; if the connection drops it uncalled, the
  // destructor closes the subscription.
  res.stream = [open](std::shared_ptr<kernel::http::EventStream> out) { open->Attach(std::move(out)); };
  return {};
}

// The route shares ownership of the handler, so the handler lives at least as long as the route.
void MountFileEvents(kernel::http::Router& group, std::shared_ptr<FileManagerEventsHandler> handler,
                     kernel::http::Handler permission) {
  group.Get("/events", {std::move(permission),
                        [handler = std::move(handler)](kernel::http::Exchange& ex) { return handler->Stream(ex); }});
}

}  // namespace files
