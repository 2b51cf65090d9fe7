#pragma once
// Turning failures into JSON:API error answers.
//
// Translate maps an error returned by a service or a store to a catalogue
// answer by module; Write sends one such answer; response::WriteErrors sends
// error objects a handler built itself after completing their code, error
// code and title from the catalogue. Delete refusals and the duty roster /
// air rescuer checklist answers have their own helpers below.
//
// Texts of internal failures (driver messages) never reach a client: the
// answer carries the catalogue's text and the cause goes to the log together
// with the request id.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/apperror.hpp"
#include "kernel/context.hpp"
#include "kernel/database_error.hpp"
#include "kernel/error.hpp"
#include "kernel/http/message.hpp"
#include "kernel/jsonapi.hpp"

// Error values of the identity service that the translation recognises. The
// identity service returns these very values; they are compared by identity.
namespace kernel::autherrors {

const Error& ErrInvalidToken();              // "invalid or expired token"
const Error& ErrInvalidCredentials();        // "invalid credentials"
const Error& ErrSecurityPINNotSet();         // "security pin is not set"
const Error& ErrSecurityPINLocked();         // "security pin is blocked"
const Error& ErrSecurityPINResetRequired();  // "security pin reset required"
const Error& ErrSecurityPINAttemptLimit();   // "security pin attempt limit reached"
const Error& ErrInvalidSecurityPIN();        // "invalid security pin"
const Error& ErrInvalidPINAction();          // "invalid or expired pin verification token"
const Error& ErrInvalidReauthMethod();       // "invalid reauth method"

}  // namespace kernel::autherrors

namespace kernel::apperrors {

// The catalogue answer for err under a two-digit module number: the answer
// of the mapping that module registered, else the general rules (a text that
// is not two characters, or a number nothing registered, goes straight to
// the general rules). Absent for an absent err; for a present err always an
// answer whose cause is err.
std::shared_ptr<AppError> Translate(std::string_view module, const std::optional<Error>& err);

// ---- the modules' own answers ----------------------------------------------
// A module whose answers name its own entities (helicopters, hospitals, the
// sign-in) registers a mapping under its number when start-up registers the
// module, before any request is served:
//
//   RegisterModuleTranslation({.module = "11", .map = EntityMapper({.not_found = &ErrHospitalNotFound, ...})});

// One MySQL error number and its answer.
struct MySQLAnswer {
  unsigned number;
  const Def* def;
};
// The general rules' answers by number.
std::span<const MySQLAnswer> GeneralMySQLAnswers();

// The module's answer for err, or nullptr to leave err to the general rules.
using ModuleMapper = std::function<const Def*(const Error& err)>;

// A module's entity answers, tried in this order: a missing record, a delete
// refused by references, the database failure's number (a number the list
// lacks is left to the general rules), a refused re-authentication method.
// nullptr where the module has no answer of its own.
struct EntityAnswers {
  const Def* not_found = nullptr;
  const Def* relation_delete = nullptr;
  std::vector<MySQLAnswer> mysql;
  const Def* reauth_method = nullptr;
};
ModuleMapper EntityMapper(EntityAnswers answers);

// Sentinel errors, matched along err's chain in order.
struct SentinelAnswer {
  const Error& (*sentinel)();
  const Def* def;
};
ModuleMapper SentinelMapper(std::vector<SentinelAnswer> answers);

struct ModuleTranslation {
  std::string module;  // two digits; empty (or no map): only the details below
  ModuleMapper map;
  // Details of the duplicate-entry answers of BuildServiceErrorObject by the
  // violated key (see DutyRosterDuplicateDetail).
  std::vector<std::pair<std::string, std::string>> duplicate_key_details;
};
// Installs the translation; a later one for the same number replaces it.
void RegisterModuleTranslation(const ModuleTranslation& translation);

// Sends e as a one-object error document with e's status (an absent e sends
// 500 "INTERNAL_SERVER_ERROR"). Fills e's empty status (500), title and
// message in place. The cause is never sent; a cause behind a 5xx answer or
// holding a database failure is logged with the request id of values.
Result<void> Write(http::Response& res, const std::shared_ptr<AppError>& e, const RequestValues* values = nullptr);

// The text of err for an answer that shows a failure's text: err's own
// message, or fallback when err holds a database failure, whose text is then
// logged with the request id of values instead of being sent.
std::string ClientErrorText(const Error& err, int status, std::string_view fallback,
                            const RequestValues* values = nullptr);
// fallback, with err's text logged with the request id of values: for
// answers that never show a failure's text.
std::string HiddenErrorText(const Error& err, int status, std::string_view fallback,
                            const RequestValues* values = nullptr);

// The definition that completes an error object sent with status.
Def InferDef(int status, const jsonapi::ErrorObject& object);

// Each object with its status set to status and an empty code, error code and
// title filled from InferDef. Same length and order.
std::vector<jsonapi::ErrorObject> EnrichErrorObjects(int status, std::vector<jsonapi::ErrorObject> objects);

// A delete refused because rows of other modules still refer to the row.
class DeleteConflictError final : public ErrorNode {
 public:
  explicit DeleteConflictError(std::vector<std::string> related_modules)
      : related_modules_(std::move(related_modules)) {}
  const std::vector<std::string>& RelatedModules() const { return related_modules_; }
  // "cannot delete this data because it is currently used by <a, b>. please
  // remove the relation first" ("by another module" when none is named).
  std::string Message() const override;

 private:
  std::vector<std::string> related_modules_;
};

// The names trimmed, empty ones dropped, repeats (ignoring case) dropped; the
// first spelling and the order are kept.
std::vector<std::string> CleanModules(const std::vector<std::string>& modules);

Error NewDeleteConflictError(const std::vector<std::string>& related_modules);
bool IsDeleteConflict(const Error& err);
// The DeleteConflictError along err's chain, or nullptr.
const DeleteConflictError* AsDeleteConflict(const Error& err);

// Answers a failed delete: 409 with the conflict text for a DeleteConflictError,
// else 400 "Delete failed" with the error's text (a database failure's text is
// replaced by "invalid request" and logged).
Result<void> WriteDeleteError(http::Response& res, const Error& err, const RequestValues* values = nullptr);

// The duty roster and air rescuer checklist answers: status and one error
// object with status text, title and detail (code, error code and source are
// left for the error writer to complete).
struct ServiceErrorAnswer {
  int status = 0;
  jsonapi::ErrorObject object;
};
ServiceErrorAnswer BuildServiceErrorObject(std::string_view title, const std::optional<Error>& err,
                                           std::string_view not_found_detail);

struct StatusDetail {
  int status = 0;
  std::string detail;
  bool operator==(const StatusDetail&) const = default;
};
// By the number of the database failure in err's chain; found is false (400
// with the trimmed fallback) when there is none.
struct DutyRosterMySQLMapping {
  StatusDetail answer;
  bool found = false;
};
DutyRosterMySQLMapping MapDutyRosterMySQLError(const Error& err, std::string_view fallback_detail);
// By keywords of the detail.
StatusDetail MapDutyRosterGenericError(std::string_view detail);
// The text of a duplicate-entry answer: the detail a module registered for
// the violated key named in the server's message, else "data conflict: a
// record with the same unique combination already exists".
std::string DutyRosterDuplicateDetail(std::string_view server_message);
// The key named by "Duplicate entry '...' for key '<key>'", without table
// qualifier and backquotes; empty when the message names none.
std::string MySQLDuplicateKey(std::string_view server_message);

}  // namespace kernel::apperrors

namespace kernel::response {

using jsonapi::Write;
using jsonapi::WriteWithMeta;

// Sends the objects, completed by EnrichErrorObjects, with status.
Result<void> WriteErrors(http::Response& res, int status, std::vector<jsonapi::ErrorObject> objects);

}  // namespace kernel::response
