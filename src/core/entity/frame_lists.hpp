#pragma once
// The entity frame's lists, GET /get-all and GET /get-all/dt: the query by
// the list or datatable rules (core/entity/lists.hpp), the request's scope,
// the search and the filters, the sort through the allow-list (derived from
// the Sortable fields unless the entity declares its own) and the answer
// with its meta, or the list answer hook's.
// What each member promises is said where core/entity/frame_class.hpp
// declares it.
#include <any>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/entity/frame_class.hpp"
#include "core/entity/lists.hpp"
#include "kernel/sortkey.hpp"

namespace core::entity {

template <class R>
kernel::Result<void> Frame<R>::HandleList(kernel::http::Exchange& ex) const {
  const parts::ListQuery q = parts::ReadListQuery(ex, e_.list);
  return ListPage(ex, q, kernel::sortkey::NormalizeSortByRules(q.sort, sort_), e_.list.order, e_.list.meta, false);
}

template <class R>
kernel::Result<void> Frame<R>::HandleDatatable(kernel::http::Exchange& ex) const {
  const auto& dt = e_.list.datatable;
  const parts::ListQuery q = parts::ReadDatatableQuery(ex, e_.list);
  std::string order = dt.sort ? kernel::sortkey::NormalizeSortByRules(q.sort, sort_) : std::string();
  return ListPage(ex, q, std::move(order), dt.order, dt.meta, true);
}

template <class R>
std::string Frame<R>::CatalogOrder(bool descending) const {
  return parts::CatalogOrder(Qualified(catalog_.active->column.name), Qualified(catalog_.name->column.name), descending,
                             table_);
}

template <class R>
std::vector<kernel::sortkey::SortRule> Frame<R>::DerivedSort() const {
  std::vector<kernel::sortkey::SortRule> rules;
  for (const auto& f : e_.fields) {
    if (!f.sortable || !f.Stored()) continue;  // a joined column sorts by a rule of its own
    if (f.role == Role::SortKey && catalog_.Complete()) {
      rules.push_back({{f.json}, CatalogOrder(false), CatalogOrder(true)});
      continue;
    }
    const std::string c = f.sort_sql.empty() ? Qualified(f.column.name) : f.sort_sql;
    rules.push_back({{f.json}, c + " ASC", c + " DESC"});
  }
  for (const char* c : {"created_at", "updated_at"}) {
    rules.push_back({{c}, Qualified(c) + " ASC", Qualified(c) + " DESC"});
  }
  return rules;
}

template <class R>
kernel::Result<void> Frame<R>::ListPage(kernel::http::Exchange& ex, const parts::ListQuery& q, std::string order,
                                        Order fallback, Meta meta, bool datatable) const {
  auto scoped = ScopeOf(ex);
  if (!scoped) return ListFailed(ex, scoped.error());
  Condition where = std::move(*scoped);
  parts::AddSearch(where, search_, q.search);
  if (e_.hooks.filter) e_.hooks.filter(ex, where);
  if (e_.list.query_filter) {
    auto refused = e_.list.query_filter(ex, where);
    if (!refused) return ListFailed(ex, refused.error());
    if (!refused->empty()) return Errors(ex, 422, std::move(*refused));
  }
  auto page = List(ex.Ctx(), where, order, q.Limit(), q.Offset(), fallback != Order::NoOrder);
  if (!page) return ListFailed(ex, page.error());
  return SendPage(ex, *page, q, datatable, parts::ListMeta(meta, q, page->total));
}

template <class R>
kernel::Result<void> Frame<R>::SendPage(kernel::http::Exchange& ex, const Page<R>& page, const parts::ListQuery& q,
                                        bool datatable, std::string meta) const {
  if (e_.list_answer) {
    std::any hooked;
    if (e_.hooks.lookup) hooked = e_.hooks.lookup(ex.Ctx(), std::span<const R>(page.rows));
    std::vector<std::string> resources(page.rows.size());
    for (std::size_t i = 0; i < page.rows.size(); ++i) RenderRow(resources[i], page, i, hooked);
    auto sent = e_.list_answer(ex, ListAnswer<R>{.query = q,
                                                 .datatable = datatable,
                                                 .rows = std::span<const R>(page.rows),
                                                 .resources = resources,
                                                 .total = page.total,
                                                 .meta = std::move(meta)});
    // What the answer still had to read failed: the list failed.
    if (!sent) return ListFailed(ex, sent.error());
    return sent;
  }
  std::string data;
  data.reserve(64 + page.rows.size() * 384);
  data += '[';
  Render(data, page);
  data += ']';
  parts::SendDocument(ex.Res(), 200, data, meta);
  return {};
}

template <class R>
kernel::Result<void> Frame<R>::ListFailed(kernel::http::Exchange& ex, const kernel::Error& err) const {
  return parts::WriteStoreFailure(ex, e_.errors, family_fields_, "List failed", "LIST_FAILED", err);
}

}  // namespace core::entity
