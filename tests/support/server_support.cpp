/*
 * Runs a blocking HTTP/1.1 exchange for tests over a loopback socket and hosts the server that
 * answers it. A request is rendered to text and sent whole, then the answer is cut out of a buffer
 * that the connection keeps between calls, so bytes that arrive beyond one answer stay there for
 * the next read. Waiting for input is a poll bounded by the time left until a deadline. The test
 * server binds first and serves on its own thread afterwards; stopping it shuts the server down
 * before joining that thread.
 */
#include "support/server_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <stdexcept>

#include "kernel/http/message.hpp"
#include "kernel/text.hpp"

namespace testhttp {

// Scans in arrival order, so when a header such as Set-Cookie is repeated the later values are
// reachable only through headers.
std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (kernel::text::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

Answer AsJSON(const Reply& reply) {
  Answer out{reply.status, {}, reply.body};
  boost::system::error_code ec;
  // The error_code form of parse does not throw, so an empty or plain-text body ends up as a JSON
  // string.
  out.body = boost::json::parse(reply.body, ec);
  if (ec) out.body = boost::json::string(reply.body);
  return out;
}

// Serialising a string would add quotes and escapes, so strings are returned bare; the number 12
// gives "12" and null gives "null".
std::string Str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// The reference points into the reply's body and is valid only as long as that reply lives.
const boost::json::object& FirstError(const Answer& reply) {
  return reply.body.at("errors").at(0).as_object();
}

std::string Answer::Error(std::string_view member, std::size_t i) const {
  const auto& e = Errors().at(i).as_object();
  const boost::json::value* v = nullptr;
  // The pointer sits one level down, as in {"source":{"pointer":"/data"}}. A source that is
  // missing or not an object gives null here and so an empty result, while an index i past the end
  // throws from at().
  if (member == "pointer") {
    const auto* source = e.if_contains("source");
    v = source && source->is_object() ? source->as_object().if_contains("pointer") : nullptr;
  } else {
    v = e.if_contains(member);
  }
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

Conn::Conn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// One send may take only part of the bytes, so the loop drops what went out and repeats.
// MSG_NOSIGNAL keeps a closed peer from killing the test process with SIGPIPE. An error just ends
// the sending; the caller notices when it reads.
void Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Takes a point in time, not a duration, so that a loop of calls shares one budget. Less than a
// whole millisecond left rounds down to 0 and counts as expired.
bool Conn::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  auto n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> Conn::Read(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  Reply r;
  std::string head_text = buf_.substr(0, end);
  // Removes the header and its blank line, so that the buffer now starts with the body.
  buf_.erase(0, end + 4);
  auto line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version and its space take nine characters, so the status is the
  // three digits at index 9.
  r.status = std::stoi(status_line.substr(9, 3));
  // Without a line break the answer is a status line alone, and pos at the end skips the header
  // loop.
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    auto e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  // 100 Continue is an interim answer; the real one follows on the same connection and gets a
  // fresh timeout.
  if (r.status == 100) return Read(timeout, head);
  // These answers carry no body even if they state a Content-Length, so waiting for one would run
  // into the time-out.
  if (head || r.status == 204 || r.status == 304) return r;
  if (auto cl = r.Header("Content-Length")) {
    const std::size_t n = std::stoul(*cl);
    while (buf_.size() < n) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  if (r.H("Transfer-Encoding") == "chunked") {
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      const std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      // A chunk is its size in hex, a line break, the data and another line break. For
      // "5\r\nhello\r\n" le is 1, so 1 + 2 + 5 + 2 = 10 bytes must be there before it is cut out.
      // The size 0 chunk ends the body.
      while (buf_.size() < le + 2 + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      r.body += buf_.substr(le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  // With neither kind of framing the body runs until the server closes. A time-out ends the loop
  // in the same way, and the body is then what arrived so far.
  while (Fill(deadline)) {
  }
  r.body = std::move(buf_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  buf_.clear();
  return r;
}

// Consumes nothing: the buffer keeps the bytes, so a Read after it still parses the same answer
// from its status line.
bool Conn::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(needle) == std::string::npos) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    // Data that comes before the close is kept for Raw or a later read.
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

std::string RequestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty body gets no length header at all, whatever the method.
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Reply Do(std::uint16_t port, std::string_view method, std::string_view target,
         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  Conn c(port);
  c.Send(RequestText(method, target, headers, body));
  auto r = c.Read(std::chrono::seconds(10), method == "HEAD");
  if (!r) throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
  return *r;
}

TestServer::TestServer(const kernel::http::Router& router, core::server::ServerOptions options)
    : server_(std::make_unique<core::server::Server>(router, options)) {
  // Port 0 lets the system pick a free port, and binding before the thread starts makes port()
  // valid once the constructor returns.
  auto port = server_->Bind("127.0.0.1:0");
  if (!port) throw std::runtime_error(port.error().Message());
  port_ = *port;
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

kernel::Result<void> TestServer::Stop(std::chrono::milliseconds limit) {
  // Set first so that the destructor does not shut down a second time. The shutdown has to precede
  // the join, which waits for Serve to return.
  stopped_ = true;
  auto r = server_->Shutdown(kernel::Context::Background().WithTimeout(limit));
  if (thread_.joinable()) thread_.join();
  return r;
}

TestServer::~TestServer() {
  if (!stopped_) (void)Stop();
  if (thread_.joinable()) thread_.join();
}

std::string Inflate(std::string_view data, bool gzip) {
  z_stream zs{};
  // 15 selects the largest window, 32 KB, with a zlib wrapper; adding 16 makes zlib expect a gzip
  // header and trailer.
  inflateInit2(&zs, gzip ? 15 + 16 : 15);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // Each round yields up to 16384 bytes, so 40000 bytes of text take three. Truncated input stops
  // making progress, which gives a code other than Z_OK, ends the loop and returns the failure
  // marker.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("<inflate failed>");
}

}  // namespace testhttp
