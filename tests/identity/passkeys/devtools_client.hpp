#pragma once
// A headless Chromium for the tests, driven over its DevTools protocol on
// loopback: the browser started with a throwaway profile, one WebSocket to
// its browser endpoint, and protocol calls (browser-wide or on a page
// session) that each wait a bounded time for their answer.
//
//   auto browser = devtools::Chromium::Start();          // fails when there is no chromium
//   auto page = browser->OpenPage();                     // a session id
//   browser->Call("WebAuthn.enable", {}, *page);
//   auto r = browser->Call("Runtime.evaluate", {{"expression", "1 + 1"}}, *page);
//
// Every wait (the start, each answer) has a time limit; nothing here can
// hang a test run. The destructor ends the browser and every process it
// started, and removes the profile.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "kernel/error.hpp"

namespace devtools {

// One WebSocket client connection (RFC 6455, text messages).
class WebSocket {
 public:
  static kernel::Result<std::unique_ptr<WebSocket>> Connect(std::uint16_t port, std::string_view path,
                                                            std::chrono::milliseconds timeout);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  kernel::Result<void> SendText(std::string_view text);
  // The next whole text message; pings are answered on the way.
  kernel::Result<std::string> Receive(std::chrono::steady_clock::time_point deadline);

 private:
  explicit WebSocket(int fd) : fd_(fd) {}
  kernel::Result<void> SendFrame(std::uint8_t opcode, std::string_view payload);
  kernel::Result<std::string> ReadExactly(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffered_;
};

class Chromium {
 public:
  // The browser at binary (Debian's "chromium" when empty), headless, with
  // its DevTools endpoint on 127.0.0.1 and "localhost" resolving there.
  // Fails when the binary is missing or the endpoint does not come up
  // within timeout.
  static kernel::Result<std::unique_ptr<Chromium>> Start(std::string binary = {},
                                                         std::chrono::seconds timeout = std::chrono::seconds(30));
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // A new blank page attached in flat mode; its session id.
  kernel::Result<std::string> OpenPage();

  // The result of one protocol call, on the page session when one is given.
  // Events that arrive meanwhile are dropped. A protocol error fails with its
  // message; no answer within timeout fails too.
  kernel::Result<boost::json::object> Call(std::string_view method, boost::json::object params = {},
                                           std::string_view session = {},
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // What the browser wrote to its standard error (for failure messages).
  std::string Log() const;

 private:
  Chromium() = default;

  pid_t pid_ = -1;
  std::string profile_;
  std::unique_ptr<WebSocket> socket_;
  std::int64_t next_id_ = 1;
};

}  // namespace devtools
