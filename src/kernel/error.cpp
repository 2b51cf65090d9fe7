/*
 * Builds error chains out of immutable, shared nodes. A text node holds its finished message and
 * an optional cause; a join node points at two errors. Wrapping puts a new node in front and
 * shares the old ones, so a cause keeps its identity however often it is wrapped, and searches
 * walk from the outermost node inward.
 */
#include "kernel/error.hpp"

namespace kernel {
namespace {

class TextNode final : public ErrorNode {
 public:
  TextNode(std::string text, std::shared_ptr<const ErrorNode> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::shared_ptr<const ErrorNode> Unwrap() const override { return cause_; }

 private:
  std::string text_;
  std::shared_ptr<const ErrorNode> cause_;
};

class JoinNode final : public ErrorNode {
 public:
  JoinNode(std::shared_ptr<const ErrorNode> first, std::shared_ptr<const ErrorNode> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override { return first_->Message() + "\n" + second_->Message(); }
  std::shared_ptr<const ErrorNode> Unwrap() const override { return first_; }
  std::shared_ptr<const ErrorNode> UnwrapSecond() const override { return second_; }

 private:
  std::shared_ptr<const ErrorNode> first_;
  std::shared_ptr<const ErrorNode> second_;
};

// The result is borrowed from the chain, so it is usable while some Error still owns those nodes.
const ErrorNode* FindIn(const std::shared_ptr<const ErrorNode>& start,
                        const std::function<bool(const ErrorNode&)>& pred) {
  for (auto n = start; n; n = n->Unwrap()) {
    if (pred(*n)) return n.get();
    if (auto second = n->UnwrapSecond()) {
      if (const auto* found = FindIn(second, pred)) return found;
    }
  }
  return nullptr;
}

}  // namespace

Error::Error(std::string message) : node_(std::make_shared<TextNode>(std::move(message), nullptr)) {}

Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {
  // Message() dereferences node_ without a check, so a null node is replaced here.
  if (!node_) node_ = std::make_shared<TextNode>("unknown error", nullptr);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  // The text is composed once, cause included: "load" around "disk full" gives "load: disk full",
  // and TextNode::Message need not visit its cause.
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<TextNode>(std::move(text), cause.node_));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<TextNode>(std::move(message), cause.node_));
}

Error Error::Join(const Error& first, const Error& second) {
  return Error(std::make_shared<JoinNode>(first.node_, second.node_));
}

const ErrorNode* Error::Find(const std::function<bool(const ErrorNode&)>& pred) const { return FindIn(node_, pred); }

bool Error::Is(const Error& target) const {
  // Addresses are compared, not texts: copies of one Error match, two errors built from the same
  // text do not.
  const ErrorNode* wanted = target.node_.get();
  return Find([wanted](const ErrorNode& n) { return &n == wanted; }) != nullptr;
}

}  // namespace kernel
