#pragma once
// The translation of a refused reference into a field error: the database
// refuses a row whose foreign key names no parent (MySQL 1452), and the HEMS
// records answer it as 422 on the request field that carried the id. Each
// caller hands in its own field table; the HEMS operations and the
// operational data share the translation.
//
//   static const hems::RelationFieldTable fields = hems::RelationFields({
//       {"land_id", "lands", {"/data/attributes/land_id", "land_id references data that does not exist"}},
//   });
//   auto answer = hems::mapOperationRelationError(err, fields);
//   if (answer.handled) return Write(answer.status, answer.errors);
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/db/table.hpp"
#include "core/entity/errors.hpp"
#include "kernel/error.hpp"
#include "kernel/jsonapi.hpp"

namespace hems {

// The answer for one refused foreign key: where in the request it points and
// what it says.
struct relationFieldError {
  std::string Pointer;  // a JSON pointer into the request
  std::string Detail;
};

// A phrase of the database's message to the field error it stands for.
using RelationFieldTable = std::map<std::string, relationFieldError, std::less<>>;

// One referencing column of a field table: the column, the parent table and
// the answer.
struct RelationField {
  std::string column;
  std::string table;
  relationFieldError error;
};

// The field table with the two keys of every field, both mapped to its
// answer: the column key "(`<column>`)" and the table key "references
// `<table>`". The server's 1452 message names the refused key's column in
// backticks inside parentheses and its parent table after REFERENCES, so
// either key finds the field.
RelationFieldTable RelationFields(const std::vector<RelationField>& fields);

struct RelationErrorAnswer {
  bool handled = false;  // false: the caller answers the error itself
  int status = 0;
  std::vector<kernel::jsonapi::ErrorObject> errors;
};

// A MySQL 1452 anywhere along err's chain answers 422 "Validation error":
// with the detail and pointer of the field-table entry whose key (trimmed,
// lower-cased, not empty) occurs in the server's message (trimmed and
// lower-cased), else "referenced relation data was not found" without a
// pointer (also for an empty table). Any other error is not handled.
RelationErrorAnswer mapOperationRelationError(const kernel::Error& err, const RelationFieldTable& fields);

// The write-failure mapper of an entity over its field table: the objects of
// mapOperationRelationError when it handles the error, else none (the frame
// answers the failure itself). fields must outlive the mapper.
core::entity::WriteFailureMapper RelationWriteFailure(const RelationFieldTable& fields);

// The foreign key of a reference column to table's id, ON UPDATE CASCADE
// and ON DELETE SET NULL.
core::db::ForeignKey SetNullReference(std::string column, std::string table);

}  // namespace hems
