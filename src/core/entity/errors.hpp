#pragma once
// The error answers of entities, as data: code tables, typed refusals and
// the choices of an ErrorFamily (core/entity/entity.hpp), with one evaluator
// that serves the frame and hand-written handlers alike.
//
// A code table is a list of rows tried in order; the first row that matches
// an error object gives its code and error code:
//
//   .errors = {.module = "23", .prefix = "PATIENT_DATA", .table = {
//       {400, e::Title, {"invalid json"}, "PATIENT_DATA_INVALID_JSON"},
//       {404, e::Otherwise, {}, "PATIENT_DATA_NOT_FOUND"},
//       {422, e::Detail, {"birth_date must be", "birth_date is"}, "PATIENT_DATA_BIRTH_DATE_INVALID"},
//       {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}}},
//
// A row matches when its status is the answer's (AnyStatus: every status)
// and, for Title, Detail or Pointer, that text of the object, trimmed and
// lower-cased, contains any of the phrases (no phrase: never); Otherwise
// always matches. The code is the row's, the error code the catalogue number
// of that code, also where the catalogue entry has another status than the
// answer (a 400 answered with a 422 entry carries the 422 number). A row whose
// code is empty or not in the catalogue gives no codes: the general entries
// of the answer's status apply (kernel::response::WriteErrors). Only an
// object's blank code and blank error code are filled.
//
// A hand-written handler answers through the same evaluator without a frame:
//
//   return core::entity::WriteFamilyErrors(ex.Res(), kFamily, 422, std::move(objects));
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"
#include "kernel/http/message.hpp"
#include "kernel/jsonapi.hpp"

namespace core::entity {

struct ErrorFamily;  // core/entity/entity.hpp

// ---- code tables ----

// A table row's status that every status matches.
inline constexpr int AnyStatus = 0;

// What a table row looks at.
enum class ErrorTest : std::uint8_t { Title, Detail, Pointer, Otherwise };
inline constexpr ErrorTest Title = ErrorTest::Title;          // the object's title
inline constexpr ErrorTest Detail = ErrorTest::Detail;        // its detail
inline constexpr ErrorTest Pointer = ErrorTest::Pointer;      // its source pointer
inline constexpr ErrorTest Otherwise = ErrorTest::Otherwise;  // nothing: the row always matches

struct ErrorRow {
  int status = AnyStatus;
  ErrorTest test = ErrorTest::Otherwise;
  std::vector<std::string> phrases;  // any one suffices
  std::string code;                  // a catalogue code; empty: the general entries
};

// A symbolic code and its catalogue number; both empty when none applies.
struct ErrorCode {
  std::string code;
  std::string error_code;
};

// The first matching row's code for an object answered with status.
ErrorCode ChooseErrorCode(std::span<const ErrorRow> table, int status, const kernel::jsonapi::ErrorObject& object);

// Where a family's codes come from.
enum class Codes : std::uint8_t {
  Family,   // the table, else the codes inferred from the prefix
  General,  // the general entries by status alone (INVALID_REQUEST, DATA_NOT_FOUND, VALIDATION_ERROR, ...)
};

// The object with the general entry of status as its code and error code
// (kernel::apperrors::InferDef of a code-less object), whatever the family's
// table says: a fixed general-code object.
//
//   return {e::General(422, parts::Invalid("category and name are required", "/data/attributes"))};
kernel::jsonapi::ErrorObject General(int status, kernel::jsonapi::ErrorObject object);

// Every object given the general codes of status when codes is General;
// unchanged otherwise.
void ApplyCodes(Codes codes, int status, std::vector<kernel::jsonapi::ErrorObject>& objects);

// Sends the objects with status through the family's evaluator (its table,
// else the prefix's inferred codes without field names) and the enriching
// writer: the error writer of hand-written handlers.
kernel::Result<void> WriteFamilyErrors(kernel::http::Response& res, const ErrorFamily& family, int status,
                                       std::vector<kernel::jsonapi::ErrorObject> objects);

// ---- typed refusals ----

// A refusal a hook or a store returns instead of a failure: the frame answers
// it exactly, with its status, title, detail and (when not empty) pointer;
// code and error code come from the family's table. Found anywhere along an
// error's chain; its text is the detail.
//
//   return kernel::Fail(e::Refuse(409, "Conflict", "base still has helicopters"));
class Refusal final : public kernel::ErrorNode {
 public:
  Refusal(int status, std::string title, std::string detail, std::string pointer)
      : status(status), title(std::move(title)), detail(std::move(detail)), pointer(std::move(pointer)) {}
  std::string Message() const override { return detail; }
  // The one error object of the answer (status left to the writer).
  kernel::jsonapi::ErrorObject Object() const;

  int status;
  std::string title;
  std::string detail;
  std::string pointer;
};

kernel::Error Refuse(int status, std::string title, std::string detail, std::string pointer = {});
// The Refusal along err's chain, or nullptr.
const Refusal* AsRefusal(const kernel::Error& err);

// ---- store failures ----

// Turns a failed create or update into field errors (a duplicate name, a
// foreign key naming a column); answered with the first object's status
// (422 when it has none). An empty list leaves the failure to the rules
// below.
//
//   .write_failure = [](const kernel::Error& err) -> std::vector<kernel::jsonapi::ErrorObject> {
//     if (kernel::DatabaseErrorNumber(err) != 1062) return {};
//     return {parts::Invalid("iso_code already exists", "/data/attributes/iso_code")};
//   },
using WriteFailureMapper = std::function<std::vector<kernel::jsonapi::ErrorObject>(const kernel::Error&)>;

// A store failure translated by the error catalogue under module
// (kernel::apperrors::Translate): the translation is the answer when its code
// is one of keep, else the family's entry for the failed step (the code its
// table gives "Create failed", ...); either entry is answered with its own
// status, code, error code and title and its message as detail.
//
//   .translate = {.module = "11", .keep = {"HOSPITAL_NOT_FOUND", "HOSPITAL_INVALID_PAYLOAD"}},
struct Translation {
  std::string module;  // empty: no translation
  std::vector<std::string> keep;
};

}  // namespace core::entity
