#pragma once
// The entity frame's pieces that do not depend on the record type: body
// decoding, the first validation rules, SQL text, the answer documents and
// the error writer with its code inference (list parameters are in
// core/entity/lists.hpp).
// core/entity/frame.hpp puts them together per entity.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/errors.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/sortkey.hpp"

namespace core::entity::parts {

using kernel::jsonapi::ErrorObject;

// ---- request bodies ----

// What a decoder needs to know of one attribute (an empty name: not read).
struct AttributeSpec {
  std::string_view json;
  Kind kind = Kind::Text;
  // ---- field kinds and options (see Field) ----
  int bits = 64;             // integers: the width
  bool is_unsigned = false;  // integers: no negative values
  bool skip = false;         // Hidden: not decoded at all
  bool trim = true;
  bool required = false;
  bool blank_refused = false;
  bool clears_on_null = false;  // an update's null clears the field
  std::int64_t scale = 1;       // integers: stored = given * scale
  std::string_view message;     // the field's own refusal text
  const std::function<std::string(std::string_view)>* normalize = nullptr;
};

// A JSON:API body decoded: data.type, data.id and one input per attribute
// spec, in spec order. A missing data or attributes object reads as one whose
// members are all absent.
struct Body {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::vector<Decoded> inputs;
};

// The body, or the decoder's message when it is not JSON or does not have
// the shape (a member of the wrong JSON type, a number that is not an
// integer of the field's width and sign or, for a real, beyond a double's
// range, a list holding other than texts).
kernel::Result<Body> DecodeBody(std::string_view text, std::span<const AttributeSpec> specs);

// The field's own checks of a given member, which they prepare for setting:
// texts trimmed and normalised, a required text left blank refused ("<name>
// is required" on create, "<name> cannot be empty" on update), a reference
// that is not UUID text (or blank, when refused) "<name> is invalid UUID",
// instants, dates and clock times parsed (refused by their kind's text),
// seconds scaled. A refusal carries the field's own message when it has one.
std::optional<ErrorObject> PrepareInput(const AttributeSpec& spec, Decoded& in, Write write);

// The failures of one field's validator rules on its member as sent: on a
// create an absent or null member is the empty value of its kind, on an
// update an empty optional.
void CheckRules(const AttributeSpec& spec, const kernel::validation::detail::Plan& plan, const Decoded& in, Write write,
                std::vector<ErrorObject>& failures);

// The 422 "Validation error" object "<name> is <rule>" at
// "/data/attributes/<name>", as the declarative validator writes it.
ErrorObject RuleFailure(std::string_view name, std::string_view rule);
// A 422 "Validation error" object with this detail and pointer.
ErrorObject Invalid(std::string detail, std::string pointer);

// data.type: "type is required" when absent or empty, "type is oneof" when
// neither "<type>_<action>" nor "<type>".
std::optional<ErrorObject> CheckType(const std::optional<std::string>& type, std::string_view entity_type,
                                     std::string_view action);

// Trims ASCII white space on both sides (the JSON decoder's notion of blank).
std::string Trim(std::string_view s);

// ---- list and datatable parameters: core/entity/lists.hpp ----

// ---- SQL ----

// "(<e1> LIKE ? OR <e2> LIKE ?)" with "%<text>%" bound to each; nothing for
// an empty text. The text keeps its own wildcards.
void AddSearch(Condition& where, std::span<const std::string> expressions, std::string_view text);

// The Catalog columns order, served by an index. ActivePositiveSortClauses
// gives four terms; the second and third are CASE expressions, which no index
// can serve, so the frame's table stores each as a generated column (named
// kCatalogBucket and kCatalogSortKey, expressions below) and orders by the
// columns instead: the very same order, term by term.
inline constexpr std::string_view kCatalogBucket = "catalog_bucket";
inline constexpr std::string_view kCatalogSortKey = "catalog_sortkey";
// 0 for an active row with a set, non-negative sort key, else 1.
std::string CatalogBucketExpression(std::string_view active, std::string_view sortkey);
// Such a row's sort key, else NULL.
std::string CatalogSortKeyExpression(std::string_view active, std::string_view sortkey);
// "<active> DESC, catalog_bucket ASC, catalog_sortkey ASC|DESC, <fallback> ASC",
// the two generated columns prefixed with "<qualifier>." when one is given.
std::string CatalogOrder(std::string_view active, std::string_view fallback, bool descending,
                         std::string_view qualifier = {});

// The four result columns that carry a row's authors' names, appended to the
// SELECT list of table's rows: the first and last names of the users rows of
// created_by and of updated_by (NULL when there is none).
std::string AuthorColumns(std::string_view table);

// ---- answers ----

// Resource text: {"type":...,"id":...,"attributes":{ then the caller's
// attributes, then Close. The id is left out when empty.
void OpenResource(std::string& out, std::string_view type, const Id& id);
void CloseResource(std::string& out);

// Sends {"data":<data>} or {"data":<data>,"meta":<meta>} (texts already JSON).
void SendDocument(kernel::http::Response& res, int status, std::string_view data, std::string_view meta = {});
// {"data":{"type":"<type>_delete","attributes":{"deleted":true}}}.
void SendDeleted(kernel::http::Response& res, std::string_view type);

// What a resource shows for its created_by and updated_by.
struct Authors {
  std::string created_by;
  std::string updated_by;
};
// The names read with row r by AuthorColumns from position at, by the name
// lookup's rule (kernel::userctx::DisplayName); "" for an empty id.
Authors ReadAuthors(const core::db::Row& row, std::size_t at, const Record& r);
// The id texts; "" for an empty id.
Authors AuthorIds(const Record& r);

// A refusal that a handler answers inside a write's transaction, which the
// refusal must roll back:
//
//   parts::AnsweredInside refused;
//   auto done = core::db::WithRowLocked(ex.Ctx(), pool, "helicopters", id, [&](const kernel::Context& tx) {
//     if (...) return refused.Refuse(WriteNotFound(ex));   // rolls back
//     ...
//   });
//   if (refused) return refused.Answer();
class AnsweredInside {
 public:
  // Keeps answer (the handler's result of writing it) and gives the error
  // that rolls the transaction back.
  kernel::Result<void> Refuse(kernel::Result<void> answer) {
    answer_ = std::move(answer);
    return kernel::Fail("refused and answered");
  }
  // Whether a refusal was answered.
  explicit operator bool() const { return answer_.has_value(); }
  // The kept answer, for the handler to return.
  kernel::Result<void> Answer() { return std::move(*answer_); }

 private:
  std::optional<kernel::Result<void>> answer_;
};

// ---- errors ----

// The code and error code of an error object of this family, by status and
// the words of title and detail (first match wins): 400 by title (invalid
// json, create/update/delete/list failed, else invalid payload), 404 not
// found, 409 relation delete error, 422 by detail (uuid is invalid or
// "<param> is invalid UUID" of the path parameter, id is required, id does
// not match, at least one attribute, "<field> is required" or "<field>
// cannot be empty" of a required field, "<field> is invalid" of a reference
// field, else invalid payload); anything else the internal error.
// Codes are looked up in the error catalogue; a code the catalogue lacks
// gives the family's invalid payload entry, and without that one both stay
// empty for the enriching writer's general entries.
using InferredCode = ErrorCode;
struct FamilyFields {
  std::vector<std::string> required;    // json names of required fields
  std::vector<std::string> references;  // json names of reference fields
  std::string param = "uuid";           // the path parameter: "<param> is invalid UUID" is the invalid uuid
};
InferredCode InferErrorCode(const ErrorFamily& family, const FamilyFields& fields, int status, std::string_view title,
                            std::string_view detail);

// The family's code of an object answered with status: by its table
// (ChooseErrorCode), else inferred (InferErrorCode; a family without a prefix
// infers nothing); none for a family of general codes.
ErrorCode FamilyCode(const ErrorFamily& family, const FamilyFields& fields, int status, const ErrorObject& object);

// Whether the answers of the exchange's route carry the general codes: the
// family's codes are General, or the route is one of its general_routes.
bool GeneralCodes(const ErrorFamily& family, const kernel::http::Exchange& ex);

// The entity's error writer: every object's status set to status, an empty
// code or error code filled from FamilyCode, then sent through the enriching
// response::WriteErrors.
kernel::Result<void> WriteErrors(kernel::http::Response& res, const ErrorFamily& family, const FamilyFields& fields,
                                 int status, std::vector<ErrorObject> objects);

// A failed store call, in this order: a Refusal along the cause's chain is
// answered exactly; a failed create or update (suffix "CREATE_FAILED" or
// "UPDATE_FAILED") that the family's write_failure maps to field errors is
// answered with those; with a translation, the kept translation or the
// family's entry for the step, as the entry says; else 400 <title> with the
// catalogue's message of the family's code for the step (the table's code for
// <title>, without a table "<prefix>_<suffix>"; "invalid request" when there
// is none) as detail. A failure is logged with the request id, never sent.
kernel::Result<void> WriteStoreFailure(kernel::http::Exchange& ex, const ErrorFamily& family,
                                       const FamilyFields& fields, std::string_view title, std::string_view suffix,
                                       const kernel::Error& cause);

}  // namespace core::entity::parts
