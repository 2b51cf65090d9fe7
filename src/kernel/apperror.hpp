#pragma once
// Catalogue definitions and the raised errors made from them.
//
// A Def is one fixed entry of the error catalogue: HTTP status, symbolic code,
// seven-digit error code (status, module number, case number), title and
// default message. Handlers answer with an AppError made from a Def by New,
// optionally with a replaced message and a source pointer; translators attach
// the failure they translated as its cause, which is never sent to a client.
#include <any>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error.hpp"
#include "kernel/jsonapi.hpp"

namespace kernel::apperrors {

// The title an answer takes from its status when the definition names none:
// "Bad Request" with a capital R, "Not found" with a small f, and "Internal
// server error" for every status the list does not name (500, 503, ...).
constexpr std::string_view TitleForStatus(int status) {
  switch (status) {
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 409:
      return "Conflict";
    case 422:
      return "Validation error";
    case 423:
      return "Locked";
    case 429:
      return "Too many requests";
    default:
      return "Internal server error";
  }
}

// A numeric error code as text, held inside the definition so that a Def stays
// a literal value: the status with at least three digits (zero-padded), then
// the two-digit module and case numbers, e.g. "4000001".
class ErrorCodeText {
 public:
  constexpr ErrorCodeText() = default;
  constexpr ErrorCodeText(int status, std::string_view module_code, std::string_view case_code) {
    char digits[12]{};
    std::size_t n = 0;
    bool negative = status < 0;
    unsigned long long v =
        negative ? 0ULL - static_cast<unsigned long long>(status) : static_cast<unsigned long long>(status);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < 3) digits[n++] = '0';
    if (negative) Push('-');
    while (n > 0) Push(digits[--n]);
    for (char c : module_code) Push(c);
    for (char c : case_code) Push(c);
  }

  constexpr std::string_view view() const { return std::string_view(chars_.data(), size_); }
  constexpr operator std::string_view() const { return view(); }
  // Module number: the fourth and fifth characters.
  constexpr std::string_view module_code() const { return size_ >= 5 ? view().substr(3, 2) : std::string_view(); }
  // Case number: the sixth and seventh characters.
  constexpr std::string_view case_code() const { return size_ >= 7 ? view().substr(5, 2) : std::string_view(); }

  friend constexpr bool operator==(const ErrorCodeText& a, const ErrorCodeText& b) { return a.view() == b.view(); }

 private:
  constexpr void Push(char c) {
    if (size_ < chars_.size()) chars_[size_++] = c;
  }
  std::array<char, 24> chars_{};
  std::size_t size_ = 0;
};

// One catalogue definition; a plain value that is copied freely. The texts
// refer to constant storage.
struct Def {
  int status = 0;
  std::string_view code;
  ErrorCodeText error_code;
  std::string_view title;
  std::string_view message;
};

constexpr Def BuildWithTitle(int status, std::string_view module_code, std::string_view case_code,
                             std::string_view code, std::string_view title, std::string_view message) {
  return Def{status, code, ErrorCodeText(status, module_code, case_code), title, message};
}
constexpr Def Build(int status, std::string_view module_code, std::string_view case_code, std::string_view code,
                    std::string_view message) {
  return BuildWithTitle(status, module_code, case_code, code, TitleForStatus(status), message);
}

// Builders by module. DefByModule takes the module first.
constexpr Def DefGeneral(int status, std::string_view case_code, std::string_view code, std::string_view message) {
  return Build(status, "00", case_code, code, message);
}
constexpr Def DefAuth(int status, std::string_view case_code, std::string_view code, std::string_view message) {
  return Build(status, "01", case_code, code, message);
}
constexpr Def DefPIN(int status, std::string_view case_code, std::string_view code, std::string_view message) {
  return Build(status, "02", case_code, code, message);
}
constexpr Def DefHelicopter(int status, std::string_view case_code, std::string_view code, std::string_view message) {
  return Build(status, "03", case_code, code, message);
}
constexpr Def DefByModule(std::string_view module_code, int status, std::string_view case_code, std::string_view code,
                          std::string_view message) {
  return Build(status, module_code, case_code, code, message);
}
constexpr Def DefGeneralWithTitle(int status, std::string_view case_code, std::string_view code, std::string_view title,
                                  std::string_view message) {
  return BuildWithTitle(status, "00", case_code, code, title, message);
}
constexpr Def DefPINWithTitle(int status, std::string_view case_code, std::string_view code, std::string_view title,
                              std::string_view message) {
  return BuildWithTitle(status, "02", case_code, code, title, message);
}
constexpr Def DefHelicopterWithTitle(int status, std::string_view case_code, std::string_view code,
                                     std::string_view title, std::string_view message) {
  return BuildWithTitle(status, "03", case_code, code, title, message);
}
constexpr Def DefByModuleWithTitle(std::string_view module_code, int status, std::string_view case_code,
                                   std::string_view code, std::string_view title, std::string_view message) {
  return BuildWithTitle(status, module_code, case_code, code, title, message);
}

// One raised error for one answer. It owns copies of the definition's texts,
// so changing it never changes the catalogue. The writer fills an empty
// status, title and message in place.
class AppError final : public ErrorNode {
 public:
  AppError() = default;
  explicit AppError(const Def& def);

  int status = 0;
  std::string code;
  std::string error_code;
  std::string title;
  std::string message;
  std::any detail;                             // never sent
  std::optional<jsonapi::ErrorSource> source;  // sent as the error object's source
  std::optional<Error> cause;                  // never sent

  // "<code>: <message>", then ": <cause>" when there is one. For logs only.
  std::string Message() const override;
  std::shared_ptr<const ErrorNode> Unwrap() const override;
};

// A fresh AppError holding the definition's fields, without detail, source or cause.
std::shared_ptr<AppError> New(const Def& def);

// Sets cause on e and returns e; an absent e stays absent.
std::shared_ptr<AppError> WithCause(std::shared_ptr<AppError> e, Error cause);

}  // namespace kernel::apperrors
