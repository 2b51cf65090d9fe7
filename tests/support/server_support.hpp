#pragma once
// What the HTTP tests share: a server on a loopback port, a blocking raw
// client and a log sink that keeps records.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/server/server.hpp"
#include "kernel/http/router.hpp"
#include "kernel/log.hpp"

namespace testhttp {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  std::string H(std::string_view name) const { return Header(name).value_or(""); }
};

// A reply read as JSON: its status and body (a body that is not JSON kept as
// a JSON string of its text) and the JSON:API members the tests look at.
struct Answer {
  int status = 0;
  boost::json::value body;
  std::string raw;  // the body as sent

  const boost::json::value& Data() const { return body.at("data"); }
  const boost::json::object& One() const { return Data().as_object(); }
  const boost::json::array& List() const { return Data().as_array(); }
  const boost::json::object& Attributes() const { return One().at("attributes").as_object(); }
  const boost::json::object& Meta() const { return body.at("meta").as_object(); }
  const boost::json::array& Errors() const { return body.at("errors").as_array(); }
  // A text member of error i ("pointer": its source pointer); "" when absent.
  std::string Error(std::string_view member, std::size_t i = 0) const;
};
Answer AsJSON(const Reply& reply);
// A string's text; any other value serialised.
std::string Str(const boost::json::value& v);
// The first object of an errors document (throws when there is none).
const boost::json::object& FirstError(const Answer& reply);

// One TCP connection to 127.0.0.1:port with blocking reads bounded by a time-out.
class Conn {
 public:
  explicit Conn(std::uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Send(std::string_view bytes);
  // Reads one answer (Content-Length, chunked or until close); nullopt when
  // the connection closed or timed out first.
  std::optional<Reply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5), bool head = false);
  // Reads until needle has arrived (raw bytes after the header, chunk framing
  // included); false on close or time-out.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // True when the server closed the connection within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  const std::string& Raw() const { return buf_; }

 private:
  // Appends what arrives within timeout; false on close, time-out or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// A request line and headers, with Content-Length for a body.
std::string RequestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::string_view body = {});

// One request on a fresh connection.
Reply Do(std::uint16_t port, std::string_view method, std::string_view target,
         const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});

// A server running router on a free loopback port until destroyed.
class TestServer {
 public:
  explicit TestServer(const kernel::http::Router& router, core::server::ServerOptions options = {});
  ~TestServer();
  std::uint16_t port() const { return port_; }
  core::server::Server& server() { return *server_; }
  // Shuts down now with the given limit and waits for Serve to return.
  kernel::Result<void> Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::unique_ptr<core::server::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

// The gunzipped (or inflated) text.
std::string Inflate(std::string_view data, bool gzip);

}  // namespace testhttp
