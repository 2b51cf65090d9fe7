#pragma once
// The entity frame's declaration: a CRUD entity is its record, one field
// table and the rules where it differs. Everything else (table, body
// decoding, validation, SQL, resource, sort allow-list, list and datatable
// parameters, error answers, routes, soft delete) is derived by the frame
// (core/entity/frame.hpp).
//
//   struct Vocation : core::entity::Record {
//     std::string name;
//     std::optional<std::int64_t> sortkey;
//     std::string note;
//     bool is_active = true;                        // the create's default
//   };
//
//   const core::entity::Entity<Vocation>& VocationEntity() {
//     namespace e = core::entity;
//     static const e::Entity<Vocation> entity{
//         .type = "vocation", .table = "vocations", .route = "/vocation", .permission = "vocation",
//         .errors = {.module = "18", .prefix = "VOCATION"},
//         .fields = {
//             e::Attr("name", &Vocation::name).Size(64).NotNull().Unique().Required().Searchable().Sortable(),
//             e::SortKey(&Vocation::sortkey),
//             e::Attr("note", &Vocation::note).Size(255).OmitEmpty().Searchable().Sortable(),
//             e::Active(&Vocation::is_active),
//         },
//     };
//     return entity;
//   }
//
// The kind of a field follows from its member's type:
//   std::string                  text: a JSON string; null counts as absent; trimmed unless Untrimmed()
//   std::optional<std::int64_t>  number: a JSON integer; null is absent on create and clears on update
//   bool                         flag: a JSON boolean; null counts as absent
//   kernel::Id                   reference: UUID text; blank clears, null is absent,
//                                other text answers 422 "<name> is invalid UUID"
// The create starts from a value-initialised record, so the record's member
// initialisers are the create's defaults.
//
// Attributes beyond the columns (core/entity/relations.hpp), each a field
// shown at its place in the field list:
//   e::Computed("country_name", [](const Site& s, const Found& f, e::AttributeWriter& w) {
//     if (auto it = f.countries.find(s.country_id); it != f.countries.end()) w.Text("country_name", it->second);
//   }),
//     from the page's lookup: Hooks::page_lookup (run on the store once per
//     page as it is read) or Hooks::lookup, holding the Found; no column.
//   e::Attr("name", &Site::name).ShownBy([](const Site& s, const Found& f, e::AttributeWriter& w) { ... }),
//     a stored field shown computed the same way.
//   e::Embedded("group", GroupEntity(), &Item::group_id),
//   e::Embedded("country", CountryEntity(), &Site::country_id, {.deleted_too = true, .members = {"id", "name"}}),
//     the row the member names, loaded by id once per page through the other
//     entity's own frame (live rows only unless deleted_too; its own
//     relations come along, again once per page, so two levels cost no query
//     per row), shown as that frame's resource or as an object of the chosen
//     members of its attributes; left out when there is none. An entity
//     never embeds itself, directly or through others.
//   e::Links("tag_ids", &Item::tag_ids, {.table = "item_tags", .owner = "item_id", .target = "tag_id"},
//            e::Objects("tags", TagEntity())).OmitEmpty(),
//     an id list (std::vector<kernel::Id>) in a link table, loaded once per
//     page, written in the transaction of the create or update (the update
//     replaces the set); repeats dropped by bytes or by text (.dedupe), link
//     rows with an own id and times (.row_id), shown as ids and/or as the
//     linked resources under another name; the link table's foreign key
//     refuses an unknown id. The link tables come from RelationTablesOf(e).
//   e::Joined("author_name", &Item::author_name, "CONCAT_WS(' ', `au`.`first_name`, `au`.`last_name`)",
//             "LEFT JOIN `users` `au` ON `au`.`id` = `items`.`created_by`"),
//     a read-only select-list expression over a LEFT JOIN; every column the
//     frame itself writes into SQL is quoted and qualified with its table, so
//     joined tables may share column names, and a column may be named
//     `column`.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"
#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/sortkey.hpp"

namespace core::entity {

using core::db::TimePoint;
using kernel::Id;

// What every entity record holds besides its own fields: the id (first
// column) and the Audit columns with the soft delete (last columns).
struct Record {
  Id id;
  std::optional<TimePoint> created_at;
  Id created_by;
  std::optional<TimePoint> updated_at;
  Id updated_by;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;
};

enum class Kind : std::uint8_t {
  Text,
  Number,
  Flag,
  Reference,
  // ---- attributes beyond the columns ----
  TextList,  // a JSON array of strings (a link set's ids); null counts as absent
};

// The part a field plays in the Catalog columns.
enum class Role : std::uint8_t { Plain, SortKey, Active };

// One attribute of a request body as decoded.
struct Input {
  enum class State : std::uint8_t { Absent, Null, Value };
  State state = State::Absent;
  std::string text;         // Text, Reference
  std::int64_t number = 0;  // Number
  bool flag = false;        // Flag

  // ---- attributes beyond the columns ----
  std::vector<std::string> texts;  // TextList, as given

  bool Given() const { return state == State::Value; }
};

// Appends the members of one JSON object to an answer, in the order written.
class AttributeWriter {
 public:
  explicit AttributeWriter(std::string& out) : out_(out) {}
  void Text(std::string_view key, std::string_view value);
  void Number(std::string_view key, std::int64_t value);
  void Number(std::string_view key, const std::optional<std::int64_t>& value);  // null when empty
  void Flag(std::string_view key, bool value);
  void Null(std::string_view key);
  // A value already encoded as JSON text.
  void Raw(std::string_view key, std::string_view json);

 private:
  void Key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

template <class R>
class Relation;  // core/entity/relations.hpp

namespace detail {

// The record and lookup types of a computed attribute's function
// (const R&, const Found&, AttributeWriter&).
template <class Fn>
struct ComputedArgs;
template <class C, class R, class F>
struct ComputedArgs<void (C::*)(const R&, const F&, AttributeWriter&) const> {
  using Record = R;
  using Found = std::remove_cvref_t<F>;
};

// fn over the page's lookup: the lookup's value when it holds a Found, else
// a value-initialised Found.
template <class Fn>
auto ShowFrom(Fn fn) {
  using A = ComputedArgs<decltype(&Fn::operator())>;
  return [fn](const typename A::Record& r, const std::any& found, AttributeWriter& w) {
    if constexpr (std::is_same_v<typename A::Found, std::any>) {
      fn(r, found, w);
    } else if (const auto* f = std::any_cast<typename A::Found>(&found)) {
      fn(r, *f, w);
    } else {
      fn(r, typename A::Found{}, w);
    }
  };
}

}  // namespace detail

// One declared field of record R.
template <class R>
struct Field {
  std::string json;  // the attribute's name in bodies and resources
  Kind kind = Kind::Text;
  Role role = Role::Plain;
  core::db::Column column;
  bool trim = true;        // texts are stored trimmed
  bool required = false;   // required on create, not blank on update
  bool omit_empty = false; // left out of the resource when empty
  bool searchable = false; // matched by the list's search text (LIKE)
  bool sortable = false;   // a sort key of the list: "<json>" and "-<json>"
  bool writable = true;    // taken from request bodies

  // Typed access to the member, set by Attr.
  std::function<void(R&, const Input&)> assign;
  std::function<void(const R&, AttributeWriter&, bool omit_empty)> write;
  std::function<core::db::Param(const R&)> param;
  std::function<void(R&, const core::db::Row&, std::size_t)> decode;

  Field Size(std::int64_t n) const { return With([&](Field& f) { f.column.size = n; }); }
  Field NotNull() const { return With([](Field& f) { f.column = f.column.NotNull(); }); }
  Field Default(std::string literal) const { return With([&](Field& f) { f.column = f.column.Default(literal); }); }
  Field Index(std::string name = {}) const { return With([&](Field& f) { f.column = f.column.Index(name); }); }
  Field Unique(std::string name = {}) const { return With([&](Field& f) { f.column = f.column.Unique(name); }); }
  Field Type(std::string sql) const { return With([&](Field& f) { f.column = f.column.Type(sql); }); }
  // Stored in a column of another name than the attribute's.
  Field Column(std::string name) const { return With([&](Field& f) { f.column.name = name; }); }
  Field Required() const { return With([](Field& f) { f.required = true; }); }
  Field OmitEmpty() const { return With([](Field& f) { f.omit_empty = true; }); }
  Field Searchable() const { return With([](Field& f) { f.searchable = true; }); }
  Field Sortable() const { return With([](Field& f) { f.sortable = true; }); }
  Field Untrimmed() const { return With([](Field& f) { f.trim = false; }); }
  // Shown in resources, never taken from a body (set by a hook).
  Field ReadOnly() const { return With([](Field& f) { f.writable = false; }); }
  Field As(Role r) const { return With([&](Field& f) { f.role = r; }); }

  // ---- attributes beyond the columns (core/entity/relations.hpp) ----
  // What a relation field (embedded resource, link set) loads and shows;
  // empty for every other field.
  std::shared_ptr<const Relation<R>> relation = {};
  // Shows the attribute from the page's lookup in place of write (Computed,
  // ShownBy).
  std::function<void(const R&, const std::any& found, AttributeWriter&)> show = {};
  // Refuses a given input before it is assigned (a link set's ids).
  std::function<std::optional<kernel::jsonapi::ErrorObject>(const Input&)> refuse = {};
  // A joined read-only column: the select-list expression and the LEFT JOIN
  // it reads from (SQL from code, tables quoted and qualified).
  std::string select_sql = {};
  std::string join_sql = {};

  // Held in a column of the entity's table (not computed, related or joined).
  bool Stored() const { return !column.name.empty(); }
  // A stored field shown by fn(const R&, const Found&, AttributeWriter&)
  // from the page's lookup, as Computed attributes are.
  template <class Fn>
  Field ShownBy(Fn fn) const {
    return With([&](Field& f) { f.show = detail::ShowFrom(fn); });
  }

 private:
  template <class Fn>
  Field With(Fn fn) const {
    Field f = *this;
    fn(f);
    return f;
  }
};

namespace detail {

// The member's access as the data layer's column tables take it.
template <class R, class M, class Owner>
void Bind(Field<R>& f, M Owner::*member) {
  auto column = core::db::Field<R>(f.column, member);
  f.param = std::move(column.get);
  f.decode = std::move(column.set);
}

}  // namespace detail

// The field `json` held in `member`; the column is named alike and typed by
// the member (text, bigint NULL, boolean, binary(16) NULL).
template <class R>
Field<R> Attr(std::string json, std::string R::*member) {
  Field<R> f{.json = json, .kind = Kind::Text, .column = core::db::Text(json)};
  detail::Bind(f, member);
  f.assign = [member](R& r, const Input& in) { r.*member = in.text; };
  f.write = [member, name = json](const R& r, AttributeWriter& w, bool omit) {
    if (!omit || !(r.*member).empty()) w.Text(name, r.*member);
  };
  return f;
}

template <class R>
Field<R> Attr(std::string json, std::optional<std::int64_t> R::*member) {
  Field<R> f{.json = json, .kind = Kind::Number, .column = core::db::Int(json)};
  detail::Bind(f, member);
  f.assign = [member](R& r, const Input& in) {
    r.*member = in.state == Input::State::Value ? std::optional<std::int64_t>(in.number) : std::nullopt;
  };
  f.write = [member, name = json](const R& r, AttributeWriter& w, bool omit) {
    if (!omit || r.*member) w.Number(name, r.*member);
  };
  return f;
}

template <class R>
Field<R> Attr(std::string json, bool R::*member) {
  Field<R> f{.json = json, .kind = Kind::Flag, .column = core::db::Bool(json)};
  detail::Bind(f, member);
  f.assign = [member](R& r, const Input& in) { r.*member = in.flag; };
  f.write = [member, name = json](const R& r, AttributeWriter& w, bool omit) {
    if (!omit || r.*member) w.Flag(name, r.*member);
  };
  return f;
}

template <class R>
Field<R> Attr(std::string json, Id R::*member) {
  Field<R> f{.json = json, .kind = Kind::Reference, .column = core::db::Id(json)};
  detail::Bind(f, member);
  f.assign = [member](R& r, const Input& in) {
    auto id = Id::Parse(in.text);  // checked by the frame before any assignment
    r.*member = id ? *id : Id();
  };
  f.write = [member, name = json](const R& r, AttributeWriter& w, bool omit) {
    if (!omit || !(r.*member).Empty()) w.Text(name, (r.*member).ToString());
  };
  return f;
}

// The Catalog columns: "sortkey" (bigint NULL) and "is_active" (tinyint(1)
// NOT NULL DEFAULT 1, indexed), both sortable.
template <class R>
Field<R> SortKey(std::optional<std::int64_t> R::*member) {
  return Attr("sortkey", member).As(Role::SortKey).Sortable();
}
template <class R>
Field<R> Active(bool R::*member) {
  return Attr("is_active", member).Type("tinyint(1)").NotNull().Default("1").Index().As(Role::Active).Sortable();
}

// The entity's codes in the error catalogue: "<prefix>_NOT_FOUND" and so on,
// of the two-digit module.
struct ErrorFamily {
  std::string module;  // "18"
  std::string prefix;  // "VOCATION"
};

// The route guards, handed in by the module that mounts the entity (they
// live in the identity module).
struct Guards {
  kernel::http::Handler auth;                                      // the group's sign-in check
  std::function<kernel::http::Handler(std::string key)> permission;  // one per route, by key
};

// Where the entity's answers differ from the frame's defaults.
struct Rules {
  // The update compares data.id with the path ("id is required", "id does
  // not match path uuid").
  bool update_checks_id = true;
  // The update needs at least one attribute.
  bool update_needs_attribute = true;
  // The answer to a delete the reference guard refuses: 409 "Conflict", or
  // 400 "Delete failed", each with the refusal's text.
  int conflict_status = 409;
  // created_by and updated_by are left out of resources when empty.
  bool omit_empty_authors = false;
  // created_by, updated_by, deleted_by show the id text, not the user's name.
  bool authors_as_ids = false;
};

// A list's condition: SQL from code with its own placeholders.
struct Condition {
  std::string sql;
  core::db::Params params;
  // Adds "AND (<sql>)".
  void And(std::string_view clause, core::db::Params values = {});
};

// What a write is.
enum class Write : std::uint8_t { Create, Update };

// The entity's own rules at the frame's seams. Every hook may be left empty.
template <class R>
struct Hooks {
  // Extra checks after the frame's own and before the write (create: the new
  // record; update: the row read and changed). Error objects refuse the write
  // with status 422 and are answered together.
  std::function<std::vector<kernel::jsonapi::ErrorObject>(const kernel::Context&, Write, R&)> before_write;
  // Runs before the reference guard of the delete; an error refuses the
  // delete (a DeleteConflictError is answered like the guard's refusal).
  std::function<kernel::Result<void>(const kernel::Context&, core::db::Executor&, const Id&)> before_delete;
  // Extra conditions of list and datatable, from the query.
  std::function<void(const kernel::http::Exchange&, Condition&)> filter;
  // Looked up once per answer for all its rows (names of references, ...);
  // handed to the two attribute hooks.
  std::function<std::any(const kernel::Context&, std::span<const R>)> lookup;
  // Attributes written before the declared fields, and after the audit ones.
  std::function<void(const R&, const std::any&, AttributeWriter&)> leading;
  std::function<void(const R&, const std::any&, AttributeWriter&)> trailing;
  // More routes in the entity's group, after the five of the frame.
  std::function<void(kernel::http::Router& group, const Guards&)> routes;

  // ---- attributes beyond the columns ----
  // Looked up once per page as it is read, on the store (rows of other
  // tables named by the page); an error fails the read. When set, its value
  // is the lookup handed to Computed attributes and the attribute hooks, in
  // place of lookup's.
  std::function<kernel::Result<std::any>(const kernel::Context&, core::db::Executor&, std::span<const R>)> page_lookup =
      {};
};

template <class R>
struct Entity {
  std::string type;        // resource type; requests name "<type>_create", "<type>_update" or "<type>"
  std::string table;       // "vocations"
  std::string route;       // the route group under /api/v1: "/vocation"
  std::string permission;  // keys "<permission>.create", ".read", ".update", ".delete"
  ErrorFamily errors;
  std::vector<Field<R>> fields;  // in resource order, without id and the Audit columns
  // The detail of the update's 404; empty: "<type with blanks> not found".
  std::string not_found = {};
  // The sort allow-list; empty: every Sortable field ("sortkey" giving the
  // Catalog columns order), then created_at and updated_at.
  std::vector<kernel::sortkey::SortRule> sort = {};
  // The order when no sort rule applies; empty: the Catalog columns order
  // over is_active, sortkey and the first text field, or none at all.
  std::string default_order = {};
  // The SQL expressions the search matches with LIKE; empty: the Searchable fields.
  std::vector<std::string> search = {};
  // More table facts for the migration (foreign keys, checks, indexes).
  std::vector<core::db::ForeignKey> foreign_keys = {};
  Rules rules = {};
  Hooks<R> hooks = {};
};

}  // namespace core::entity
