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

}  // namespace

Error::Error(std::string message) : node_(std::make_shared<TextNode>(std::move(message), nullptr)) {}

Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {
  if (!node_) node_ = std::make_shared<TextNode>("unknown error", nullptr);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<TextNode>(std::move(text), cause.node_));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<TextNode>(std::move(message), cause.node_));
}

bool Error::Is(const Error& target) const {
  for (auto n = node_; n; n = n->Unwrap()) {
    if (n == target.node_) return true;
  }
  return false;
}

}  // namespace kernel
