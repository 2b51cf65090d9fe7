/*
 * Turns the sort text of a request into an order clause by looking it up in a fixed table, one for
 * each kind of list. The public functions differ only in table and default; the shared template
 * does the lookup.
 */
#include "files/tree/sort_rules.hpp"

#include <array>

#include "kernel/sortkey.hpp"

namespace files {

namespace {

using kernel::sortkey::SortRule;

// N is deduced, so tables of different lengths share this code. An empty clause from the lookup
// means no match and brings in the default.
template <std::size_t N>
std::string Order(std::string_view sort, const std::array<SortRule, N>& rules, std::string_view fallback) {
  std::string order = kernel::sortkey::NormalizeSortByRules(sort, rules);
  return order.empty() ? std::string(fallback) : order;
}

}  // namespace

std::string FolderOrder(std::string_view sort) {
  static const std::array<SortRule, 4> rules{{
      {{"name"}, "name ASC", "name DESC"},
      {{"depth"}, "depth ASC", "depth DESC"},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at", "updated_by"}, "updated_at ASC", "updated_at DESC"},
  }};
  return Order(sort, rules, "name ASC");
}

std::string FileOrder(std::string_view sort) {
  static const std::array<SortRule, 5> rules{{
      {{"name"}, "name ASC", "name DESC"},
      {{"size_bytes"}, "size_bytes ASC", "size_bytes DESC"},
      {{"mime_type"}, "mime_type ASC", "mime_type DESC"},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at", "updated_by"}, "updated_at ASC", "updated_at DESC"},
  }};
  return Order(sort, rules, "name ASC");
}

// Both sort_order rows break ties by the newest created_at; descending turns only sort_order
// around.
std::string AttachmentOrder(std::string_view sort) {
  static const std::array<SortRule, 3> rules{{
      {{"sort_order"}, "sort_order ASC, created_at DESC", "sort_order DESC, created_at DESC"},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at", "updated_by"}, "updated_at ASC", "updated_at DESC"},
  }};
  return Order(sort, rules, "sort_order ASC, created_at DESC");
}

}  // namespace files
