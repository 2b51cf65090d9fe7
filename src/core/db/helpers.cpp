// Statement text from identifiers named in code, and the timestamped
// insert/update helpers.
#include <algorithm>

#include "core/db/db.hpp"

namespace core::db {

// One object built on first use and shared by the whole process, so the returned reference stays
// valid between calls.
const kernel::Error& ErrDuplicatedKey() {
  static const kernel::Error err("duplicated key not allowed");
  return err;
}

const kernel::Error& ErrInvalidData() {
  static const kernel::Error err("unsupported data");
  return err;
}

const kernel::Error& ErrInvalidDB() {
  static const kernel::Error err("invalid db");
  return err;
}

// A backtick inside the name is doubled, so it cannot end the quoted identifier: a`b becomes
// `a``b`.
std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char ch : name) {
    if (ch == '`') out.push_back('`');
    out.push_back(ch);
  }
  out.push_back('`');
  return out;
}

// Three gives "?, ?, ?" and zero gives an empty string.
std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

kernel::Result<ExecResult> Insert(const kernel::Context& ctx, Executor& db, std::string_view table,
                                  std::vector<std::string> columns, std::vector<Params> rows,
                                  const InsertOptions& options, std::source_location where) {
  // VALUES needs at least one tuple, so an empty batch succeeds here without a statement.
  if (rows.empty()) return ExecResult{};
  const std::size_t given = columns.size();
  for (const auto& row : rows) {
    // The values are bound by position from one flat list; a row of another length would shift all
    // later values into wrong columns.
    if (row.size() != given)
      return kernel::Fail("insert into " + std::string(table) + ": row does not match the columns");
  }
  if (options.timestamps) {
    // Read once, so both stamps are equal in all rows of the batch.
    const TimePoint now = NowUTC();
    for (const char* stamp : {"created_at", "updated_at"}) {
      // A stamp column named by the caller keeps the caller's values. Otherwise the column and one
      // value per row are added together, which keeps the widths equal.
      if (std::find(columns.begin(), columns.end(), stamp) != columns.end()) continue;
      columns.emplace_back(stamp);
      for (auto& row : rows) row.emplace_back(now);
    }
  }
  std::string sql = options.verb + " INTO " + QuoteIdent(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + QuoteIdent(columns[i]);
  sql += ") VALUES ";
  const std::string tuple = "(" + Placeholders(columns.size()) + ")";
  Params flat;
  flat.reserve(rows.size() * columns.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    sql += (r ? ", " : "") + tuple;
    // Row after row, in the order of the placeholders: two rows of three columns give "(?, ?, ?),
    // (?, ?, ?)" and six parameters.
    for (auto& p : rows[r]) flat.push_back(std::move(p));
  }
  if (!options.tail.empty()) sql += " " + options.tail;
  return db.Exec(ctx, sql, std::move(flat), where);
}

kernel::Result<ExecResult> Update(const kernel::Context& ctx, Executor& db, std::string_view table,
                                  std::vector<std::pair<std::string, Param>> values, std::string_view condition,
                                  Params conditionParams, bool stampUpdatedAt, std::source_location where) {
  if (stampUpdatedAt &&
      std::none_of(values.begin(), values.end(), [](const auto& v) { return v.first == "updated_at"; })) {
    values.emplace_back("updated_at", NowUTC());
  }
  // Reached with no values only when stampUpdatedAt is false, since the stamp would have filled
  // the list.
  if (values.empty()) return ExecResult{};
  std::string sql = "UPDATE " + QuoteIdent(table) + " SET ";
  Params params;
  for (std::size_t i = 0; i < values.size(); ++i) {
    sql += (i ? ", " : "") + QuoteIdent(values[i].first) + " = ?";
    params.push_back(std::move(values[i].second));
  }
  sql += " WHERE ";
  // The condition goes in as written, so it must be non-empty SQL with one '?' for each entry of
  // conditionParams.
  sql += condition;
  // These follow the SET values because their placeholders come later in the text.
  for (auto& p : conditionParams) params.push_back(std::move(p));
  return db.Exec(ctx, sql, std::move(params), where);
}

}  // namespace core::db
