#pragma once
// Remembers, for the lifetime of its owner, whether a table or a column
// exists, so that a sequence of schema probes asks the database once per
// table or column. Answers, positive and negative, are never refreshed: an
// owner probes a table or column before it changes it, not afterwards.
// Belongs to one task; no lock.
// (core/schema/: the application core's records and schema work, built on the
// data layer's table declarations of core/db/table.hpp.)
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>

#include "core/db/db.hpp"
#include "kernel/context.hpp"

namespace core::schema {

// What a probe asks about: a table named by text, or the table of a record
// type (which has a cache key of its own). A default-made target is missing.
class ProbeTarget {
 public:
  ProbeTarget() = default;
  ProbeTarget(std::string_view table) : key_("table:" + std::string(table)), table_(table), present_(true) {}
  ProbeTarget(const char* table) : ProbeTarget(std::string_view(table)) {}

  template <class Record>
  static ProbeTarget Of() {
    return ProbeTarget(TypeKey(typeid(Record).name()), std::string(Record::TableName()));
  }

  bool Present() const { return present_; }
  const std::string& Table() const { return table_; }
  // "table:<name>", "type:<namespace>.<type>", or the key of a missing target.
  const std::string& Key() const { return key_; }

 private:
  ProbeTarget(std::string key, std::string table) : key_(std::move(key)), table_(std::move(table)), present_(true) {}
  static std::string TypeKey(const char* mangled);

  std::string key_ = "<nil>";
  std::string table_;
  bool present_ = false;
};

std::string SchemaKey(const ProbeTarget& target);

class SchemaCache {
 public:
  explicit SchemaCache(core::db::Executor& db) : db_(db) {}

  // A failing probe counts as a missing table or column and is kept as such.
  bool HasTable(const kernel::Context& ctx, const ProbeTarget& target);
  bool HasColumn(const kernel::Context& ctx, const ProbeTarget& target, std::string_view column);

 private:
  core::db::Executor& db_;
  std::map<std::string, bool, std::less<>> table_exists_;
  std::map<std::string, bool, std::less<>> column_exists_;
};

}  // namespace core::schema
