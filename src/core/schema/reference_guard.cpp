/*
 * Guards deletes from two sides: a look before the statement and a translation of the server's
 * refusal after it. The look reads from information_schema which columns reference the table's id,
 * then probes each of them for the given id; the translation takes the child table out of the
 * server's message. Both end in the same kind of conflict error, with modules named after their
 * tables. A reference added after the look can still make the server refuse, and the translation
 * covers that case.
 */
#include "core/schema/reference_guard.hpp"

#include <regex>
#include <vector>

#include "kernel/database_error.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace core::schema {

namespace {

constexpr unsigned kRowIsReferenced = 1451;

// "... fails (`schema`.`child_table`, CONSTRAINT ...": captures the child table.
const std::regex& ReferencingTablePattern() {
  // Compiled once, on first use. In "fails (`app`.`order_items`, CONSTRAINT" group 1 is
  // order_items; the schema is matched but not captured.
  static const std::regex pattern(R"(fails \(`[^`]+`\.`([^`]+)`)");
  return pattern;
}

// A coarse filter where one word is enough; the server's error number decides afterwards.
bool MentionsConstraint(const kernel::Error& err) {
  const std::string text = kernel::text::ToLowerASCII(err.Message());
  for (const char* word : {"foreign key", "referenced", "constraint", "delete"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string ModuleNameFromTable(std::string_view table) {
  std::string name(kernel::text::TrimSpace(table));
  if (name.empty()) return "another module";
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

kernel::Result<void> EnsureNoReferenceBeforeDelete(const kernel::Context& ctx, core::db::Executor& db,
                                                   std::string_view table, const kernel::Id& id) {
  if (id.Empty() || kernel::text::TrimSpace(table).empty()) return {};

  auto references = db.Query(ctx,
                             "SELECT TABLE_NAME AS `table_name`, COLUMN_NAME AS `column_name` "
                             "FROM information_schema.KEY_COLUMN_USAGE "
                             "WHERE TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_SCHEMA = DATABASE() "
                             "AND REFERENCED_TABLE_NAME = ? AND REFERENCED_COLUMN_NAME = 'id'",
                             {std::string(table)});
  if (!references) return std::unexpected(references.error());

  std::vector<std::string> modules;
  for (const auto& row : *references) {
    const auto ref_table = row.Get<std::string>(0);
    const auto refColumn = row.Get<std::string>(1);
    // Identifiers come from the server's catalogue and are quoted.
    const std::string probe = "SELECT 1 FROM " + core::db::QuoteIdent(ref_table) + " WHERE " +
                              core::db::QuoteIdent(refColumn) + " = ? LIMIT 1";
    auto found = db.Query(ctx, probe, {id});
    if (!found) return std::unexpected(found.error());
    std::int64_t hit = 0;
    if (!found->empty()) hit = found->front().Get<std::int64_t>(0);
    // One entry per referencing column: a table with two columns that hold the id is added twice.
    if (hit == 1) modules.push_back(ModuleNameFromTable(ref_table));
  }
  if (modules.empty()) return {};
  return kernel::Fail(kernel::apperrors::NewDeleteConflictError(modules));
}

kernel::Error MapDeleteConstraintError(const kernel::Error& err) {
  // Keeps the module names of an error that is already a conflict.
  if (kernel::apperrors::IsDeleteConflict(err)) return err;
  if (!MentionsConstraint(err)) return err;
  const auto* server = err.As<kernel::DatabaseError>();
  if (server == nullptr || server->number() != kRowIsReferenced) return err;
  std::smatch match;
  // match holds iterators into this string, so it must live until match[1] is read.
  const std::string message = server->Message();
  if (std::regex_search(message, match, ReferencingTablePattern())) {
    return kernel::apperrors::NewDeleteConflictError({ModuleNameFromTable(match[1].str())});
  }
  // No table name found in the message: still a conflict, with an empty module list.
  return kernel::apperrors::NewDeleteConflictError({});
}

std::optional<kernel::Error> MapDeleteConstraintError(const std::optional<kernel::Error>& err) {
  if (!err) return std::nullopt;
  return MapDeleteConstraintError(*err);
}

}  // namespace core::schema
