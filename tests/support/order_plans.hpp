#pragma once
// What the optimizer does with a list's page statement once its table is
// large: tables filled with synthetic rows from their own structure, and the
// EXPLAIN of a statement run with the values it was bound to.
//
//   testplans::FillTable(*pool_, ctx_, "flights", testplans::kFilledRows, ids);
//   for (const auto& s : testplans::SortedScans(testplans::Plan(*pool_, ctx_, sql, params))) ADD_FAILURE() <<
//   s.Describe();
//
// Why a few thousand rows do: the optimizer weighs an ordered index scan that
// stops after the page against a scan of the table and a sort by the rows it
// estimates (InnoDB's statistics, refreshed by ANALYZE TABLE). With 4,000
// rows a sort of the table already costs many times a page read off an
// index, so a plan that still sorts them has no index for the order, as it
// would have none at 100,000 rows; with a few dozen rows the optimizer may
// sort a table even though an index serves the order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "kernel/context.hpp"
#include "kernel/id.hpp"

namespace testplans {

inline constexpr int kFilledRows = 4000;

// One row of a statement's EXPLAIN.
struct PlanStep {
  std::string table;
  std::string key;  // the index it reads by, if any
  std::int64_t rows = 0;
  std::string extra;
  std::string Describe() const {
    return "~" + std::to_string(rows) + " rows of " + table + " by " + (key.empty() ? "no index" : key) + " (" + extra +
           ")";
  }
};

// The EXPLAIN of sql bound to params.
inline std::vector<PlanStep> Plan(core::db::Pool& pool, const kernel::Context& ctx, const std::string& sql,
                                  const core::db::Params& params) {
  std::vector<PlanStep> out;
  auto rows = pool.Query(ctx, "EXPLAIN " + sql, params);
  EXPECT_TRUE(rows.has_value()) << "EXPLAIN " << sql << ": " << rows.error().Message();
  if (!rows) return out;
  // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
  for (const auto& r : *rows) {
    out.push_back({.table = r.Get<std::string>(2),
                   .key = r.Get<std::string>(5),
                   .rows = r.IsNull(8) ? 0 : r.Get<std::int64_t>(8),
                   .extra = r.Get<std::string>(9)});
  }
  return out;
}

// The steps of the plan that sort at least min_rows rows of a table: a sort
// of a derived table (the page's ids, read off an index) or of the few rows
// an equality finds is no sort of the table.
inline std::vector<PlanStep> SortedScans(const std::vector<PlanStep>& plan, std::int64_t min_rows = kFilledRows / 10) {
  std::vector<PlanStep> out;
  for (const auto& step : plan) {
    if (step.table.starts_with("<") || step.extra.find("Using filesort") == std::string::npos) continue;
    if (step.rows >= min_rows) out.push_back(step);
  }
  return out;
}

// The value of a column of a synthetic row numbered `seq`, by its type: ids
// unique per row, or for a non-unique id column one of ids (every other row,
// so that the filters the lists bind find a good part of the table); texts
// and numbers that vary; dates and instants spread back from now; deleted_at
// set on one row in ten.
inline std::string FilledValue(const std::string& table, const std::string& column, const std::string& data_type,
                               std::int64_t length, const std::string& key, std::size_t shared_ids) {
  const std::string tag = "'" + table + "." + column + ".'";
  const std::string size = std::to_string(length > 0 ? length : 255);
  if (column == "deleted_at") return "IF(seq % 10 = 0, NOW(3), NULL)";
  if (column == "deleted_by") return "NULL";
  if (data_type == "binary" || data_type == "varbinary") {
    const std::string own = "LEFT(UNHEX(MD5(CONCAT(" + tag + ", seq))), " + size + ")";
    if (key == "PRI" || key == "UNI" || shared_ids == 0) return own;
    return "IF(seq % 2 = 0, (SELECT `v` FROM `filled_ids` WHERE `n` = (seq DIV 2) % " + std::to_string(shared_ids) +
           "), " + own + ")";
  }
  if (data_type == "char" || data_type == "varchar") return "LEFT(CONCAT('r', seq), " + size + ")";
  if (data_type.find("text") != std::string::npos) return "CONCAT('r', seq)";
  if (data_type.find("blob") != std::string::npos) return "'x'";
  if (data_type == "enum" || data_type == "set") return "1";
  if (data_type == "tinyint") return "seq % 2";
  if (data_type.find("int") != std::string::npos || data_type == "decimal" || data_type == "double" ||
      data_type == "float") {
    return "seq % 100";
  }
  if (data_type == "datetime" || data_type == "timestamp") return "NOW(3) - INTERVAL seq MINUTE";
  if (data_type == "date") return "CURDATE() - INTERVAL (seq % 1500) DAY";
  if (data_type == "time") return "SEC_TO_TIME(seq % 86400)";
  if (data_type == "year") return "2026";
  if (data_type == "json" || data_type == "longtext") return "'{}'";
  return "NULL";
}

// Adds rows synthetic rows to table (foreign keys and checks not enforced
// for them; rows that would repeat a unique key are left out), then
// refreshes its statistics. The non-unique id columns take the values of
// ids on every other row: the ids a list binds (its user, its base).
inline void FillTable(core::db::Pool& pool, const kernel::Context& ctx, const std::string& table, int rows,
                      const std::vector<kernel::Id>& ids) {
  auto columns = pool.Query(ctx,
                            "SELECT COLUMN_NAME, DATA_TYPE, COALESCE(CHARACTER_MAXIMUM_LENGTH, 0), COLUMN_KEY, EXTRA "
                            "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                            "ORDER BY ORDINAL_POSITION",
                            {table});
  ASSERT_TRUE(columns.has_value()) << columns.error().Message();
  ASSERT_FALSE(columns->empty()) << "no table " << table;
  std::string names, values;
  for (const auto& c : *columns) {
    const std::string extra = c.Get<std::string>(4);
    if (extra.find("GENERATED") != std::string::npos || extra.find("auto_increment") != std::string::npos) continue;
    if (!names.empty()) names += ", ", values += ", ";
    names += core::db::QuoteIdent(c.Get<std::string>(0));
    values += FilledValue(table, c.Get<std::string>(0), c.Get<std::string>(1), c.Get<std::int64_t>(2),
                          c.Get<std::string>(3), ids.size());
  }
  auto tx = core::db::Begin(ctx, pool);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto& db = **tx;
  (*tx)->AfterEnd("SET SESSION foreign_key_checks = 1, check_constraint_checks = 1");
  ASSERT_TRUE(db.Exec(ctx, "SET SESSION foreign_key_checks = 0, check_constraint_checks = 0").has_value());
  ASSERT_TRUE(db.Exec(ctx, "CREATE TEMPORARY TABLE IF NOT EXISTS `filled_ids` (`n` int PRIMARY KEY, `v` binary(16))")
                  .has_value());
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM `filled_ids`").has_value());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(
        db.Exec(ctx, "INSERT INTO `filled_ids` VALUES (?, ?)", {static_cast<std::int64_t>(i), ids[i]}).has_value());
  }
  const std::string insert = "INSERT IGNORE INTO " + core::db::QuoteIdent(table) + " (" + names + ") SELECT " + values +
                             " FROM seq_1_to_" + std::to_string(rows);
  auto inserted = db.Exec(ctx, insert);
  ASSERT_TRUE(inserted.has_value()) << insert << ": " << inserted.error().Message();
  ASSERT_TRUE(db.Exec(ctx, "DROP TEMPORARY TABLE `filled_ids`").has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  auto analyzed = pool.Query(ctx, "ANALYZE TABLE " + core::db::QuoteIdent(table));
  ASSERT_TRUE(analyzed.has_value()) << analyzed.error().Message();
}

}  // namespace testplans
