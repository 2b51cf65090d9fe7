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
// Stores and writes (the members marked so below): every write is one
// transaction with the entity's steps; a delete may remove its row, skip the
// reference guard or add a check after it; reads and writes may run under a
// scope from the request; the rows may live in a store the entity supplies.
//   .rules = {.conflict_status = 400, .hard_delete = true, .reference_guard = false, .own_table = false},
//   .hooks = {.scope = ..., .write_check = ..., .after_guard = StillInUse, .steps = {...},
//             .after_commit = [](const kernel::Context& ctx, e::Change, const Base& b) { return Notify(ctx, b); }},
//   .store = ...,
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
// Lists, datatables and routes (core/entity/lists.hpp, core/entity/routes.hpp):
//   .list = {.search = {"filter[search]", "search"}, .pick = e::FirstNumber, .cap = 100,
//            .non_positive = e::ReadAll, .order = e::NoOrder},
//   .routes = {.get = true, .param = "id", .nested = true},
//   .list_answer = GroupByBase,        // a grouped answer in place of the list of resources
// the list's keys and chains, pick, default size, cap, what a size of 0 or
// less means, the meta shape (page, limit/offset), the datatable's own keys
// and window (page or start/length), sort and order, a query filter that
// refuses or fails; which standard routes exist, the path parameter, GET
// /get/:<param>, extra routes before or after, public routes, a second group,
// own handlers, nested answers.
//
// Attributes beyond the columns:
//   .audit = {.shown = {e::CreatedBy, e::CreatedAt, e::UpdatedAt}, .after = "name",
//             .omit_empty = true, .authors = e::AuthorIdAndName},
//   .resource_type = [](const Base& b) { return b.hems ? std::string("hems_base") : std::string("base"); },
//   .attribute_order = e::KeyOrder::Lexical,
// which audit attributes show, where, left out when empty, as names, ids or
// {id, name}; the resource type per row; the attributes in lexical key order.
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
#include "core/entity/errors.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/routes.hpp"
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

enum class Kind : std::uint8_t { Text, Number, Flag, Reference };

// The part a field plays in the Catalog columns.
enum class Role : std::uint8_t { Plain, SortKey, Active };

// One attribute of a request body as decoded.
struct Input {
  enum class State : std::uint8_t { Absent, Null, Value };
  State state = State::Absent;
  std::string text;         // Text, Reference
  std::int64_t number = 0;  // Number
  bool flag = false;        // Flag

  bool Given() const { return state == State::Value; }
};

// The order in which a writer puts the members of an object.
enum class KeyOrder : std::uint8_t {
  Written,  // as written
  Lexical,  // by key, bytewise (as a JSON encoder of a key-value map writes them)
};

class ArrayWriter;

// Appends the members of one JSON object to an answer (the braces are the
// caller's). Hand-written answers use it too:
//
//   std::string out = "{";
//   {
//     core::entity::AttributeWriter w(out, core::entity::KeyOrder::Lexical);
//     w.Real("max_n1", 97.5);
//     w.Object("helicopter", [&](core::entity::AttributeWriter& o) { o.Text("id", id); o.Text("name", name); });
//     w.Array("sections", [&](core::entity::ArrayWriter& a) { for (auto& s : sections) a.Text(s); });
//   }  // or w.Finish()
//   out += "}";
//
// In the lexical order the members are held back and written by Finish (or
// the destructor), nested objects in the same order. A fill function writes
// only to the writer it is given.
class AttributeWriter {
 public:
  explicit AttributeWriter(std::string& out, KeyOrder order = KeyOrder::Written) : out_(out), order_(order) {}
  ~AttributeWriter() { Finish(); }
  AttributeWriter(const AttributeWriter&) = delete;
  AttributeWriter& operator=(const AttributeWriter&) = delete;

  void Text(std::string_view key, std::string_view value);
  void Number(std::string_view key, std::int64_t value);
  void Number(std::string_view key, const std::optional<std::int64_t>& value);  // null when empty
  // The shortest text that reads back as value (kernel::json::AppendDouble):
  // 0, 21.5, 1e-7; null for NaN and the infinities.
  void Real(std::string_view key, double value);
  void Real(std::string_view key, const std::optional<double>& value);  // null when empty
  void Flag(std::string_view key, bool value);
  void Null(std::string_view key);
  // A value already encoded as JSON text.
  void Raw(std::string_view key, std::string_view json);
  // A nested object, its members written by fill in this writer's order.
  void Object(std::string_view key, const std::function<void(AttributeWriter&)>& fill);
  // A nested array, its elements written by fill in order.
  void Array(std::string_view key, const std::function<void(ArrayWriter&)>& fill);
  // Writes the members held back for the lexical order; idempotent, and
  // nothing may be written after it.
  void Finish();

  KeyOrder order() const { return order_; }

 private:
  // Where the value of the member key goes.
  std::string& Key(std::string_view key);
  std::string& out_;
  KeyOrder order_;
  bool first_ = true;
  std::vector<std::pair<std::string, std::string>> held_;  // lexical order: key, value
};

// Appends the elements of one JSON array (the brackets are the caller's).
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out, KeyOrder order = KeyOrder::Written) : out_(out), order_(order) {}

  void Text(std::string_view value);
  void Number(std::int64_t value);
  void Real(double value);
  void Flag(bool value);
  void Null();
  void Raw(std::string_view json);
  void Object(const std::function<void(AttributeWriter&)>& fill);
  void Array(const std::function<void(ArrayWriter&)>& fill);

 private:
  std::string& Next();
  std::string& out_;
  KeyOrder order_;
  bool first_ = true;
};

// One declared field of record R.
template <class R>
struct Field {
  std::string json;  // the attribute's name in bodies and resources
  Kind kind = Kind::Text;
  Role role = Role::Plain;
  core::db::Column column;
  bool trim = true;         // texts are stored trimmed
  bool required = false;    // required on create, not blank on update
  bool omit_empty = false;  // left out of the resource when empty
  bool searchable = false;  // matched by the list's search text (LIKE)
  bool sortable = false;    // a sort key of the list: "<json>" and "-<json>"
  bool writable = true;     // taken from request bodies

  // Typed access to the member, set by Attr.
  std::function<void(R&, const Input&)> assign;
  std::function<void(const R&, AttributeWriter&, bool omit_empty)> write;
  std::function<core::db::Param(const R&)> param;
  std::function<void(R&, const core::db::Row&, std::size_t)> decode;

  Field Size(std::int64_t n) const {
    return With([&](Field& f) { f.column.size = n; });
  }
  Field NotNull() const {
    return With([](Field& f) { f.column = f.column.NotNull(); });
  }
  Field Default(std::string literal) const {
    return With([&](Field& f) { f.column = f.column.Default(literal); });
  }
  Field Index(std::string name = {}) const {
    return With([&](Field& f) { f.column = f.column.Index(name); });
  }
  Field Unique(std::string name = {}) const {
    return With([&](Field& f) { f.column = f.column.Unique(name); });
  }
  Field Type(std::string sql) const {
    return With([&](Field& f) { f.column = f.column.Type(sql); });
  }
  // Stored in a column of another name than the attribute's.
  Field Column(std::string name) const {
    return With([&](Field& f) { f.column.name = name; });
  }
  Field Required() const {
    return With([](Field& f) { f.required = true; });
  }
  Field OmitEmpty() const {
    return With([](Field& f) { f.omit_empty = true; });
  }
  Field Searchable() const {
    return With([](Field& f) { f.searchable = true; });
  }
  Field Sortable() const {
    return With([](Field& f) { f.sortable = true; });
  }
  Field Untrimmed() const {
    return With([](Field& f) { f.trim = false; });
  }
  // Shown in resources, never taken from a body (set by a hook).
  Field ReadOnly() const {
    return With([](Field& f) { f.writable = false; });
  }
  Field As(Role r) const {
    return With([&](Field& f) { f.role = r; });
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
// of the two-digit module. Without a table the codes are inferred from the
// status and words of each error object (parts::InferErrorCode); the rest of
// the members change how errors are answered (core/entity/errors.hpp has the
// rules, the evaluator and more examples):
//
//   .errors = {.module = "23", .prefix = "PATIENT_DATA",
//              .table = {{422, e::Detail, {"birth_date must be"}, "PATIENT_DATA_BIRTH_DATE_INVALID"},
//                        {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
//              .general_routes = {"/delete/:uuid"}},
//   .errors = {.codes = e::Codes::General},                       // codes by status alone
//   .errors = {.module = "29", .prefix = "DUL", .table = {...}, .validator_codes = e::Codes::General},
//   .errors = {.module = "11", .prefix = "HOSPITAL", .table = {...},
//              .translate = {.module = "11", .keep = {"HOSPITAL_NOT_FOUND", "HOSPITAL_INVALID_PAYLOAD"}}},
//
// Typed refusals (e::Refuse) returned by a hook or the store are answered
// exactly; e::General(status, object) makes one object carry the general codes.
// Any other store failure answers 400 with the title of the failed step and the
// catalogue message of the code the family gives it; the cause goes to the log
// with the request id, never to the client.
struct ErrorFamily {
  std::string module;  // "18"
  std::string prefix;  // "VOCATION"
  // The code table, rows tried in order; empty: the inferred codes.
  std::vector<ErrorRow> table = {};
  // General: every answer carries the general codes of its status.
  Codes codes = Codes::Family;
  // The codes of the request validator's objects (Frame::ValidatorErrors).
  Codes validator_codes = Codes::Family;
  // Routes, as registered in the entity's group ("/delete/:uuid"), whose
  // answers carry the general codes of their status.
  std::vector<std::string> general_routes = {};
  // Field errors for a failed create or update; empty: not used.
  WriteFailureMapper write_failure = {};
  // The catalogue's translation of store failures; no module: not used.
  Translation translate = {};
};

// The route guards, handed in by the module that mounts the entity (they
// live in the identity module).
struct Guards {
  kernel::http::Handler auth;                                        // the group's sign-in check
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

  // ---- Stores and writes ----
  // The delete removes the row (DELETE); the table has no deleted_at and
  // deleted_by, every read sees every row, and deleting an id without a row
  // answers 200 as well.
  bool hard_delete = false;
  // The delete asks the reference guard first (core/schema/reference_guard);
  // false: the delete never asks it (the foreign keys still refuse).
  bool reference_guard = true;
  // The table is the entity's own and migrated by its module (TablesOf);
  // false: another module owns and migrates it, and TablesOf gives none.
  bool own_table = true;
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

// ---- Stores and writes ----

// What a write step or an after-commit hook sees done.
enum class Change : std::uint8_t { Create, Update, Delete };

// One step of a write, run inside the write's transaction after the row's
// own statement (the insert, the update of the live row, the delete): db is
// the transaction and tx carries it, so another module's store called with
// tx joins it (core::db::DB(tx, pool)). row is the record as written; for a
// delete it holds only the id and deleted_by. An error rolls the whole write
// back (the row, the earlier steps) and answers as the write's failure. A
// link set is one such step; so is any other table kept in step with the row.
//
//   .steps = {[](const kernel::Context& tx, core::db::Executor& db, e::Change change, const Base& b)
//                 -> kernel::Result<void> {
//     auto cleared = db.Exec(tx, "DELETE FROM `base_contacts` WHERE `base_id` = ?", {b.id});
//     if (!cleared || change == e::Change::Delete) return ...;
//     return InsertContacts(tx, db, b);
//   }},
template <class R>
using Step =
    std::function<kernel::Result<void>(const kernel::Context& tx, core::db::Executor& db, Change, const R& row)>;

// A write check's refusal: answered with status and the error objects
// (through the entity's error writer), or, when answered is set, already
// written to the exchange by the check itself (a collaborator's own answer).
struct WriteRefusal {
  int status = 422;
  std::vector<kernel::jsonapi::ErrorObject> errors = {};
  bool answered = false;
};

template <class R>
class Store;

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
  // More routes in the entity's group, after the standard ones and routes.after.
  std::function<void(kernel::http::Router& group, const Guards&)> routes;

  // ---- Stores and writes ----
  // The condition every get, update, delete and list of the request runs
  // under, from the request (a category looked up per call, say): a row
  // outside it is not found. An error answers as the operation's failure
  // ("Create failed", "Update failed", "Delete failed", "List failed").
  //   .scope = [](const kernel::http::Exchange& ex, e::Condition& c) -> kernel::Result<void> {
  //     auto category = CategoryID(ex.Ctx(), ex.Param("category"));
  //     if (!category) return std::unexpected(category.error());
  //     c.And("`category_id` = ?", {*category});
  //     return {};
  //   },
  std::function<kernel::Result<void>(const kernel::http::Exchange&, Condition&)> scope;
  // After before_write and before the store, on the record to write (which
  // it may still change, say to set the scope's column on a create): a
  // refusal answers with any status, or lets the check (or a collaborator it
  // called) write the answer itself.
  //   .write_check = [](kernel::http::Exchange& ex, e::Write, Base& b) -> std::optional<e::WriteRefusal> {
  //     if (!Allowed(b)) return e::WriteRefusal{.status = 409, .errors = {{.title = "Conflict", .detail = "..."}}};
  //     return std::nullopt;
  //   },
  std::function<std::optional<WriteRefusal>(kernel::http::Exchange&, Write, R&)> write_check;
  // Run after the reference guard (or in its place when it is off) and
  // before the delete, inside the delete's transaction; a DeleteConflictError
  // is answered like the guard's refusal (Rules::conflict_status).
  std::function<kernel::Result<void>(const kernel::Context&, core::db::Executor&, const Id&)> after_guard;
  // The write's steps, in order, inside its transaction (see Step).
  std::vector<Step<R>> steps;
  // Run by the frame's create, update and delete routes once the write's
  // transaction has committed (row as in Step; for a delete only when a row
  // was deleted); an error is answered 400 with the write's title ("Create
  // failed", ...) while the row and its steps stay written. The store
  // methods (Frame::Create, ...) never run it.
  std::function<kernel::Result<void>(const kernel::Context&, Change, const R& row)> after_commit;
};

// ---- audit attributes ----

// The audit attributes a resource may show.
enum class Audit : std::uint8_t { CreatedAt, CreatedBy, UpdatedAt, UpdatedBy, DeletedAt, DeletedBy };
inline constexpr Audit CreatedAt = Audit::CreatedAt;
inline constexpr Audit CreatedBy = Audit::CreatedBy;
inline constexpr Audit UpdatedAt = Audit::UpdatedAt;
inline constexpr Audit UpdatedBy = Audit::UpdatedBy;
inline constexpr Audit DeletedAt = Audit::DeletedAt;
inline constexpr Audit DeletedBy = Audit::DeletedBy;

// How created_by and updated_by show their user.
enum class AuthorForm : std::uint8_t {
  Name,       // the display name (kernel::userctx::DisplayName of the users row), "" for no id
  Id,         // the id text, "" for no id
  IdAndName,  // {"id": the id text or "", "name": the display name or ""}
};
inline constexpr AuthorForm AuthorName = AuthorForm::Name;
inline constexpr AuthorForm AuthorId = AuthorForm::Id;
inline constexpr AuthorForm AuthorIdAndName = AuthorForm::IdAndName;

// Which audit attributes a resource shows, in which order, and where:
//
//   .audit = {.shown = {e::CreatedBy, e::CreatedAt, e::UpdatedAt}, .omit_empty = true},
//
// Times are RFC 3339 to the second with "Z". deleted_at and deleted_by are
// shown only when set (rows are read live, so only on a row as written);
// deleted_by is always the id text.
struct AuditAttributes {
  std::vector<Audit> shown = {CreatedAt, CreatedBy, UpdatedAt, UpdatedBy, DeletedAt, DeletedBy};
  // The json name of the field after which they are shown; empty: after the
  // last field.
  std::string after = {};
  // Each left out when empty (else an empty text, for authors and times).
  bool omit_empty = false;
  AuthorForm authors = AuthorName;
};

// What a list answer hook gets: the query as read, the rows of the page with
// each row's resource (rendered once for the page) and the total.
template <class R>
struct ListAnswer {
  parts::ListQuery query;
  bool datatable = false;
  std::span<const R> rows;
  std::span<const std::string> resources;  // one per row, JSON text
  std::int64_t total = 0;
  std::string meta;  // the meta object the frame would send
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

  // ---- Stores and writes ----
  // The entity's own store in place of the frame's SQL store (the default
  // when empty), built once when the entity is mounted, on the pool the
  // frame is given (core/entity/store.hpp). Transactions, steps, hooks,
  // guards and answers stay the frame's; the store only reads and writes rows.
  //   .store = [](std::shared_ptr<core::db::Pool> pool) { return std::make_shared<RoleStore>(pool); },
  std::function<std::shared_ptr<Store<R>>(std::shared_ptr<core::db::Pool>)> store = {};
  // ---- lists, datatables and routes ----
  // The list's and the datatable's query (core/entity/lists.hpp).
  ListRules list = {};
  // The routes (core/entity/routes.hpp).
  Routes<R> routes = {};
  // Writes the whole answer of the list and the datatable in place of the
  // frame's (grouped answers), with parts::SendDocument; empty: the plain
  // list of resources.
  //   .list_answer = [](kernel::http::Exchange& ex, const e::ListAnswer<Row>& a) {
  //     ... group a.resources by a.rows[i].base_id ...
  //     core::entity::parts::SendDocument(ex.Res(), 200, groups, meta);
  //     return kernel::Result<void>();
  //   },
  std::function<kernel::Result<void>(kernel::http::Exchange&, const ListAnswer<R>&)> list_answer = {};

  // ---- attributes beyond the columns ----
  // The audit attributes shown (by default all of them after the fields).
  AuditAttributes audit = {};
  // The resource type of a row; empty: type for every row. Bodies still name
  // type.
  std::function<std::string(const R&)> resource_type = {};
  // The order of a resource's attributes.
  KeyOrder attribute_order = KeyOrder::Written;
};

}  // namespace core::entity
