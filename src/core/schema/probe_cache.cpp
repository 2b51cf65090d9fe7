/*
 * Answers whether a table or column exists by asking the database once per key and remembering the
 * answer, yes or no. A remembered answer is not refreshed when the schema changes later, so code
 * that needs the current state must query directly.
 */
#include "core/schema/probe_cache.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "core/db/migrate.hpp"

namespace core::schema {

std::string ProbeTarget::TypeKey(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter; if it fails, the
  // mangled name itself becomes the key.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                       &std::free);
  std::string name = status == 0 && readable ? readable.get() : mangled;
  // "ns::inner::Type" -> "ns::inner.Type": the namespace, a dot, the type.
  if (auto at = name.rfind("::"); at != std::string::npos) name.replace(at, 2, ".");
  return "type:" + name;
}

std::string SchemaKey(const ProbeTarget& target) { return target.Key(); }

bool SchemaCache::HasTable(const kernel::Context& ctx, const ProbeTarget& target) {
  const std::string key = SchemaKey(target);
  if (auto it = table_exists_.find(key); it != table_exists_.end()) return it->second;
  bool exists = false;
  if (target.Present()) {
    auto probed = core::db::HasTable(ctx, db_, target.Table());
    // A failed probe counts as absent and is remembered as such; the error does not reach the
    // caller.
    exists = probed && *probed;
  }
  table_exists_.emplace(key, exists);
  return exists;
}

bool SchemaCache::HasColumn(const kernel::Context& ctx, const ProbeTarget& target, std::string_view column) {
  std::string key = SchemaKey(target);
  // The zero byte keeps the parts apart: without it, "ab" with "c" and "a" with "bc" would share
  // one key.
  key.push_back('\0');
  key.append(column);
  if (auto it = column_exists_.find(key); it != column_exists_.end()) return it->second;
  bool exists = false;
  if (target.Present()) {
    auto probed = core::db::HasColumn(ctx, db_, target.Table(), column);
    exists = probed && *probed;
  }
  column_exists_.emplace(std::move(key), exists);
  return exists;
}

}  // namespace core::schema
