/*
 * Fills in the codes of error objects and carries refusals as typed nodes inside an error. A table
 * lookup walks its rows in order, folds the text each one names and looks the winning code up in
 * the catalogue, while the general path skips the table and infers an entry from the status. A
 * refusal travels the other way: it is wrapped into an error, found again on the chain by its
 * type, and turned into an error object that still has no codes.
 */
#include "core/entity/errors.hpp"

#include <string_view>

#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace core::entity {

namespace {

std::string FoldedErrorText(std::string_view s) { return kernel::text::ToLowerASCII(kernel::text::TrimSpace(s)); }

// An object without a source leaves the text empty for a Pointer row. A phrase that trims to
// nothing is found in every text, so it makes its row match whatever the object says.
bool ErrorRowMatches(const ErrorRow& row, int status, const kernel::jsonapi::ErrorObject& o) {
  if (row.status != AnyStatus && row.status != status) return false;
  std::string_view text;
  switch (row.test) {
    case ErrorTest::Otherwise:
      return true;
    case ErrorTest::Title:
      text = o.title;
      break;
    case ErrorTest::Detail:
      text = o.detail;
      break;
    case ErrorTest::Pointer:
      if (o.source) text = o.source->pointer;
      break;
  }
  const std::string folded = FoldedErrorText(text);
  for (const auto& phrase : row.phrases) {
    if (folded.find(FoldedErrorText(phrase)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ErrorCode ChooseErrorCode(std::span<const ErrorRow> table, int status, const kernel::jsonapi::ErrorObject& object) {
  for (const auto& row : table) {
    if (!ErrorRowMatches(row, status, object)) continue;
    const kernel::apperrors::Def* def = row.code.empty() ? nullptr : kernel::apperrors::FindByCode(row.code);
    // The first match ends the search even when it yields no code, so later rows are not tried.
    if (!def) return {};
    return {std::string(def->code), std::string(def->error_code.view())};
  }
  return {};
}

kernel::jsonapi::ErrorObject General(int status, kernel::jsonapi::ErrorObject object) {
  if (!kernel::text::TrimSpace(object.code).empty() && !kernel::text::TrimSpace(object.error_code).empty()) {
    return object;
  }
  // Inferred before either field is written, so two blanks are filled from the same entry; a code
  // already present stays.
  const kernel::apperrors::Def def = kernel::apperrors::InferDef(status, object);
  if (kernel::text::TrimSpace(object.code).empty()) object.code = def.code;
  if (kernel::text::TrimSpace(object.error_code).empty()) object.error_code = def.error_code.view();
  return object;
}

void ApplyCodes(Codes codes, int status, std::vector<kernel::jsonapi::ErrorObject>& objects) {
  if (codes != Codes::General) return;
  for (auto& o : objects) o = General(status, std::move(o));
}

kernel::Result<void> WriteFamilyErrors(kernel::http::Response& res, const ErrorFamily& family, int status,
                                       std::vector<kernel::jsonapi::ErrorObject> objects) {
  return parts::WriteErrors(res, family, {}, status, std::move(objects));
}

kernel::jsonapi::ErrorObject Refusal::Object() const {
  kernel::jsonapi::ErrorObject o{.title = title, .detail = detail};
  // Without a pointer the source stays unset rather than holding an empty one.
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{pointer};
  return o;
}

kernel::Error Refuse(int status, std::string title, std::string detail, std::string pointer) {
  return kernel::Error(std::make_shared<Refusal>(status, std::move(title), std::move(detail), std::move(pointer)));
}

// The pointer is borrowed from the error's chain, so use it only while that error is alive.
const Refusal* AsRefusal(const kernel::Error& err) { return err.As<Refusal>(); }

}  // namespace core::entity
