// The statements a list runs do not grow with its rows: the whole
// application over a database in which every table holds rows, each list of
// the route table asked for 5 rows and for 20 (a page size for the paged
// lists, the days in range for the grouped views). The statement observer
// counts the same statements for both, for every list: a read per row shows
// as 15 more.
//
// The rows are made from information_schema, so that a new table is seeded
// without a word here: every column gets a value of its type (ids, texts,
// numbers, the days of January 2026), the soft-delete columns stay NULL, and
// every foreign key then points the k-th row at the k-th row of the table it
// names. A few links the schema does not declare are set by the fixtures
// below.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/db/handle.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"
#include "support/server_support.hpp"
#include "support/whole_app.hpp"

namespace liststatements {
namespace {

namespace db = core::db;
using kernel::Id;

constexpr int kRows = 20;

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

std::string Day(int k) {
  char text[24];  // room for any int, which the warning counts
  std::snprintf(text, sizeof text, "2026-01-%02d", k + 1);
  return text;
}

// The value of column c in the k-th seeded row; none leaves it to its
// default (or NULL).
std::optional<db::Param> ValueOf(const Column& c, int k, const std::string& table) {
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

// Fills every table that has an id column with kRows rows and points their
// foreign keys at seeded rows. Tables whose rows the database refuses stay
// as they are.
Seeded SeedEveryTable(const kernel::Context& ctx, const std::shared_ptr<db::Pool>& pool) {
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
          for (int k = 0; k < kRows; ++k) {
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
          for (std::size_t k = 0; k < rows->second.size() && k < targets->second.size(); ++k) {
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
void KeepFirstRows(const kernel::Context& ctx, const std::shared_ptr<db::Pool>& pool, const Seeded& seeded,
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

const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// The rows an answer shows: the entries of its data list, or, for the
// grouped views, the rosters of every group.
std::size_t RowsOf(const boost::json::value& body) {
  const auto* data = Member(body, "data");
  if (!data) return 0;
  std::size_t n = 0;
  const auto count = [&](const boost::json::array& list) {
    for (const auto& item : list) {
      const auto* attributes = Member(item, "attributes");
      const auto* rosters = attributes ? Member(*attributes, "rosters") : nullptr;
      n += rosters && rosters->is_array() ? rosters->as_array().size() : 1;
    }
  };
  if (data->is_array()) count(data->as_array());
  if (data->is_object()) {
    for (const auto& [key, part] : data->as_object()) {
      if (part.is_array()) count(part.as_array());
    }
  }
  return n;
}

// The query for n rows: every page size key, and the last day of the range.
std::string Rows(int n) {
  const std::string s = std::to_string(n);
  return "page[size]=" + s + "&limit=" + s + "&size=" + s + "&length=" + s + "&per_page=" + s +
         "&from=2026-01-01&to=" + Day(n - 1);
}

class ListStatements : public testenv::DatabaseTest {
 protected:
  // The statements of one GET, the session's touch left out (it is written
  // at most once a second, whatever the list), and so is the file status
  // poller's read, which runs on its own clock.
  std::vector<std::string> StatementsOf(testenv::WholeApp& app, const std::string& target, std::size_t& rows) {
    TakeStatements();
    const auto got = app.Get(target);
    auto run = TakeStatements();
    std::erase_if(run, [](const std::string& sql) {
      return sql.starts_with("UPDATE") || sql.find("`file_status_realtime_events`") != std::string::npos;
    });
    rows = got && got->status == 200 ? RowsOf(got->body) : 0;
    return run;
  }
};

TEST_F(ListStatements, NoListRunsMoreStatementsForMoreRows) {
  testenv::WholeApp app;
  app.Start(ctx_, pool_);
  if (HasFatalFailure()) return;
  const auto seeded = SeedEveryTable(ctx_, pool_);
  for (const auto& r : seeded.refused) std::printf("not seeded: %s\n", r.c_str());
  // What the schema leaves undeclared: the bases are active HEMS bases, and
  // the k-th roster is on the k-th base, names the k-th flight and has a
  // doctor, so that the grouped views list every roster with its parts.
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

  // The lists that must show more rows for the larger query, so that an
  // equal count is not the count of two empty answers.
  const std::set<std::string> shown = {"/api/v1/flights/get-all",        "/api/v1/duty-roster/get-all",
                                       "/api/v1/duty-roster/get-all/dt", "/api/v1/contacts/get-all",
                                       "/api/v1/reserve-acs/get-all",    "/api/v1/helicopters/get-all"};
  std::set<std::string> seen;
  int lists = 0;
  // The lists that show every row whatever the page size asked: measured
  // again once the tables hold 5 rows.
  struct Whole {
    std::string pattern, target;
    std::size_t statements = 0, rows = 0;
  };
  std::vector<Whole> whole;
  const auto compare = [&](const std::string& pattern, const std::vector<std::string>& small, std::size_t few,
                           const std::vector<std::string>& large, std::size_t many) {
    std::string listing;
    for (const auto& sql : large) listing += "  " + sql + "\n";
    EXPECT_EQ(small.size(), large.size())
        << pattern << ": " << few << " rows, then " << many << "; the statements of the larger:\n"
        << listing;
  };
  for (const auto& route : app.router.Routes()) {
    if (route.method != "GET" || !route.pattern.starts_with("/api/")) continue;
    SCOPED_TRACE(route.pattern);
    const std::string target = testenv::WholeApp::Target(route.pattern) +
                               "?ref_type=helicopter&ref_id=" + kernel::uuidv7::MustNew().ToString() + "&";
    // The first request fills what a process keeps (kept statements, the
    // schema probes); then the two sizes.
    if (!app.Get(target + Rows(5))) continue;
    std::size_t few = 0, many = 0;
    const auto five = StatementsOf(app, target + Rows(5), few);
    const auto twenty = StatementsOf(app, target + Rows(20), many);
    if (few == 0 && many == 0) continue;
    ++lists;
    if (many > few) seen.insert(route.pattern);
    if (many == few) {
      whole.push_back({route.pattern, target + Rows(20), twenty.size(), many});
      continue;
    }
    compare(route.pattern, five, few, twenty, many);
  }
  EXPECT_GT(lists, 0) << "no list answered rows";

  KeepFirstRows(ctx_, pool_, seeded, 5);
  int measured = 0;
  for (const auto& w : whole) {
    SCOPED_TRACE(w.pattern);
    if (!app.Get(w.target)) continue;
    std::size_t few = 0;
    const auto small = StatementsOf(app, w.target, few);
    if (few >= w.rows) continue;  // rows the seeding does not make
    ++measured;
    compare(w.pattern, small, few, std::vector<std::string>(w.statements), w.rows);
  }
  EXPECT_GT(measured, 0) << "no list that shows every row was measured on fewer rows";
  for (const auto& pattern : shown) EXPECT_TRUE(seen.contains(pattern)) << pattern << " showed no more rows for 20";
}

}  // namespace
}  // namespace liststatements
