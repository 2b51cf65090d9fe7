#pragma once
// The file status event stream: a long-lived server-sent events answer that
// carries the signed-in user's file status changes ("file.updated"), with a
// ": ping" comment every 20 seconds. One handler serves every path that
// shows it (the file manager's own and those of the areas whose pages show
// files); the paths differ only in the permission they ask for:
//
//   files::MountFileEvents(users_group, events_handler, guards.permission("user.read"));  // GET /users/events
//
// Query: folder_id (only files in that folder), file_id and file_ids (ids
// separated by ","; the two add up).
//
// No thread waits for a stream: Stream subscribes to the hub and hands the
// connection a function that only registers the stream. Events are written
// from the thread that publishes them and the heartbeat from one timer
// thread shared by all streams, each through the server's non-blocking
// writes. A stream ends when a write fails (the client went away, the server
// is stopping), at the latest at the next heartbeat; every end closes its
// subscription.
#include <chrono>
#include <memory>

#include "files/events/status_hub.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"

namespace files {

namespace detail {
class EventStreams;
}  // namespace detail

struct FileEventsOptions {
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(20);  // 0 or less: 20 s
};

class FileManagerEventsHandler {
 public:
  // hub may be null: the stream then answers 503.
  explicit FileManagerEventsHandler(std::shared_ptr<Hub> hub, FileEventsOptions options = {});
  // Stops the heartbeat and ends every open stream.
  ~FileManagerEventsHandler();
  FileManagerEventsHandler(const FileManagerEventsHandler&) = delete;
  FileManagerEventsHandler& operator=(const FileManagerEventsHandler&) = delete;

  // In this order: 503 "file events stream is not configured" without a hub;
  // 401 "invalid user context" without a signed-in user; 422 "folder_id is
  // invalid UUID" at "/query/folder_id"; 422 "file_id/file_ids contains
  // invalid UUID" at "/query/file_ids"; 503 "cannot subscribe to file events
  // stream". Otherwise 200 text/event-stream: ": connected", the user's
  // retained events that pass the filter, then live ones.
  kernel::Result<void> Stream(kernel::http::Exchange& ex) const;

 private:
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<detail::EventStreams> streams_;
};

// GET /events on group: the permission guard, then the stream.
void MountFileEvents(kernel::http::Router& group, std::shared_ptr<FileManagerEventsHandler> handler,
                     kernel::http::Handler permission);

}  // namespace files
