/*
 * Turns the rows of a read page into JSON text appended to a caller's string. Whole resources go
 * from Render through RenderWith to RenderRow, while RenderMembers writes chosen members only;
 * both end in ShowField, which picks the source of each field's value. Besides the rows they draw
 * on what the read left in the page: authors by row index, loaded values by relation index, the
 * lookup's value and the user names. A page without some of these still renders, from the row's
 * own ids, an empty value or a late lookup.
 */
#pragma once
// The entity frame's resources: a row's JSON:API resource (its type, the
// leading hook, the declared fields with relations and computed attributes
// from what the page loaded, the audit attributes, the trailing hook), the
// named members of one, and the page's lookup.
// What each member promises is said where core/entity/frame_class.hpp
// declares it.
#include <algorithm>
#include <any>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/entity/frame_class.hpp"
#include "core/entity/relations.hpp"
#include "kernel/handler_helpers.hpp"

namespace core::entity {

template <class R>
bool Frame<R>::NeedsLookup(std::span<const std::string> only) const {
  // No names means the whole resource is wanted. With names, only a field with its own show
  // function is handed the lookup's value here, so naming plain fields alone lets ReadPage skip
  // the page lookup.
  if (only.empty()) return true;
  return std::any_of(e_.fields.begin(), e_.fields.end(), [&](const Field<R>& f) { return f.show && Named(only, f); });
}

// Members come out in the order asked for, not the declared one, without the hooks or the audit
// attributes. A name that matches no field is passed over without an error.
template <class R>
void Frame<R>::RenderMembers(std::string& out, const Page<R>& page, std::size_t i, const std::any& hooked,
                             std::span<const std::string> members) const {
  const R& row = page.rows[i];
  out += '{';
  {
    // The inner scope ends the writer before the closing brace is appended.
    AttributeWriter w(out);
    for (const auto& name : members) {
      if (name == "id") {
        w.Text("id", row.id.ToString());
        continue;
      }
      for (std::size_t k = 0; k < e_.fields.size(); ++k) {
        if (e_.fields[k].json == name) ShowField(w, page, i, k, hooked);
      }
    }
  }
  out += '}';
}

template <class R>
std::any Frame<R>::LookupFor(const kernel::Context& ctx, const Page<R>& page) const {
  // What the read already found wins, so the lookup hook does not run a second time for such a
  // page. With neither, the hooks and show functions get an empty std::any and must cope with it.
  if (page.found.has_value()) return page.found;
  if (e_.hooks.lookup) return e_.hooks.lookup(ctx, std::span<const R>(page.rows));
  return {};
}

template <class R>
void Frame<R>::Render(std::string& out, const Page<R>& page) const {
  RenderWith(out, page, LookupFor(kernel::Context::Background(), page));
}

template <class R>
void Frame<R>::RenderWith(std::string& out, const Page<R>& page, const std::any& hooked) const {
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    // Commas go between resources only, so an empty page adds nothing and the caller's brackets
    // make "[]".
    if (i) out += ',';
    RenderRow(out, page, i, hooked);
  }
}

template <class R>
void Frame<R>::RenderRow(std::string& out, const Page<R>& page, std::size_t i, const std::any& hooked) const {
  const R& r = page.rows[i];
  // A page from a supplied store may carry no authors; the row's own ids then stand in.
  const parts::Authors by = i < page.authors.size() ? page.authors[i] : parts::AuthorIds(r);
  parts::OpenResource(out, e_.resource_type ? e_.resource_type(r) : e_.type, r.id);
  {
    AttributeWriter w(out, e_.attribute_order);
    if (e_.hooks.leading) e_.hooks.leading(r, hooked, w);
    // With audit.after empty the audit follows the last field; otherwise it follows the field of
    // that JSON name, which must be declared for the audit to appear at all.
    const bool audit_last = e_.audit.after.empty();
    for (std::size_t k = 0; k < e_.fields.size(); ++k) {
      ShowField(w, page, i, k, hooked);
      if (!audit_last && e_.fields[k].json == e_.audit.after) WriteAudit(r, by, w);
    }
    if (audit_last) WriteAudit(r, by, w);
    if (e_.hooks.trailing) e_.hooks.trailing(r, hooked, w);
  }
  parts::CloseResource(out);
}

template <class R>
const kernel::handlers::UUIDStringsOrEmpty& Frame<R>::UserNamesOf(const Page<R>& page) const {
  // Reads normally fill the names beforehand. A page that comes without them gets them on first
  // use, and they are kept in the page so that later rows reuse them.
  if (!page.user_names) {
    std::vector<Id> ids;
    for (const auto& f : e_.fields) {
      if (!f.user) continue;
      for (const R& r : page.rows) {
        if (!(r.*f.user).Empty()) ids.push_back(r.*f.user);
      }
    }
    page.user_names = std::make_shared<const kernel::handlers::UUIDStringsOrEmpty>(ids);
  }
  return *page.user_names;
}

template <class R>
void Frame<R>::ShowField(AttributeWriter& w, const Page<R>& page, std::size_t i, std::size_t k,
                         const std::any& hooked) const {
  // A lasting empty value lets the choice below yield a reference instead of copying the loaded
  // value.
  static const std::any kNothing;
  const R& r = page.rows[i];
  const auto& f = e_.fields[k];
  if (f.relation) {
    // Loaded values are counted by relation, not by field: with fields name, tags, owner, groups,
    // where tags and groups are relations, groups has k = 3 but reads loaded[1].
    const std::size_t at = relation_of_[k];
    relations_[at]->Show(r, at < page.loaded.size() ? page.loaded[at] : kNothing, w, f.omit_empty);
  } else if (f.user) {
    if (const Id& id = r.*f.user; !id.Empty()) w.Text(f.json, UserNamesOf(page).Of(id));
  } else if (f.show) {
    f.show(r, hooked, w);
  } else {
    f.write(r, w, f.omit_empty);
  }
}

template <class R>
void Frame<R>::WriteAudit(const R& r, const parts::Authors& by, AttributeWriter& w) const {
  const bool omit = e_.audit.omit_empty;
  const bool omit_authors = omit || e_.rules.omit_empty_authors;
  const AuthorForm form = AuthorFormOf();
  auto time = [&](std::string_view key, const std::optional<TimePoint>& t, bool only_set) {
    std::string text = kernel::handlers::TimeStringOrEmpty(t);
    // An unset time is written as an empty string unless empties are omitted; deleted_at is left
    // out whenever it is unset.
    if (text.empty() && (omit || only_set)) return;
    w.Text(key, text);
  };
  auto author = [&](std::string_view key, const Id& id, const std::string& shown) {
    if (id.Empty() && omit_authors) return;
    if (form != AuthorForm::IdAndName) return w.Text(key, shown);
    // An empty author keeps the object's shape, with both id and name as empty strings.
    w.Object(key, [&](AttributeWriter& o) {
      o.Text("id", id.Empty() ? std::string() : id.ToString());
      o.Text("name", id.Empty() ? std::string() : shown);
    });
  };
  for (const Audit a : e_.audit.shown) {
    switch (a) {
      case Audit::CreatedAt:
        time("created_at", r.created_at, false);
        break;
      case Audit::CreatedBy:
        author("created_by", r.created_by, by.created_by);
        break;
      case Audit::UpdatedAt:
        time("updated_at", r.updated_at, false);
        break;
      case Audit::UpdatedBy:
        author("updated_by", r.updated_by, by.updated_by);
        break;
      case Audit::DeletedAt:
        time("deleted_at", r.deleted_at, true);
        break;
      case Audit::DeletedBy:
        // The deleting user is written as a bare id whatever the author form, and left out when
        // there is none.
        if (!r.deleted_by.Empty()) w.Text("deleted_by", r.deleted_by.ToString());
        break;
    }
  }
}

}  // namespace core::entity
