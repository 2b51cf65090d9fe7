/*
 * Pins, as exact text, the SQL sort terms that the sortkey helpers return. One function builds
 * four terms from column names, an optional alias and a direction. The other looks a sort value up
 * in a list of rules and returns the finished term, or an empty string when no rule matches.
 */
#include "kernel/sortkey.hpp"

#include <gtest/gtest.h>

namespace {

namespace sortkey = kernel::sortkey;
using sortkey::SortRule;

// The flag turns the third term alone. With active rows of sortkey 3, 7 and NULL, the second term
// puts 3 and 7 first in both directions; descending then gives 7, 3, and the NULL row follows.
TEST(SortKey, ActivePositiveSortClausesWithAliasDescending) {
  EXPECT_EQ(sortkey::ActivePositiveSortClauses("l", "is_active", "sortkey", "name", true),
            (std::vector<std::string>{
                "l.is_active DESC",
                "CASE WHEN l.is_active = 1 AND l.sortkey IS NOT NULL AND l.sortkey >= 0 THEN 0 ELSE 1 END ASC",
                "CASE WHEN l.is_active = 1 AND l.sortkey IS NOT NULL AND l.sortkey >= 0 THEN l.sortkey END DESC",
                "l.name ASC",
            }));
}

TEST(SortKey, ActivePositiveSortClausesWithoutAliasAscending) {
  EXPECT_EQ(sortkey::ActivePositiveSortClauses("", "is_active", "sortkey", "designation", false),
            (std::vector<std::string>{
                "is_active DESC",
                "CASE WHEN is_active = 1 AND sortkey IS NOT NULL AND sortkey >= 0 THEN 0 ELSE 1 END ASC",
                "CASE WHEN is_active = 1 AND sortkey IS NOT NULL AND sortkey >= 0 THEN sortkey END ASC",
                "designation ASC",
            }));
}

TEST(SortKey, NormalizeSortByRules) {
  // Blanks around a rule's key are ignored, so "name" finds "  name ". The third rule repeats that
  // key and must lose, because the first match wins.
  const std::vector<SortRule> rules = {
      {{"", "  name "}, "name ASC", "name DESC"},
      {{"created_at", "createdAt"}, "created_at ASC", "created_at DESC"},
      {{"name"}, "shadowed ASC", "shadowed DESC"},
  };
  struct Case {
    std::string sort;
    std::string want;
  };
  const Case cases[] = {
      {"name", "name ASC"},
      {"-name", "name DESC"},
      {" name", ""},  // the sort value is not trimmed
      {"Name", ""},   // letter case matters
      {"createdAt", "created_at ASC"},
      {"-created_at", "created_at DESC"},
      {"--name", ""},
      {"-", ""},  // empty keys never match
      {"", ""},
      {"unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sortkey::NormalizeSortByRules(c.sort, rules), c.want) << '"' << c.sort << '"';
  }
  EXPECT_EQ(sortkey::NormalizeSortByRules("name", {}), "");
}

}  // namespace
