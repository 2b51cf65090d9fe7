#pragma once
// The HTTP request and response as handlers and middleware see them. No
// server library appears here: the server (core/server) fills a Request,
// runs the chain and writes the Response.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace kernel::http {

// Header fields in arrival order; names compare without ASCII case.
class Headers {
 public:
  // The first value of name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Replaces every field called name by one with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Erase(std::string_view name);
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Room for n fields without reallocating.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent
  std::string target;  // the request target as sent
  std::string path;    // its path (scheme and authority of an absolute-form target dropped), not percent-decoded
  std::string query;   // what follows "?", without it
  Headers headers;
  std::string body;
  std::string remote_ip;  // the TCP peer
  std::uint16_t remote_port = 0;
  bool tls = false;

  std::optional<std::string_view> Header(std::string_view name) const { return headers.Get(name); }
};

// An open event stream. The stream function may keep it (for instance in a
// broker) and return; any thread may then write to it. Writes are queued and
// never block; the stream ends when the client goes away, when the server
// stops, when Close is called or when the last reference is dropped.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Sends bytes as they are (an SSE frame, a comment). False when closed.
  virtual bool Write(std::string_view chunk) = 0;
  virtual bool Closed() const = 0;
  // Ends the stream after what was written so far.
  virtual void Close() {}
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the server sends the headers and then hands the open stream to
  // this function on a worker thread; body is ignored.
  std::function<void(std::shared_ptr<EventStream>)> stream;
  // Set by the JSON:API error writers, cleared by the document writers: the
  // body is an errors document whatever the status says (the audit step
  // records a 2xx refusal as a failure without parsing the body).
  bool errors_document = false;

  void Send(int code, std::string_view content_type, std::string text) {
    status = code;
    headers.Set("Content-Type", std::string(content_type));
    body = std::move(text);
  }
};

// A failure returned up the chain that carries the HTTP status to answer with
// (the time-limit failure, the framework's own refusals).
class StatusError final : public ErrorNode {
 public:
  StatusError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  int status() const { return status_; }
  std::string Message() const override { return text_; }

 private:
  int status_;
  std::string text_;
};

Error MakeStatusError(int status, std::string text);

}  // namespace kernel::http
