#include "core/server/server.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>

#include "core/server/request_parser.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace core::server {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Http = kernel::http::Response;

constexpr std::size_t kMaxQueuedStreamBytes = 4 * 1024 * 1024;
// After a refusal, what the client still sends is read and dropped for this
// long (or this many bytes) before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// Runs the handlers of io until it stops. A handler that raises is a fault of
// ours: it is logged and the loop goes on, so that one request cannot end the
// process.
void RunLoop(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      kernel::log::Default().Error("http server: I/O handler raised", {{"error", e.what()}});
    } catch (...) {
      kernel::log::Default().Error("http server: I/O handler raised", {{"error", "unknown failure"}});
    }
  }
}

// The cores this process may run on (its CPU affinity), at least one.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Accept failures that last until descriptors or memory are free again.
bool ResourceExhausted(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec.value() == ENFILE;
}

std::chrono::steady_clock::duration ToSteady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Header text without line breaks, so that no value can start a field of its own.
void AppendHeaderText(std::string& out, std::string_view text) {
  if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos) {
    out.append(text);
    return;
  }
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

void AppendStatusLine(std::string& out, int status) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  char code[16];
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  (void)ec;
  out.append("HTTP/1.1 ", 9);
  out.append(code, end);
  out += ' ';
  out.append(reason.data(), reason.size());
  out.append("\r\n", 2);
}

bool Bodyless(int status) { return status < 200 || status == 204 || status == 304; }

// The Date field of an answer written now, "Date: Sun, 06 Nov 1994 08:49:37
// GMT" and its line end (the IMF-fixdate). Each thread formats it once a
// second and reuses the text until the second changes: no lock, no shared
// state, and every thread's clock reading is its own.
std::string_view DateField() {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::size_t kLength = std::string_view("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n").size();
  thread_local std::time_t formatted = -1;
  thread_local char text[kLength];
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm t{};
    gmtime_r(&now, &t);
    const auto two = [](char* at, int v) {
      at[0] = static_cast<char>('0' + v / 10);
      at[1] = static_cast<char>('0' + v % 10);
    };
    char* p = text;
    const auto put = [&p](std::string_view part) { p = std::copy(part.begin(), part.end(), p); };
    put("Date: ");
    put(kDays[t.tm_wday]);
    put(", ");
    two(p, t.tm_mday);
    p += 2;
    *p++ = ' ';
    put(kMonths[t.tm_mon]);
    *p++ = ' ';
    const int year = t.tm_year + 1900;  // four digits until 9999
    two(p, year / 100);
    two(p + 2, year % 100);
    p += 4;
    *p++ = ' ';
    two(p, t.tm_hour);
    two(p + 3, t.tm_min);
    two(p + 6, t.tm_sec);
    p[2] = p[5] = ':';
    p += 8;
    put(" GMT\r\n");
    formatted = now;
  }
  return {text, kLength};
}

// The framing fields and the Date the server writes itself; a handler's are
// dropped.
// Compared by length first: most names differ in it.
bool ServerOwned(std::string_view name) {
  switch (name.size()) {
    case 4:
      return kernel::text::EqualFoldASCII(name, "Date");
    case 10:
      return kernel::text::EqualFoldASCII(name, "Connection");
    case 14:
      return kernel::text::EqualFoldASCII(name, "Content-Length");
    case 17:
      return kernel::text::EqualFoldASCII(name, "Transfer-Encoding");
    default:
      return false;
  }
}

void AppendField(std::string& out, const kernel::http::Headers::Field& field, bool& has_type) {
  const auto& [name, value] = field;
  if (ServerOwned(name)) return;
  if (!has_type && kernel::text::EqualFoldASCII(name, "Content-Type")) has_type = true;
  AppendHeaderText(out, name);
  out.append(": ", 2);
  AppendHeaderText(out, value);
  out.append("\r\n", 2);
}

// Whether a preset's text can be written as it is: none of its fields is one
// the server owns.
bool PresetWritable(const kernel::http::Headers::Preset& preset) {
  for (const auto& [name, value] : preset.Fields()) {
    if (ServerOwned(name)) return false;
  }
  return true;
}

// The status line, the Date and the handler's headers, without the framing fields the
// server owns, appended to out. A preset set whole is written from its text.
void AppendHead(std::string& out, const Http& res) {
  AppendStatusLine(out, res.status);
  out.append(DateField());
  bool has_type = false;
  const auto& own = res.headers.Own();
  const auto* preset = res.headers.SetPreset();
  const std::size_t at = preset ? res.headers.PresetAt() : own.size();
  for (std::size_t i = 0; i < at; ++i) AppendField(out, own[i], has_type);
  if (preset) {
    if (PresetWritable(*preset)) {
      out.append(preset->Text());
      if (!has_type && preset->Has("Content-Type")) has_type = true;
    } else {
      for (const auto& f : preset->Fields()) AppendField(out, f, has_type);
    }
  }
  for (std::size_t i = at; i < own.size(); ++i) AppendField(out, own[i], has_type);
  if (!has_type && !Bodyless(res.status)) {
    out.append("Content-Type: ", 14);
    out += kernel::http::kTextPlainUTF8;
    out.append("\r\n", 2);
  }
}

std::string HeadText(const Http& res) {
  std::string out;
  out.reserve(512);
  AppendHead(out, res);
  return out;
}

std::string Serialize(const Http& res, bool head_request, bool keep_alive, unsigned version) {
  const bool bodyless = Bodyless(res.status);
  const bool with_body = !bodyless && !head_request;
  std::string out;
  out.reserve(640 + (with_body ? res.body.size() : 0));
  AppendHead(out, res);
  if (!bodyless) {
    char length[24];
    auto [end, ec] = std::to_chars(length, length + sizeof length, res.body.size());
    (void)ec;
    out += "Content-Length: ";
    out.append(length, end);
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (with_body) out += res.body;
  return out;
}

std::string PlainAnswer(int status, std::string_view text) {
  Http res;
  res.Send(status, kernel::http::kTextPlainUTF8, std::string(text));
  return Serialize(res, false, false, 11);
}

std::string Chunk(std::string_view data) {
  char size[32];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  std::string out(size, end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
  return out;
}

// The bounded pool that runs requests which may block. One queue; a posted
// request wakes a worker only when one is idle and not already being woken,
// so a busy pool takes new work without a signal per request.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() { Join(); }

  void Post(Task task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ > waking_) {
      ++waking_;
      lock.unlock();
      wake_.notify_one();
    }
  }

  // Runs what is queued, then ends the threads.
  void Join() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return waking_ > 0 || stopping_; });
      --idle_;
      if (waking_ > 0) --waking_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  int idle_ = 0;    // workers waiting for work
  int waking_ = 0;  // of those, signalled and not yet awake
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One event loop, run by one I/O thread; a connection keeps its loop for life.
struct Loop {
  net::io_context io{1};
  // Keeps the loop running while its requests are on workers and no socket
  // operation is pending.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
};

struct StreamShared {
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> queued{0};
};

}  // namespace

class Session;

struct Server::Impl {
  Impl(const kernel::http::Router& r, ServerOptions o) : router(r), opt(WithDefaults(std::move(o))) {}

  static ServerOptions WithDefaults(ServerOptions o) {
    if (o.io_threads <= 0) o.io_threads = UsableCores();
    if (o.worker_threads <= 0) o.worker_threads = kDefaultWorkerThreads;
    if (o.idle_timeout <= std::chrono::nanoseconds::zero()) o.idle_timeout = o.read_timeout;
    return o;
  }

  const kernel::http::Router& router;
  ServerOptions opt;

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::condition_variable sessions_ended;  // signalled when the last session goes
  std::atomic<bool> stopping{false};
  std::atomic<bool> bound{false};
  std::uint16_t port = 0;

  // Declared after what sessions touch in their destructors: the loops
  // destroy queued handlers (and with them sessions) when they go.
  std::vector<std::unique_ptr<Loop>> loops = MakeLoops(opt.io_threads);
  std::size_t next_loop = 0;  // on loops[0], which accepts
  tcp::acceptor acceptor{loops[0]->io};
  net::steady_timer accept_backoff{loops[0]->io};
  bool accept_paused = false;  // on loops[0]
  std::optional<WorkerPool> workers;

  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Loop>());
    return out;
  }
  void StopLoops() {
    for (auto& l : loops) l->io.stop();
  }

  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void ForEachSession(const std::function<void(const std::shared_ptr<Session>&)>& fn);
  // Waits until no session is left or until deadline; true when none is left.
  bool WaitSessionsEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return sessions_ended.wait_until(lock, deadline, [this] { return sessions.empty(); });
  }
  void RemoveSession(Session* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (sessions.empty()) sessions_ended.notify_all();
  }
};

namespace {

class StreamImpl;

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket socket)
      : srv_(srv),
        socket_(std::move(socket)),
        read_timer_(socket_.get_executor()),
        write_timer_(socket_.get_executor()) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = ep.address().to_string();
      remote_port_ = ep.port();
    }
    // Writes are tried at once and must not wait (WriteNext).
    socket_.non_blocking(true, ec);
  }

  ~Session() {
    if (stream_) stream_->closed = true;
    srv_.RemoveSession(this);
  }

  auto Executor() { return socket_.get_executor(); }

  void Start() {
    net::dispatch(Executor(), [self = shared_from_this()] { self->WaitRequest(); });
  }

  // On the connection's loop, posted by the server's shutdown: waits for a
  // worker that is answering this connection (see AnswerFromWorker).
  void OnShutdown() {
    std::lock_guard lock(worker_mu_);
    shutting_ = true;
    switch (state_) {
      case State::Waiting:
      case State::Lingering:
        Close();
        break;
      case State::Streaming:
        EndStream();
        break;
      default:
        close_after_ = true;
        break;
    }
  }

  // On the connection's loop, posted by the server when its shutdown runs
  // out of time.
  void CloseFromServer() {
    std::lock_guard lock(worker_mu_);
    Close();
  }

  void Close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    if (stream_) stream_->closed = true;
    error_code ec;
    read_timer_.cancel();
    write_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // Event-stream writes, on the strand.
  void StreamWrite(std::string data) {
    const std::size_t n = data.size();
    if (state_ != State::Streaming || stream_ended_) {
      if (stream_) stream_->queued -= n;
      return;
    }
    Enqueue(Chunk(data), n);
  }

  void EndStream() {
    if (state_ != State::Streaming || stream_ended_) return;
    stream_ended_ = true;
    stream_->closed = true;
    close_after_ = true;
    Enqueue("0\r\n\r\n", 0);
  }

  void StartStream(std::string head, std::shared_ptr<StreamShared> shared) {
    if (state_ == State::Closed) {
      shared->closed = true;
      return;
    }
    state_ = State::Streaming;
    stream_ = std::move(shared);
    Enqueue(std::move(head), 0);
    WatchStreamPeer();
    if (shutting_ || stream_->closed) EndStream();
  }

 private:
  enum class State { Waiting, Reading, Busy, Writing, Streaming, Lingering, Closed };

  void ArmReadTimer(std::chrono::nanoseconds d) {
    ++read_gen_;
    read_timed_out_ = false;
    if (d <= std::chrono::nanoseconds::zero()) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_after(ToSteady(d));
    read_timer_.async_wait([self = shared_from_this(), gen = read_gen_](error_code ec) {
      if (ec) return;
      std::lock_guard lock(self->worker_mu_);
      if (gen != self->read_gen_ || self->state_ == State::Closed) return;
      self->read_timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void DisarmReadTimer() {
    ++read_gen_;
    read_timer_.cancel();
  }

  void WaitRequest() {
    if (state_ == State::Closed) return;
    if (shutting_ || srv_.stopping) {
      Close();
      return;
    }
    state_ = State::Waiting;
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    ArmReadTimer(first_ ? srv_.opt.read_timeout : srv_.opt.idle_timeout);
    socket_.async_read_some(buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size())),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->DisarmReadTimer();
                              if (self->state_ == State::Closed) return;
                              if (ec) {
                                self->Close();  // idle time-out, peer gone or shutdown: nothing was asked
                                return;
                              }
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    if (state_ == State::Closed) return;
    state_ = State::Reading;
    std::optional<std::uint64_t> body_limit;
    if (srv_.opt.body_limit >= 0) {
      body_limit = static_cast<std::uint64_t>(srv_.opt.body_limit == 0 ? kDefaultBodyLimit : srv_.opt.body_limit);
    }
    parser_.emplace(body_limit);
    continue_sent_ = false;
    ArmReadTimer(srv_.opt.read_timeout);
    Parse();
  }

  // Parses what is buffered and reads more until the request is complete or
  // refused.
  void Parse() {
    error_code ec;
    const auto step = parser_->Feed(buffer_, ec);
    if (step == RequestParser::Step::Failed) {
      ReadFailed(ec);
      return;
    }
    if (step == RequestParser::Step::Done) {
      OnRequest();
      return;
    }
    if (parser_->is_header_done() && parser_->ExpectsContinue() && !continue_sent_) {
      continue_sent_ = true;
      Enqueue("HTTP/1.1 100 Continue\r\n\r\n", 0);
    }
    const std::size_t room = std::min<std::size_t>(kReadBufferLimit, buffer_.max_size() - buffer_.size());
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](error_code e, std::size_t n) {
      if (self->state_ == State::Closed) return;
      if (e) {
        self->ReadFailed(e);
        return;
      }
      self->buffer_.commit(n);
      self->Parse();
    });
  }

  void ReadFailed(error_code ec) {
    DisarmReadTimer();
    if (read_timed_out_) {
      Refuse(408, "Request Timeout");
      return;
    }
    const auto data = buffer_.cdata();
    const Refusal refusal =
        RefusalFor(ec, parser_ && parser_->is_header_done(),
                   std::string_view(static_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 64)));
    if (refusal.status == 0) {
      Close();
    } else {
      Refuse(refusal.status, refusal.text);
    }
  }

  void OnRequest() {
    DisarmReadTimer();
    kernel::http::Request req = std::move(parser_->Get());
    const bool keep_alive = parser_->keep_alive() && !shutting_ && !srv_.stopping;
    const unsigned version = parser_->Version();
    parser_.reset();
    first_ = false;
    req.remote_ip = remote_ip_;
    req.remote_port = remote_port_;

    state_ = State::Busy;
    if (srv_.router.NeverBlocks(req.method, req.path)) {
      try {
        Run(std::move(req), keep_alive, version, true);
      } catch (const std::exception& e) {
        kernel::log::Default().Error("http server: request raised", {{"error", e.what()}});
        Close();
      }
      return;
    }
    srv_.workers->Post([self = shared_from_this(), req = std::move(req), keep_alive, version]() mutable {
      try {
        self->Run(std::move(req), keep_alive, version, false);
      } catch (const std::exception& e) {
        // Run answers every failure of the chain; what escapes is ours.
        kernel::log::Default().Error("http server: worker raised", {{"error", e.what()}});
        net::post(self->Executor(), [self] { self->Close(); });
      }
    });
  }

  // On a worker thread.
  // Runs the chain for req and answers. On a worker the answer goes back to
  // the connection's loop; on_loop (a route marked Blocking::Never) it is
  // written at once.
  void Run(kernel::http::Request req, bool keep_alive, unsigned version, bool on_loop);
  bool AnswerFromWorker(const kernel::http::Response& res, bool head, bool keep_alive, unsigned version);

  // A connection that is shutting down closes after this answer and says so.
  void Respond(const kernel::http::Response& res, bool head, bool keep_alive, unsigned version) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    keep_alive = keep_alive && !shutting_ && !srv_.stopping;
    if (!keep_alive) close_after_ = true;
    Enqueue(Serialize(res, head, keep_alive, version), 0);
  }

  void Refuse(int status, std::string_view text) {
    state_ = State::Writing;
    close_after_ = true;
    linger_ = true;
    Enqueue(PlainAnswer(status, text), 0);
  }

  // After a refusal the client may still be sending. Closing with unread
  // bytes would reset the connection, which can destroy the answer before the
  // client reads it: so the sending side is shut and what still arrives is
  // dropped, within kLingerTime and kLingerBytes.
  void Linger() {
    state_ = State::Lingering;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    write_timer_.expires_after(kLingerTime);
    write_timer_.async_wait([self = shared_from_this()](error_code e) {
      if (e) return;
      std::lock_guard lock(self->worker_mu_);
      if (self->state_ == State::Lingering) self->Close();
    });
    DrainPeer();
  }

  void DrainPeer() {
    socket_.async_read_some(net::buffer(peer_scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (self->state_ != State::Lingering) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) {
        self->Close();
        return;
      }
      self->DrainPeer();
    });
  }

  void Enqueue(std::string bytes, std::size_t stream_bytes) {
    out_.emplace_back(std::move(bytes), stream_bytes);
    if (!writing_) WriteNext();
  }

  // Writes what is queued. What the socket takes at once is written here,
  // without an asynchronous write and its trip through the loop's queue;
  // only the rest waits for the socket (bounded by the write time-out).
  void WriteNext() {
    const bool from_worker = std::exchange(from_worker_, false);
    if (state_ == State::Closed) return;
    writing_ = true;
    while (!out_.empty()) {
      const std::string& front = out_.front().first;
      error_code ec;
      const std::size_t n = socket_.write_some(net::buffer(front.data() + sent_, front.size() - sent_), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec) {
        Close();
        return;
      }
      sent_ += n;
      if (sent_ < front.size()) break;  // the socket's buffer is full
      Written();
    }
    if (out_.empty()) {
      writing_ = false;
      // The next request is taken up from the loop: a request already
      // buffered behind this answer never nests calls, and a client that has
      // not sent its next one yet may have done so by the time the loop has
      // served its other ready connections, so that the read tried at once
      // finds bytes more often. Under load half or more of them still find
      // nothing; each costs a system call, and starting the wait for the next
      // request before the answer, which avoids them, measured no faster.
      // An answer written by a worker takes up the next request at once: a
      // post would only wake the loop to do the same.
      if (state_ == State::Writing && !close_after_ && !from_worker) {
        net::post(Executor(), [self = shared_from_this()] { self->Drained(); });
      } else {
        Drained();
      }
      return;
    }
    ++write_gen_;
    if (srv_.opt.write_timeout > std::chrono::nanoseconds::zero()) {
      write_timer_.expires_after(ToSteady(srv_.opt.write_timeout));
      write_timer_.async_wait([self = shared_from_this(), gen = write_gen_](error_code ec) {
        if (ec) return;
        std::lock_guard lock(self->worker_mu_);
        if (gen == self->write_gen_) self->Close();
      });
    }
    const std::string& front = out_.front().first;
    net::async_write(socket_, net::buffer(front.data() + sent_, front.size() - sent_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       std::lock_guard lock(self->worker_mu_);
                       ++self->write_gen_;
                       self->write_timer_.cancel();
                       if (ec) {
                         self->Close();
                         return;
                       }
                       self->Written();
                       self->WriteNext();
                     });
  }

  // The front of the queue is written.
  void Written() {
    if (stream_ && out_.front().second) stream_->queued -= out_.front().second;
    out_.pop_front();
    sent_ = 0;
  }

  void Drained() {
    if (state_ == State::Writing) {
      if (close_after_ && linger_) {
        Linger();
      } else if (close_after_) {
        Close();
      } else {
        WaitRequest();
      }
    } else if (state_ == State::Streaming && stream_ended_) {
      Close();
    }
  }

  // While a stream is open the client only ever closes; a read tells us when.
  void WatchStreamPeer() {
    socket_.async_read_some(net::buffer(peer_scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->state_ != State::Streaming) return;
      if (ec) {
        self->Close();
        return;
      }
      self->WatchStreamPeer();
    });
  }

  Server::Impl& srv_;
  tcp::socket socket_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  std::uint64_t read_gen_ = 0;
  std::uint64_t write_gen_ = 0;
  bool read_timed_out_ = false;

  boost::beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<RequestParser> parser_;
  State state_ = State::Waiting;
  bool first_ = true;
  bool close_after_ = false;
  bool shutting_ = false;
  bool linger_ = false;
  bool continue_sent_ = false;
  std::size_t lingered_ = 0;
  std::deque<std::pair<std::string, std::size_t>> out_;
  std::size_t sent_ = 0;  // of out_.front()
  bool writing_ = false;
  // Held by a worker that answers on the connection itself, and by the
  // handlers that can run on the loop meanwhile (the server's shutdown, the
  // timers, the end of a write that had to wait); from_worker_ is set while
  // that worker writes.
  std::mutex worker_mu_;
  bool from_worker_ = false;

  std::shared_ptr<StreamShared> stream_;
  bool stream_ended_ = false;
  char peer_scratch_[4096];

  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;
};

namespace {

class StreamImpl final : public kernel::http::EventStream {
 public:
  StreamImpl(std::weak_ptr<Session> session, std::shared_ptr<StreamShared> shared)
      : session_(std::move(session)), shared_(std::move(shared)) {}
  ~StreamImpl() override { Close(); }

  bool Write(std::string_view chunk) override {
    if (shared_->closed) return false;
    auto s = session_.lock();
    if (!s) {
      shared_->closed = true;
      return false;
    }
    if (chunk.empty()) return true;
    if (shared_->queued + chunk.size() > kMaxQueuedStreamBytes) {
      Close();  // a client that does not read loses its stream
      return false;
    }
    shared_->queued += chunk.size();
    net::post(s->Executor(), [s, data = std::string(chunk)]() mutable { s->StreamWrite(std::move(data)); });
    return true;
  }

  bool Closed() const override { return shared_->closed; }

  void Close() override {
    if (shared_->closed.exchange(true)) return;
    if (auto s = session_.lock()) net::post(s->Executor(), [s] { s->EndStream(); });
  }

 private:
  std::weak_ptr<Session> session_;
  std::shared_ptr<StreamShared> shared_;
};

}  // namespace

void Session::Run(kernel::http::Request req, bool keep_alive, unsigned version, bool on_loop) {
  kernel::http::Response res;
  res.headers.Reserve(24);  // the chain's security and CORS headers, and the handler's
  auto values = std::make_shared<kernel::RequestValues>();
  // No connection event and no shutdown cancels a request: the only deadline
  // a handler sees is the request time limit of the chain.
  kernel::http::Exchange ex(req, res, kernel::Context::Background(), values);
  try {
    srv_.router.Serve(ex);
  } catch (const std::exception& e) {
    kernel::log::Default().Error("http handler raised",
                                 {{"method", req.method}, {"path", req.path}, {"error", e.what()}});
    kernel::http::FailureAnswer(res, kernel::Error(e.what()));
  } catch (...) {
    kernel::log::Default().Error("http handler raised", {{"method", req.method}, {"path", req.path}});
    kernel::http::FailureAnswer(res, kernel::Error("unknown failure"));
  }

  auto self = shared_from_this();
  if (res.stream && req.method != "HEAD") {
    auto shared = std::make_shared<StreamShared>();
    // A stream that asks to keep the connection says so; it closes when the
    // stream ends either way.
    std::string head = HeadText(res);
    if (auto c = res.headers.Get("Connection"); c && kernel::text::EqualFoldASCII(*c, "keep-alive")) {
      head += "Connection: keep-alive\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    auto start = [self, head = std::move(head), shared]() mutable {
      self->StartStream(std::move(head), std::move(shared));
    };
    // The stream function may block; on the loop it goes to a worker.
    auto feed = [fn = std::move(res.stream), stream = std::make_shared<StreamImpl>(weak_from_this(), shared),
                 path = req.path]() mutable {
      try {
        fn(stream);
      } catch (const std::exception& e) {
        kernel::log::Default().Error("event stream raised", {{"path", path}, {"error", e.what()}});
        stream->Close();
      } catch (...) {
        stream->Close();
      }
    };
    if (on_loop) {
      start();
      srv_.workers->Post(std::move(feed));
    } else {
      net::post(Executor(), std::move(start));
      feed();
    }
    return;
  }
  const bool head = req.method == "HEAD";
  if (on_loop) {
    Respond(res, head, keep_alive, version);
    return;
  }
  if (AnswerFromWorker(res, head, keep_alive, version)) return;
  net::post(Executor(),
            [self, res = std::move(res), head, keep_alive, version] { self->Respond(res, head, keep_alive, version); });
}

// On a worker. While its request runs the connection has no operation of its
// own on the loop (the read is done, the read timer disarmed), so the worker
// writes the answer and takes up the next request itself, sparing the loop a
// wake-up per request: the socket and its timers are safe to start from any
// thread, and what completes later runs on the loop. Only when something is
// still being written (a 100 Continue) does the answer go through the loop.
// The worker touches nothing of the session once the next read is started.
bool Session::AnswerFromWorker(const kernel::http::Response& res, bool head, bool keep_alive, unsigned version) {
  std::lock_guard lock(worker_mu_);
  if (state_ == State::Closed) return true;
  if (state_ != State::Busy || writing_ || !out_.empty()) return false;
  from_worker_ = true;
  Respond(res, head, keep_alive, version);
  return true;
}

void Server::Impl::Accept() {
  auto& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor.async_accept(loop.io, [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

// On loops[0].
void Server::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (!acceptor.is_open() || stopping) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  if (ec) {
    if (!ResourceExhausted(ec)) {
      Accept();
      return;
    }
    // The pending connection stays in the backlog; retrying at once would
    // spin. Try again shortly, and say so once per episode.
    if (!accept_paused) {
      accept_paused = true;
      kernel::log::Default().Error("http server: accepting paused", {{"error", ec.message()}});
    }
    accept_backoff.expires_after(kAcceptBackoff);
    accept_backoff.async_wait([this](error_code e) {
      if (!e && !stopping) Accept();
    });
    return;
  }
  if (accept_paused) {
    accept_paused = false;
    kernel::log::Default().Info("http server: accepting again");
  }
  auto session = std::make_shared<Session>(*this, std::move(socket));
  {
    std::lock_guard lock(mu);
    sessions.emplace(session.get(), session);
  }
  session->Start();
  Accept();
}

void Server::Impl::ForEachSession(const std::function<void(const std::shared_ptr<Session>&)>& fn) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [_, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) fn(s);
}

ServerOptions ServerOptions::FromConfig(const kernel::config::HTTPConfig& http) {
  ServerOptions o;
  o.body_limit = http.BodyLimit;
  o.read_timeout = http.ReadTimeout;
  o.write_timeout = http.WriteTimeout;
  o.idle_timeout = http.IdleTimeout;
  return o;
}

std::string ListenAddress(std::int64_t port) { return port <= 0 ? ":8080" : ":" + std::to_string(port); }

Server::Server(const kernel::http::Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  impl_->workers.emplace(impl_->opt.worker_threads);
}

Server::~Server() {
  if (!impl_->stopping) {
    (void)Shutdown(kernel::Context::Background().WithTimeout(std::chrono::seconds(5)));
  }
  impl_->StopLoops();
  impl_->workers->Join();
}

kernel::Result<std::uint16_t> Server::Bind(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return kernel::Fail("invalid listen address \"" + std::string(address) + "\"");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return kernel::Fail("invalid listen address \"" + std::string(address) + "\"");
  }
  error_code ec;
  net::ip::address_v4 ip = net::ip::address_v4::any();
  if (!host.empty()) {
    ip = net::ip::make_address_v4(host == "localhost" ? std::string_view("127.0.0.1") : host, ec);
    if (ec) return kernel::Fail("invalid listen address \"" + std::string(address) + "\"");
  }
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto& acc = impl_->acceptor;
  if (acc.open(ep.protocol(), ec); ec) return kernel::Fail("listen tcp " + std::string(address) + ": " + ec.message());
  acc.set_option(net::socket_base::reuse_address(true), ec);
  // The reason is read before closing, which clears ec.
  error_code ignored;
  if (acc.bind(ep, ec); ec) {
    const std::string reason = ec.message();
    acc.close(ignored);
    return kernel::Fail("listen tcp " + std::string(address) + ": bind: " + reason);
  }
  if (acc.listen(net::socket_base::max_listen_connections, ec); ec) {
    const std::string reason = ec.message();
    acc.close(ignored);
    return kernel::Fail("listen tcp " + std::string(address) + ": listen: " + reason);
  }
  impl_->port = acc.local_endpoint(ec).port();
  impl_->bound = true;
  return impl_->port;
}

kernel::Result<void> Server::Serve() {
  if (!impl_->bound) return kernel::Fail("server is not bound to an address");
  if (impl_->stopping) return {};
  impl_->Accept();
  std::vector<std::thread> threads;
  auto& loops = impl_->loops;
  for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&loops, i] { RunLoop(loops[i]->io); });
  RunLoop(loops[0]->io);
  for (auto& t : threads) t.join();
  return {};
}

kernel::Result<void> Server::Listen(std::string_view address) {
  auto port = Bind(address);
  if (!port) return kernel::Fail(port.error());
  return Serve();
}

std::uint16_t Server::Port() const { return impl_->port; }

kernel::Result<void> Server::Shutdown(const kernel::Context& ctx) {
  auto& s = *impl_;
  s.stopping = true;
  net::post(s.loops[0]->io, [&s] {
    error_code ec;
    s.acceptor.close(ec);
    s.accept_backoff.cancel();
  });
  s.ForEachSession([](const std::shared_ptr<Session>& session) {
    net::post(session->Executor(), [session] { session->OnShutdown(); });
  });
  // The wait wakes when the last session ends; a context without a deadline
  // can only be cancelled, which is looked at every kCancelCheck.
  constexpr auto kCancelCheck = std::chrono::milliseconds(50);
  std::optional<kernel::Error> expired;
  for (;;) {
    if (ctx.Done()) {
      expired = ctx.Err().value_or(kernel::ErrDeadlineExceeded());
      break;
    }
    auto until = std::chrono::steady_clock::now() + kCancelCheck;
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    if (s.WaitSessionsEnded(until)) break;
  }
  if (expired) {
    s.ForEachSession([](const std::shared_ptr<Session>& session) {
      net::post(session->Executor(), [session] { session->CloseFromServer(); });
    });
    // Requests still on workers keep their sessions until they answer.
    s.WaitSessionsEnded(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  }
  s.StopLoops();
  if (expired) return kernel::Fail(*expired);
  return {};
}

}  // namespace core::server
