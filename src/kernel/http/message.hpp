#pragma once
// The HTTP request and response as handlers and middleware see them. No
// server library appears here: the server (core/server) fills a Request,
// runs the chain and writes the Response.
#include <cstddef>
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
  using Field = std::pair<std::string, std::string>;

  // A fixed list of fields made once and set on many responses without
  // copying them (the security headers of every answer). It must outlive
  // every Headers it is set on.
  class Preset {
   public:
    explicit Preset(std::vector<Field> fields);
    const std::vector<Field>& Fields() const { return fields_; }
    // "Name: value\r\n" per field, with line breaks left out of names and
    // values: the fields as the server writes them.
    std::string_view Text() const { return text_; }
    // Whether one of the fields is called name.
    bool Has(std::string_view name) const;

   private:
    std::vector<Field> fields_;
    std::string text_;
  };

  // The fields in order, a preset's in its place among them.
  class View {
   public:
    class Iterator {
     public:
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      Iterator(const Headers* h, std::size_t i) : h_(h), i_(i) {}
      const Field& operator*() const { return h_->At(i_); }
      const Field* operator->() const { return &h_->At(i_); }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const Iterator& o) const { return i_ == o.i_; }

     private:
      const Headers* h_ = nullptr;
      std::size_t i_ = 0;
    };
    explicit View(const Headers& h) : h_(h) {}
    Iterator begin() const { return {&h_, 0}; }
    Iterator end() const { return {&h_, h_.Size()}; }
    std::size_t size() const { return h_.Size(); }
    bool empty() const { return h_.Size() == 0; }

   private:
    const Headers& h_;
  };

  // The first value of name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Replaces every field called name by one with value.
  void Set(std::string_view name, std::string value);
  // Set for every field of preset, in its order, without copying them.
  void Set(const Preset& preset);
  void Add(std::string_view name, std::string value);
  void Erase(std::string_view name);
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Room for n fields without reallocating.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  View Fields() const { return View(*this); }
  std::size_t Size() const { return fields_.size() + (preset_ ? preset_->Fields().size() : 0); }

  // For writing the fields out: those set one by one (Own), the preset set
  // whole, if any, and how many of Own come before it.
  const std::vector<Field>& Own() const { return fields_; }
  const Preset* SetPreset() const { return preset_; }
  std::size_t PresetAt() const { return preset_at_; }

 private:
  const Field& At(std::size_t i) const {
    if (!preset_ || i < preset_at_) return fields_[i];
    const std::size_t n = preset_->Fields().size();
    return i < preset_at_ + n ? preset_->Fields()[i - preset_at_] : fields_[i - n];
  }
  // Turns the preset into fields of their own, in place.
  void Unshare();

  std::vector<Field> fields_;
  const Preset* preset_ = nullptr;
  std::size_t preset_at_ = 0;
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
