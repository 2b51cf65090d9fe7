#pragma once
// ORDER BY terms shared by the catalogue and registry services.
//
// Every column name and alias passed here must come from code, never from a
// request: they are written into SQL as given.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::sortkey {

// Four terms: active rows first; among them rows with a set, non-negative
// sort key first, ordered by it (descending when asked); remaining ties by the
// fallback column ascending. Columns are prefixed with "<alias>." when the
// alias is not empty.
std::vector<std::string> ActivePositiveSortClauses(std::string_view alias, std::string_view active_column,
                                                   std::string_view sortkey_column, std::string_view fallback_column,
                                                   bool descending);

// One line of a service's sort table.
struct SortRule {
  std::vector<std::string> keys;  // accepted sort values (trimmed when compared)
  std::string asc;                // ORDER BY text for "<key>"
  std::string desc;               // ORDER BY text for "-<key>"
};

// The ORDER BY text of the first rule whose key matches sort exactly
// (case-sensitive, sort not trimmed), or "" when none does.
std::string NormalizeSortByRules(std::string_view sort, std::span<const SortRule> rules);

}  // namespace kernel::sortkey
