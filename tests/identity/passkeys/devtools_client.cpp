/*
 * Starts a headless Chromium and drives it over the DevTools protocol through a small WebSocket
 * client. Start makes a temporary profile, forks the browser, waits for the file that names its
 * endpoint and connects there. Call sends a numbered JSON request and reads until the answer with
 * that number arrives, dropping what comes in between. OpenPage uses it to get a session id that
 * directs later calls at a page. Nothing here locks, so one browser's calls must not overlap, and
 * reads take a fixed deadline so that several of them share one time budget.
 */
#include "identity/passkeys/devtools_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kernel/base64.hpp"
#include "kernel/random.hpp"

namespace devtools {
namespace {

using Clock = std::chrono::steady_clock;
using kernel::Fail;

// Limits a single frame as well as a message put together from several.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

// Clamped at 0 because a negative timeout would make poll wait without end.
int RemainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// A file that is missing or cannot be opened gives an empty string, which Start relies on while it
// waits for the port file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- WebSocket ----

kernel::Result<std::unique_ptr<WebSocket>> WebSocket::Connect(std::uint16_t port, std::string_view path,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail("socket failed");
  // The object owns the descriptor from here, so the early returns below close it.
  std::unique_ptr<WebSocket> ws(new WebSocket(fd));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail("connect to devtools failed");

  // The WebSocket handshake asks for a key of 16 random bytes in base64.
  auto nonce = kernel::random::Bytes(16);
  if (!nonce) return std::unexpected(nonce.error());
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kernel::base64::EncodeStd(*nonce) +
      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
  // that would end the test process. The request is short, so a partial send counts as a failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return Fail("handshake send failed");
  }
  // The handshake answer, up to its blank line; anything after it is the
  // first frame's bytes.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Taking one byte at a time stops exactly at the blank line. It does not cost a system call
    // per byte, as ReadExactly receives in large pieces and keeps the rest in buffered_.
    auto more = ws->ReadExactly(1, deadline);
    if (!more) return Fail("websocket handshake: " + more.error().Message());
    head += *more;
    if (head.size() > 16 * 1024) return Fail("websocket handshake too long");
  }
  // Searching backwards from position 0 tests for a prefix. Status 101 means the connection now
  // speaks WebSocket; otherwise the error quotes the status line.
  if (head.rfind("HTTP/1.1 101", 0) != 0)
    return Fail("websocket handshake refused: " + head.substr(0, head.find('\r')));
  return ws;
}

WebSocket::~WebSocket() {
  if (fd_ >= 0) close(fd_);
}

// Hands out exactly n bytes or fails, and keeps any surplus for the next call: if 10 bytes arrive
// for n = 2, 8 stay in buffered_. With n = 0 it returns at once without touching the socket, as an
// empty payload needs.
kernel::Result<std::string> WebSocket::ReadExactly(std::size_t n, Clock::time_point deadline) {
  while (buffered_.size() < n) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, RemainingMillis(deadline));
    if (ready == 0) return Fail("timed out");
    if (ready < 0) return Fail("poll failed");
    char buf[65536];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return Fail("connection closed");
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

// Sends the payload as one final frame; 0x80 in the first byte marks it as final, and 0x80 in the
// second says that it is masked.
kernel::Result<void> WebSocket::SendFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  // The length takes the shortest of three forms, high byte first. A length of 5 is the byte 0x85,
  // 300 is FE 01 2C, and 70000 is FF followed by 00 00 00 00 00 01 11 70.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // The protocol requires a client to mask each frame with a fresh random key, and a server to
  // drop a client that does not.
  auto mask = kernel::random::Bytes(4);
  if (!mask) return std::unexpected(mask.error());
  frame.append(mask->begin(), mask->end());
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ (*mask)[i % 4]));
  std::size_t sent = 0;
  // send may accept just part of a large frame, so the loop goes on from where it stopped.
  while (sent < frame.size()) {
    ssize_t n_sent = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n_sent <= 0) return Fail("websocket send failed");
    sent += static_cast<std::size_t>(n_sent);
  }
  return {};
}

kernel::Result<void> WebSocket::SendText(std::string_view text) { return SendFrame(0x1, text); }

// Joins the fragments of one message. Control frames may arrive between fragments, so message is
// kept across the loop's turns and is returned when a data frame has the final bit.
kernel::Result<std::string> WebSocket::Receive(Clock::time_point deadline) {
  std::string message;
  for (;;) {
    auto head = ReadExactly(2, deadline);
    if (!head) return std::unexpected(head.error());
    const auto b0 = static_cast<std::uint8_t>((*head)[0]);
    const auto b1 = static_cast<std::uint8_t>((*head)[1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0F;
    std::uint64_t n = b1 & 0x7F;
    // 126 announces a two-byte length and 127 an eight-byte one, high byte first: 01 2C gives 1 *
    // 256 + 44 = 300. The cast keeps bytes from 0x80 up from being sign-extended.
    if (n >= 126) {
      auto ext = ReadExactly(n == 126 ? 2 : 8, deadline);
      if (!ext) return std::unexpected(ext.error());
      n = 0;
      for (char c : *ext) n = (n << 8) | static_cast<std::uint8_t>(c);
    }
    // Checked before the payload is read, so that a huge announced length is neither waited for
    // nor buffered.
    if (n > kMaxMessage) return Fail("websocket frame too large");
    std::string mask;
    if ((b1 & 0x80) != 0) {
      auto m = ReadExactly(4, deadline);
      if (!m) return std::unexpected(m.error());
      mask = *m;
    }
    auto payload = ReadExactly(static_cast<std::size_t>(n), deadline);
    if (!payload) return std::unexpected(payload.error());
    if (!mask.empty()) {
      for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
    }
    // A close frame ends the read as a failure, a ping is answered with its own payload, and a
    // pong is ignored. Text, binary and continuation frames add to the message.
    switch (opcode) {
      case 0x8:
        return Fail("websocket closed by the browser");
      case 0x9:
        if (auto pong = SendFrame(0xA, *payload); !pong) return std::unexpected(pong.error());
        continue;
      case 0xA:
        continue;
      default:
        message += *payload;
        // Many small fragments can pass the frame limit and still add up to too much.
        if (message.size() > kMaxMessage) return Fail("websocket message too large");
        if (fin) return message;
    }
  }
}

// ---- Chromium ----

kernel::Result<std::unique_ptr<Chromium>> Chromium::Start(std::string binary, std::chrono::seconds timeout) {
  if (binary.empty()) binary = "/usr/bin/chromium";
  // Tested before the fork, so that a missing browser gives a clear message rather than a child
  // that exits with 127.
  if (access(binary.c_str(), X_OK) != 0) {
    return Fail(binary + " is not installed (scripts/setup installs Debian's chromium)");
  }
  // The destructor does the clean-up for the early returns below, so the profile path and the
  // process id are stored in the object as soon as they exist.
  std::unique_ptr<Chromium> browser(new Chromium());
  // mkdtemp writes the final name over the X characters, hence an array and not a string literal.
  char dir[] = "/tmp/oskren-chromium.XXXXXX";
  if (mkdtemp(dir) == nullptr) return Fail("mkdtemp failed");
  browser->profile_ = dir;

  const std::string profile_arg = "--user-data-dir=" + browser->profile_;
  // Debugging port 0 lets the browser choose a free port, which it then reports in its profile.
  // The resolver rule pins localhost to the IPv4 loopback address.
  std::vector<std::string> args = {binary,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0",
                                   "--host-resolver-rules=MAP localhost 127.0.0.1",
                                   profile_arg,
                                   "about:blank"};
  const std::string log = browser->profile_ + "/chromium.log";
  browser->pid_ = fork();
  if (browser->pid_ < 0) return Fail("fork failed");
  if (browser->pid_ == 0) {
    // Its own process group, so that the browser's helpers end with it.
    setpgid(0, 0);
    // The log lies in the profile, so failures below can quote it and it is removed along with the
    // profile.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // execv wants a null-terminated array of pointers; these point into the child's own copy of
    // args.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stream buffers that the child
    // inherited from the test process.
    _exit(127);
  }
  // Set in the parent as well because either process may run first; the destructor's kill needs
  // the group to exist.
  setpgid(browser->pid_, browser->pid_);

  // The browser writes its endpoint's port and path once it listens.
  const std::string active = browser->profile_ + "/DevToolsActivePort";
  const auto deadline = Clock::now() + timeout;
  std::uint16_t port = 0;
  std::string path;
  while (Clock::now() < deadline) {
    int status = 0;
    // A browser that ended early is reaped here. Its id may then be reused, so it is set to -1 to
    // keep the destructor from signalling it.
    if (waitpid(browser->pid_, &status, WNOHANG) == browser->pid_) {
      browser->pid_ = -1;
      return Fail("chromium exited at start: " + ReadFile(log));
    }
    // The port comes first and the path second. A file that is absent or half written does not
    // yield both, and is read again after 50 ms.
    std::istringstream in(ReadFile(active));
    int p = 0;
    if (in >> p >> path && p > 0 && !path.empty()) {
      port = static_cast<std::uint16_t>(p);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0) return Fail("chromium's DevTools endpoint did not come up: " + ReadFile(log));
  // The connection gets what is left of the start timeout, not a new one.
  auto ws =
      WebSocket::Connect(port, path, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (!ws) return Fail("devtools connect: " + ws.error().Message());
  browser->socket_ = std::move(*ws);
  return browser;
}

// The negative id signals the whole process group, helpers included. Waiting afterwards reaps the
// browser and makes sure it has ended before its profile is deleted.
Chromium::~Chromium() {
  socket_.reset();
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!profile_.empty()) {
    // The error_code form reports a failed removal instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
}

std::string Chromium::Log() const { return ReadFile(profile_ + "/chromium.log"); }

kernel::Result<boost::json::object> Chromium::Call(std::string_view method, boost::json::object params,
                                                   std::string_view session, std::chrono::milliseconds timeout) {
  // The number ties an answer to its request. If call 2 timed out and its answer arrives during
  // call 3, the ids differ and it is skipped, as are events, which carry no id.
  const std::int64_t id = next_id_++;
  boost::json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  // Without a session id the command goes to the browser itself instead of a page.
  if (!session.empty()) message["sessionId"] = session;
  if (auto sent = socket_->SendText(boost::json::serialize(message)); !sent) return std::unexpected(sent.error());
  // One deadline covers all the messages read below, so a steady stream of events cannot extend
  // the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto text = socket_->Receive(deadline);
    if (!text) return Fail(std::string(method) + ": " + text.error().Message());
    boost::system::error_code ec;
    auto answer = boost::json::parse(*text, ec);
    if (ec || !answer.is_object()) continue;
    const auto& o = answer.get_object();
    const auto* answered = o.if_contains("id");
    if (answered == nullptr || !answered->is_int64() || answered->get_int64() != id) continue;  // an event
    if (const auto* error = o.if_contains("error")) {
      return Fail(std::string(method) + ": " + boost::json::serialize(*error));
    }
    // A missing result, or one that is not an object, counts as success with an empty object.
    const auto* result = o.if_contains("result");
    return result != nullptr && result->is_object() ? result->get_object() : boost::json::object{};
  }
}

// A page is first created and then attached to, which yields the session id for Call. The flatten
// option carries the page's messages over this same socket with a top-level sessionId, the form
// Call sends.
kernel::Result<std::string> Chromium::OpenPage() {
  auto target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return std::unexpected(target.error());
  auto attached = Call("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  return std::string(attached->at("sessionId").as_string());
}

}  // namespace devtools
