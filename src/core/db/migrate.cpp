// Deriving and applying the schema from the table declarations.
#include "core/db/migrate.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "core/db/migrate_internal.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace core::db {
namespace {

using kernel::text::ToLowerASCII;
using kernel::text::ToUpperASCII;

// The casts matter: std::isspace is undefined for negative char values, which bytes above 127 can
// be. Text of blanks alone gives an empty string.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string IdentList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + QuoteIdent(names[i]);
  return out;
}

// Passes on only success or failure. The server commits on its own around DDL, so a step that has
// run is not undone when a later one fails.
kernel::Result<void> Ddl(const kernel::Context& ctx, Executor& db, const std::string& sql) {
  auto r = db.Exec(ctx, sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Expects a COUNT(*) query. It yields one row even when nothing matches, so an error here means
// that the query failed, not that the object is missing.
kernel::Result<bool> Exists(const kernel::Context& ctx, Executor& db, std::string_view sql, Params params) {
  auto row = db.QueryOne(ctx, sql, std::move(params));
  if (!row) return std::unexpected(row.error());
  return row->Get<std::int64_t>(0) > 0;
}

// A column is descending when its name is also in index.descending, spelled the same way: columns
// a, b with b descending give (`a`, `b` DESC). The text fits both CREATE TABLE and ALTER TABLE ...
// ADD.
std::string IndexDefinition(const Index& index) {
  std::string parts;
  for (const auto& c : index.columns) {
    parts += (parts.empty() ? "" : ", ") + QuoteIdent(c);
    if (std::find(index.descending.begin(), index.descending.end(), c) != index.descending.end()) parts += " DESC";
  }
  return std::string(index.unique ? "UNIQUE INDEX " : "INDEX ") + QuoteIdent(index.name) + " (" + parts + ")";
}

// The expression is SQL and goes in unquoted; only the name is an identifier.
std::string CheckDefinition(const Check& check) {
  return "CONSTRAINT " + QuoteIdent(check.name) + " CHECK (" + check.expression + ")";
}

std::string ForeignKeyDefinition(const ForeignKey& fk) {
  std::string out = "CONSTRAINT " + QuoteIdent(fk.name) + " FOREIGN KEY (" + IdentList(fk.columns) + ") REFERENCES " +
                    QuoteIdent(fk.ref_table) + " (" + IdentList(fk.ref_columns) + ")";
  // An unspecified action writes no clause, which leaves the choice to the server's default.
  if (fk.on_delete != FkAction::Unspecified) out += std::string(" ON DELETE ") + FkActionSql(fk.on_delete);
  if (fk.on_update != FkAction::Unspecified) out += std::string(" ON UPDATE ") + FkActionSql(fk.on_update);
  return out;
}

template <class T, class NameOf>
const T* FindByName(const std::vector<T>& items, std::string_view name, NameOf nameOf) {
  // Names match without regard to ASCII case. The result points into items, so the caller must
  // keep that vector alive while using it.
  for (const auto& item : items) {
    if (ToLowerASCII(nameOf(item)) == ToLowerASCII(name)) return &item;
  }
  return nullptr;
}

kernel::Error NotDeclared(std::string_view what, std::string_view name, const Table& table) {
  return kernel::Error(std::string(what) + " " + std::string(name) + " is not declared on table " + table.name);
}

// The whole text must be consumed: "12" and "1e3" pass, "12px" does not. The test of the first
// character is needed because strtod skips leading blanks.
bool IsNumber(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && !std::isspace(static_cast<unsigned char>(s.front()));
}

// Gives equal values one spelling, for comparison only: "1.50" and "1.5" both become "1.5", "0.00"
// becomes "0". At 17 significant digits the result fits the buffer easily.
std::string CanonicalNumber(const std::string& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", std::strtod(s.c_str(), nullptr));
  return buf;
}

// ---- what the database holds ----

struct ExistingColumn {
  // As the server spells it; ColumnDiffers and Narrows bring it to canonical form when they
  // compare.
  std::string type;
  bool nullable = true;
  // Empty when COLUMN_DEFAULT is SQL NULL. A server may also report the word NULL, which
  // CanonicalDefault treats alike.
  std::optional<std::string> default_value;
  std::string extra;
  std::string collation;  // lower-case; empty for columns without one
  std::string charset;    // lower-case; empty for columns without one
};

// Column, index and constraint names are kept in lower case because the server ignores their case;
// every lookup has to lower its key too. Table names, the keys of Snapshot, stay as reported.
struct ExistingTable {
  std::string charset;                            // of the table's default collation, lower-case
  std::map<std::string, ExistingColumn> columns;  // by lower-case name
  std::set<std::string> indexes;                  // lower-case
  std::set<std::string> constraints;              // lower-case: foreign keys and checks
};

using Snapshot = std::map<std::string, ExistingTable>;

// Reads the whole schema with four queries, so that MigrateTables can compare without a probe for
// each object. Tables come first because the rows of the later queries are attached only to
// entries that already exist.
kernel::Result<Snapshot> ReadSnapshot(const kernel::Context& ctx, Executor& db) {
  Snapshot snap;
  auto tables = db.Query(ctx,
                         "SELECT t.TABLE_NAME, c.CHARACTER_SET_NAME FROM information_schema.TABLES t "
                         "LEFT JOIN information_schema.COLLATION_CHARACTER_SET_APPLICABILITY c "
                         "ON c.COLLATION_NAME = t.TABLE_COLLATION "
                         "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_TYPE = 'BASE TABLE'");
  if (!tables) return std::unexpected(tables.error());
  for (const auto& r : *tables) {
    // The LEFT JOIN keeps a table whose collation finds no match; its charset is then empty, which
    // OtherCharset does not count as a difference.
    snap[r.Get<std::string>(0)].charset = ToLowerASCII(r.Get<std::optional<std::string>>(1).value_or(""));
  }

  auto columns = db.Query(ctx,
                          "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, "
                          "COLLATION_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS "
                          "WHERE TABLE_SCHEMA = DATABASE()");
  if (!columns) return std::unexpected(columns.error());
  for (const auto& r : *columns) {
    auto it = snap.find(r.Get<std::string>(0));
    if (it == snap.end()) continue;  // a view
    ExistingColumn c;
    c.type = r.Get<std::string>(2);
    c.nullable = r.Get<std::string>(3) == "YES";
    c.default_value = r.Get<std::optional<std::string>>(4);
    c.extra = ToLowerASCII(r.Get<std::string>(5));
    c.collation = ToLowerASCII(r.Get<std::string>(6));
    c.charset = ToLowerASCII(r.Get<std::string>(7));
    it->second.columns[ToLowerASCII(r.Get<std::string>(1))] = std::move(c);
  }

  // STATISTICS has one row per column of an index, hence DISTINCT: an index over three columns is
  // reported once.
  auto indexes = db.Query(ctx,
                          "SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
                          "WHERE TABLE_SCHEMA = DATABASE()");
  if (!indexes) return std::unexpected(indexes.error());
  for (const auto& r : *indexes) {
    if (auto it = snap.find(r.Get<std::string>(0)); it != snap.end())
      it->second.indexes.insert(ToLowerASCII(r.Get<std::string>(1)));
  }

  // Primary and unique keys are filtered out here, since STATISTICS already lists them as indexes.
  auto constraints = db.Query(ctx,
                              "SELECT TABLE_NAME, CONSTRAINT_NAME FROM information_schema.TABLE_CONSTRAINTS "
                              "WHERE CONSTRAINT_SCHEMA = DATABASE() AND CONSTRAINT_TYPE IN ('FOREIGN KEY', 'CHECK')");
  if (!constraints) return std::unexpected(constraints.error());
  for (const auto& r : *constraints) {
    if (auto it = snap.find(r.Get<std::string>(0)); it != snap.end()) {
      it->second.constraints.insert(ToLowerASCII(r.Get<std::string>(1)));
    }
  }
  return snap;
}

// True when ModifyColumn would have something to change. Both types pass through CanonicalType
// first, so a spelling such as INTEGER against int(11) is no difference. The expression of a
// generated column is not compared.
bool ColumnDiffers(const Table& t, const Column& c, const ExistingColumn& e) {
  if (CanonicalType(ResolveType(t, c)) != CanonicalType(e.type)) return true;
  // One side says NOT NULL and the other says nullable, so equal flags mean a mismatch: declared
  // NOT NULL (true) against stored nullable (true) differs.
  if (IsNotNull(t, c) == e.nullable) return true;
  // A declaration without a collation accepts whatever the column has.
  if (!c.collation.empty() && ToLowerASCII(c.collation) != e.collation) return true;
  if (c.auto_increment && e.extra.find("auto_increment") == std::string::npos) return true;
  if (c.auto_increment) return false;  // the server reports no default for these
  std::optional<std::string_view> declared;
  if (c.default_value) declared = *c.default_value;
  std::optional<std::string_view> reported;
  if (e.default_value) reported = *e.default_value;
  return CanonicalDefault(declared) != CanonicalDefault(reported);
}

// A table whose default or any text column is in a character set other than
// the one every created table gets.
bool OtherCharset(const ExistingTable& t) {
  if (!t.charset.empty() && t.charset != kTableCharset) return true;
  return std::any_of(t.columns.begin(), t.columns.end(),
                     [](const auto& c) { return !c.second.charset.empty() && c.second.charset != kTableCharset; });
}

// ---- narrowing ----

// A canonical type split into its name, its arguments and its sign.
struct TypeShape {
  // For "decimal(10,2) unsigned" the base is "decimal", the args are "10" and "2", and is_unsigned
  // is true.
  std::string base;
  std::vector<std::string> args;  // numbers as written, or enum/set members with their quotes
  bool is_unsigned = false;
};

// Expects the output of CanonicalType: lower case, with no blank before the parenthesis. Other
// spellings would give a wrong base.
TypeShape Shape(std::string_view canonical) {
  TypeShape shape;
  std::string s(canonical);
  shape.base = s.substr(0, s.find_first_of("( "));
  std::size_t at = shape.base.size();
  if (at < s.size() && s[at] == '(') {
    std::string arg;
    bool quoted = false;
    for (++at; at < s.size(); ++at) {
      char c = s[at];
      // A doubled quote inside a member is an escaped quote and must not end it. Both characters
      // are kept, so enum('a''b','c') gives the members 'a''b' and 'c'.
      if (c == '\'' && quoted && at + 1 < s.size() && s[at + 1] == '\'') {
        arg += "''";
        ++at;
        continue;
      }
      if (c == '\'') quoted = !quoted;
      // Commas and parentheses split only outside quotes: enum('a,b') has one member.
      if (!quoted && (c == ',' || c == ')')) {
        shape.args.push_back(Trim(arg));
        arg.clear();
        if (c == ')') break;
        continue;
      }
      arg.push_back(c);
    }
  }
  // The search starts at the closing parenthesis, or right after the base when there are no
  // arguments, so the text of an enum member cannot pass for the sign.
  shape.is_unsigned = s.find(" unsigned", at) != std::string::npos;
  return shape;
}

// The fallback stands for an argument that was left out, such as the scale of decimal(10).
long long Arg(const TypeShape& t, std::size_t i, long long fallback) {
  if (i >= t.args.size()) return fallback;
  return std::strtoll(t.args[i].c_str(), nullptr, 10);
}

// How many characters (text) or bytes (binary) a string type holds; 0 for
// other types.
long long TextCapacity(const TypeShape& t) {
  static const std::map<std::string, long long> lobs = {
      {"tinytext", 255}, {"text", 65535}, {"mediumtext", 16777215}, {"longtext", 4294967295LL},
      {"tinyblob", 255}, {"blob", 65535}, {"mediumblob", 16777215}, {"longblob", 4294967295LL},
  };
  // The lob types have a fixed limit whatever their arguments are; the other string types take it
  // from their length, and a missing length counts as 1.
  if (auto it = lobs.find(t.base); it != lobs.end()) return it->second;
  if (t.base == "char" || t.base == "varchar" || t.base == "binary" || t.base == "varbinary") return Arg(t, 0, 1);
  return 0;
}

// "bin" catches binary and varbinary, "blob" the four blob types.
bool IsBinaryString(const TypeShape& t) {
  return t.base.find("bin") != std::string::npos || t.base.find("blob") != std::string::npos;
}

int IntegerBytes(const TypeShape& t) {
  static const std::map<std::string, int> bytes = {
      {"tinyint", 1}, {"smallint", 2}, {"mediumint", 3}, {"int", 4}, {"bigint", 8}};
  auto it = bytes.find(t.base);
  // Zero doubles as the answer "not an integer type", which Holds relies on. Only canonical names
  // are listed, so an alias such as integer must be resolved before.
  return it == bytes.end() ? 0 : it->second;
}

// Decimal digits of the largest value of an integer type.
int IntegerDigits(int bytes, bool is_unsigned) {
  // The sign changes the count only for 3 and 8 bytes: 8388607 has 7 digits and 16777215 has 8;
  // the 8-byte limits have 19 and 20. The default branch stands for 8 bytes, so callers must rule
  // out 0 first.
  switch (bytes) {
    case 1:
      return 3;
    case 2:
      return 5;
    case 3:
      return is_unsigned ? 8 : 7;
    case 4:
      return 10;
    default:
      return is_unsigned ? 20 : 19;
  }
}

bool IsTemporal(const TypeShape& t) {
  return t.base == "datetime" || t.base == "timestamp" || t.base == "date" || t.base == "time" || t.base == "year";
}

// Whether every value of type `from` fits type `to` unchanged.
bool Holds(const TypeShape& to, const TypeShape& from) {
  // The target type picks the rule. For strings the capacity decides: varchar(255) holds
  // varchar(100), but not text with its 65535. Numbers and times need a text target of at least
  // 64, so int fits varchar(64) and is refused for varchar(20).
  if (const long long cap = TextCapacity(to); cap > 0) {
    if (const long long have = TextCapacity(from); have > 0) {
      // char pads and strips trailing blanks; binary pads with zero bytes.
      if ((to.base == "char" || to.base == "binary") && to.base != from.base) return false;
      // Text and bytes never hold each other, whatever the capacity.
      return IsBinaryString(to) == IsBinaryString(from) && cap >= have;
    }
    // Numbers and times written as text.
    return !IsBinaryString(to) && cap >= 64 &&
           (IntegerBytes(from) > 0 || IsTemporal(from) || from.base == "decimal" || from.base == "double" ||
            from.base == "float");
  }
  if (const int bytes = IntegerBytes(to); bytes > 0) {
    const int have = IntegerBytes(from);
    if (have == 0) return false;
    // With equal signs the width decides. An unsigned source needs a wider signed target: int
    // unsigned fits bigint, but not int, whose largest value is about half as big.
    if (from.is_unsigned == to.is_unsigned) return bytes >= have;
    return from.is_unsigned && bytes > have;  // signed to unsigned loses the negatives
  }
  if (to.base == "decimal") {
    // decimal without arguments means decimal(10,0).
    const long long precision = Arg(to, 0, 10), scale = Arg(to, 1, 0);
    if (const int have = IntegerBytes(from); have > 0) {
      // Precision minus scale is the room before the point. A signed int needs 10 digits there, so
      // decimal(10,0) holds it and decimal(10,2), with 8, does not.
      return precision - scale >= IntegerDigits(have, from.is_unsigned) && (!to.is_unsigned || from.is_unsigned);
    }
    if (from.base != "decimal") return false;
    // Both sides of the point need room. decimal(12,4) holds decimal(10,2), with 8 digits before
    // and 4 after; decimal(10,4) does not, as only 6 are left before the point.
    return precision - scale >= Arg(from, 0, 10) - Arg(from, 1, 0) && scale >= Arg(from, 1, 0) &&
           (!to.is_unsigned || from.is_unsigned);
  }
  // A double is exact for integers up to 2^53, which covers 4-byte integers but not bigint.
  if (to.base == "double")
    return from.base == "float" || from.base == "double" || (IntegerBytes(from) > 0 && IntegerBytes(from) <= 4);
  // A float has 24 significant bits, enough for each 2-byte integer but not for each 4-byte one.
  if (to.base == "float") return from.base == "float" || (IntegerBytes(from) > 0 && IntegerBytes(from) <= 2);
  if (to.base == "datetime" || to.base == "timestamp" || to.base == "time") {
    if (from.base == "date" && to.base == "datetime") return true;
    // The range of timestamp lies inside that of datetime, so that direction is accepted and the
    // reverse is not.
    const bool sameRange = from.base == to.base || (from.base == "timestamp" && to.base == "datetime");
    // The argument is the number of fractional digits: datetime(6) holds datetime(3), while the
    // reverse would cut digits.
    return sameRange && Arg(to, 0, 0) >= Arg(from, 0, 0);
  }
  if (to.base == "enum" || to.base == "set") {
    if (from.base != to.base) return false;
    // Each stored member must still be declared. Order does not count: enum('b','a','c') holds
    // enum('a','b').
    return std::all_of(from.args.begin(), from.args.end(), [&](const std::string& member) {
      return std::find(to.args.begin(), to.args.end(), member) != to.args.end();
    });
  }
  // A target type without a rule counts as not holding, so in doubt MigrateTables leaves the
  // column alone.
  return false;
}

// Tables in list order, each after the listed tables its foreign keys point
// to. A cycle is cut where it closes; the foreign key that closes it is
// added once both tables exist.
std::vector<const Table*> CreationOrder(const std::vector<Table>& tables) {
  std::map<std::string, const Table*> byName;
  // The map and the result point into tables, so the vector must outlive both and must not change
  // meanwhile.
  for (const auto& t : tables) byName.emplace(t.name, &t);
  std::vector<const Table*> order;
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<void(const Table&)> visit = [&](const Table& t) {
    auto& s = state[t.name];
    // Stops for finished tables and for those still being visited; the second case is what cuts a
    // cycle and ends the recursion.
    if (s) return;
    s = 1;
    for (const auto& fk : t.foreign_keys) {
      // References to unlisted tables and to the table itself put no demand on the order.
      if (auto it = byName.find(fk.ref_table); it != byName.end() && it->second != &t) visit(*it->second);
    }
    state[t.name] = 2;
    // Added after its references. If a and b point to each other, visiting a goes to b, finds a
    // under way, and gives the order b, a.
    order.push_back(&t);
  };
  for (const auto& t : tables) visit(t);
  return order;
}

}  // namespace

// ---- canonical forms ----

std::string CanonicalType(std::string_view type) {
  // Lower case, single blanks, no blank before '('.
  std::string s;
  // Runs of blanks shrink to one, and a blank before a parenthesis is replaced by it: "INT  (11)
  // UNSIGNED" becomes "int(11) unsigned", and the width step below makes that "int unsigned".
  for (char ch : Trim(type)) {
    char c = ToLowerASCII(ch);
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!s.empty() && s.back() != ' ') s.push_back(' ');
    } else if (c == '(' && !s.empty() && s.back() == ' ') {
      s.back() = '(';
    } else {
      s.push_back(c);
    }
  }
  // The word is passed with its leading blank, so removing it leaves no double blank behind.
  auto eraseWord = [&](std::string_view word) {
    if (auto p = s.find(word); p != std::string::npos) s.erase(p, word.size());
  };
  eraseWord(" zerofill");
  // rest keeps its leading '(' or blank, so that base + rest is always a complete type again.
  std::string base = s.substr(0, s.find_first_of("( "));
  std::string rest = s.substr(base.size());
  if (base == "bool" || base == "boolean") return "tinyint(1)";
  // MariaDB stores JSON columns as longtext and reports them that way; without this line such a
  // column would look changed on every run.
  if (base == "json") return "longtext";
  if (base == "integer") base = "int";
  if (base == "real") base = "double";
  if (base == "double" && rest.rfind(" precision", 0) == 0) rest.erase(0, 10);
  if (base == "numeric" || base == "dec" || base == "fixed") base = "decimal";
  if (base == "tinyint" || base == "smallint" || base == "mediumint" || base == "int" || base == "bigint") {
    // Display widths mean nothing, except tinyint(1), which is the flag type.
    if (!rest.empty() && rest.front() == '(') {
      // For "int(11) unsigned" rest is "(11) unsigned" with the parenthesis closing at 3, so four
      // characters go and " unsigned" remains.
      auto close = rest.find(')');
      std::string width = rest.substr(1, close - 1);
      if (!(base == "tinyint" && width == "1")) rest.erase(0, close + 1);
    }
    return base + rest;
  }
  // Fills in the arguments the server assumes: "decimal unsigned" becomes "decimal(10,0) unsigned"
  // and "char" becomes "char(1)".
  if (rest.empty() || rest.front() != '(') {
    if (base == "decimal") return "decimal(10,0)" + rest;
    if (base == "char" || base == "binary") return base + "(1)" + rest;
  }
  // Zero fractional digits is the same type as no argument at all.
  if ((base == "datetime" || base == "time" || base == "timestamp") && rest.rfind("(0)", 0) == 0) rest.erase(0, 3);
  return base + rest;
}

std::optional<std::string> CanonicalDefault(std::optional<std::string_view> literal) {
  if (!literal) return std::nullopt;
  std::string s = Trim(*literal);
  std::string lower = ToLowerASCII(s);
  // A missing default, a bare empty text and the word NULL are all "no default". A quoted empty
  // string is not: it goes through the quote branch and comes out as a single quote mark.
  if (lower.empty() || lower == "null") return std::nullopt;
  if (lower == "true") return "1";
  if (lower == "false") return "0";
  // A prefix match alone is not enough; what follows must be nothing or a parenthesised argument.
  // "NOW(6)" becomes "current_timestamp(6)", while "localtimestamp" fails as localtime, with
  // "stamp" left over, and matches on a later turn.
  for (std::string_view fn : {"current_timestamp", "now", "localtime", "localtimestamp"}) {
    if (lower.rfind(fn, 0) != 0) continue;
    std::string args = lower.substr(fn.size());
    if (args.empty() || args == "()") return "current_timestamp()";
    if (args.front() == '(' && args.back() == ')') return "current_timestamp" + args;
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string v;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      // Skips the escaping character and keeps the one after it, so 'it''s' yields it's. The bound
      // stops the closing quote from being taken as the escaped character.
      if ((s[i] == '\'' || s[i] == '\\') && i + 2 < s.size()) ++i;  // '' and \' escapes
      v.push_back(s[i]);
    }
    // Quoted and bare numbers compare equal: '0' and 0 both give "0". Other text keeps a leading
    // quote mark, so that the string 'abc' differs from the expression abc.
    return IsNumber(v) ? CanonicalNumber(v) : "'" + v;
  }
  if (IsNumber(s)) return CanonicalNumber(s);
  // What remains is an expression, compared without regard to case.
  return lower;
}

bool Narrows(std::string_view stored, std::string_view declared) {
  const std::string have = CanonicalType(stored), want = CanonicalType(declared);
  // Equal types must leave here, because Holds answers false for types it has no rule for, even
  // against themselves.
  if (have == want) return false;
  // Asks whether the declared type holds the stored one: stored varchar(255) against declared
  // varchar(100) narrows, the other way round does not.
  return !Holds(Shape(want), Shape(have));
}

bool IsDdl(std::string_view sql) {
  // Looks at the first word only, in any case. Only blanks may precede it: text that opens with a
  // comment or a parenthesis leaves the word empty and the answer false.
  std::string word;
  for (char ch : sql) {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      word.push_back(ToUpperASCII(ch));
    } else if (!word.empty() || !std::isspace(static_cast<unsigned char>(ch))) {
      break;
    }
  }
  return word == "CREATE" || word == "ALTER" || word == "DROP" || word == "RENAME" || word == "TRUNCATE";
}

// ---- statement text ----

std::string ColumnDefinition(const Table& table, const Column& column) {
  std::string out = QuoteIdent(column.name) + " " + ResolveType(table, column);
  // The server reports a generated column as nullable without a default.
  if (!column.generated.empty()) return out + " AS (" + column.generated + ") STORED";
  if (!column.collation.empty()) out += " COLLATE " + column.collation;
  // Written out in both cases: with explicit_defaults_for_timestamp off, a server turns a
  // timestamp column without NULL into NOT NULL.
  out += IsNotNull(table, column) ? " NOT NULL" : " NULL";
  // The default is SQL text, so a string value has to carry its own quotes.
  if (column.default_value) out += " DEFAULT " + *column.default_value;
  if (column.auto_increment) out += " AUTO_INCREMENT";
  return out;
}

// Without a filter all foreign keys are included. With one, the keys it refuses are left out of
// the statement and the caller has to deal with them.
std::string CreateTableStatement(const Table& table, const std::function<bool(const ForeignKey&)>& withForeignKey) {
  std::vector<std::string> parts;
  for (const auto& c : table.columns) parts.push_back(ColumnDefinition(table, c));
  if (auto pk = PrimaryKeyColumns(table); !pk.empty()) parts.push_back("PRIMARY KEY (" + IdentList(pk) + ")");
  for (const auto& i : ResolvedIndexes(table)) parts.push_back(IndexDefinition(i));
  for (const auto& c : table.checks) parts.push_back(CheckDefinition(c));
  for (const auto& fk : ResolvedForeignKeys(table)) {
    // The filter must be called once for each key: the one in MigrateTables also records which
    // keys to add later, so a second call would record a key twice.
    if (!withForeignKey || withForeignKey(fk)) parts.push_back(ForeignKeyDefinition(fk));
  }
  std::string sql = "CREATE TABLE " + QuoteIdent(table.name) + " (";
  for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ", " : "") + parts[i];
  // Named here so that a new table does not depend on the defaults of the database.
  return sql + ") DEFAULT CHARSET=" + std::string(kTableCharset) + " COLLATE=" + std::string(kTableCollation);
}

// ---- probes ----

kernel::Result<bool> HasTable(const kernel::Context& ctx, Executor& db, std::string_view table) {
  // The filter on the table type makes a view count as no table, as in ReadSnapshot.
  return Exists(ctx, db,
                "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                "AND TABLE_TYPE = 'BASE TABLE'",
                {table});
}

kernel::Result<bool> HasColumn(const kernel::Context& ctx, Executor& db, std::string_view table,
                               std::string_view column) {
  // There is no filter on the table type here, so the column of a view is found too.
  return Exists(ctx, db,
                "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                "AND COLUMN_NAME = ?",
                {table, column});
}

kernel::Result<bool> HasIndex(const kernel::Context& ctx, Executor& db, std::string_view table,
                              std::string_view index) {
  // The count is the number of columns in the index, so three columns give 3; Exists only asks
  // whether it is above zero.
  return Exists(ctx, db,
                "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                "AND TABLE_NAME = ? AND INDEX_NAME = ?",
                {table, index});
}

namespace {
kernel::Result<bool> HasConstraint(const kernel::Context& ctx, Executor& db, std::string_view table,
                                   std::string_view name, std::string_view type) {
  // The type is part of the condition, so a check does not answer for a foreign key of the same
  // name.
  return Exists(ctx, db,
                "SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
                "AND TABLE_NAME = ? AND CONSTRAINT_NAME = ? AND CONSTRAINT_TYPE = ?",
                {table, name, type});
}
}  // namespace

kernel::Result<bool> HasForeignKey(const kernel::Context& ctx, Executor& db, std::string_view table,
                                   std::string_view name) {
  return HasConstraint(ctx, db, table, name, "FOREIGN KEY");
}

kernel::Result<bool> HasCheck(const kernel::Context& ctx, Executor& db, std::string_view table, std::string_view name) {
  return HasConstraint(ctx, db, table, name, "CHECK");
}

kernel::Result<std::string> ColumnType(const kernel::Context& ctx, Executor& db, std::string_view table,
                                       std::string_view column) {
  // The text comes back in the server's spelling, perhaps with a display width, so compare it
  // through CanonicalType or Narrows.
  auto row = db.QueryOne(ctx,
                         "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                         "AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                         {table, column});
  if (!row) return std::unexpected(row.error());
  return row->Get<std::string>(0);
}

// ---- DDL steps ----

kernel::Result<void> RenameTable(const kernel::Context& ctx, Executor& db, std::string_view from, std::string_view to) {
  // Each name is quoted as a whole, so "a.b" means a table with a dot in its name and not table b
  // of schema a.
  return Ddl(ctx, db, "RENAME TABLE " + QuoteIdent(from) + " TO " + QuoteIdent(to));
}

kernel::Result<void> RenameColumn(const kernel::Context& ctx, Executor& db, std::string_view table,
                                  std::string_view from, std::string_view to) {
  // RENAME COLUMN keeps the stored definition, so this step needs no table declaration.
  return Ddl(ctx, db,
             "ALTER TABLE " + QuoteIdent(table) + " RENAME COLUMN " + QuoteIdent(from) + " TO " + QuoteIdent(to));
}

kernel::Result<void> DropTable(const kernel::Context& ctx, Executor& db, std::string_view table) {
  // There is no IF EXISTS: dropping a table that is missing is an error, so steps that may run
  // twice should ask HasTable first.
  return Ddl(ctx, db, "DROP TABLE " + QuoteIdent(table));
}

kernel::Result<void> DropColumn(const kernel::Context& ctx, Executor& db, std::string_view table,
                                std::string_view column) {
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table) + " DROP COLUMN " + QuoteIdent(column));
}

kernel::Result<void> DropIndex(const kernel::Context& ctx, Executor& db, std::string_view table,
                               std::string_view index) {
  // The server refuses to drop an index that a foreign key still needs; call DropForeignKey before
  // this.
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table) + " DROP INDEX " + QuoteIdent(index));
}

kernel::Result<void> DropForeignKey(const kernel::Context& ctx, Executor& db, std::string_view table,
                                    std::string_view name) {
  // Removes the constraint only; an index that supports it stays.
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table) + " DROP FOREIGN KEY " + QuoteIdent(name));
}

kernel::Result<void> AddColumn(const kernel::Context& ctx, Executor& db, const Table& table, std::string_view column) {
  const Column* c = table.FindColumn(column);
  if (!c) return kernel::Fail(NotDeclared("column", column, table));
  // The definition comes from the declaration, and an undeclared name fails before any SQL is
  // sent. No position is given, so the column goes to the end of the table.
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table.name) + " ADD COLUMN " + ColumnDefinition(table, *c));
}

kernel::Result<void> ModifyColumn(const kernel::Context& ctx, Executor& db, const Table& table,
                                  std::string_view column) {
  const Column* c = table.FindColumn(column);
  if (!c) return kernel::Fail(NotDeclared("column", column, table));
  // MODIFY replaces the whole definition, so any attribute that ColumnDefinition left out would be
  // lost from the column. Nothing here tests for narrowing; MigrateTables does that before it
  // calls.
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table.name) + " MODIFY COLUMN " + ColumnDefinition(table, *c));
}

kernel::Result<void> CreateIndex(const kernel::Context& ctx, Executor& db, const Table& table, std::string_view index) {
  // Kept in a local because FindByName returns a pointer into it.
  auto all = ResolvedIndexes(table);
  const Index* i = FindByName(all, index, [](const Index& x) { return x.name; });
  if (!i) return kernel::Fail(NotDeclared("index", index, table));
  // Adding a unique index fails when the rows already hold duplicates.
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table.name) + " ADD " + IndexDefinition(*i));
}

kernel::Result<void> AddCheck(const kernel::Context& ctx, Executor& db, const Table& table, std::string_view check) {
  const Check* c = FindByName(table.checks, check, [](const Check& x) { return x.name; });
  if (!c) return kernel::Fail(NotDeclared("check", check, table));
  // The server tests existing rows as well, so one row that breaks the check makes this fail.
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table.name) + " ADD " + CheckDefinition(*c));
}

kernel::Result<void> CreateForeignKey(const kernel::Context& ctx, Executor& db, const Table& table,
                                      std::string_view name) {
  auto all = ResolvedForeignKeys(table);
  const ForeignKey* fk = FindByName(all, name, [](const ForeignKey& x) { return x.name; });
  if (!fk) return kernel::Fail(NotDeclared("foreign key", name, table));
  // Needs the referenced table to exist and every stored row to have its parent.
  return Ddl(ctx, db, "ALTER TABLE " + QuoteIdent(table.name) + " ADD " + ForeignKeyDefinition(*fk));
}

// ---- the migration ----

kernel::Result<void> MigrateTables(const kernel::Context& ctx, Executor& db, const MigrationList& list,
                                   const BeforeTableChange& before_change) {
  // The list is checked before the database is touched, so a bad declaration changes nothing.
  std::set<std::string> seen;
  for (const auto& t : list.Tables()) {
    if (t.name.empty()) return kernel::Fail("migrate: a table declaration has no name");
    if (!seen.insert(t.name).second) return kernel::Fail("migrate: table " + t.name + " is declared twice");
  }
  // Read once and then kept up to date by hand as objects are created. The steps do not form one
  // transaction: after a failure the earlier ones stay, and the next run compares against them and
  // goes on from there.
  auto snap = ReadSnapshot(ctx, db);
  if (!snap) return std::unexpected(snap.error());

  std::string otherCharset;
  for (const auto& t : list.Tables()) {
    // Names are gathered for a single warning. These tables still go through the column, index and
    // constraint steps below; only their character set is left alone.
    if (auto found = snap->find(t.name); found != snap->end() && OtherCharset(found->second)) {
      otherCharset += (otherCharset.empty() ? "" : ", ") + t.name;
    }
  }
  if (!otherCharset.empty()) {
    // Converting a table rewrites it and can change its column types; that
    // is the operator's decision, not start-up's.
    kernel::log::Default().Warn("migrate: tables not stored as " + std::string(kTableCharset) + " are left as they are",
                                {{"tables", otherCharset}});
  }

  struct Deferred {
    // Points into the list, which must stay unchanged until the deferred keys are added. The key
    // is held by name because the resolved keys it came from are gone by then.
    const Table* table;
    std::string name;
  };
  std::vector<Deferred> deferred;
  // Asks the snapshot, not the server, so a table created in this run counts only once its entry
  // has been added.
  auto exists = [&](const std::string& table) { return snap->count(table) > 0; };
  std::set<std::string> listed;
  for (const auto& t : list.Tables()) listed.insert(t.name);
  // A key to an awaited table that is neither listed nor present waits for
  // the run that has the table.
  auto leftOut = [&](const Table& t, const ForeignKey& fk) {
    // A missing table that is neither listed nor awaited is not left out. Its key is deferred and
    // fails at the end, so a misspelled reference shows up as an error.
    if (fk.ref_table == t.name || exists(fk.ref_table) || listed.count(fk.ref_table) || !list.Awaits(fk.ref_table)) {
      return false;
    }
    kernel::log::Default().Info("migrate: foreign key left out until its table is declared",
                                {{"table", t.name}, {"foreign_key", fk.name}, {"references", fk.ref_table}});
    return true;
  };

  for (const Table* t : CreationOrder(list.Tables())) {
    auto found = snap->find(t->name);
    if (found == snap->end()) {
      // Foreign keys to tables that do not exist yet (a cycle) come later.
      std::vector<std::string> absent;
      // With a and b pointing to each other, b comes first: its key to a is refused here and
      // deferred. When a follows, b exists and the key of a goes into the statement.
      auto sql = CreateTableStatement(*t, [&](const ForeignKey& fk) {
        if (fk.ref_table == t->name || exists(fk.ref_table)) return true;
        if (!leftOut(*t, fk)) deferred.push_back({t, fk.name});
        // Records both deferred and left-out keys, as neither is in the table once it is created.
        absent.push_back(fk.name);
        return false;
      });
      if (auto r = Ddl(ctx, db, sql); !r) return r;
      // This entry makes exists() true for the tables that follow, so their keys to this one can
      // be part of their own statements.
      auto& created = (*snap)[t->name];
      for (const auto& fk : ResolvedForeignKeys(*t)) created.constraints.insert(ToLowerASCII(fk.name));
      for (const auto& name : absent) created.constraints.erase(ToLowerASCII(name));
      continue;
    }
    ExistingTable& have = found->second;
    // Runs for each table that already exists, even if nothing turns out to need a change, and not
    // for new ones. The snapshot is not read again afterwards, so the steps below do not see
    // schema changes made by the callback.
    if (before_change) {
      if (auto r = before_change(*t); !r) return r;
    }
    // Walks the declared columns only: a stored column that is no longer declared is neither
    // reported nor dropped.
    for (const auto& c : t->columns) {
      auto col = have.columns.find(ToLowerASCII(c.name));
      if (col == have.columns.end()) {
        if (auto r = AddColumn(ctx, db, *t, c.name); !r) return r;
      } else if (ColumnDiffers(*t, c, col->second)) {
        // A column stored wider than declared keeps what it has: altering it
        // could cut or refuse stored values.
        if (const std::string declared = ResolveType(*t, c); Narrows(col->second.type, declared)) {
          kernel::log::Default().Warn(
              "migrate: column kept as stored, wider than declared",
              {{"table", t->name}, {"column", c.name}, {"stored", col->second.type}, {"declared", declared}});
          // Skips the column as a whole, so a changed default or nullability is not applied to it
          // either.
          continue;
        }
        // Reached when the declared type holds the stored one, as for varchar(100) declared as
        // varchar(255), or when only other attributes differ.
        if (auto r = ModifyColumn(ctx, db, *t, c.name); !r) return r;
      }
    }
    // Comes after the columns because an index may cover one that was just added. Only the name is
    // compared: a changed definition under an old name is not noticed, so give it a new name.
    for (const auto& i : ResolvedIndexes(*t)) {
      if (have.indexes.count(ToLowerASCII(i.name))) continue;
      if (auto r = CreateIndex(ctx, db, *t, i.name); !r) return r;
      have.indexes.insert(ToLowerASCII(i.name));
    }
    for (const auto& c : t->checks) {
      // Checks too are matched by name alone; a new expression needs a new name.
      if (have.constraints.count(ToLowerASCII(c.name))) continue;
      if (auto r = AddCheck(ctx, db, *t, c.name); !r) return r;
      have.constraints.insert(ToLowerASCII(c.name));
    }
    for (const auto& fk : ResolvedForeignKeys(*t)) {
      if (have.constraints.count(ToLowerASCII(fk.name))) continue;
      // Must come before the test below, which would otherwise defer the key and make the run fail
      // at the end.
      if (leftOut(*t, fk)) continue;
      // The table may still be created later in this loop, so the key waits until the loop is
      // done.
      if (fk.ref_table != t->name && !exists(fk.ref_table)) {
        deferred.push_back({t, fk.name});
        continue;
      }
      if (auto r = CreateForeignKey(ctx, db, *t, fk.name); !r) return r;
      have.constraints.insert(ToLowerASCII(fk.name));
    }
  }
  // By now all listed tables exist, so keys that close a cycle can be added. The first failure
  // ends the run and leaves the remaining keys for the next one.
  for (const auto& d : deferred) {
    if (auto r = CreateForeignKey(ctx, db, *d.table, d.name); !r) return r;
  }
  return {};
}

}  // namespace core::db
