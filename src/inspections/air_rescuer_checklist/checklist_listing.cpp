// The grouped listing: one group per base that keeps checklists, each with
// an overview tab ("CAT": the titles per scope) and a detail tab per stored
// scope (the checklists with their items). Three reads at most (bases,
// headers, items), joined here.
#include <algorithm>
#include <map>

#include "core/entity/lists.hpp"
#include "core/entity/parts.hpp"
#include "inspections/air_rescuer_checklist/checklist_handler.hpp"
#include "inspections/air_rescuer_checklist/checklist_resources.hpp"
#include "inspections/air_rescuer_checklist/scope.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "org/bases/base.hpp"

namespace inspections {

namespace e = core::entity;
namespace parts = core::entity::parts;
using kernel::Result;
using kernel::http::Exchange;
using namespace air_rescuer_checklist;

// Each string is a finished JSON object, so the callers only join and count them and need nothing
// of the records they were built from.
struct AirRescuerChecklistHandler::Groups {
  std::vector<std::string> resources;  // one group resource per base, in base order
};

namespace {

// An absent parameter and one holding only blanks both come back as empty text, so the callers
// need a single test for "not given".
std::string QueryText(const Exchange& ex, std::string_view key) {
  return std::string(kernel::text::TrimSpace(ex.Query(key).value_or("")));
}

// The category, base and name conditions are held twice because bases and headers are read by
// separate queries. Both copies must get the same values, or a listed base could lose checklists
// that belong to it.
struct Filters {
  ChecklistHeaderFilter headers;
  HEMSBaseFilter bases;
  std::string scope;  // the requested scope, folded; empty: every tab
};

// The filters of the query; none when a refusal was answered.
std::optional<Filters> parseAirRescuerChecklistFilters(Exchange& ex) {
  Filters f;
  bool given = false;
  std::optional<std::string> category;
  // The first key whose text normalizes wins. With base_category=foo and category_type=hems the
  // result is hems, and foo is not refused.
  for (std::string_view key : {"base_category", "category_type"}) {
    const std::string text = QueryText(ex, key);
    if (text.empty()) continue;
    given = true;
    if (!category) category = org::NormalizeCategoryType(text);
  }
  // Refused only when some category text was given and none of it normalized; blank parameters
  // count as not given.
  if (given && !category) {
    (void)Invalid(ex, "category_type/base_category must be one of: regular, hems", "/query/category_type");
    return std::nullopt;
  }
  if (category) f.headers.category_type = f.bases.category_type = *category;
  if (const std::string text = QueryText(ex, "base_id"); !text.empty()) {
    auto id = Id::Parse(text);
    if (!id) {
      (void)Invalid(ex, "base_id is invalid UUID", "/query/base_id");
      return std::nullopt;
    }
    // A missing base_id leaves both ids empty, which the repository reads as "no condition".
    f.headers.hems_base_id = f.bases.hems_base_id = *id;
  }
  f.headers.base_name = f.bases.base_name = QueryText(ex, "base_name");
  f.headers.base_abbreviation = f.bases.base_abbreviation = QueryText(ex, "base_abbreviation");
  f.scope = CanonicalizeAirRescuerChecklistScope(ex.Query("scope_code").value_or(""));
  if (!f.scope.empty()) {
    if (!IsAirRescuerChecklistQueryScope(f.scope)) {
      (void)Invalid(ex, "scope_code is invalid", "/query/scope_code");
      return std::nullopt;
    }
    // Only a stored scope narrows the header read. The overview tab needs the titles of all stored
    // scopes, so for it the header filter stays without a scope and f.scope alone selects the tab.
    if (IsAirRescuerChecklistPersistedScope(f.scope)) f.headers.scope_code = f.scope;
  }
  return f;
}

void WriteScopeFields(e::AttributeWriter& w, std::string_view scope) {
  w.Text("scope_code", AirRescuerChecklistScopeCodeEN(scope));
  w.Text("scope_code_de", AirRescuerChecklistScopeCodeDE(scope));
  w.Text("scope_code_name", AirRescuerChecklistScopeDisplayName(scope));
  w.Text("scope_code_name_de", AirRescuerChecklistScopeDisplayNameDE(scope));
}

void WriteSummaryMembers(e::AttributeWriter& w, const ChecklistHeaderView& h) {
  w.TextIfAny("id", kernel::handlers::IDString(h.id));
  w.TextIfAny("title", kernel::text::TrimSpace(h.title));
  // Zero counts as "no position" and the member is left out; positions handed out by the
  // repository start at 1.
  if (h.position != 0) w.Number("position", h.position);
}

using HeadersByScope = std::map<std::string, std::vector<const ChecklistHeaderView*>, std::less<>>;
using ItemsByChecklist = std::map<Id, std::vector<const ChecklistItemView*>>;

// Returns a reference, so the empty case needs a static vector that outlives the call. The map
// compares with std::less<>, which lets find take the string_view without building a string.
const std::vector<const ChecklistHeaderView*>& Of(const HeadersByScope& scopes, std::string_view scope) {
  static const std::vector<const ChecklistHeaderView*> none;
  auto it = scopes.find(scope);
  return it == scopes.end() ? none : it->second;
}

// A checklist without items adds nothing, so the caller's "checklist_items" array is still
// written, but empty. Items keep the order in which they were read.
void mapAirRescuerChecklistItemResources(e::ArrayWriter& a, const ItemsByChecklist& items, const Id& checklist,
                                         const kernel::handlers::UUIDStringsOrEmpty& names) {
  auto it = items.find(checklist);
  if (it == items.end()) return;
  for (const auto* item : it->second) a.Object([&](e::AttributeWriter& o) { WriteItemMembers(o, *item, names); });
}

// Titles only, without items. Scopes come in the persisted order, and within a scope the headers
// keep the order of the query.
void buildAirRescuerChecklistCATTab(e::ArrayWriter& tabs, const HeadersByScope& scopes,
                                    const kernel::handlers::UUIDStringsOrEmpty& names) {
  tabs.Object([&](e::AttributeWriter& tab) {
    WriteScopeFields(tab, kAirRescuerChecklistOverviewScope);
    bool any = false;
    for (const auto& scope : AirRescuerChecklistPersistedScopeOrder()) any = any || !Of(scopes, scope).empty();
    // A base without a checklist in a stored scope gets a tab of scope fields alone, with no
    // "groups" member at all.
    if (!any) return;
    tab.Array("groups", [&](e::ArrayWriter& groups) {
      for (const auto& scope : AirRescuerChecklistPersistedScopeOrder()) {
        const auto& headers = Of(scopes, scope);
        if (headers.empty()) continue;
        groups.Object([&](e::AttributeWriter& g) {
          WriteScopeFields(g, scope);
          g.Array("checklists", [&](e::ArrayWriter& list) {
            for (const auto* h : headers) {
              list.Object([&](e::AttributeWriter& s) {
                WriteSummaryMembers(s, *h);
                WriteAuthorAndTimes(s, h->created_by, h->created_at, h->updated_at, names);
              });
            }
          });
        });
      }
    });
  });
}

// Unlike the overview tab, this one writes its "checklists" array even when the scope has no
// checklists, so a reader finds the member in each detail tab.
void buildAirRescuerChecklistDetailTab(e::ArrayWriter& tabs, std::string_view scope, const HeadersByScope& scopes,
                                       const ItemsByChecklist& items,
                                       const kernel::handlers::UUIDStringsOrEmpty& names) {
  tabs.Object([&](e::AttributeWriter& tab) {
    WriteScopeFields(tab, scope);
    tab.Array("checklists", [&](e::ArrayWriter& list) {
      for (const auto* h : Of(scopes, scope)) {
        list.Object([&](e::AttributeWriter& d) {
          WriteSummaryMembers(d, *h);
          d.Array("checklist_items",
                  [&](e::ArrayWriter& a) { mapAirRescuerChecklistItemResources(a, items, h->id, names); });
          WriteAuthorAndTimes(d, h->created_by, h->created_at, h->updated_at, names);
        });
      }
    });
  });
}

// A request for the overview scope or for a stored scope gives exactly one tab. Empty or other
// text gives the overview tab first and then one detail tab per stored scope, in persisted order.
void buildAirRescuerChecklistTabs(e::ArrayWriter& tabs, std::string_view requested, const HeadersByScope& scopes,
                                  const ItemsByChecklist& items, const kernel::handlers::UUIDStringsOrEmpty& names) {
  const std::string scope = kernel::text::ToUpperASCII(kernel::text::TrimSpace(requested));
  if (scope == kAirRescuerChecklistOverviewScope) {
    buildAirRescuerChecklistCATTab(tabs, scopes, names);
  } else if (IsAirRescuerChecklistPersistedScope(scope)) {
    buildAirRescuerChecklistDetailTab(tabs, scope, scopes, items, names);
  } else {
    buildAirRescuerChecklistCATTab(tabs, scopes, names);
    for (const auto& s : AirRescuerChecklistPersistedScopeOrder())
      buildAirRescuerChecklistDetailTab(tabs, s, scopes, items, names);
  }
}

// The bases decide which groups exist: a base without headers still gets one, while headers of a
// base not in the list are dropped. The maps hold pointers into headers and items, so both vectors
// must stay unchanged until the strings are built.
std::vector<std::string> buildAirRescuerChecklistGroups(const std::vector<HEMSBaseView>& bases,
                                                        const std::vector<ChecklistHeaderView>& headers,
                                                        const std::vector<ChecklistItemView>& items,
                                                        std::string_view requested,
                                                        const kernel::handlers::UUIDStringsOrEmpty& names) {
  ItemsByChecklist items_by;
  // Appending keeps the query's order by position and name within each checklist.
  for (const auto& item : items) items_by[item.checklist_id].push_back(&item);
  std::map<Id, HeadersByScope> by_base;
  for (const auto& h : headers) {
    // Scope codes are trimmed and upper-cased here so that the lookups by persisted scope find
    // them; " abc " and "ABC" would land in the same tab.
    by_base[h.hems_base_id][kernel::text::ToUpperASCII(kernel::text::TrimSpace(h.scope_code))].push_back(&h);
  }
  static const HeadersByScope none;
  std::vector<std::string> out;
  out.reserve(bases.size());
  for (const auto& base : bases) {
    auto it = by_base.find(base.id);
    const HeadersByScope& scopes = it == by_base.end() ? none : it->second;
    // The group's id is no record id: "base-" and the base's id.
    std::string r = "{";
    {
      // The writer sits in its own block so that it has ended before the closing brace is appended
      // to the string it writes to.
      e::AttributeWriter w(r);
      w.Text("type", "air_rescuer_checklist_group");
      w.Text("id", "base-" + base.id.ToString());
      w.Object("attributes", [&](e::AttributeWriter& a) {
        WriteBaseInfo(a, base.id, base.base_name, base.base_abbreviation, base.base_category);
        a.Array("tabs",
                [&](e::ArrayWriter& tabs) { buildAirRescuerChecklistTabs(tabs, requested, scopes, items_by, names); });
      });
    }
    r += "}";
    out.push_back(std::move(r));
  }
  return out;
}

// Joins the half-open range from..to into a JSON array: from 2 and to 4 give parts 2 and 3, and
// equal bounds give "[]". The bound to must not exceed parts.size().
std::string Join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "," : "") + parts[i];
  return out + "]";
}

}  // namespace

// No value means that an error answer was already written to ex, so a caller must return without
// writing another.
std::optional<AirRescuerChecklistHandler::Groups> AirRescuerChecklistHandler::loadChecklistGroups(Exchange& ex) const {
  auto filters = parseAirRescuerChecklistFilters(ex);
  if (!filters) return std::nullopt;
  auto bases = svc_->ListHEMSBases(ex.Ctx(), filters->bases);
  if (!bases) {
    (void)ServiceFailure(ex, "List failed", bases.error());
    return std::nullopt;
  }
  auto headers = svc_->ListChecklistHeaders(ex.Ctx(), filters->headers);
  if (!headers) {
    (void)ServiceFailure(ex, "List failed", headers.error());
    return std::nullopt;
  }
  std::vector<Id> ids;
  ids.reserve(headers->size());
  // The items are fetched by the ids of the headers just read, so this read has to follow the
  // header read.
  for (const auto& h : *headers) ids.push_back(h.id);
  auto items = svc_->ListChecklistItemsByChecklistIDs(ex.Ctx(), ids);
  if (!items) {
    (void)ServiceFailure(ex, "List failed", items.error());
    return std::nullopt;
  }
  // Every author the groups show, in one lookup.
  std::vector<Id> authors;
  for (const auto& h : *headers) authors.push_back(h.created_by);
  for (const auto& item : *items) authors.push_back(item.created_by);
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), authors);
  if (!names) {
    (void)ServiceFailure(ex, "List failed", names.error());
    return std::nullopt;
  }
  // The bases, headers, items and names die with this call; only the finished strings leave it.
  return Groups{buildAirRescuerChecklistGroups(*bases, *headers, *items, filters->scope, *names)};
}

Result<void> AirRescuerChecklistHandler::List(Exchange& ex) const {
  auto groups = loadChecklistGroups(ex);
  // An empty result here still means the request was handled, because the refusal has already been
  // written.
  if (!groups) return {};
  const auto& all = groups->resources;
  // The total counts bases, including those without checklists, and not checklists.
  parts::SendDocument(ex.Res(), 200, Join(all, 0, all.size()), "{\"total_bases\":" + std::to_string(all.size()) + "}");
  return {};
}

// A row of the table is a base group. All groups are built first and the page is cut afterwards,
// so the total in the meta covers the groups outside the page as well.
Result<void> AirRescuerChecklistHandler::ListDatatable(Exchange& ex) const {
  auto groups = loadChecklistGroups(ex);
  if (!groups) return {};
  const auto q = parts::ReadDatatableQuery(ex);
  const auto& all = groups->resources;
  const auto shown = kernel::handlers::RowsOfPage(q.Offset(), q.size, all.size());
  parts::SendDocument(ex.Res(), 200, Join(all, shown.begin, shown.end),
                      parts::ListMeta(e::DrawMeta, q, static_cast<std::int64_t>(all.size())));
  return {};
}

}  // namespace inspections
