#pragma once
// A database in which every table holds rows: the whole application's
// tables seeded from information_schema, so that a new table is seeded
// without a word here. Every column gets a value of its type (ids, texts,
// numbers, the days of January 2026), the soft-delete columns stay NULL, and
// every foreign key then points the k-th row at the k-th row of the table it
// names; rows from `referenced` on keep the fresh id they were given, which
// names no row, so that no row points at them: rows a delete may remove. SeedUndeclaredLinks sets the
// few links the schema does not declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/handle.hpp"
#include "kernel/uuid.hpp"

namespace testenv {

namespace db = core::db;
using kernel::Id;

inline constexpr int kSeededRows = 20;

struct Column {
  std::string name;
  std::string data_type;
  std::string column_type;
  bool nullable = false;
  bool has_default = false;
  bool generated = false;
  std::int64_t length = 0;
  bool json = false;
};

inline std::string Day(int k) {
  char text[24];  // room for any int, which the warning counts
  std::snprintf(text, sizeof text, "2026-01-%02d", k + 1);
  return text;
}

// The value of column c in the k-th seeded row; none leaves it to its
// default (or NULL).
inline std::optional<db::Param> ValueOf(const Column& c, int k, const std::string& table) {
  if (c.generated || c.name == "deleted_at" || c.name == "deleted_by") return std::nullopt;
  // A NOT NULL column with a default keeps it: flags and states as the
  // writers leave them.
  if (!c.nullable && c.has_default && c.name != "created_at" && c.name != "updated_at") return std::nullopt;
  const std::string& t = c.data_type;
  if (t == "binary" && c.length == 16) return db::Param(kernel::uuidv7::MustNew());
  if (c.json) return db::Param(std::string("{}"));
  if (t == "varchar" || t == "char" || t.ends_with("text")) {
    std::string text = c.name.find("email") != std::string::npos ? table + std::to_string(k) + "@x.test"
                                                                 : c.name + " " + std::to_string(k) + " " + table;
    if (c.length > 0 && static_cast<std::int64_t>(text.size()) > c.length) {
      text = std::to_string(k) + text.substr(0, static_cast<std::size_t>(c.length) - std::to_string(k).size());
    }
    return db::Param(text);
  }
  if (t == "enum") {
    const auto open = c.column_type.find('\'');
    const auto close = c.column_type.find('\'', open + 1);
    return db::Param(c.column_type.substr(open + 1, close - open - 1));
  }
  if (t == "tinyint") return db::Param(std::int64_t{c.name == "active" || c.name == "is_active" ? 1 : 0});
  if (t == "int" || t == "bigint" || t == "smallint" || t == "mediumint" || t == "decimal" || t == "double" ||
      t == "float") {
    return db::Param(std::int64_t{k + 1});
  }
  if (t == "date") return db::Param(Day(k));
  if (t == "datetime" || t == "timestamp") return db::Param(Day(k) + " 10:00:00");
  if (t == "time") return db::Param(std::string("08:00:00"));
  if (t.ends_with("blob") || t == "binary" || t == "varbinary") return db::Param(std::string("x"));
  return std::nullopt;
}

struct Seeded {
  std::vector<std::string> refused;             // the tables the database refused rows of, with why
  std::map<std::string, std::vector<Id>> rows;  // the ids made, by table, in row order
};

// Fills every table that has an id column with kSeededRows rows and points their
// foreign keys at seeded rows. Tables whose rows the database refuses stay
// as they are.
inline Seeded SeedEveryTable(const kernel::Context& ctx, const std::shared_ptr<db::Pool>& pool,
                             std::size_t referenced = kSeededRows) {
  std::vector<std::string> refused;
  std::map<std::string, std::vector<Id>> seeded;  // by table, in row order
  auto done =
      db::Handle(pool).Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
        auto& x = in.Get(tx);
        auto columns =
            x.Query(tx,
                    "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE, c.COLUMN_TYPE, c.IS_NULLABLE, "
                    "c.COLUMN_DEFAULT IS NOT NULL, c.EXTRA, COALESCE(c.CHARACTER_MAXIMUM_LENGTH, "
                    "c.NUMERIC_PRECISION, 0) "
                    "FROM information_schema.COLUMNS c JOIN information_schema.TABLES t ON "
                    "t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME AND t.TABLE_TYPE = "
                    "'BASE TABLE' WHERE c.TABLE_SCHEMA = DATABASE() ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION");
        if (!columns) return std::unexpected(columns.error());
        // The JSON columns are those a json_valid check names. Read in one
        // go: a check looked up per column costs minutes on a server busy
        // with other tests' tables.
        auto checks = x.Query(tx,
                              "SELECT TABLE_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
                              "WHERE CONSTRAINT_SCHEMA = DATABASE()");
        if (!checks) return std::unexpected(checks.error());
        std::map<std::string, std::string> clauses;  // by table, all its checks
        for (const auto& r : *checks) clauses[r.Get<std::string>(0)] += r.Get<std::string>(1);
        std::map<std::string, std::vector<Column>> tables;
        for (const auto& r : *columns) {
          const std::string extra = r.Get<std::string>(6);
          const std::string table = r.Get<std::string>(0);
          const std::string name = r.Get<std::string>(1);
          const auto clause = clauses.find(table);
          tables[table].push_back(Column{
              .name = name,
              .data_type = r.Get<std::string>(2),
              .column_type = r.Get<std::string>(3),
              .nullable = r.Get<std::string>(4) == "YES",
              .has_default = r.Get<std::int64_t>(5) != 0,
              .generated =
                  extra.find("GENERATED") != std::string::npos || extra.find("auto_increment") != std::string::npos,
              .length = r.Get<std::int64_t>(7),
              .json =
                  clause != clauses.end() && clause->second.find("json_valid(`" + name + "`)") != std::string::npos});
        }
        if (auto off = x.Exec(tx, "SET FOREIGN_KEY_CHECKS = 0"); !off) return std::unexpected(off.error());
        for (const auto& [table, cols] : tables) {
          const bool has_id = std::any_of(cols.begin(), cols.end(),
                                          [](const Column& c) { return c.name == "id" && c.data_type == "binary"; });
          if (!has_id) continue;
          for (int k = 0; k < kSeededRows; ++k) {
            std::string names, marks;
            db::Params values;
            Id id;
            for (const auto& c : cols) {
              if (c.name == "id") id = kernel::uuidv7::MustNew();
              auto v = c.name == "id" ? std::optional<db::Param>(id) : ValueOf(c, k, table);
              if (!v) continue;
              names += (names.empty() ? "" : ", ") + db::QuoteIdent(c.name);
              marks += marks.empty() ? "?" : ", ?";
              values.push_back(std::move(*v));
            }
            auto row = x.Exec(tx, "INSERT INTO " + db::QuoteIdent(table) + " (" + names + ") VALUES (" + marks + ")",
                              std::move(values));
            if (!row) {
              refused.push_back(table + ": " + row.error().Message());
              break;
            }
            seeded[table].push_back(id);
          }
        }
        auto keys = x.Query(tx,
                            "SELECT TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM "
                            "information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
                            "REFERENCED_TABLE_NAME IS NOT NULL AND REFERENCED_TABLE_NAME <> TABLE_NAME");
        if (!keys) return std::unexpected(keys.error());
        for (const auto& r : *keys) {
          const auto rows = seeded.find(r.Get<std::string>(0));
          const auto targets = seeded.find(r.Get<std::string>(2));
          if (rows == seeded.end() || targets == seeded.end() || r.Get<std::string>(3) != "id") continue;
          for (std::size_t k = 0; k < rows->second.size() && k < targets->second.size() && k < referenced; ++k) {
            auto set = x.Exec(tx,
                              "UPDATE " + db::QuoteIdent(r.Get<std::string>(0)) + " SET " +
                                  db::QuoteIdent(r.Get<std::string>(1)) + " = ? WHERE `id` = ?",
                              {targets->second[k], rows->second[k]});
            if (!set)
              refused.push_back(r.Get<std::string>(0) + "." + r.Get<std::string>(1) + ": " + set.error().Message());
          }
        }
        if (auto on = x.Exec(tx, "SET FOREIGN_KEY_CHECKS = 1"); !on) return std::unexpected(on.error());
        return {};
      });
  EXPECT_TRUE(done.has_value()) << done.error().Message();
  return {std::move(refused), std::move(seeded)};
}

// Deletes the seeded rows past the first n of every table.
inline void KeepFirstRows(const kernel::Context& ctx, const std::shared_ptr<db::Pool>& pool, const Seeded& seeded,
                   std::size_t n) {
  auto done =
      db::Handle(pool).Transact(ctx, [&](const kernel::Context& tx, const db::Handle& in) -> kernel::Result<void> {
        auto& x = in.Get(tx);
        if (auto off = x.Exec(tx, "SET FOREIGN_KEY_CHECKS = 0"); !off) return std::unexpected(off.error());
        for (const auto& [table, ids] : seeded.rows) {
          if (ids.size() <= n) continue;
          const std::vector<Id> past(ids.begin() + static_cast<std::ptrdiff_t>(n), ids.end());
          auto gone = x.Exec(tx, "DELETE FROM " + db::QuoteIdent(table) + " WHERE `id` IN (?)", {db::In(past)});
          if (!gone) return std::unexpected(gone.error());
        }
        if (auto on = x.Exec(tx, "SET FOREIGN_KEY_CHECKS = 1"); !on) return std::unexpected(on.error());
        return {};
      });
  EXPECT_TRUE(done.has_value()) << done.error().Message();
}


// The links the schema leaves undeclared: the bases are active HEMS bases,
// and the k-th roster is on the k-th base, names the k-th flight and has a
// doctor, so that the grouped views list every roster with its parts.
inline void SeedUndeclaredLinks(const kernel::Context& ctx_, const std::shared_ptr<db::Pool>& pool_) {
  std::vector<std::string> fixtures = {
      "UPDATE `bases` SET `base_category_id` = (SELECT `id` FROM `base_categories` WHERE `key` = 'hems'), "
      "`is_active` = 1",
      "INSERT INTO `duty_roster_crews` (`id`, `roster_id`, `user_id`, `role_code`) SELECT "
      "UNHEX(REPLACE(UUID(), '-', '')), `id`, (SELECT MIN(`id`) FROM `users`), 'doctor' FROM `duty_rosters`",
      // The seeded roles have no creator, and come first in the default
      // order; a role made through the routes names one, and so does every
      // role here, so that both pages name their creators.
      "UPDATE `roles` SET `created_by` = (SELECT MIN(`id`) FROM `users`) WHERE `created_by` IS NULL",
  };
  for (const auto& [table, column, target] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"duty_rosters", "base_id", "bases"}, {"duty_rosters", "flight_id", "flights"}}) {
    fixtures.push_back("UPDATE `" + table + "` r JOIN (SELECT `id`, ROW_NUMBER() OVER (ORDER BY `id`) AS n FROM `" +
                       table +
                       "`) a ON a.`id` = r.`id` JOIN (SELECT `id`, ROW_NUMBER() OVER (ORDER BY `id`) AS n "
                       "FROM `" +
                       target + "`) t ON t.n = a.n SET r.`" + column + "` = t.`id`");
  }
  for (const auto& sql : fixtures) {
    auto done = pool_->Exec(ctx_, sql);
    EXPECT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }
}

}  // namespace testenv
