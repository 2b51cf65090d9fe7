#pragma once
// How an entity's list and datatable read their query: which keys give the
// search text, the page and the page size, how a chain of keys is read, the
// bounds, the shape of the meta and the order. The frame reads them with
// ReadListQuery and ReadDatatableQuery; hand-written lists call the same two.
//
//   .list = {.search = {"filter[search]", "search"}, .pick = e::FirstNumber, .cap = 100,
//            .non_positive = e::ReadAll, .order = e::NoOrder},
//
// A chain is read left to right; numbers as decimal integers with an optional
// sign, a value that is absent or no number moving on to the next key. The
// first key with a usable value wins (pick), else the default; then the
// bounds apply. The offset of a page never overflows (PageOffset): a page too
// far out reads no rows and still counts them all.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"

namespace core::entity {

struct Condition;

// Which value of a chain of number keys is taken.
enum class Pick : std::uint8_t {
  FirstPositive,  // the first that is a number above 0
  FirstNumber,    // the first that is a number, even 0 or a negative one
};
inline constexpr Pick FirstPositive = Pick::FirstPositive;
inline constexpr Pick FirstNumber = Pick::FirstNumber;

// What a page size of 0 or less means.
enum class NonPositive : std::uint8_t {
  Fallback,  // the default size
  ReadAll,   // every matching row, no offset; the meta shows the size as given
};
inline constexpr NonPositive Fallback = NonPositive::Fallback;
inline constexpr NonPositive ReadAll = NonPositive::ReadAll;

// No upper bound on the page size.
inline constexpr std::int64_t NoCap = 0;

// The members of a list's meta.
enum class Meta : std::uint8_t {
  Page,         // page_number, page_size, total
  LimitOffset,  // total, limit, offset; the offset read from "offset" (below 0 counts as 0), no page chain
  Draw,         // draw, records_total, records_filtered (both the total): the datatable's
};
inline constexpr Meta PageMeta = Meta::Page;
inline constexpr Meta LimitOffsetMeta = Meta::LimitOffset;
inline constexpr Meta DrawMeta = Meta::Draw;

// The order of rows when the query names no sort rule.
enum class Order : std::uint8_t {
  Default,  // the entity's default_order (by default the Catalog columns order, or none)
  NoOrder,  // no ORDER BY at all
};
inline constexpr Order DefaultOrder = Order::Default;
inline constexpr Order NoOrder = Order::NoOrder;

// Where a datatable takes its window from.
enum class Window : std::uint8_t {
  Page,         // the page chain and the size chain
  StartLength,  // as Page; then, when "start" is 0 or more and "length" is given, the size is
                // "length" (0 or less: the default; no cap) and the page start / size + 1
};
inline constexpr Window PageWindow = Window::Page;
inline constexpr Window StartLength = Window::StartLength;

// A query filter that may refuse the list: error objects answer 422 (their
// pointers are the caller's, "/query/<key>" or "/<key>"), an error answers
// 400 "List failed"; otherwise it adds its conditions.
using QueryFilter =
    std::function<kernel::Result<std::vector<kernel::jsonapi::ErrorObject>>(const kernel::http::Exchange&, Condition&)>;

// The datatable's query (GET /get-all/dt).
struct DatatableRules {
  std::vector<std::string> search = {"search"};
  std::vector<std::string> page = {"page"};
  std::vector<std::string> size = {"limit", "size"};
  Pick pick = FirstPositive;
  std::int64_t default_size = 20;
  std::int64_t cap = 100;  // NoCap: none
  Window window = PageWindow;
  // Whether "sort" applies (through the entity's sort allow-list).
  bool sort = false;
  Order order = DefaultOrder;
  // Draw: draw ("draw", default the page), records_total, records_filtered;
  // Page: the list's members.
  Meta meta = DrawMeta;
};

// The list's query (GET /get-all) and the datatable's.
struct ListRules {
  std::vector<std::string> search = {"filter[search]", "filter[name]", "search"};  // the first not empty
  std::vector<std::string> page = {"page[number]", "page"};                        // default 1, below 1 is 1
  std::vector<std::string> size = {"page[size]", "limit", "size"};
  Pick pick = FirstPositive;
  std::int64_t default_size = 20;
  std::int64_t cap = 100;  // NoCap: none
  NonPositive non_positive = Fallback;
  Meta meta = PageMeta;
  Order order = DefaultOrder;
  // The column the Catalog columns order falls back to (and the index over
  // it); empty: the first text field's.
  std::string catalog_fallback = {};
  DatatableRules datatable = {};
  // Conditions that may refuse, run after the search and the filter hook.
  QueryFilter query_filter = {};
};

namespace parts {

// A list query as read.
struct ListQuery {
  std::string search;
  std::int64_t page = 1;
  std::int64_t size = 20;  // as shown in the meta
  std::string sort;
  std::int64_t draw = 1;           // datatable only
  bool all = false;                // every matching row: no limit, no offset
  std::int64_t offset_given = -1;  // an offset read from the query (0 or more), else -1

  // The rows to read; 0 for all of them.
  std::int64_t Limit() const { return all ? 0 : size; }
  // The first row of the page: the offset read, else that of the page; a
  // page too far out for an offset gives one past every row
  // (kernel::handlers::PageOffset).
  std::int64_t Offset() const;
};

// The list's query by the rules; the defaults read filter[search], else
// filter[name], else search; page[number], else page; page[size], else
// limit, else size (20 by default, at most 100); sort.
ListQuery ReadListQuery(const kernel::http::Exchange& ex, const ListRules& rules = {});
// The datatable's query by rules.datatable; the defaults read page; limit,
// else size (same bounds); draw (default the page); search.
ListQuery ReadDatatableQuery(const kernel::http::Exchange& ex, const ListRules& rules = {});

// The meta object of a list answer of this shape with this total.
std::string ListMeta(Meta meta, const ListQuery& q, std::int64_t total);

}  // namespace parts

namespace detail {

// The query keys the API document lists for the list and the datatable.
std::vector<std::string> ListKeys(const ListRules& rules);
std::vector<std::string> DatatableKeys(const ListRules& rules);

}  // namespace detail

}  // namespace core::entity
