/*
 * Turns the database's refusal of a missing parent row into a 422 answer by searching the server's
 * message for phrases made from column and table names. The caller builds the phrase table, the
 * mapper matches an error against it, and a small adapter gives the entity write path just the
 * error objects.
 */
#include "hems/relation_errors.hpp"

#include "kernel/database_error.hpp"
#include "kernel/text.hpp"

namespace hems {

namespace {

constexpr unsigned kNoReferencedRow = 1452;

kernel::jsonapi::ErrorObject ValidationError(std::string detail, std::string pointer) {
  kernel::jsonapi::ErrorObject object{.status = "422", .title = "Validation error", .detail = std::move(detail)};
  if (!pointer.empty()) object.source = kernel::jsonapi::ErrorSource{std::move(pointer)};
  return object;
}

}  // namespace

RelationFieldTable RelationFields(const std::vector<RelationField>& fields) {
  RelationFieldTable table;
  // A map keeps the first entry of a key: when two fields reference `lands`, the table phrase
  // answers for the one listed first.
  for (const auto& f : fields) {
    table.emplace("(`" + f.column + "`)", f.error);
    table.emplace("references `" + f.table + "`", f.error);
  }
  return table;
}

RelationErrorAnswer mapOperationRelationError(const kernel::Error& err, const RelationFieldTable& fields) {
  const auto* db = err.As<kernel::DatabaseError>();
  if (db == nullptr || db->number() != kNoReferencedRow) return {};
  const std::string message = kernel::text::ToLowerASCII(kernel::text::TrimSpace(db->Message()));
  // Keys come in sorted order and "(" sorts before "r", so the column phrases of RelationFields
  // are tried before its less exact table phrases.
  for (const auto& [key, field] : fields) {
    const std::string phrase = kernel::text::ToLowerASCII(kernel::text::TrimSpace(key));
    if (phrase.empty() || message.find(phrase) == std::string::npos) continue;
    return {.handled = true, .status = 422, .errors = {ValidationError(field.Detail, field.Pointer)}};
  }
  return {.handled = true, .status = 422, .errors = {ValidationError("referenced relation data was not found", "")}};
}

core::entity::WriteFailureMapper RelationWriteFailure(const RelationFieldTable& fields) {
  return [&fields](const kernel::Error& err) -> std::vector<kernel::jsonapi::ErrorObject> {
    auto answer = mapOperationRelationError(err, fields);
    if (!answer.handled) return {};
    return std::move(answer.errors);
  };
}

core::db::ForeignKey SetNullReference(std::string column, std::string table) {
  return {.columns = {std::move(column)},
          .ref_table = std::move(table),
          .on_update = core::db::FkAction::Cascade,
          .on_delete = core::db::FkAction::SetNull};
}

}  // namespace hems
