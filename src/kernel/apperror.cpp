/*
 * Makes raised errors from catalogue definitions and renders them as log text, with the cause's
 * own text at the end.
 */
#include "kernel/apperror.hpp"

namespace kernel::apperrors {

AppError::AppError(const Def& def)
    : status(def.status), code(def.code), error_code(def.error_code.view()), title(def.title), message(def.message) {}

std::string AppError::Message() const {
  // Code "A", message "b" and cause "c" give "A: b: c"; an empty code drops its colon too.
  std::string text = code.empty() ? message : code + ": " + message;
  if (cause) {
    text += ": ";
    text += cause->Message();
  }
  return text;
}

std::shared_ptr<const ErrorNode> AppError::Unwrap() const { return cause ? cause->Node() : nullptr; }

std::shared_ptr<AppError> New(const Def& def) { return std::make_shared<AppError>(def); }

std::shared_ptr<AppError> WithCause(std::shared_ptr<AppError> e, Error cause) {
  if (e) e->cause = std::move(cause);
  return e;
}

}  // namespace kernel::apperrors
