/*
 * Turns a request's query string into a ListQuery by the given rules and renders the meta object
 * that goes back with the rows. Both readers settle search first, then the page or offset, then
 * the size with its bounds; Limit and Offset later derive the rows to read from that result. The
 * key lists at the end repeat the names the readers look up, so a key added to a reader has to be
 * added there too.
 */
#include "core/entity/lists.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace core::entity::parts {

namespace {

std::string QueryText(const kernel::http::Exchange& ex, std::string_view key) { return ex.Query(key).value_or(""); }

std::optional<std::int64_t> QueryNumber(const kernel::http::Exchange& ex, std::string_view key) {
  auto text = ex.Query(key);
  if (!text) return std::nullopt;
  return kernel::text::ParseInt(*text);
}

// The first usable number of the chain, by pick.
std::optional<std::int64_t> Chain(const kernel::http::Exchange& ex, const std::vector<std::string>& keys, Pick pick) {
  for (const auto& key : keys) {
    auto v = QueryNumber(ex, key);
    // With limit=0 and size=50, FirstPositive skips the 0 and yields 50, while FirstNumber stops
    // at 0 and leaves it to the caller's bounds.
    if (!v || (pick == Pick::FirstPositive && *v <= 0)) continue;
    return v;
  }
  return std::nullopt;
}

std::string FirstText(const kernel::http::Exchange& ex, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (auto text = QueryText(ex, key); !text.empty()) return text;
  }
  return {};
}

std::int64_t PageOf(const kernel::http::Exchange& ex, const std::vector<std::string>& keys, Pick pick) {
  const std::int64_t page = Chain(ex, keys, pick).value_or(1);
  // FirstNumber can hand over 0 or a negative page, hence the second bound after the default.
  return page <= 0 ? 1 : page;
}

std::int64_t Capped(std::int64_t size, std::int64_t cap) { return cap > 0 && size > cap ? cap : size; }

}  // namespace

std::int64_t ListQuery::Offset() const {
  // Tested before offset_given, so a read-all query starts at row 0 even when the request named an
  // offset.
  if (all) return 0;
  if (offset_given >= 0) return offset_given;
  return kernel::handlers::PageOffset(page, size);
}

ListQuery ReadListQuery(const kernel::http::Exchange& ex, const ListRules& rules) {
  ListQuery out;
  out.search = FirstText(ex, rules.search);
  if (rules.meta == Meta::LimitOffset) {
    // Bounding at 0 also marks the offset as given, since -1 means none was read; page keeps its
    // default of 1.
    out.offset_given = std::max<std::int64_t>(0, QueryNumber(ex, "offset").value_or(0));
  } else {
    out.page = PageOf(ex, rules.page, rules.pick);
  }
  out.size = Chain(ex, rules.size, rules.pick).value_or(rules.default_size);
  // FirstPositive filters out such sizes, so unless the default itself is 0 or less, ReadAll takes
  // effect only with FirstNumber. The size stays as given for the meta.
  if (out.size <= 0) {
    if (rules.non_positive == NonPositive::ReadAll) {
      out.all = true;
    } else {
      out.size = rules.default_size;
    }
  }
  out.size = Capped(out.size, rules.cap);
  out.sort = QueryText(ex, "sort");
  out.draw = out.page;
  return out;
}

ListQuery ReadDatatableQuery(const kernel::http::Exchange& ex, const ListRules& rules) {
  const DatatableRules& dt = rules.datatable;
  ListQuery out;
  out.search = FirstText(ex, dt.search);
  out.page = PageOf(ex, dt.page, dt.pick);
  out.size = Chain(ex, dt.size, dt.pick).value_or(dt.default_size);
  if (out.size <= 0) out.size = dt.default_size;
  out.size = Capped(out.size, dt.cap);
  if (dt.window == Window::StartLength) {
    const std::int64_t start = QueryNumber(ex, "start").value_or(-1);
    // Both keys are needed, else the page and size chains stand. A length that is no number keeps
    // the chain's size; start 45 with length 20 gives 45 / 20 + 1, page 3.
    if (start >= 0 && !QueryText(ex, "length").empty()) {
      out.size = QueryNumber(ex, "length").value_or(out.size);
      if (out.size <= 0) out.size = dt.default_size;
      out.page = kernel::handlers::PageHolding(start, out.size);
    }
  }
  // Read after the window is settled, because the fallback is the final page.
  out.draw = QueryNumber(ex, "draw").value_or(out.page);
  if (dt.sort) out.sort = QueryText(ex, "sort");
  return out;
}

std::string ListMeta(Meta meta, const ListQuery& q, std::int64_t total) {
  const std::string t = std::to_string(total);
  switch (meta) {
    case Meta::Page:
      return "{\"page_number\":" + std::to_string(q.page) + ",\"page_size\":" + std::to_string(q.size) +
             ",\"total\":" + t + "}";
    case Meta::LimitOffset:
      return "{\"total\":" + t + ",\"limit\":" + std::to_string(q.size) + ",\"offset\":" + std::to_string(q.Offset()) +
             "}";
    case Meta::Draw:
      break;
  }
  return "{\"draw\":" + std::to_string(q.draw) + ",\"records_total\":" + t + ",\"records_filtered\":" + t + "}";
}

}  // namespace core::entity::parts

namespace core::entity::detail {

std::vector<std::string> ListKeys(const ListRules& rules) {
  std::vector<std::string> keys = rules.search;
  if (rules.meta == Meta::LimitOffset) {
    keys.emplace_back("offset");
  } else {
    keys.insert(keys.end(), rules.page.begin(), rules.page.end());
  }
  keys.insert(keys.end(), rules.size.begin(), rules.size.end());
  keys.emplace_back("sort");
  return keys;
}

std::vector<std::string> DatatableKeys(const ListRules& rules) {
  const DatatableRules& dt = rules.datatable;
  std::vector<std::string> keys = dt.search;
  keys.insert(keys.end(), dt.page.begin(), dt.page.end());
  keys.insert(keys.end(), dt.size.begin(), dt.size.end());
  if (dt.window == Window::StartLength) keys.insert(keys.end(), {"start", "length"});
  keys.emplace_back("draw");
  if (dt.sort) keys.emplace_back("sort");
  return keys;
}

}  // namespace core::entity::detail
