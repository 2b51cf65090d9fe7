/*
 * Keeps a context as a chain of links from child to parent. Deriving a context allocates one new
 * link in front of the current chain, and lookups walk from the newest link towards the root, so
 * the nearest match wins. A Detach link ends the deadline and cancellation walks, while the value
 * walks pass through it. Err joins those two walks, and Done and Cancelled rest on it.
 */
#include "kernel/context.hpp"

namespace kernel {

struct Context::Link {
  enum class Kind { Value, Deadline, Cancel, Detach, Values };
  // Tells which of the fields below carries meaning; the rest keep their defaults.
  Kind kind;
  std::shared_ptr<const Link> parent;
  const ContextKey* key = nullptr;
  std::any value;
  Clock::time_point deadline{};
  std::shared_ptr<CancelSource> cancel;
  std::shared_ptr<RequestValues> values;
};

Context Context::WithValue(const ContextKey& key, std::any value) const {
  auto l = std::make_shared<Link>(Link{Link::Kind::Value, link_});
  l->key = &key;
  l->value = std::move(value);
  return Context(std::move(l));
}

const std::any* Context::Value(const ContextKey& key) const {
  for (const Link* l = link_.get(); l; l = l->parent.get()) {
    // Keys match by address, so two keys with equal names stay distinct. The returned pointer lies
    // inside the link and lasts only while some context holds that link.
    if (l->kind == Link::Kind::Value && l->key == &key) return &l->value;
  }
  return nullptr;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  // Behind a Detach link Deadline() is empty, so a new deadline is added even when it is later
  // than the one dropped.
  if (auto current = Deadline(); current && *current <= deadline) return *this;
  auto l = std::make_shared<Link>(Link{Link::Kind::Deadline, link_});
  l->deadline = deadline;
  return Context(std::move(l));
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  for (const Link* l = link_.get(); l; l = l->parent.get()) {
    if (l->kind == Link::Kind::Detach) return std::nullopt;
    // The nearest deadline is always the earliest: WithDeadline never adds a later one.
    if (l->kind == Link::Kind::Deadline) return l->deadline;
  }
  return std::nullopt;
}

Context Context::WithCancel(std::shared_ptr<CancelSource> source) const {
  auto l = std::make_shared<Link>(Link{Link::Kind::Cancel, link_});
  l->cancel = std::move(source);
  return Context(std::move(l));
}

Context Context::WithoutCancel() const { return Context(std::make_shared<Link>(Link{Link::Kind::Detach, link_})); }

Context Context::WithRequestValues(std::shared_ptr<RequestValues> values) const {
  auto l = std::make_shared<Link>(Link{Link::Kind::Values, link_});
  l->values = std::move(values);
  return Context(std::move(l));
}

RequestValues* Context::Values() const {
  for (const Link* l = link_.get(); l; l = l->parent.get()) {
    if (l->kind == Link::Kind::Values) return l->values.get();
  }
  return nullptr;
}

std::optional<Error> Context::Err() const {
  for (const Link* l = link_.get(); l; l = l->parent.get()) {
    if (l->kind == Link::Kind::Detach) break;
    // A null source never cancels. The walk continues past a source that has not fired, so
    // cancelling an ancestor reaches its descendants.
    if (l->kind == Link::Kind::Cancel && l->cancel && l->cancel->Cancelled()) return ErrCanceled();
  }
  // Checked last: a context both cancelled and expired reports ErrCanceled.
  if (auto d = Deadline(); d && Clock::now() >= *d) return ErrDeadlineExceeded();
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

bool Context::Cancelled() const {
  auto err = Err();
  return err && err->Is(ErrCanceled());
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

}  // namespace kernel
