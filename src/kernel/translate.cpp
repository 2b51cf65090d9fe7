/*
 * Turns internal failures into the error answers a client may see. Translate sorts a failure by
 * its dependency class, then asks the module's registered mapper, then the general rules, and
 * keeps the original as the cause; Write fills the gaps, logs a cause that must stay hidden and
 * sends the answer. The mappers and the texts for duplicate keys sit in one lock-guarded table, so
 * a module has to register before its own answers can apply. Delete refusals and duty roster
 * errors take separate paths that build JSON:API objects directly, and response::WriteErrors fills
 * in their missing codes.
 */
#include "kernel/translate.hpp"

#include "kernel/dependency.hpp"

#include <any>
#include <map>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <unordered_set>

#include "kernel/catalogue.hpp"
#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace kernel::autherrors {

// The static inside the function is built on the first call, so a sentinel can be used while other
// static objects are still being initialised, and each call returns the same object.
#define OSKREN_SENTINEL(name, text) \
  const Error& name() {             \
    static const Error err(text);   \
    return err;                     \
  }
OSKREN_SENTINEL(ErrInvalidToken, "invalid or expired token")
OSKREN_SENTINEL(ErrInvalidCredentials, "invalid credentials")
OSKREN_SENTINEL(ErrSecurityPINNotSet, "security pin is not set")
OSKREN_SENTINEL(ErrSecurityPINLocked, "security pin is blocked")
OSKREN_SENTINEL(ErrSecurityPINResetRequired, "security pin reset required")
OSKREN_SENTINEL(ErrSecurityPINAttemptLimit, "security pin attempt limit reached")
OSKREN_SENTINEL(ErrInvalidSecurityPIN, "invalid security pin")
OSKREN_SENTINEL(ErrInvalidPINAction, "invalid or expired pin verification token")
OSKREN_SENTINEL(ErrInvalidReauthMethod, "invalid reauth method")
#undef OSKREN_SENTINEL

}  // namespace kernel::autherrors

namespace kernel::apperrors {
namespace {

// ---------------------------------------------------------------------------
// Small text helpers

using kernel::text::Trimmed;

// The comparison is case-sensitive, so callers lower the text first and write the needles in lower
// case.
bool ContainsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The pointer form of any_cast gives nullptr on a type mismatch instead of throwing, so the stored
// value is tried as each string type in turn. A missing value, a null C string or another type
// gives an empty ID, which LogHiddenCause leaves out of the entry.
std::string RequestID(const RequestValues* values) {
  if (!values) return {};
  const std::any* v = values->Get("requestid");
  if (!v) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  if (const auto* s = std::any_cast<std::string_view>(v)) return std::string(*s);
  if (const auto* s = std::any_cast<const char*>(v)) return *s ? std::string(*s) : std::string();
  return {};
}

// The failure behind an answer whose text the client does not see.
void LogHiddenCause(const RequestValues* values, int status, std::string_view code, const Error& cause) {
  const auto& logger = log::Default();
  const auto level = status >= 500 ? log::Level::Error : log::Level::Warn;
  // Checked before the attributes are built, so a disabled level costs no request lookup and no
  // message text.
  if (!logger.Enabled(level)) return;
  std::vector<log::Attr> attrs;
  std::string request_id = RequestID(values);
  if (!request_id.empty()) attrs.emplace_back("request_id", std::move(request_id));
  attrs.emplace_back("status", status);
  if (!code.empty()) attrs.emplace_back("code", code);
  attrs.emplace_back("error", cause.Message());
  logger.Log(level, "error answer cause", attrs);
}

// A failure of the database or of another dependency: its text is the
// client library's or the server's, never the client's to see.
bool HoldsDatabaseError(const Error& err) { return dependency::HoldsDependencyFailure(err); }

bool IsContextError(const Error& err) { return err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()); }

// ---------------------------------------------------------------------------
// MySQL error numbers

constexpr unsigned kMySQLErrColumnCannotBeNull = 1048;
constexpr unsigned kMySQLErrDuplicateEntry = 1062;
// Neither this number nor 1213 has a row in kGeneralMySQL: Translate settles lock conflicts by
// their failure class, while kRosterTable answers both with 409.
constexpr unsigned kMySQLErrLockWaitTimeout = 1205;
constexpr unsigned kMySQLErrDeadlockFound = 1213;
constexpr unsigned kMySQLErrTruncatedWrongValue = 1292;
constexpr unsigned kMySQLErrIncorrectValue = 1366;
constexpr unsigned kMySQLErrFkParentStillReferenced = 1451;
constexpr unsigned kMySQLErrFkChildNotFound = 1452;
constexpr unsigned kMySQLErrCheckConstraintViolated = 3819;
constexpr unsigned kMySQLErrConstraintFailed = 4025;

// The general answer per number.
constexpr MySQLAnswer kGeneralMySQL[] = {
    {kMySQLErrColumnCannotBeNull, &ErrValidation},
    {kMySQLErrTruncatedWrongValue, &ErrValidation},
    {kMySQLErrIncorrectValue, &ErrValidation},
    {kMySQLErrCheckConstraintViolated, &ErrValidation},
    {kMySQLErrConstraintFailed, &ErrValidation},
    {kMySQLErrFkChildNotFound, &ErrValidation},
    {kMySQLErrDuplicateEntry, &ErrBusinessRuleFailed},
    {kMySQLErrFkParentStillReferenced, &ErrBusinessRuleFailed},
};

// The answer the table gives for the database failure in err's chain, or
// nullptr (no database failure, or a number the table lacks).
const Def* MapMySQLError(std::span<const MySQLAnswer> table, const Error& err) {
  // As searches the whole chain, so a wrapped database failure is found too. The first row with
  // the number wins, and nullptr lets the caller go on to its next rule.
  const auto* db = err.As<DatabaseError>();
  if (!db) return nullptr;
  for (const auto& row : table) {
    if (row.number == db->number()) return row.def;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Translation by module: the mappings the modules register

struct ModuleTable {
  // Lookups share this lock and registration takes it alone. The transparent std::less<> below
  // lets the maps be searched by string_view without building a string.
  std::shared_mutex mu;
  std::map<std::string, ModuleMapper, std::less<>> mappers;
  std::map<std::string, std::string, std::less<>> duplicate_key_details;
};

// Built on first use, so a module can register during static initialisation, whatever the order of
// the source files.
ModuleTable& Modules() {
  static ModuleTable table;
  return table;
}

// The mapper runs while the shared lock is held, so it must not call RegisterModuleTranslation,
// which needs the same lock exclusively. The Def it returns is read after the lock is released and
// therefore has to outlive the call.
const Def* MapModule(std::string_view module, const Error& err) {
  auto& table = Modules();
  std::shared_lock lock(table.mu);
  auto it = table.mappers.find(module);
  return it == table.mappers.end() ? nullptr : it->second(err);
}

// The last resort of Translate: it has an answer for whatever no earlier rule matched, ending in
// ErrInternal, so Translate never lacks a Def.
const Def& MapGeneral(const Error& err) {
  if (err.Is(ErrRecordNotFound())) return ErrDataNotFound;
  if (IsContextError(err)) return ErrInvalidRequest;
  if (const Def* d = MapMySQLError(kGeneralMySQL, err)) return *d;
  if (err.Is(autherrors::ErrInvalidReauthMethod())) return ErrValidation;
  return ErrInternal;
}

// The title Write gives an answer without one; unlike TitleForStatus it has
// no words of its own for 202 and 423.
std::string_view DefaultTitle(int status) {
  if (status == 202 || status == 423) return TitleForStatus(500);
  return TitleForStatus(status);
}

// ---------------------------------------------------------------------------
// Duty roster answers

struct RosterRow {
  unsigned number;
  int status;
  const char* detail;  // nullptr: by the violated key
};

// Kept apart from kGeneralMySQL because the roster answers differ: 1451 gives 422 here but
// ErrBusinessRuleFailed there. Only the duplicate entry leaves its detail open, to be chosen by
// key name.
constexpr RosterRow kRosterTable[] = {
    {kMySQLErrColumnCannotBeNull, 422, "required field must not be empty"},
    {kMySQLErrDuplicateEntry, 409, nullptr},
    {kMySQLErrLockWaitTimeout, 409, "request conflicted with another transaction; please retry"},
    {kMySQLErrDeadlockFound, 409, "request conflicted with another transaction; please retry"},
    {kMySQLErrTruncatedWrongValue, 422, "invalid date or time format"},
    {kMySQLErrIncorrectValue, 422, "invalid value for one of the fields"},
    {kMySQLErrFkParentStillReferenced, 422, "cannot delete data because it is still referenced"},
    {kMySQLErrFkChildNotFound, 422, "referenced data was not found"},
    {kMySQLErrCheckConstraintViolated, 422, "data violates one of the validation constraints"},
    {kMySQLErrConstraintFailed, 422, "data violates one of the validation constraints"},
};

// The group captures the key name: "Duplicate entry 'a-1' for key 'users.uq_email'" yields
// users.uq_email. The greedy .* runs to the last possible "for key", so quotes inside the
// duplicated value do not end the match early.
const std::regex& DuplicateKeyPattern() {
  static const std::regex re("Duplicate entry '.*' for key '([^']+)'", std::regex::ECMAScript | std::regex::icase);
  return re;
}

// Compiled at start-up rather than by the first request that needs it.
[[maybe_unused]] const std::regex& kDuplicateKeyPatternAtStart = DuplicateKeyPattern();

// The server's messages are at most 512 bytes. The regex engine recurses once
// per character, so a far longer text is not searched: it names no key.
constexpr std::size_t kMaxDuplicateMessage = 4096;

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<AppError> Translate(std::string_view module, const std::optional<Error>& err) {
  if (!err) return nullptr;
  // A failure of the server's own dependencies is never a refusal: no
  // module's table turns it into one.
  const dependency::Failure failure = dependency::Of(*err);
  if (failure == dependency::Failure::kUnavailable) return WithCause(New(ErrAuthServiceUnavailable), *err);
  if (failure == dependency::Failure::kOther) return WithCause(New(ErrInternal), *err);
  // Only a two-character module name is looked up; any other length goes straight to the general
  // rules. For a lock conflict the mapper's result stands only if its status is 409: a 422 or no
  // result becomes ErrAuthServiceUnavailable.
  const Def* def = module.size() == 2 ? MapModule(module, *err) : nullptr;
  // A lock conflict that remained answers the module's conflict answer, else 503.
  if (failure == dependency::Failure::kConflict && (!def || def->status != 409)) def = &ErrAuthServiceUnavailable;
  // The original error travels along as the cause, which is what Write inspects and logs.
  return WithCause(New(def ? *def : MapGeneral(*err)), *err);
}

// The span views a constant array of static storage, so it stays valid for the whole run.
std::span<const MySQLAnswer> GeneralMySQLAnswers() { return kGeneralMySQL; }

ModuleMapper EntityMapper(EntityAnswers answers) {
  return [answers = std::move(answers)](const Error& err) -> const Def* {
    // Returned even when not_found is null; Translate then falls back to MapGeneral, which answers
    // ErrDataNotFound for the same error.
    if (err.Is(ErrRecordNotFound())) return answers.not_found;
    // Comes before the MySQL numbers, so an error whose chain holds both a delete conflict and a
    // database failure gets the relation answer. Without relation_delete the number table still
    // has its chance.
    if (answers.relation_delete && IsDeleteConflict(err)) return answers.relation_delete;
    if (const Def* d = MapMySQLError(answers.mysql, err)) return d;
    if (answers.reauth_method && err.Is(autherrors::ErrInvalidReauthMethod())) return answers.reauth_method;
    return nullptr;
  };
}

// Rows are tried in order and the first match wins, so when an error can match two sentinels, the
// more specific one belongs first.
ModuleMapper SentinelMapper(std::vector<SentinelAnswer> answers) {
  return [answers = std::move(answers)](const Error& err) -> const Def* {
    for (const auto& row : answers) {
      if (err.Is(row.sentinel())) return row.def;
    }
    return nullptr;
  };
}

void RegisterModuleTranslation(const ModuleTranslation& translation) {
  auto& table = Modules();
  std::unique_lock lock(table.mu);
  // A later registration for the same module replaces the earlier mapper. With an empty module
  // name or no mapper, only the key details below are taken over.
  if (!translation.module.empty() && translation.map) table.mappers[translation.module] = translation.map;
  // The details of all modules share one map, so key names must be distinct across modules; for a
  // repeated key the last text stays.
  for (const auto& [key, detail] : translation.duplicate_key_details) table.duplicate_key_details[key] = detail;
}

Result<void> Write(http::Response& res, const std::shared_ptr<AppError>& e, const RequestValues* values) {
  // This shares the caller's object rather than copying it, so the defaults filled in below are
  // visible to the caller afterwards. A null error is answered as ErrInternal.
  const std::shared_ptr<AppError> answer = e ? e : New(ErrInternal);
  if (answer->status == 0) answer->status = 500;
  // The order matters: the title is derived from the status and the message from the title. With
  // all three unset the answer becomes 500 with the title for 500 in both places.
  if (answer->title.empty()) answer->title = DefaultTitle(answer->status);
  if (answer->message.empty()) answer->message = answer->title;
  // A 4xx answer with an ordinary cause is not logged; one caused by a dependency failure is,
  // because the client gets only the answer's message.
  if (answer->cause && (answer->status >= 500 || HoldsDatabaseError(*answer->cause))) {
    LogHiddenCause(values, answer->status, answer->code, *answer->cause);
  }
  jsonapi::ErrorObject object{
      std::to_string(answer->status), answer->code, answer->error_code, answer->title, answer->message, answer->source};
  return jsonapi::WriteErrors(res, answer->status, std::vector<jsonapi::ErrorObject>{std::move(object)});
}

// Looks for the best-matching Def from the surest sign to the weakest: code, error code, status,
// then words in the detail. EnrichErrorObjects takes only the code, error code and title from the
// result.
Def InferDef(int status, const jsonapi::ErrorObject& object) {
  if (!object.code.empty()) {
    if (const Def* d = FindByCode(object.code)) {
      Def def = *d;
      // The known code may be sent with a status other than its usual one, so the error code text
      // is rebuilt from the actual status and the Def's own module and case parts.
      def.status = status;
      def.error_code = ErrorCodeText(status, d->error_code.module_code(), d->error_code.case_code());
      return def;
    }
  }
  if (!object.error_code.empty()) {
    if (const Def* d = FindByErrorCode(object.error_code)) return *d;
  }
  switch (status) {
    case 400:
      return ErrInvalidRequest;
    case 401:
      return ErrUserUnauthorized;
    case 403:
      return ErrForbiddenAccess;
    case 404:
      return ErrDataNotFound;
    case 409:
      return ErrBusinessRuleFailed;
    case 422:
      return ErrValidation;
    case 429:
      return ErrPINAttemptLimitReached;
    default:
      break;
  }
  // Reached only for statuses the switch does not name. A 500 with "Record not found" thus gets
  // the code of ErrDataNotFound, though its status stays 500. The first matching word group wins.
  const std::string detail = text::ToLowerASCII(text::TrimSpace(object.detail));
  if (ContainsAny(detail, {"not found"})) return ErrDataNotFound;
  if (ContainsAny(detail, {"unauthorized"})) return ErrUserUnauthorized;
  if (ContainsAny(detail, {"forbidden"})) return ErrForbiddenAccess;
  if (ContainsAny(detail, {"validation", "invalid"})) return ErrValidation;
  return ErrInternal;
}

std::vector<jsonapi::ErrorObject> EnrichErrorObjects(int status, std::vector<jsonapi::ErrorObject> objects) {
  for (auto& object : objects) {
    // The status is overwritten so that the objects agree with the HTTP status; the other fields
    // are filled only when empty.
    object.status = std::to_string(status);
    const Def def = InferDef(status, object);
    if (object.code.empty()) object.code = def.code;
    if (object.error_code.empty()) object.error_code = def.error_code.view();
    if (object.title.empty()) object.title = def.title;
  }
  return objects;
}

// ---------------------------------------------------------------------------
// Delete refusals

std::vector<std::string> CleanModules(const std::vector<std::string>& modules) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& name : modules) {
    std::string trimmed = Trimmed(name);
    if (trimmed.empty()) continue;
    // Names that differ only in ASCII case count as one, and the first spelling and position are
    // kept: " Billing", "billing", "", "HR" gives "Billing", "HR".
    if (!seen.insert(text::ToLowerASCII(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string DeleteConflictError::Message() const {
  // Cleaning a list that NewDeleteConflictError already cleaned changes nothing. If no name
  // remains, the text speaks of "another module" instead of leaving a gap.
  const auto modules = CleanModules(related_modules_);
  if (modules.empty()) {
    return "cannot delete this data because it is currently used by another module. please remove the relation first";
  }
  std::string names;
  for (const auto& m : modules) {
    if (!names.empty()) names += ", ";
    names += m;
  }
  return "cannot delete this data because it is currently used by " + names + ". please remove the relation first";
}

Error NewDeleteConflictError(const std::vector<std::string>& related_modules) {
  return Error(std::make_shared<DeleteConflictError>(CleanModules(related_modules)));
}

// The pointer leads into err's chain, so it must not be used after err is gone.
const DeleteConflictError* AsDeleteConflict(const Error& err) { return err.As<DeleteConflictError>(); }

bool IsDeleteConflict(const Error& err) { return AsDeleteConflict(err) != nullptr; }

// An ordinary error shows its own text to the client; one that holds a dependency failure shows
// the fallback and leaves its text in the log.
std::string ClientErrorText(const Error& err, int status, std::string_view fallback, const RequestValues* values) {
  if (!HoldsDatabaseError(err)) return err.Message();
  return HiddenErrorText(err, status, fallback, values);
}

std::string HiddenErrorText(const Error& err, int status, std::string_view fallback, const RequestValues* values) {
  LogHiddenCause(values, status, "", err);
  return std::string(fallback);
}

// Both objects leave code and error code empty, and response::WriteErrors fills them by status:
// 409 from ErrBusinessRuleFailed, 400 from ErrInvalidRequest. The titles given here stay.
Result<void> WriteDeleteError(http::Response& res, const Error& err, const RequestValues* values) {
  if (const auto* conflict = AsDeleteConflict(err)) {
    return response::WriteErrors(res, 409, {jsonapi::ErrorObject{"409", "", "", "Conflict", conflict->Message(), {}}});
  }
  return response::WriteErrors(
      res, 400,
      {jsonapi::ErrorObject{
          "400", "", "", "Delete failed", ClientErrorText(err, 400, ErrInvalidRequest.message, values), {}}});
}

// ---------------------------------------------------------------------------
// Duty roster and air rescuer checklist answers

std::string MySQLDuplicateKey(std::string_view server_message) {
  // The match below keeps iterators into this string, so it has to be a named copy that lives as
  // long as the match.
  const std::string message = Trimmed(server_message);
  if (message.empty() || message.size() > kMaxDuplicateMessage) return {};
  std::smatch match;
  if (!std::regex_search(message, match, DuplicateKeyPattern())) return {};
  std::string key = Trimmed(match[1].str());
  // Drops a table prefix: users.uq_email becomes uq_email. A dot at the very end has no name after
  // it, so the key is then left whole.
  if (auto dot = key.rfind('.'); dot != std::string::npos && dot + 1 < key.size()) key = key.substr(dot + 1);
  const auto first = key.find_first_not_of('`');
  if (first == std::string::npos) return {};
  // A character other than a backtick is known to exist here, so the second search cannot fail.
  // For `uq_email` in backticks, first is 1 and last is 8, which gives 8 characters.
  return key.substr(first, key.find_last_not_of('`') - first + 1);
}

std::string DutyRosterDuplicateDetail(std::string_view server_message) {
  const std::string key = MySQLDuplicateKey(server_message);
  if (!key.empty()) {
    auto& table = Modules();
    std::shared_lock lock(table.mu);
    // The lookup is exact, case included, so modules must register the bare key name without table
    // or backticks. The text is copied while the lock is held.
    if (auto it = table.duplicate_key_details.find(key); it != table.duplicate_key_details.end()) return it->second;
  }
  return "data conflict: a record with the same unique combination already exists";
}

DutyRosterMySQLMapping MapDutyRosterMySQLError(const Error& err, std::string_view fallback_detail) {
  const auto* db = err.As<DatabaseError>();
  // Without a database failure found is false and the trimmed fallback is handed back, so that
  // BuildServiceErrorObject can judge it by its words.
  if (!db) return {{400, Trimmed(fallback_detail)}, false};
  // The database gone or refusing the server itself is the server's failure,
  // never a refused login, a missing right or a bad payload.
  switch (dependency::OfDatabaseError(err)) {
    case dependency::Failure::kUnavailable:
      return {{503, "service temporarily unavailable"}, true};
    case dependency::Failure::kOther:
      return {{500, "internal server error"}, true};
    default:
      break;
  }
  for (const auto& row : kRosterTable) {
    if (row.number != db->number()) continue;
    return {{row.status, row.detail ? std::string(row.detail) : DutyRosterDuplicateDetail(db->Message())}, true};
  }
  // An unlisted number still counts as found, which keeps the server's text away from the word
  // rules and out of the answer.
  return {{400, "invalid request payload"}, true};
}

// The groups are tested from top to bottom, so "invalid token, not allowed" gives 403, not 401.
// Matching uses the lowered copy while the answer keeps the original case. An empty text matches
// nothing and ends as 400 with the default detail.
StatusDetail MapDutyRosterGenericError(std::string_view detail) {
  const std::string text = Trimmed(detail);
  const std::string lower = text::ToLowerASCII(text);
  const auto or_default = [&](int status, std::string_view fallback) {
    return StatusDetail{status, text.empty() ? std::string(fallback) : text};
  };
  if (ContainsAny(lower, {"forbidden", "permission denied", "not allowed"})) return or_default(403, "forbidden");
  if (ContainsAny(lower, {"unauthorized", "invalid token", "authentication failed"})) {
    return or_default(401, "unauthorized");
  }
  if (ContainsAny(lower, {"too many requests", "rate limit"})) return or_default(429, "too many requests");
  if (ContainsAny(lower, {"conflict", "already exists", "duplicate"})) return or_default(409, "data conflict");
  // This answer and the next use fixed texts, so the wording of an internal failure is not passed
  // on.
  if (ContainsAny(lower, {"internal server error", "panic"})) return {500, "internal server error"};
  if (ContainsAny(lower, {"unavailable", "connection refused"})) return {503, "service temporarily unavailable"};
  return or_default(400, "invalid request payload");
}

// Builds the object without sending it; the caller gets the status beside it. Not-found and
// context errors are settled before the MySQL numbers, and the word rules come last.
ServiceErrorAnswer BuildServiceErrorObject(std::string_view title, const std::optional<Error>& err,
                                           std::string_view not_found_detail) {
  StatusDetail answer;
  if (!err) {
    // With no error to describe, the title also serves as the detail.
    answer = {400, std::string(title)};
  } else {
    const std::string fallback = Trimmed(err->Message());
    // Picks the preferred text, else the error's own, else the last resort. A blank
    // not_found_detail therefore shows the error's message, and "resource not found" appears only
    // if that is empty too.
    const auto first_non_empty = [&](std::string_view preferred, std::string_view last) {
      return std::string(!preferred.empty() ? preferred : !fallback.empty() ? std::string_view(fallback) : last);
    };
    if (err->Is(ErrRecordNotFound())) {
      answer = {404, first_non_empty(text::TrimSpace(not_found_detail), "resource not found")};
    } else if (err->Is(ErrCanceled())) {
      answer = {408, first_non_empty("", "request canceled")};
    } else if (err->Is(ErrDeadlineExceeded())) {
      answer = {408, first_non_empty("", "request timeout")};
    } else {
      auto mapped = MapDutyRosterMySQLError(*err, fallback);
      answer = mapped.found ? std::move(mapped.answer) : MapDutyRosterGenericError(mapped.answer.detail);
    }
  }
  // Code and error code stay empty; EnrichErrorObjects fills them if the object is sent through
  // response::WriteErrors.
  jsonapi::ErrorObject object;
  object.status = std::to_string(answer.status);
  object.title = std::string(title);
  object.detail = std::move(answer.detail);
  return {answer.status, std::move(object)};
}

}  // namespace kernel::apperrors

namespace kernel::response {

// Fills the blanks before sending. Write calls jsonapi::WriteErrors directly instead, so what it
// sends is not enriched.
Result<void> WriteErrors(http::Response& res, int status, std::vector<jsonapi::ErrorObject> objects) {
  return jsonapi::WriteErrors(res, status, apperrors::EnrichErrorObjects(status, std::move(objects)));
}

}  // namespace kernel::response
