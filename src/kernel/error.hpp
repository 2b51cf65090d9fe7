#pragma once
// Error values for every layer.
//
// An Error is an immutable chain: each link has its own message and may point
// at the cause it wraps. Sentinels are compared by identity (Is), typed
// failures are found anywhere along the chain (As). Nothing here throws;
// operations return Result<T>.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kernel {

// One link of an error chain. Typed failures (catalogue errors, database
// failures with their server numbers, validation refusals) derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The whole text of this link, including what it wraps.
  virtual std::string Message() const = 0;
  // The wrapped cause, or nullptr.
  virtual std::shared_ptr<const ErrorNode> Unwrap() const { return nullptr; }
  // A second cause beside Unwrap() for links that join two errors; Is and As
  // search it after the first.
  virtual std::shared_ptr<const ErrorNode> UnwrapSecond() const { return nullptr; }
};

class Error {
 public:
  // A plain error with a fixed text.
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const ErrorNode> node);

  // "<context>: <cause>", keeping the cause reachable for Is and As.
  static Error Wrap(std::string_view context, const Error& cause);
  // A link with a text of the caller's choosing that still unwraps to cause
  // (for texts where the cause is not simply appended, e.g. "<sentinel>: detail").
  static Error WithCause(std::string message, const Error& cause);
  // Two errors as one: first's text, a line break, second's text. Is and As
  // find the links of both, however deeply joins nest ("invalid email job"
  // joined with "recipient is required").
  static Error Join(const Error& first, const Error& second);

  std::string Message() const { return node_->Message(); }
  const std::shared_ptr<const ErrorNode>& Node() const { return node_; }

  // True when target's own link appears anywhere along this chain.
  bool Is(const Error& target) const;

  // The first link of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(Find([](const ErrorNode& n) { return dynamic_cast<const T*>(&n) != nullptr; }));
  }

 private:
  // The first link, depth first through both causes of joins, that pred accepts.
  const ErrorNode* Find(const std::function<bool(const ErrorNode&)>& pred) const;

  std::shared_ptr<const ErrorNode> node_;
};

// The value or the error of an operation; dropping one unread is a bug the
// compiler reports.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

}  // namespace kernel
