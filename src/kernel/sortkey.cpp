/*
 * Builds ORDER BY text, from column names or by looking a sort value up in a rule table; the
 * lookup returns the rule's own text, not the caller's.
 */
#include "kernel/sortkey.hpp"

#include "kernel/text.hpp"

namespace kernel::sortkey {
namespace {

std::string Column(std::string_view alias, std::string_view column) {
  std::string out;
  if (!alias.empty()) {
    out.append(alias);
    out.push_back('.');
  }
  out.append(column);
  return out;
}

}  // namespace

std::vector<std::string> ActivePositiveSortClauses(std::string_view alias, std::string_view active_column,
                                                   std::string_view sortkey_column, std::string_view fallback_column,
                                                   bool descending) {
  const std::string active = Column(alias, active_column);
  const std::string key = Column(alias, sortkey_column);
  const std::string fallback = Column(alias, fallback_column);
  const std::string condition = active + " = 1 AND " + key + " IS NOT NULL AND " + key + " >= 0";
  // The third CASE yields NULL for rows failing the condition, but the second term has already put
  // those behind the others, so the database's NULL ordering can't mix the groups.
  return {
      active + " DESC",
      "CASE WHEN " + condition + " THEN 0 ELSE 1 END ASC",
      "CASE WHEN " + condition + " THEN " + key + " END " + (descending ? "DESC" : "ASC"),
      fallback + " ASC",
  };
}

std::string NormalizeSortByRules(std::string_view sort, std::span<const SortRule> rules) {
  for (const SortRule& rule : rules) {
    for (const std::string& raw : rule.keys) {
      std::string_view key = text::TrimSpace(raw);
      // Without this skip a blank key would match an empty sort, or "-".
      if (key.empty()) continue;
      if (sort == key) return rule.asc;
      // For key "name", "name" gives asc and "-name" gives desc.
      if (sort.size() == key.size() + 1 && sort.front() == '-' && sort.substr(1) == key) return rule.desc;
    }
  }
  return "";
}

}  // namespace kernel::sortkey
