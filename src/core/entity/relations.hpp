#pragma once
// Attributes beyond an entity's columns: computed attributes, embedded
// resources and objects of another entity, link sets in a link table and
// joined read-only columns. Each is a field of the entity's declaration, shown
// at its declared position (core/entity/entity.hpp has the examples).
//
// What a page needs is loaded once for the page, never per row: an embedded
// relation reads the rows its page names in one statement (through the other
// entity's frame, so their own relations come along, again once per page); a
// link set reads the page's link rows in one statement, and the linked rows,
// when shown as objects, in a second. A link set is written inside the
// transaction of the entity's create or update: a failing link write leaves
// nothing of the write behind.
#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "kernel/any_value.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"

namespace core::entity {

template <class R>
class Frame;  // core/entity/frame_class.hpp
template <class R>
struct Page;

// A relation bound to the store of one frame.
template <class R>
class BoundRelation {
 public:
  virtual ~BoundRelation() = default;
  // What the page's rows need, read once for all of them; may set members
  // of the rows (a link set puts each row's ids in its member).
  virtual kernel::Result<kernel::AnyValue> Load(const kernel::Context& ctx, std::span<R> rows) const = 0;
  // Writes the attribute of r from what Load gave (empty when the row was
  // not read back), left out when omit_empty and there is nothing to show.
  virtual void Show(const R& r, const std::any& loaded, AttributeWriter& w, bool omit_empty) const = 0;
  // Whether Store writes anything, so that the frame's writes run in one
  // transaction.
  virtual bool Writes() const { return false; }
  // Writes the relation of the row r just inserted or updated, on the
  // context's transaction.
  virtual kernel::Result<void> Store(const kernel::Context&, const R&, Write) const { return {}; }
};

// The declaration of a relation field, bound when the frame is built.
template <class R>
class Relation {
 public:
  virtual ~Relation() = default;
  virtual std::shared_ptr<const BoundRelation<R>> Bind(const std::shared_ptr<core::db::Pool>& pool) const = 0;
  // The tables the relation needs besides the entity's own (link tables),
  // for the migration, after the entity's table.
  virtual std::vector<core::db::Table> Tables(std::string_view /*owner_table*/) const { return {}; }
};

// ---- computed attributes ----

// The attribute json shown by fn(const R&, const Found&, AttributeWriter&)
// from the page's lookup (Hooks::page_lookup, else Hooks::lookup), which fn
// receives as the Found it holds; no column, never taken from a body.
template <class Fn>
auto Computed(std::string json, Fn fn) -> Field<typename detail::ComputedArgs<decltype(&Fn::operator())>::Record> {
  using R = typename detail::ComputedArgs<decltype(&Fn::operator())>::Record;
  Field<R> f;
  f.json = std::move(json);
  f.column = {};
  f.writable = false;
  f.show = detail::ShowFrom(fn);
  return f;
}

// The user that member names, shown as json by display name as
// kernel::handlers::UUIDStringOrEmpty gives it (the id's text for a user
// without one), left out for the empty id. The names of a page's users are
// read in one lookup for the page, whatever store the entity has. No
// column, never taken from a body; the id itself is stored by its own field
// or the frame's audit columns. The record is named for an audit member,
// which Record declares: e::UserName<Role>("created_by", &Role::created_by).
template <class R>
Field<R> UserName(std::string json, Id R::*member) {
  Field<R> f;
  f.json = std::move(json);
  f.column = {};
  f.writable = false;
  f.user = member;
  return f;
}

// ---- another entity's rows by id ----

namespace detail {

// Rows of another entity read by id through its own frame and rendered by it.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  // The rows of ids (none read for no ids): one statement, and one per
  // relation of the other entity.
  virtual kernel::Result<kernel::AnyValue> Load(const kernel::Context& ctx, const std::vector<Id>& ids) const = 0;
  virtual bool Has(const std::any& loaded, const Id& id) const = 0;
  // Appends the resource of id, or the object of the chosen members; false
  // when id was not loaded.
  virtual bool Render(const std::any& loaded, const Id& id, std::string& out) const = 0;
};

using SourceMaker = std::function<std::shared_ptr<const ResourceSource>(const std::shared_ptr<core::db::Pool>&)>;

template <class G>
class FrameSource final : public ResourceSource {
 public:
  FrameSource(const Entity<G>& other, std::shared_ptr<core::db::Pool> pool, bool deleted_too,
              std::vector<std::string> members)
      : frame_(std::make_shared<const Frame<G>>(other, std::move(pool))),
        deleted_too_(deleted_too),
        members_(std::move(members)) {}

  kernel::Result<kernel::AnyValue> Load(const kernel::Context& ctx, const std::vector<Id>& ids) const override {
    if (ids.empty()) return std::any();
    // An object of chosen members loads only what those members show.
    auto page = frame_->ReadByIds(ctx, ids, deleted_too_, members_);
    if (!page) return std::unexpected(page.error());
    auto loaded = std::make_shared<Loaded>();
    if (frame_->NeedsLookup(members_)) loaded->hooked = frame_->LookupFor(ctx, *page);
    loaded->page = std::move(*page);
    for (std::size_t i = 0; i < loaded->page.rows.size(); ++i) loaded->at.emplace(loaded->page.rows[i].id, i);
    return std::any(std::shared_ptr<const Loaded>(std::move(loaded)));
  }

  bool Has(const std::any& loaded, const Id& id) const override { return Find(loaded, id).first != nullptr; }

  bool Render(const std::any& loaded, const Id& id, std::string& out) const override {
    auto [l, i] = Find(loaded, id);
    if (!l) return false;
    if (members_.empty()) {
      frame_->RenderRow(out, l->page, i, l->hooked);
      return true;
    }
    frame_->RenderMembers(out, l->page, i, l->hooked, members_);
    return true;
  }

 private:
  struct Loaded {
    Page<G> page;
    std::any hooked;
    std::unordered_map<Id, std::size_t> at;
  };
  std::pair<const Loaded*, std::size_t> Find(const std::any& loaded, const Id& id) const {
    const auto* l = std::any_cast<std::shared_ptr<const Loaded>>(&loaded);
    if (!l || !*l) return {nullptr, 0};
    auto it = (*l)->at.find(id);
    if (it == (*l)->at.end()) return {nullptr, 0};
    return {l->get(), it->second};
  }

  std::shared_ptr<const Frame<G>> frame_;
  bool deleted_too_;
  std::vector<std::string> members_;
};

template <class G>
SourceMaker SourceOf(const Entity<G>& other, bool deleted_too, std::vector<std::string> members) {
  return [&other, deleted_too, members = std::move(members)](const std::shared_ptr<core::db::Pool>& pool) {
    return std::shared_ptr<const ResourceSource>(
        std::make_shared<const FrameSource<G>>(other, pool, deleted_too, members));
  };
}

// The distinct non-empty ids of values, in order of first appearance.
std::vector<Id> DistinctIds(std::span<const Id> values);

}  // namespace detail

// ---- embedded resources and objects ----

struct EmbedOptions {
  // Rows of the other entity that are soft-deleted are embedded too (shown
  // with deleted_at and deleted_by); by default live rows only.
  bool deleted_too = false;
  // Members of the other resource's attributes shown as one object ("id" is
  // the row's id); empty: the whole resource, rendered by its own frame.
  std::vector<std::string> members = {};
};

namespace detail {

template <class R>
class BoundEmbedded final : public BoundRelation<R> {
 public:
  BoundEmbedded(std::string json, Id R::*member, std::shared_ptr<const ResourceSource> source)
      : json_(std::move(json)), member_(member), source_(std::move(source)) {}

  kernel::Result<kernel::AnyValue> Load(const kernel::Context& ctx, std::span<R> rows) const override {
    std::vector<Id> ids;
    ids.reserve(rows.size());
    for (const R& r : rows) ids.push_back(r.*member_);
    return source_->Load(ctx, DistinctIds(ids));
  }

  void Show(const R& r, const std::any& loaded, AttributeWriter& w, bool) const override {
    if ((r.*member_).Empty()) return;
    std::string out;
    if (source_->Render(loaded, r.*member_, out)) w.Raw(json_, out);
  }

 private:
  std::string json_;
  Id R::*member_;
  std::shared_ptr<const ResourceSource> source_;
};

template <class R>
class EmbeddedRelation final : public Relation<R> {
 public:
  EmbeddedRelation(std::string json, Id R::*member, SourceMaker source)
      : json_(std::move(json)), member_(member), source_(std::move(source)) {}
  std::shared_ptr<const BoundRelation<R>> Bind(const std::shared_ptr<core::db::Pool>& pool) const override {
    return std::make_shared<const BoundEmbedded<R>>(json_, member_, source_(pool));
  }

 private:
  std::string json_;
  Id R::*member_;
  SourceMaker source_;
};

}  // namespace detail

// The row of other named by member, shown as json: its resource as other's
// frame renders it, or the object of options.members; left out when member
// is empty or names no row loaded. No column, never taken from a body; the
// reference itself is a field of its own (Attr on the same member).
template <class G, class R>
Field<R> Embedded(std::string json, const Entity<G>& other, Id R::*member, EmbedOptions options = {}) {
  Field<R> f;
  f.json = json;
  f.column = {};
  f.writable = false;
  f.relation = std::make_shared<const detail::EmbeddedRelation<R>>(
      json, member, detail::SourceOf(other, options.deleted_too, std::move(options.members)));
  return f;
}

// ---- rows of another module's record table by id ----

namespace detail {

// Rows of a record table (declared by its column table, not an entity) read
// by id alone, soft-deleted ones too, with only the columns chosen, and shown
// as one object each by a function of the record.
template <class G>
class RecordSource final : public ResourceSource {
 public:
  RecordSource(const core::db::ColumnTable<G>& records, const std::vector<std::string>& columns, Id G::*key,
               std::function<void(const G&, AttributeWriter&)> show, std::shared_ptr<core::db::Pool> pool)
      : key_(key), show_(std::move(show)), pool_(std::move(pool)) {
    for (const auto& f : records.Fields()) {
      if (f.Name() != "id" && std::find(columns.begin(), columns.end(), f.Name()) == columns.end()) continue;
      select_ += (fields_.empty() ? "SELECT " : ", ") + core::db::QuoteIdent(f.Name());
      fields_.push_back(f);
    }
    select_ += " FROM " + core::db::QuoteIdent(records.Table()) + " WHERE `id` IN (?)";
  }

  kernel::Result<kernel::AnyValue> Load(const kernel::Context& ctx, const std::vector<Id>& ids) const override {
    if (ids.empty()) return std::any();
    auto rows = core::db::DB(ctx, *pool_).Query(ctx, select_, {core::db::In(ids)});
    if (!rows) return std::unexpected(rows.error());
    auto loaded = std::make_shared<std::unordered_map<Id, G>>();
    for (const auto& row : *rows) {
      G g{};
      for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i].set(g, row, i);
      loaded->emplace(g.*key_, std::move(g));
    }
    return std::any(std::shared_ptr<const std::unordered_map<Id, G>>(std::move(loaded)));
  }

  bool Has(const std::any& loaded, const Id& id) const override { return Find(loaded, id) != nullptr; }

  bool Render(const std::any& loaded, const Id& id, std::string& out) const override {
    const G* g = Find(loaded, id);
    if (!g) return false;
    out += '{';
    {
      AttributeWriter w(out);
      show_(*g, w);
    }
    out += '}';
    return true;
  }

 private:
  const G* Find(const std::any& loaded, const Id& id) const {
    const auto* l = std::any_cast<std::shared_ptr<const std::unordered_map<Id, G>>>(&loaded);
    if (!l || !*l) return nullptr;
    auto it = (*l)->find(id);
    return it == (*l)->end() ? nullptr : &it->second;
  }

  std::vector<core::db::ColumnField<G>> fields_;
  std::string select_;
  Id G::*key_;
  std::function<void(const G&, AttributeWriter&)> show_;
  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace detail

// The row of the record table records (another module's, declared by its
// column table) that member names, read by id alone (soft-deleted rows too)
// with only "id" and the columns named, once per page in one statement, and
// shown as json by show as one object; left out when member is empty or
// names no row. No column, never taken from a body.
//
//   e::EmbeddedRecord("mission", flights::MissionColumns(), &Op::mission_id, {"flight_id", "type"},
//                     [](const flights::Mission& m, e::AttributeWriter& w) { w.Text("type", m.type); })
template <class G, class R, class Show>
Field<R> EmbeddedRecord(std::string json, const core::db::ColumnTable<G>& records, Id R::*member,
                        std::vector<std::string> columns, Show show, Id G::*key = &G::id) {
  Field<R> f;
  f.json = json;
  f.column = {};
  f.writable = false;
  detail::SourceMaker source = [records, columns = std::move(columns), key,
                                show = std::function<void(const G&, AttributeWriter&)>(std::move(show))](
                                   const std::shared_ptr<core::db::Pool>& pool) {
    return std::shared_ptr<const detail::ResourceSource>(
        std::make_shared<const detail::RecordSource<G>>(records, columns, key, show, pool));
  };
  f.relation = std::make_shared<const detail::EmbeddedRelation<R>>(json, member, std::move(source));
  return f;
}

// ---- link sets ----

// How repeated ids of a link set's input are dropped: repeats of the same 16
// bytes (whatever the letter case), or repeats of the same trimmed text only
// (then the link table's key refuses two texts of one id).
enum class Dedupe : std::uint8_t { Bytes, Text };

struct LinkTable {
  std::string table;   // "entry_tags"
  std::string owner;   // the column naming the entity's row: "entry_id"
  std::string target;  // the column naming the linked row: "tag_id"
  // The linked rows' table, for the foreign key that refuses an unknown id;
  // empty: the objects' entity table, else no foreign key.
  std::string references = {};
  // Link rows carry an own "id" (the primary key, a new one per row) and
  // created_at and updated_at; else the pair is the primary key.
  bool row_id = false;
  Dedupe dedupe = Dedupe::Bytes;
  // The ids are shown under the field's name (left out when empty with
  // OmitEmpty); false shows the objects alone.
  bool ids_shown = true;
  // ---- names, actions and the rows shown ----
  // The unique index over (owner, target) of rows with an own id; empty:
  // "uq_<table>".
  std::string unique_index = {};
  // An index over the owner column alone; empty: none.
  std::string owner_index = {};
  // The index over the target column; empty: "idx_<table>_<target>".
  std::string target_index = {};
  // The actions of both foreign keys.
  core::db::FkAction on_update = core::db::FkAction::Unspecified;
  core::db::FkAction on_delete = core::db::FkAction::Unspecified;
  // With row_id: the link rows are also shown under this name as objects
  // {"id": the row's id, "<target>": the linked id}, in the order they are
  // read, left out when there are none (and on a row as written, not read
  // back); empty: not shown.
  std::string rows_shown = {};
};

// The linked rows shown as resources of another entity under another name
// (live rows only unless deleted_too): Objects("tags", TagEntity()).
struct LinkObjects {
  std::string name;  // "tags"
  detail::SourceMaker source = {};
  std::string table = {};  // the other entity's table
};
template <class G>
LinkObjects Objects(std::string name, const Entity<G>& other, bool deleted_too = false) {
  return {std::move(name), detail::SourceOf(other, deleted_too, {}), other.table};
}

namespace detail {

// The link set's input: entries trimmed, blank ones skipped, each a UUID,
// repeats dropped by dedupe in order of first appearance; std::nullopt when
// an entry is not a UUID.
std::optional<std::vector<Id>> ParseLinkIds(const std::vector<std::string>& texts, Dedupe dedupe);

// One link row as read: its owner, its target and, with LinkTable::row_id,
// its own id.
struct LinkRow {
  Id owner;
  Id target;
  Id id;
};
// The link table's rows for the page's owners, by the rows' own ids (the
// order they were written in, to the millisecond across writes) or else by
// the linked id.
kernel::Result<std::vector<LinkRow>> ReadLinks(const kernel::Context& ctx, core::db::Executor& db,
                                               const LinkTable& link, const std::vector<Id>& owners);
// Makes the owner's link rows exactly targets (rows kept when listed, others
// deleted, missing ones inserted; every row inserted on create).
kernel::Result<void> WriteLinks(const kernel::Context& ctx, core::db::Executor& db, const LinkTable& link,
                                const Id& owner, const std::vector<Id>& targets, Write write);
core::db::Table LinkTableSchema(const LinkTable& link, std::string_view owner_table, std::string_view target_table);
// "[\"<id>\",...]".
std::string IdArray(std::span<const Id> ids);

template <class R>
class BoundLinks final : public BoundRelation<R> {
 public:
  BoundLinks(std::string json, std::vector<Id> R::*member, LinkTable link, std::string objects,
             std::shared_ptr<const ResourceSource> source, std::shared_ptr<core::db::Pool> pool)
      : json_(std::move(json)),
        member_(member),
        link_(std::move(link)),
        objects_(std::move(objects)),
        source_(std::move(source)),
        pool_(std::move(pool)) {}

  kernel::Result<kernel::AnyValue> Load(const kernel::Context& ctx, std::span<R> rows) const override {
    std::vector<Id> owners;
    owners.reserve(rows.size());
    for (const R& r : rows) owners.push_back(r.id);
    owners = DistinctIds(owners);
    if (owners.empty()) return std::any();
    auto links = ReadLinks(ctx, core::db::DB(ctx, *pool_), link_, owners);
    if (!links) return std::unexpected(links.error());
    Loaded loaded;
    if (source_) {
      std::vector<Id> targets;
      targets.reserve(links->size());
      for (const auto& l : *links) targets.push_back(l.target);
      auto objects = source_->Load(ctx, DistinctIds(targets));
      if (!objects) return std::unexpected(objects.error());
      loaded.objects = std::move(objects->value);
    }
    std::unordered_map<Id, std::vector<Id>> by_owner;
    for (const auto& l : *links) {
      // Shown as objects, the set is the rows found (live ones unless asked).
      if (source_ && !source_->Has(loaded.objects, l.target)) continue;
      by_owner[l.owner].push_back(l.target);
      if (!link_.rows_shown.empty()) loaded.rows[l.owner].emplace_back(l.id, l.target);
    }
    for (R& r : rows) {
      auto it = by_owner.find(r.id);
      r.*member_ = it == by_owner.end() ? std::vector<Id>() : it->second;
    }
    return std::any(std::make_shared<const Loaded>(std::move(loaded)));
  }

  void Show(const R& r, const std::any& given, AttributeWriter& w, bool omit_empty) const override {
    const auto& ids = r.*member_;
    if (link_.ids_shown && (!omit_empty || !ids.empty())) w.Raw(json_, IdArray(ids));
    const auto* held = std::any_cast<std::shared_ptr<const Loaded>>(&given);
    const Loaded* l = held ? held->get() : nullptr;
    if (l && !link_.rows_shown.empty()) {
      if (auto it = l->rows.find(r.id); it != l->rows.end()) {
        w.Array(link_.rows_shown, [&](ArrayWriter& a) {
          for (const auto& [row_id, target] : it->second) {
            a.Object([&](AttributeWriter& o) {
              o.Text("id", row_id.ToString());
              o.Text(link_.target, target.ToString());
            });
          }
        });
      }
    }
    if (!source_) return;
    static const std::any kNone;
    const std::any& loaded = l ? l->objects : kNone;
    std::string out, one;
    for (const Id& id : ids) {
      one.clear();
      if (!source_->Render(loaded, id, one)) continue;
      out += out.empty() ? "[" : ",";
      out += one;
    }
    if (!out.empty()) w.Raw(objects_, out + "]");  // left out when none was found
  }

  bool Writes() const override { return true; }

  kernel::Result<void> Store(const kernel::Context& ctx, const R& r, Write write) const override {
    return WriteLinks(ctx, core::db::DB(ctx, *pool_), link_, r.id, r.*member_, write);
  }

 private:
  // What Load read for the page: the linked objects, and the link rows of
  // each owner (row id, target) when they are shown.
  struct Loaded {
    std::any objects;
    std::unordered_map<Id, std::vector<std::pair<Id, Id>>> rows;
  };

  std::string json_;
  std::vector<Id> R::*member_;
  LinkTable link_;
  std::string objects_;
  std::shared_ptr<const ResourceSource> source_;
  std::shared_ptr<core::db::Pool> pool_;
};

template <class R>
class LinksRelation final : public Relation<R> {
 public:
  LinksRelation(std::string json, std::vector<Id> R::*member, LinkTable link, LinkObjects objects)
      : json_(std::move(json)), member_(member), link_(std::move(link)), objects_(std::move(objects)) {}

  std::shared_ptr<const BoundRelation<R>> Bind(const std::shared_ptr<core::db::Pool>& pool) const override {
    auto source = objects_.source ? objects_.source(pool) : nullptr;
    return std::make_shared<const BoundLinks<R>>(json_, member_, link_, objects_.name, std::move(source), pool);
  }

  std::vector<core::db::Table> Tables(std::string_view owner_table) const override {
    std::string target = link_.references;
    if (target.empty()) target = objects_.table;
    return {LinkTableSchema(link_, owner_table, target)};
  }

 private:
  std::string json_;
  std::vector<Id> R::*member_;
  LinkTable link_;
  LinkObjects objects_;
};

std::optional<kernel::jsonapi::ErrorObject> RefuseLinkIds(std::string_view json, const Decoded& in, Dedupe dedupe);

}  // namespace detail

// The ids of member kept in the link table link: read with every page (the
// member holds the row's set), written with the entity's create and update
// in its transaction (the update replaces the set by the member's ids, so a
// request that leaves the attribute out writes back the set read). The input
// is a JSON array of UUID texts (null counts as absent; entries trimmed,
// blank ones skipped, "<json> contains invalid UUID" refuses another text;
// repeats dropped by link.dedupe); an id that names no row is refused by the
// link table's foreign key, failing the write. With objects, the linked rows
// are also shown as resources under objects.name, and the set is the rows
// found. No column of the entity's table.
template <class R>
Field<R> Links(std::string json, std::vector<Id> R::*member, LinkTable link, LinkObjects objects = {}) {
  Field<R> f;
  f.json = json;
  f.kind = Kind::TextList;
  f.column = {};
  f.trim = false;
  const Dedupe dedupe = link.dedupe;
  f.refuse = [json, dedupe](const Decoded& in) { return detail::RefuseLinkIds(json, in, dedupe); };
  f.assign = [member, dedupe](R& r, const Decoded& in) {
    r.*member = detail::ParseLinkIds(in.list, dedupe).value_or(std::vector<Id>());
  };
  f.relation = std::make_shared<const detail::LinksRelation<R>>(json, member, std::move(link), std::move(objects));
  return f;
}

// The link tables of the entity's link sets, for the migration after the
// entity's own table (and the linked entities' tables).
template <class R>
std::vector<core::db::Table> RelationTablesOf(const Entity<R>& e) {
  std::vector<core::db::Table> out;
  for (const auto& f : e.fields) {
    if (!f.relation) continue;
    for (auto& t : f.relation->Tables(e.table)) out.push_back(std::move(t));
  }
  return out;
}

// ---- joined read-only columns ----

// The attribute json held in member, read with every page as the select-list
// expression (SQL from code) over the LEFT JOIN join (SQL from code; empty
// when the expression needs none; one join text is joined once however many
// fields name it). Tables are named quoted and the entity's own columns
// qualified with its table, e.g. "`vocations`.`created_by`". Shown like an
// attribute of the member's kind; never taken from a body nor written.
template <class R, class M>
Field<R> Joined(std::string json, M R::*member, std::string expression, std::string join = {}) {
  Field<R> f = Attr(std::move(json), member).ReadOnly();
  f.column = {};
  f.select_sql = std::move(expression);
  f.join_sql = std::move(join);
  return f;
}

}  // namespace core::entity

// The frame completes the templates above that render through another
// entity's frame.
#include "core/entity/frame.hpp"
