#pragma once
// Outgoing HTTP calls over libcurl: the one place that drives a transfer for
// the clients of outside services (the queue service, Microsoft Entra ID).
//
//   core::outbound::HTTPClient http(std::chrono::seconds(10));
//   auto answer = http.Do(ctx, {.method = "POST", .url = token_url,
//                               .headers = {"Content-Type: application/x-www-form-urlencoded"},
//                               .body = form, .what = "POST " + token_url});
//   if (answer && answer->status == 200) ... answer->body ...
//
// Any answer, whatever its status, is a success of Do: the caller judges the
// status. Do fails only when no complete answer arrived: with the context's
// own error when it was cancelled, with kernel::ErrDeadlineExceeded() when its
// deadline came before the client's time-out, and with a
// kernel::resilience::NetworkError ("<what>: <cause>") for everything else
// (refused or reset connections, name resolution, the client's own time-out,
// an answer over the size limit). Only http and https are spoken, and
// redirects are not followed.
//
// A client may be shared by any number of threads: each call runs its own
// transfer; name lookups and TLS sessions are kept across calls.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace core::outbound {

struct HTTPRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  // A label for transport errors, e.g. "sqs SendMessage" or "POST <url>".
  std::string what;
  // AWS Signature Version 4 by libcurl ("aws:amz:<region>:<service>"), with
  // the access key id and secret as user and password; empty for none.
  std::string aws_sigv4;
  std::string user;
  std::string password;
  // The limit of this call instead of the client's (0: the client's).
  std::chrono::milliseconds timeout{0};
};

struct HTTPResponse {
  int status = 0;
  std::string body;
  // In the order received; names lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (any case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

class HTTPClient {
 public:
  // timeout bounds a whole call, the answer body included (0: no limit of
  // the client's own; the context's deadline still applies). Answers whose
  // body exceeds max_body bytes are cut off with an error (0: no limit).
  explicit HTTPClient(std::chrono::milliseconds timeout, std::size_t max_body = 0);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  kernel::Result<HTTPResponse> Do(const kernel::Context& ctx, const HTTPRequest& request) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  struct Share;  // name lookups and TLS sessions kept across calls
  std::chrono::milliseconds timeout_;
  std::size_t max_body_;
  std::unique_ptr<Share> share_;
};

}  // namespace core::outbound
