#pragma once
// The HTTP/1.1 server that runs the route table.
//
// Connections are served asynchronously by I/O threads (by default one per
// core the process may run on), each running an event loop of its own; a
// connection keeps the loop it was given when accepted, and one waiting for its next request or holding an open event
// stream costs no thread. Requests run on a bounded pool of worker threads,
// since handlers make blocking database calls; a slow handler holds one worker
// and never the other connections, and the answer goes back to the
// connection's loop. A request whose route and middleware are all marked
// Blocking::Never (answers made from memory) runs on the loop that read it,
// without the hand-off, and keeps answering while every worker is busy. The server refuses on its own what it cannot hand to the
// chain (methods outside the nine it accepts, bodies over the body limit,
// header fields over 4,096 bytes, requests not read within the read
// time-out, unparsable or ambiguously framed requests: request_parser.hpp)
// with plain-text answers, and closes the connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel/config.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/router.hpp"

namespace core::server {

inline constexpr std::int64_t kDefaultBodyLimit = 4 * 1024 * 1024;
// The threads that run the requests which may block.
inline constexpr int kDefaultWorkerThreads = 32;

struct ServerOptions {
  std::int64_t body_limit = 0;                // bytes; 0 means 4,194,304, negative means no limit
  std::chrono::nanoseconds read_timeout{0};   // reading one request; 0 means none
  std::chrono::nanoseconds write_timeout{0};  // writing one answer; 0 means none
  std::chrono::nanoseconds idle_timeout{0};   // waiting for the next request; 0 means the read time-out
  int io_threads = 0;                         // 0 means one per core the process may run on
  int worker_threads = 0;                     // 0 means kDefaultWorkerThreads

  // Body limit and time-outs from the http settings.
  static ServerOptions FromConfig(const kernel::config::HTTPConfig& http);
};

// ":8080" when port is zero or negative, else ":" and the port.
std::string ListenAddress(std::int64_t port);

class Server {
 public:
  // router must outlive the server and is not changed while it serves.
  explicit Server(const kernel::http::Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" or ":port" (all IPv4 interfaces) and starts accepting;
  // gives the bound port (useful with port 0).
  kernel::Result<std::uint16_t> Bind(std::string_view address);
  // Serves until Shutdown; blocks the calling thread, which becomes one of the
  // I/O threads. Without a successful Bind it fails at once.
  kernel::Result<void> Serve();
  // Bind and Serve.
  kernel::Result<void> Listen(std::string_view address);

  // Graceful shutdown: stops accepting, closes idle connections, ends event
  // streams and lets requests in progress finish, their connections closing
  // after the answer. Bounded by ctx's deadline (or cancellation): when it
  // passes first, every connection is closed and the result is ctx's error.
  // Serve returns once the shutdown is over.
  kernel::Result<void> Shutdown(const kernel::Context& ctx);

  std::uint16_t Port() const;

  struct Impl;  // the connections and threads, private to server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::server
