#pragma once
// The conformance suite of the entity frame: every entity built on the frame
// instantiates it with a traits type, and the suite runs the frame's
// behaviour over HTTP through the real route table and the identity guards
// against MariaDB, as a signed-in user who holds the entity's permissions.
//
//   struct VocationTraits {
//     using Record = catalogs::Vocation;
//     static const core::entity::Entity<Record>& Entity() { return catalogs::VocationEntity(); }
//     // The module's route files on pool behind guards.
//     static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) { ... }
//     // Members that a create needs besides the first required text (JSON text, may be empty).
//     static std::string ExtraAttributes() { return ""; }
//     // Optional: more tables to migrate (those the entity references or reads),
//     static std::vector<core::db::Table> MoreTables();
//     // and rows to write once they exist (those the extra attributes name).
//     static void Prepare(core::db::Pool& pool, const kernel::Context& ctx);
//     // Optional: the migration list of all these tables (their order, the
//     // tables awaited), where the plain list does not do;
//     static core::db::MigrationList Ordered(const std::vector<core::db::Table>& tables);
//     // Optional, for an entity with no required text field: the members of a
//     // valid create or update body for a row labelled label (JSON text); what
//     // the label varies, if anything, is the entity's.
//     static std::string Attributes(const std::string& label);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Vocation, EntityConformance, VocationTraits);
//
// Cases that need a field the entity does not declare (is_active, sortkey, a
// searchable note, a field of a kind, a hidden or assigned column) are
// skipped for it, as are those on the name for an entity without one; the
// entity's own tests add what differs. The field kinds
// run one table of inputs per kind on every field of that kind, read from
// the declaration with its options (widths, seconds, messages, blank and
// null rules), and the update cases follow the entity's Rules. A family of
// general codes is expected to answer the general entry of each status, and
// a delete without the reference guard to succeed over a referring row.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/frame.hpp"
#include "core/routes/routes.hpp"
#include "core/routes/swagger.hpp"
#include "core/schema/automigrate.hpp"
#include "identity/guards.hpp"
#include "kernel/database_error.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/translate.hpp"
#include "kernel/userctx.hpp"
#include "support/at_once.hpp"
#include "support/database_fixture.hpp"
#include "support/instant_cases.hpp"
#include "support/server_support.hpp"
#include "support/signed_in.hpp"

namespace testentity {

struct Answer {
  int status = 0;
  boost::json::value body;
  bool nested = false;  // the resource came as data.data (and is now data)
  std::string raw;      // the body as sent

  const boost::json::array& Data() const { return body.at("data").as_array(); }
  const boost::json::object& One() const { return body.at("data").as_object(); }
  const boost::json::object& Attributes() const { return One().at("attributes").as_object(); }
  const boost::json::object& Meta() const { return body.at("meta").as_object(); }
  const boost::json::array& Errors() const { return body.at("errors").as_array(); }
  std::string Error(std::size_t i, std::string_view member) const {
    const auto& e = Errors().at(i).as_object();
    if (member == "pointer") return std::string(e.at("source").at("pointer").as_string());
    auto it = e.find(member);
    return it == e.end() ? std::string() : std::string(it->value().as_string());
  }
};

inline std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Traits of a test entity mounted on its own (in the slot of the family
// whose error codes it borrows), with no attributes beyond its name.
template <class R, const core::entity::Entity<R>& (*Declared)(), core::routes::RouteSlot kSlot>
struct MountedTraits {
  using Record = R;
  static const core::entity::Entity<R>& Entity() { return Declared(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, core::entity::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {kSlot, [pool, guards](kernel::http::Router& v1) { core::entity::Mount(v1, Declared(), pool, guards); }}};
  }
  static std::string ExtraAttributes() { return ""; }
};

template <class Traits>
class EntityConformance : public testenv::DatabaseTest {
 protected:
  using R = typename Traits::Record;

  void SetUp() override {
    testenv::DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    testauth::MigrateIdentityTables(*pool_);
    if (HasFatalFailure()) return;
    auto tables = core::db::MigrationList().Add(core::entity::TablesOf(E()));
    if constexpr (requires { Traits::MoreTables(); }) tables.Add(Traits::MoreTables());
    if constexpr (requires { Traits::Ordered(tables.Tables()); }) tables = Traits::Ordered(tables.Tables());
    auto migrated = core::schema::AutoMigrate(ctx_, *pool_, tables);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
    if constexpr (requires { Traits::Prepare(*pool_, ctx_); }) Traits::Prepare(*pool_, ctx_);
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    signed_in_ = accounts_->SignIn("editor@example.test", core::entity::PermissionKeys(E()));
    unprivileged_ = accounts_->SignIn("reader@example.test", {"audit.read"});
    user_ = signed_in_.user.id;
    core::routes::RouteDependencies deps;
    for (auto& [slot, file] : Traits::RouteFiles(pool_, Guards(accounts_->Service()))) {
      deps.route_files[slot].push_back(file);
    }
    core::routes::RegisterRoutes(app_, deps);
    server_ = std::make_unique<testhttp::TestServer>(app_);
    for (const auto& f : E().fields) {
      if (f.required && f.kind == core::entity::Kind::Text && name_.empty()) name_ = f.json;
      if (f.role == core::entity::Role::Active) active_ = f.json;
      if (f.role == core::entity::Role::SortKey) sortkey_ = f.json;
      if (!f.required && f.kind == core::entity::Kind::Text && f.searchable && note_.empty()) note_ = f.json;
    }
    if constexpr (!Unnamed()) {
      ASSERT_FALSE(name_.empty()) << "the suite needs a required text field or Attributes";
    }
  }

  // Whether the traits supply the bodies of an entity without a required text field.
  static constexpr bool Unnamed() { return requires { Traits::Attributes(std::string()); }; }
  // The name, else the first required field.
  std::string FirstRequired() const {
    if (!name_.empty()) return name_;
    for (const auto& f : E().fields) {
      if (f.required) return f.json;
    }
    return name_;
  }

  // The identity module's guards on the test's identity service.
  static core::entity::Guards Guards(const identity::AuthService* auth) {
    return {identity::AuthRequired(auth), [auth](std::string key) { return identity::PermissionRequired(auth, key); }};
  }

  static const core::entity::Entity<R>& E() { return Traits::Entity(); }
  std::string Base() const { return "/api/v1" + E().route; }
  // The code of the family's answer with this suffix; for a family of general
  // codes, the general entry of the status that answer has.
  std::string Code(std::string_view suffix) const {
    if (E().errors.codes != core::entity::Codes::General) return E().errors.prefix + "_" + std::string(suffix);
    const int status = suffix == "INVALID_JSON" || suffix == "DELETE_FAILED" ? 400
                       : suffix == "NOT_FOUND"                               ? 404
                       : suffix == "RELATION_DELETE_ERROR"                   ? 409
                                                                             : 422;
    return std::string(kernel::apperrors::InferDef(status, {}).code);
  }
  // The create's other members that the validator requires, as
  // ExtraAttributes supplies them: each adds its refusal to an empty body's.
  std::size_t ExtraRequired() const {
    const std::string extra = Traits::ExtraAttributes();
    std::size_t n = 0;
    for (const auto& f : E().fields) {
      if (f.json != name_ && f.create_rules && extra.find("\"" + f.json + "\":") != std::string::npos) ++n;
    }
    return n;
  }
  // The code of a 422 refusal with this detail: the family table's, else the
  // inferred one of the suffix.
  std::string RefusalCode(const std::string& detail, std::string_view suffix) const {
    if (E().errors.table.empty() || E().errors.codes == core::entity::Codes::General) return Code(suffix);
    kernel::jsonapi::ErrorObject refusal;
    refusal.detail = detail;
    return core::entity::ChooseErrorCode(E().errors.table, 422, refusal).code;
  }
  // The detail of a delete the reference guard refuses over the referrer
  // table: the conflict's own text, or the catalogue's message where the
  // family translates its store failures.
  std::string ConflictDetail(const std::string& referrer) const {
    const auto conflict = kernel::apperrors::NewDeleteConflictError({referrer});
    const auto& t = E().errors.translate;
    if (!t.module.empty()) {
      const auto translated = kernel::apperrors::Translate(t.module, conflict);
      if (translated && std::find(t.keep.begin(), t.keep.end(), translated->code) != t.keep.end()) {
        return translated->message;
      }
    }
    return conflict.Message();
  }
  // The code of a path id that is no UUID: the family table's, else the
  // inferred one; on a route of general codes (by its action), the general one.
  std::string InvalidPathIdCode(std::string_view action = {}) const {
    if (!action.empty()) {
      const std::string route = E().routes.bare ? "/:" + Param() : "/" + std::string(action) + "/:" + Param();
      for (const auto& general : E().errors.general_routes) {
        if (!general.empty() && route.ends_with(general)) return std::string(kernel::apperrors::InferDef(422, {}).code);
      }
    }
    if (E().errors.table.empty()) return Code("INVALID_UUID");
    kernel::jsonapi::ErrorObject refusal;
    refusal.detail = PathRefusal();
    return core::entity::ChooseErrorCode(E().errors.table, 422, refusal).code;
  }

  enum class Caller { Editor, Anonymous, Unprivileged };

  Answer Call(std::string_view method, const std::string& target, const std::string& body = {},
              Caller caller = Caller::Editor) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (caller == Caller::Editor) headers.push_back(signed_in_.AccessCookieHeader());
    if (caller == Caller::Unprivileged) headers.push_back(unprivileged_.AccessCookieHeader());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = testhttp::Do(server_->port(), method, target, headers, body);
    Answer a{.status = reply.status, .raw = reply.body};
    std::error_code ec;
    a.body = boost::json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << method << " " << target << ": " << reply.body;
    // A nested answer reads like a plain one; nested tells them apart.
    if (auto* top = a.body.if_object()) {
      auto* data = top->if_contains("data");
      if (data && data->is_object() && data->as_object().contains("data") && !data->as_object().contains("type")) {
        boost::json::value inner = data->as_object().at("data");
        (*top)["data"] = std::move(inner);
        a.nested = true;
      }
    }
    return a;
  }

  // The status and body of a request as sent back, not parsed (HEAD).
  testhttp::Reply Raw(std::string_view method, const std::string& target, Caller caller = Caller::Editor) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (caller == Caller::Editor) headers.push_back(signed_in_.AccessCookieHeader());
    return testhttp::Do(server_->port(), method, target, headers, "");
  }

  // The paths of the routes on one row, as declared.
  std::string OnePath(std::string_view action, const std::string& id) const {
    const auto& rs = E().routes;
    return Base() + (rs.bare ? "" : "/" + std::string(action)) + "/" + id;
  }
  const std::string& Param() const { return E().routes.param; }
  // The detail of a path id that is no UUID.
  std::string PathRefusal() const {
    const auto& rs = E().routes;
    return rs.param_refusal.empty() ? rs.param + " is invalid UUID" : rs.param_refusal;
  }

  // Whether the list reads the frame's default page and size keys (the
  // chains below are written for them).
  static bool DefaultListKeys() {
    const core::entity::ListRules defaults;
    const auto& l = E().list;
    return l.page == defaults.page && l.size == defaults.size && Reads(l.search, "filter[search]") &&
           Reads(l.search, "search") && l.meta == core::entity::Meta::Page && l.default_size == 20 && !E().list_answer;
  }
  static bool Reads(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  static bool DefaultDatatableKeys() {
    const core::entity::DatatableRules defaults;
    const auto& d = E().list.datatable;
    return d.page == defaults.page && d.size == defaults.size && d.search == defaults.search &&
           d.meta == core::entity::Meta::Draw && d.default_size == 20 && !E().list_answer;
  }

  // A create body with these attribute members (JSON text).
  std::string CreateBody(const std::string& attributes, std::string type = {}) const {
    std::string attrs = attributes;
    const std::string extra = Traits::ExtraAttributes();
    if (!extra.empty()) attrs += (attrs.empty() ? "" : ",") + extra;
    return R"({"data":{"type":")" + (type.empty() ? E().type : type) + R"(","attributes":{)" + attrs + "}}}";
  }
  std::string UpdateBody(const std::string& id, const std::string& attributes) const {
    return R"({"data":{"type":")" + E().type + R"(","id":")" + id + R"(","attributes":{)" + attributes + "}}}";
  }
  // The name member of this value, or the traits' members of a row so labelled.
  std::string Named(const std::string& value) const {
    if constexpr (Unnamed()) {
      if (name_.empty()) return Traits::Attributes(value);
    }
    return "\"" + name_ + "\":\"" + value + "\"";
  }

  // Whether every update must carry some fields (RequiredAlways); its bodies
  // then carry the members of a labelled row besides the case's.
  bool RequiredOnUpdate() const {
    return std::any_of(E().fields.begin(), E().fields.end(), [](const auto& f) { return f.required_always; });
  }

  // Creates a row named value; its id.
  std::string Create(const std::string& value, const std::string& more = {}) {
    auto a = Call("POST", Base() + "/create", CreateBody(Named(value) + (more.empty() ? "" : "," + more)));
    EXPECT_EQ(a.status, 201) << boost::json::serialize(a.body);
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }

  std::int64_t Column(const std::string& id, const std::string& expression) {
    return Count("SELECT " + expression + " FROM `" + E().table + "` WHERE `id` = ?", {kernel::Id::Parse(id).value()});
  }

  // What resources show as created_by and updated_by of the signed-in editor.
  std::string Author() const {
    if (E().rules.authors_as_ids) return user_.ToString();
    return kernel::userctx::DisplayName(signed_in_.user.first_name, signed_in_.user.last_name);
  }

  // The detail of the update's 404: the entity's own, else "<type with blanks> not found".
  std::string NotFound() const {
    if (!E().not_found.empty()) return E().not_found;
    std::string out = E().type;
    std::replace(out.begin(), out.end(), '_', ' ');
    return out + " not found";
  }

  // The declared field named json, or none.
  const core::entity::Field<R>* Find(const std::string& json) const {
    for (const auto& f : E().fields) {
      if (f.json == json) return &f;
    }
    return nullptr;
  }

  // Whether the answer shows attribute json as this JSON text (written as
  // sent: "0", never "0E0"); "" means left out, null or the empty text.
  static bool Shows(const Answer& a, const std::string& json, const std::string& text) {
    const std::string key = "\"" + json + "\":";
    const auto at = a.raw.find(key);
    if (text.empty()) {
      if (at == std::string::npos) return true;
      const std::string rest = a.raw.substr(at + key.size(), 4);
      return rest == "null" || rest.starts_with("\"\"");
    }
    if (at == std::string::npos) return false;
    const std::string shown = a.raw.substr(at + key.size(), text.size() + 1);
    return shown == text + "," || shown == text + "}";
  }

  std::vector<std::string> Names(const Answer& a) const {
    std::vector<std::string> out;
    for (const auto& r : a.Data()) out.emplace_back(r.at("attributes").at(name_).as_string());
    return out;
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn signed_in_, unprivileged_;
  kernel::http::Router app_;
  std::unique_ptr<testhttp::TestServer> server_;
  kernel::Id user_;
  std::string name_, active_, sortkey_, note_;
};

TYPED_TEST_SUITE_P(EntityConformance);

TYPED_TEST_P(EntityConformance, CreateTrimsDefaultsAndAnswersTheStoredRow) {
  auto a = this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("  Pilot \\t")));
  ASSERT_EQ(a.status, 201) << boost::json::serialize(a.body);
  EXPECT_EQ(a.One().at("type").as_string(), this->E().type);
  EXPECT_EQ(a.Attributes().at("created_by").as_string(), this->Author());
  EXPECT_FALSE(a.Attributes().contains("deleted_at"));
  const std::string created = std::string(a.Attributes().at("created_at").as_string());
  EXPECT_EQ(created.size(), 20u) << created;  // 2026-03-12T03:04:05Z
  EXPECT_EQ(created.back(), 'Z');
  if (this->name_.empty()) GTEST_SKIP() << "no name field to trim and require";
  EXPECT_EQ(a.Attributes().at(this->name_).as_string(), "Pilot");

  // Blanks only, empty, missing: the name is required. Blanks may answer the
  // entity's one refusal of every blank required text instead.
  const std::string required = this->name_ + " is required";
  for (const std::string& attrs : {this->Named("   "), this->Named(""), std::string()}) {
    auto refused = this->Call("POST", this->Base() + "/create", this->CreateBody(attrs));
    ASSERT_EQ(refused.status, 422) << attrs;
    ASSERT_EQ(refused.Errors().size(), 1u);
    const auto& blank = this->E().rules.blank_required;
    if (blank && attrs == this->Named("   ")) {
      EXPECT_EQ(refused.Error(0, "detail"), blank->detail);
      EXPECT_EQ(refused.Error(0, "pointer"), blank->source ? blank->source->pointer : std::string());
      EXPECT_EQ(refused.Error(0, "code"), blank->code);
      continue;
    }
    EXPECT_EQ(refused.Error(0, "detail"), required);
    EXPECT_EQ(refused.Error(0, "pointer"), "/data/attributes/" + this->name_);
    EXPECT_EQ(refused.Error(0, "code"), this->RefusalCode(required, Upper(this->name_) + "_REQUIRED"));
  }
}

TYPED_TEST_P(EntityConformance, CatalogColumnsOnCreate) {
  if (this->active_.empty() || this->sortkey_.empty()) GTEST_SKIP() << "no Catalog columns";
  const std::string active = "\"" + this->active_ + "\":";
  const std::string sortkey = "\"" + this->sortkey_ + "\":";
  struct Case {
    std::string attrs;
    bool active;
    bool sortkey_null;
  } cases[] = {
      {"", true, true},
      {active + "null," + sortkey + "null", true, true},
      {active + "false," + sortkey + "7", false, false},
      {active + "true", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = this->Create("Row " + std::to_string(n++), c.attrs.empty() ? "" : c.attrs);
    ASSERT_FALSE(id.empty()) << c.attrs;
    EXPECT_EQ(this->Column(id, "`" + this->active_ + "`"), c.active ? 1 : 0) << c.attrs;
    EXPECT_EQ(this->Column(id, "`" + this->sortkey_ + "` IS NULL"), c.sortkey_null ? 1 : 0) << c.attrs;
  }
  auto bad = this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("X") + "," + sortkey + "1.5"));
  ASSERT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(0, "title"), "Invalid JSON");
  EXPECT_EQ(bad.Error(0, "code"), this->Code("INVALID_JSON"));
  EXPECT_FALSE(bad.Error(0, "detail").empty());
}

TYPED_TEST_P(EntityConformance, BodiesThatDoNotDecodeOrValidate) {
  auto empty = this->Call("POST", this->Base() + "/create", "{}");
  ASSERT_EQ(empty.status, 422);
  // type, then the required fields in field order (the name among them).
  ASSERT_GE(empty.Errors().size(), 2u);
  EXPECT_EQ(empty.Error(0, "detail"), "type is required");
  EXPECT_EQ(empty.Error(0, "pointer"), "/data/attributes/type");
  EXPECT_EQ(empty.Error(0, "code"), this->RefusalCode("type is required", "INVALID_PAYLOAD"));
  bool name_refused = false;
  const std::string first = this->FirstRequired();
  for (std::size_t i = 1; i < empty.Errors().size(); ++i) {
    name_refused = name_refused || empty.Error(i, "detail") == first + " is required";
  }
  EXPECT_TRUE(name_refused) << empty.raw;
  EXPECT_EQ(empty.Error(0, "status"), "422");

  auto wrong_type = this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("A"), "other"));
  ASSERT_EQ(wrong_type.status, 422);
  EXPECT_EQ(wrong_type.Error(0, "detail"), "type is oneof");

  for (const std::string body : {"not json", "[1]", R"({"data":5})", R"({"data":{"attributes":{"x":1},"type":3}})"}) {
    auto a = this->Call("POST", this->Base() + "/create", body);
    ASSERT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.Error(0, "title"), "Invalid JSON") << body;
    EXPECT_EQ(a.Error(0, "code"), this->Code("INVALID_JSON"));
  }
  auto wrong_kind = this->Call("POST", this->Base() + "/create", this->CreateBody("\"" + first + "\":5"));
  EXPECT_EQ(wrong_kind.status, 400);
}

TYPED_TEST_P(EntityConformance, UpdateChecksInOrder) {
  if (!this->E().routes.update) GTEST_SKIP() << "no update route";
  const std::string id = this->Create("Medic");
  ASSERT_FALSE(id.empty());
  const std::string upper = Upper(id);
  const std::string missing = "0190a5b2-0000-7000-8000-0000000000ff";
  struct Case {
    std::string path_id, body;
    int status;
    std::string detail, code;
  } cases[] = {
      {"not-a-uuid", this->UpdateBody(id, this->Named("X")), 422, this->PathRefusal(), "INVALID_UUID"},
      {id, "{", 400, "", "INVALID_JSON"},
      {id, this->UpdateBody("  ", this->Named("X")), 422, "id is required", "ID_REQUIRED"},
      {id, this->UpdateBody(upper, this->Named("X")), 422, "id does not match path " + this->Param(), "ID_MISMATCH"},
      {id, this->UpdateBody(id, "\"unknown\":1"), 422, "at least one attribute must be provided",
       "ATTRIBUTES_REQUIRED"},
      {missing, this->UpdateBody(missing, this->Named("  ")), 404, this->NotFound(), "NOT_FOUND"},
      {id, this->UpdateBody(id, this->Named(" ")), 422, this->name_ + " cannot be empty", ""},
  };
  const auto& rules = this->E().rules;
  for (const auto& c : cases) {
    if (!rules.update_checks_id && (c.code == "ID_REQUIRED" || c.code == "ID_MISMATCH")) continue;
    if (this->name_.empty() && c.detail == this->name_ + " cannot be empty") continue;
    if (!rules.update_needs_attribute && c.code == "ATTRIBUTES_REQUIRED") continue;
    auto a = this->Call("PATCH", this->OnePath("update", c.path_id), c.body);
    ASSERT_EQ(a.status, c.status) << c.body << " " << boost::json::serialize(a.body);
    if (!c.detail.empty()) {
      EXPECT_EQ(a.Error(0, "detail"), c.detail);
    }
    if (c.code == "NOT_FOUND" && this->E().errors.codes != core::entity::Codes::General) {
      // The family's code for the entity's own text.
      const auto want = core::entity::parts::FamilyCode(this->E().errors, {}, 404,
                                                        {.title = "Not found", .detail = this->NotFound()});
      EXPECT_EQ(a.Error(0, "code"), want.code) << c.detail;
    } else if (c.code == "ID_REQUIRED" || c.code == "ID_MISMATCH" || c.code == "ATTRIBUTES_REQUIRED") {
      EXPECT_EQ(a.Error(0, "code"), this->RefusalCode(c.detail, c.code)) << c.detail;
    } else if (!c.code.empty()) {
      EXPECT_EQ(a.Error(0, "code"), c.code == "INVALID_UUID" ? this->InvalidPathIdCode() : this->Code(c.code))
          << c.detail;
    }
    EXPECT_FALSE(a.Error(0, "error_code").empty());
  }
  if (!this->note_.empty()) {
    auto only_null =
        this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, "\"" + this->note_ + "\":null"));
    const bool counted =
        rules.update_nulls == core::entity::Rules::Nulls::Count ||
        (rules.update_nulls == core::entity::Rules::Nulls::Clearing && this->Find(this->note_)->null_clears);
    EXPECT_EQ(only_null.status, rules.update_needs_attribute && !counted ? 422 : 200);
  }
  auto renamed = this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, this->Named(" Nurse ")));
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.Attributes().at("updated_by").as_string(), this->Author());
  if (this->name_.empty()) GTEST_SKIP() << "no name field to rename";
  EXPECT_EQ(renamed.Attributes().at(this->name_).as_string(), "Nurse");
}

TYPED_TEST_P(EntityConformance, PartialUpdateOfCatalogColumns) {
  if (!this->E().routes.update) GTEST_SKIP() << "no update route";
  if (this->sortkey_.empty() || this->note_.empty()) GTEST_SKIP() << "no sort key or note";
  const std::string id = this->Create("Paramedic", "\"" + this->sortkey_ + "\":4,\"" + this->note_ + "\":\"n\"");
  auto cleared =
      this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, "\"" + this->sortkey_ + "\":null"));
  ASSERT_EQ(cleared.status, 200) << boost::json::serialize(cleared.body);
  EXPECT_TRUE(cleared.Attributes().at(this->sortkey_).is_null());
  EXPECT_EQ(cleared.Attributes().at(this->note_).as_string(), "n");  // untouched
  auto no_note = this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, "\"" + this->note_ + "\":\"\""));
  ASSERT_EQ(no_note.status, 200);
  EXPECT_FALSE(no_note.Attributes().contains(this->note_));  // left out when empty
  EXPECT_EQ(this->Column(id, "`" + this->note_ + "` = ''"), 1);
}

TYPED_TEST_P(EntityConformance, SoftDeleteAndTheReferenceGuard) {
  if (!this->E().routes.remove || !this->E().routes.update) GTEST_SKIP() << "no delete or update route";
  const std::string id = this->Create("Doctor");
  for (int i = 0; i < 2; ++i) {
    auto a = this->Call("DELETE", this->OnePath("delete", id));
    ASSERT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.One().at("type").as_string(), this->E().type + "_delete");
    EXPECT_FALSE(a.One().contains("id"));
    EXPECT_TRUE(a.Attributes().at("deleted").as_bool());
  }
  EXPECT_EQ(this->Column(id, "`deleted_at` IS NOT NULL AND `deleted_by` = `updated_by`"), 1);
  auto gone = this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, this->Named("X")));
  EXPECT_EQ(gone.status, 404);
  auto bad = this->Call("DELETE", this->OnePath("delete", "nope"));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error(0, "code"), this->InvalidPathIdCode("delete"));

  // A referring table, live and soft-deleted referrers alike.
  this->Sql(
      "CREATE TABLE `conformance_referrers` (`id` binary(16) PRIMARY KEY, `ref_id` binary(16) NULL, "
      "`deleted_at` datetime(3) NULL, CONSTRAINT `fk_conformance_ref` FOREIGN KEY (`ref_id`) REFERENCES `" +
      this->E().table + "` (`id`) ON UPDATE CASCADE ON DELETE SET NULL)");
  const std::string used = this->Create("Used");
  const std::string soft = this->Create("Used softly");
  auto pool = this->pool_;
  ASSERT_TRUE(pool->Exec(this->ctx_, "INSERT INTO `conformance_referrers` VALUES (?, ?, NULL), (?, ?, NOW())",
                         {kernel::Id::Parse(used).value(), kernel::Id::Parse(used).value(),
                          kernel::Id::Parse(soft).value(), kernel::Id::Parse(soft).value()})
                  .has_value());
  for (const auto& ref : {used, soft}) {
    auto a = this->Call("DELETE", this->OnePath("delete", ref));
    if (!this->E().rules.reference_guard) {  // the soft delete leaves the referrer's key in place
      ASSERT_EQ(a.status, 200) << a.raw;
      EXPECT_EQ(this->Column(ref, "`deleted_at` IS NOT NULL"), 1);
      continue;
    }
    const int want = this->E().rules.conflict_status;
    ASSERT_EQ(a.status, want);
    EXPECT_EQ(a.Error(0, "detail"), this->ConflictDetail("conformance referrers"));
    if (want == 409) {
      EXPECT_EQ(a.Error(0, "code"), this->Code("RELATION_DELETE_ERROR"));
    } else {  // a 400 carries the plain delete code, or the relation code where the family's table names it
      EXPECT_TRUE(a.Error(0, "code") == this->Code("DELETE_FAILED") ||
                  a.Error(0, "code") == this->Code("RELATION_DELETE_ERROR"))
          << a.Error(0, "code");
    }
    EXPECT_EQ(this->Column(ref, "`deleted_at` IS NULL"), 1);
  }
}

TYPED_TEST_P(EntityConformance, UpdateNeverRevivesADeletedRow) {
  const core::entity::Frame<typename TestFixture::R> frame(this->E(), this->pool_);
  const std::string id = this->Create("Racer");
  auto row = frame.Get(this->ctx_, kernel::Id::Parse(id).value());
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(frame.Delete(this->ctx_, (*row)->id, this->user_).has_value());
  auto late = **row;
  auto written = frame.Update(this->ctx_, late);  // read before the delete, written after it
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().Is(core::db::ErrNotFound()));
  EXPECT_EQ(this->Column(id, "`deleted_at` IS NOT NULL"), 1);
}

TYPED_TEST_P(EntityConformance, ListParametersSortAndSearch) {
  if (!this->E().routes.list || !this->DefaultListKeys()) GTEST_SKIP() << "own list keys or answer";
  if (this->name_.empty()) GTEST_SKIP() << "no name field to sort and search on";
  for (const char* n : {"Bravo", "alpha 50x", "Charlie", "Delta 5"}) this->Create(n);
  const std::string list = this->Base() + "/get-all";
  auto desc = this->Call("GET", list + "?sort=-" + this->name_);
  ASSERT_EQ(desc.status, 200);
  auto asc = this->Call("GET", list + "?sort=" + this->name_);
  auto names = this->Names(asc);
  std::reverse(names.begin(), names.end());
  EXPECT_EQ(this->Names(desc), names);
  auto plain = this->Call("GET", list);
  std::string upper = this->name_;
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  for (const std::string& refused : {"%20" + this->name_, upper, std::string("id"), std::string("-")}) {
    EXPECT_EQ(this->Names(this->Call("GET", list + "?sort=" + refused)), this->Names(plain)) << refused;
  }

  auto big = this->Call("GET", list + "?page[size]=500&page=0");
  const std::int64_t cap = this->E().list.cap;
  EXPECT_EQ(big.Meta().at("page_size").as_int64(), cap > 0 ? std::min<std::int64_t>(500, cap) : 500);
  EXPECT_EQ(big.Meta().at("page_number").as_int64(), 1);
  EXPECT_EQ(big.Meta().at("total").as_int64(), 4);
  auto numbered = this->Call("GET", list + "?page[number]=3&page=2&limit=1");
  EXPECT_EQ(numbered.Meta().at("page_number").as_int64(), 3);
  EXPECT_EQ(numbered.Data().size(), 1u);
  auto beyond = this->Call("GET", list + "?page=9");
  EXPECT_TRUE(beyond.Data().empty());
  EXPECT_EQ(beyond.Meta().at("total").as_int64(), 4);
  auto search = this->Call("GET", list + "?filter[search]=50%25");  // "50%": the % stays a wildcard
  EXPECT_EQ(this->Names(search), std::vector<std::string>{"alpha 50x"});
  auto by_name = this->Call("GET", list + "?filter[name]=5&search=nothing");
  EXPECT_EQ(by_name.Meta().at("total").as_int64(), this->Reads(this->E().list.search, "filter[name]") ? 2 : 0);

  if (!this->E().routes.datatable || !this->DefaultDatatableKeys()) return;
  auto dt = this->Call("GET", list + "/dt?page=2&size=3&search=a");
  ASSERT_EQ(dt.status, 200);
  EXPECT_EQ(dt.Meta().at("draw").as_int64(), 2);
  EXPECT_EQ(dt.Meta().at("records_total").as_int64(), dt.Meta().at("records_filtered").as_int64());
  auto drawn = this->Call("GET", list + "/dt?draw=7");
  EXPECT_EQ(drawn.Meta().at("draw").as_int64(), 7);
}

TYPED_TEST_P(EntityConformance, GuardsAndTheApiDocument) {
  const std::string id = "0190a5b2-0000-7000-8000-0000000000aa";
  const auto& rs = this->E().routes;
  // method, path with the id, path as the API document writes it
  std::vector<std::array<std::string, 3>> routes;
  if (rs.create) routes.push_back({"POST", "/create", "/create"});
  if (rs.list) routes.push_back({"GET", "/get-all", "/get-all"});
  if (rs.datatable) routes.push_back({"GET", "/get-all/dt", "/get-all/dt"});
  auto on_one = [&](bool has, const char* method, const char* action) {
    const std::string prefix = rs.bare ? "" : "/" + std::string(action);
    if (has) routes.push_back({method, prefix + "/" + id, prefix + "/{" + rs.param + "}"});
  };
  on_one(rs.get, "GET", "get");
  on_one(rs.update, "PATCH", "update");
  on_one(rs.remove, "DELETE", "delete");
  for (const auto& [method, path, documented] : routes) {
    auto a = this->Call(method, this->Base() + path, "{}", TestFixture::Caller::Anonymous);
    EXPECT_EQ(a.status, 401) << method << path;
    EXPECT_EQ(a.Error(0, "code"), "TOKEN_INVALID");
  }
  for (const auto& [method, path, documented] : routes) {
    auto a = this->Call(method, this->Base() + path, "{}", TestFixture::Caller::Unprivileged);
    EXPECT_EQ(a.status, 403) << method << path;
    EXPECT_EQ(a.Error(0, "code"), "FORBIDDEN_ACCESS");
  }
  std::error_code ec;
  auto doc = boost::json::parse(core::routes::SwaggerDocument(this->app_), ec);
  ASSERT_FALSE(ec);
  const auto& paths = doc.at("paths").as_object();
  for (const auto& [method, path, documented] : routes) {
    const std::string full = "/api/v1" + this->E().route + documented;
    ASSERT_TRUE(paths.contains(full)) << full;
    std::string lower = method;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(paths.at(full).as_object().contains(lower)) << method << " " << full;
  }
}

TYPED_TEST_P(EntityConformance, ListTotalsOfEmptyAndPastTheEndPages) {
  if (!this->E().routes.list || !this->E().routes.datatable || !this->DefaultListKeys() ||
      !this->DefaultDatatableKeys()) {
    GTEST_SKIP() << "own list keys or answer";
  }
  const std::string list = this->Base() + "/get-all";
  struct Case {
    std::string target;
    std::int64_t total;
    std::size_t rows;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto a = this->Call("GET", c.target);
      ASSERT_EQ(a.status, 200) << c.target;
      const bool dt = c.target.find("/dt") != std::string::npos;
      EXPECT_EQ(a.Meta().at(dt ? "records_total" : "total").as_int64(), c.total) << c.target;
      EXPECT_EQ(a.Data().size(), c.rows) << c.target;
    }
  };
  check({{list, 0, 0}, {list + "?page=3", 0, 0}, {list + "/dt", 0, 0}, {list + "/dt?page=2", 0, 0}});
  for (const char* n : {"Kilo", "Lima", "Mike", "Mike two", "Mike three"}) this->Create(n);
  const std::string gone = this->Create("November");
  ASSERT_EQ(this->Call("DELETE", this->OnePath("delete", gone)).status, 200);  // not counted
  check({
      {list + "?limit=2&page=3", 5, 1},
      {list + "?limit=2&page=4", 5, 0},
      {list + "?limit=100&page=2", 5, 0},
      {list + "?search=nothing", 0, 0},
      {list + "/dt?page=9&size=2", 5, 0},
  });
  if (this->name_.empty()) return;  // the searches below are on the name
  check({{list + "?search=Mike&limit=2&page=2", 3, 1}, {list + "?search=Mike&limit=2&page=3", 3, 0}});
}

// The page and size chains as the list declares them: which value of a
// chain wins, the cap, a size of 0 or less, a page far out.
TYPED_TEST_P(EntityConformance, ListChainsFollowTheDeclaration) {
  if (!this->E().routes.list || !this->DefaultListKeys()) GTEST_SKIP() << "own list keys or answer";
  const auto& rules = this->E().list;
  for (const char* n : {"Chain a", "Chain b", "Chain c", "Chain d", "Chain e"}) this->Create(n);
  const bool positive = rules.pick == core::entity::Pick::FirstPositive;
  const bool read_all = rules.non_positive == core::entity::NonPositive::ReadAll;
  auto capped = [&](std::int64_t v) { return rules.cap > 0 ? std::min(v, rules.cap) : v; };
  struct Case {
    std::string query;
    std::int64_t page_number, page_size;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      // 0 is a number: taken first, then below 1 becomes 1; else skipped for page.
      {"page[number]=0&page=3&limit=2", positive ? 3 : 1, 2, positive ? 1u : 2u},
      {"page[number]=2&page=3&limit=2", 2, 2, 2},
      {"page[number]=x&page=3&limit=2", 3, 2, 1},
      {"page=-4&limit=2", 1, 2, 2},
      // limit 0: skipped, or taken and then all rows or the default.
      {"limit=0&size=50", 1, positive ? capped(50) : (read_all ? 0 : 20), 5},
      {"page[size]=0", 1, read_all && !positive ? 0 : 20, 5},
      {"page[size]=0&limit=3", 1, positive ? 3 : (read_all ? 0 : 20), positive ? 3u : 5u},
      {"page[size]=5000", 1, capped(5000), 5},
      {"page=999999999999999&limit=2", 999999999999999, 2, 0},
      {"page=9223372036854775807&page[size]=100", INT64_MAX, capped(100), 0},
  };
  for (const auto& c : cases) {
    auto a = this->Call("GET", this->Base() + "/get-all?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Meta().at("page_number").as_int64(), c.page_number) << c.query;
    EXPECT_EQ(a.Meta().at("page_size").as_int64(), c.page_size) << c.query;
    EXPECT_EQ(a.Data().size(), c.rows) << c.query;
    EXPECT_EQ(a.Meta().at("total").as_int64(), 5) << c.query;
  }
}

TYPED_TEST_P(EntityConformance, DatatableChainsFollowTheDeclaration) {
  if (!this->E().routes.datatable || !this->DefaultDatatableKeys()) GTEST_SKIP() << "own datatable keys or answer";
  const auto& dt = this->E().list.datatable;
  for (const char* n : {"Table a", "Table b", "Table c"}) this->Create(n);
  const bool positive = dt.pick == core::entity::Pick::FirstPositive;
  struct Case {
    std::string query;
    std::int64_t draw;
    std::size_t rows;
  } cases[] = {
      {"limit=0&size=2", 1, positive ? 2u : 3u},  // limit 0 skipped, or taken and then the default
      {"limit=1&size=2&page=3", 3, 1},           {"page=0&limit=2", 1, 2},
      {"page=2&limit=2&draw=9", 9, 1},           {"page=999999999999999&size=100", 999999999999999, 0},
  };
  for (const auto& c : cases) {
    auto a = this->Call("GET", this->Base() + "/get-all/dt?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.Meta().at("draw").as_int64(), c.draw) << c.query;
    EXPECT_EQ(a.Data().size(), c.rows) << c.query;
    EXPECT_EQ(a.Meta().at("records_total").as_int64(), 3) << c.query;
    EXPECT_EQ(a.Meta().at("records_filtered").as_int64(), 3) << c.query;
  }
}

// The routes on one row name their parameter in their refusals; the get
// route and the nesting of answers are as declared; GET routes answer HEAD
// behind the same guards.
TYPED_TEST_P(EntityConformance, PathTextsGetAndHead) {
  const auto& rs = this->E().routes;
  const std::string& p = this->Param();
  std::vector<std::pair<std::string, std::string>> on_one;
  if (rs.get) on_one.emplace_back("GET", "get");
  if (rs.update) on_one.emplace_back("PATCH", "update");
  if (rs.remove) on_one.emplace_back("DELETE", "delete");
  for (const auto& [method, action] : on_one) {
    auto a = this->Call(method, this->OnePath(action, "not-a-uuid"), this->UpdateBody("x", this->Named("X")));
    ASSERT_EQ(a.status, 422) << method;
    EXPECT_EQ(a.Error(0, "detail"), this->PathRefusal()) << method;
    EXPECT_EQ(a.Error(0, "pointer"), "/path/" + p) << method;
    EXPECT_EQ(a.Error(0, "code"), this->InvalidPathIdCode(action)) << method;
  }

  auto created = this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("Headed")));
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.nested, rs.nested);
  const std::string id(created.One().at("id").as_string());
  if (rs.update && this->E().rules.update_checks_id) {
    const std::string other = "0190a5b2-0000-7000-8000-0000000000ab";
    auto a = this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(other, this->Named("X")));
    ASSERT_EQ(a.status, 422);
    EXPECT_EQ(a.Error(0, "detail"), "id does not match path " + p);
  }
  if (rs.get) {
    auto got = this->Call("GET", this->OnePath("get", id));
    ASSERT_EQ(got.status, 200) << boost::json::serialize(got.body);
    EXPECT_EQ(got.nested, rs.nested);
    EXPECT_EQ(got.One().at("id").as_string(), id);
    if (!this->name_.empty()) {
      EXPECT_EQ(got.Attributes().at(this->name_).as_string(), "Headed");
    }
    auto missing = this->Call("GET", this->OnePath("get", "0190a5b2-0000-7000-8000-0000000000ac"));
    ASSERT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Error(0, "code"), this->Code("NOT_FOUND"));
    auto head = this->Raw("HEAD", this->OnePath("get", id));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
  }
  std::vector<std::string> lists;
  if (rs.list) lists.push_back("/get-all");
  if (rs.datatable) lists.push_back("/get-all/dt");
  for (const auto& path : lists) {
    auto head = this->Raw("HEAD", this->Base() + path);
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_TRUE(head.body.empty()) << path;
    EXPECT_EQ(this->Raw("HEAD", this->Base() + path, TestFixture::Caller::Anonymous).status, 401) << path;
  }
  if (rs.remove) {
    auto deleted = this->Call("DELETE", this->OnePath("delete", id));
    ASSERT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.nested, rs.nested_delete);
    EXPECT_EQ(deleted.One().at("type").as_string(), this->E().type + "_delete");
  }
}

// One table of inputs per field kind, run on every writable column of the
// entity of that kind (its name field, Catalog columns and references with a
// foreign key aside): what a create answers, shows and refuses.
TYPED_TEST_P(EntityConformance, FieldKindsReadShowAndRefuse) {
  using K = core::entity::Kind;
  struct Case {
    std::string value;  // JSON text
    int status;
    std::string shown = {};  // JSON text as written; "" for left out, null or ""
  };
  const std::string big = "36893488147419103232";  // 2^65
  const std::string extra = TypeParam::ExtraAttributes();
  int tried = 0, n = 0;
  for (const auto& f : this->E().fields) {
    if (!f.writable || !f.column_backed || f.json == this->name_ || f.role != core::entity::Role::Plain) continue;
    if (extra.find("\"" + f.json + "\":") != std::string::npos) continue;
    if (this->name_.empty() && this->Named("").find("\"" + f.json + "\":") != std::string::npos) continue;
    bool referenced = false;
    for (const auto& fk : this->E().foreign_keys) {
      for (const auto& c : fk.columns) referenced = referenced || c == f.column.name;
    }
    if (referenced) continue;
    auto refusal = [&](const std::string& own) { return f.message.empty() ? f.json + own : f.message; };
    std::vector<Case> cases;
    std::string refused;
    switch (f.kind) {
      case K::Instant:
        refused = refusal(" is invalid RFC3339 datetime");
        cases = {{R"("2026-03-12T04:04:05.678+01:00")", 201, R"("2026-03-12T03:04:05Z")"},
                 {R"(" 2026-03-12T03:04:05.1-00:30 ")", 201, R"("2026-03-12T03:34:05Z")"},
                 {R"("2026-12-31T23:59:59.999999999Z")", 201, R"("2026-12-31T23:59:59Z")"},
                 {R"("2026-02-30T00:00:00Z")", 422},
                 {R"("2026-03-12T24:00:00Z")", 422},
                 {R"("2026-03-12 03:04:05Z")", 422},
                 {R"("2026-03-12T03:04:05")", 422},
                 {R"("2026-03-12")", 422},
                 {R"("")", 422},
                 {"5", 400},
                 {"null", 201}};
        // Every instant a datetime column holds, and none beyond.
        for (const auto& b : testinstants::BoundaryCases()) {
          if (b.Refused()) {
            cases.push_back({"\"" + b.text + "\"", 422});
          } else {
            cases.push_back({"\"" + b.text + "\"", 201, "\"" + b.shown + "\""});
          }
        }
        break;
      case K::Date:
        refused = refusal(" must be in YYYY-MM-DD format");
        cases = {{R"("2024-02-29")", 201, R"("2024-02-29")"},
                 {R"(" 2026-01-15 ")", 201, R"("2026-01-15")"},
                 {R"("2026-02-30")", 422},
                 {R"("2026-02-29")", 422},
                 {R"("2026-2-5")", 422},
                 {R"("2026-02-28T00:00:00Z")", 422},
                 {R"("")", 422},
                 {"20260228", 400},
                 {"null", 201}};
        break;
      case K::Clock:
        refused = refusal(" must be HH:MM or HH:MM:SS");
        cases = {{R"("06:30")", 201, R"("06:30:00")"},
                 {R"("23:59:59")", 201, R"("23:59:59")"},
                 {R"("00:00")", 201, R"("00:00:00")"},
                 {R"("24:00")", 422},
                 {R"("6:30")", 422},
                 {R"("12:60")", 422},
                 {R"("")", 422},
                 {"630", 400},
                 {"null", 201}};
        break;
      case K::Real:
        cases = {{"21.5", 201, "21.5"},   {"0E0", 201, "0"}, {"3", 201, "3"},
                 {"-7.25", 201, "-7.25"}, {R"("3")", 400},   {"true", 400}};
        break;
      case K::Integer:
      case K::Number: {
        const bool plain = f.kind == K::Integer;
        const std::int64_t scale = f.scale;
        const bool is_unsigned = f.column.kind == core::db::ColumnKind::Uint;
        const int bits = f.column.bits;
        cases = {{"42", 201, std::to_string(42)}, {big, 400}, {"1.5", 400}, {R"("1")", 400}};
        cases.push_back({"null", 201, plain ? std::string("0") : std::string()});
        if (bits < 64) {
          const std::int64_t max = is_unsigned ? (std::int64_t{1} << bits) - 1 : (std::int64_t{1} << (bits - 1)) - 1;
          if (max <= std::numeric_limits<std::int64_t>::max() / scale) {
            cases.push_back({std::to_string(max), 201, std::to_string(max)});
          }
          cases.push_back({std::to_string(max + 1), 400});
        }
        if (is_unsigned) cases.push_back({"-1", 400});
        break;
      }
      case K::Reference:
        refused = refusal(" is invalid UUID");
        cases = {{R"("0190a5b2-0000-7000-8000-000000000042")", 201, R"("0190a5b2-0000-7000-8000-000000000042")"},
                 {R"("nope")", 422},
                 {R"("  ")", f.blank_refused ? 422 : 201},
                 {"7", 400}};
        break;
      case K::Flag:
        cases = {{"true", 201, "true"}, {"1", 400}};
        break;
      case K::Text:
        if (!f.null_when_empty) continue;
        cases = {{R"("")", 201}, {"5", 400}};
        break;
      case K::TextList:
        continue;
    }
    ++tried;
    for (const auto& c : cases) {
      const std::string label = f.json + "=" + c.value;
      auto a =
          this->Call("POST", this->Base() + "/create",
                     this->CreateBody(this->Named("Kind " + std::to_string(n++)) + ",\"" + f.json + "\":" + c.value));
      ASSERT_EQ(a.status, c.status) << label << " " << a.raw;
      if (c.status == 201) {
        EXPECT_TRUE(this->Shows(a, f.json, c.shown)) << label << " " << a.raw;
        if (f.kind == K::Text) {
          EXPECT_EQ(this->Column(std::string(a.One().at("id").as_string()), "`" + f.column.name + "` IS NULL"), 1);
        }
        if (f.scale != 1 && c.value == "42") {
          EXPECT_EQ(this->Column(std::string(a.One().at("id").as_string()), "`" + f.column.name + "`"), 42 * f.scale);
        }
      } else if (c.status == 422) {
        ASSERT_EQ(a.Errors().size(), 1u) << label;
        EXPECT_EQ(a.Error(0, "detail"), refused) << label;
        EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes/" + f.json) << label;
      } else {
        EXPECT_EQ(a.Error(0, "title"), "Invalid JSON") << label;
        EXPECT_EQ(a.Error(0, "code"), this->Code("INVALID_JSON")) << label;
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "no field of the kinds the table covers";
}

// The validator's failures are answered together and before any of the
// entity's own checks; these answer every refusal, or only the first in field
// order when the entity says so.
TYPED_TEST_P(EntityConformance, FirstRefusalOrder) {
  using K = core::entity::Kind;
  std::vector<std::string> refusable;
  for (const auto& f : this->E().fields) {
    if (f.writable && f.column_backed && (f.kind == K::Instant || f.kind == K::Date || f.kind == K::Clock)) {
      refusable.push_back(f.json);
    }
  }
  // With the name checked early on a create, a blank name is refused ahead
  // of a field declared before it that refuses its text.
  const auto& create_order = this->E().rules.check_order.create;
  const bool name_early = std::find(create_order.begin(), create_order.end(), this->name_) != create_order.end();
  if (name_early && this->E().rules.first_refusal_only) {
    std::string before;
    for (const auto& f : this->E().fields) {
      if (f.json == this->name_) break;
      const bool own = f.kind == K::Reference || f.kind == K::Instant || f.kind == K::Date || f.kind == K::Clock;
      if (before.empty() && f.writable && f.column_backed && !f.required && own) before = f.json;
    }
    if (!before.empty()) {
      auto blank = this->Call("POST", this->Base() + "/create",
                              this->CreateBody(this->Named("  ") + ",\"" + before + "\":\"x\""));
      ASSERT_EQ(blank.status, 422);
      ASSERT_EQ(blank.Errors().size(), 1u) << blank.raw;
      EXPECT_EQ(blank.Error(0, "pointer"), "/data/attributes/" + this->name_) << blank.raw;
    }
  }
  if (refusable.size() < 2) GTEST_SKIP() << "fewer than two fields with refusals of their own";
  const std::string both = ",\"" + refusable[0] + "\":\"x\",\"" + refusable[1] + "\":\"y\"";
  auto own = this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("Twice") + both));
  ASSERT_EQ(own.status, 422);
  const std::size_t want = this->E().rules.first_refusal_only ? 1u : 2u;
  ASSERT_EQ(own.Errors().size(), want) << own.raw;
  EXPECT_EQ(own.Error(0, "pointer"), "/data/attributes/" + refusable[0]);
  if (want == 2) {
    EXPECT_EQ(own.Error(1, "pointer"), "/data/attributes/" + refusable[1]);
  }

  if (this->name_.empty()) GTEST_SKIP() << "no name field for the validator's refusal";
  auto validator = this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("") + both, "other"));
  ASSERT_EQ(validator.status, 422);
  ASSERT_EQ(validator.Errors().size(), 2u) << validator.raw;
  EXPECT_EQ(validator.Error(0, "detail"), "type is oneof");
  EXPECT_EQ(validator.Error(1, "detail"), this->name_ + " is required");
}

// Null and blank per field on update; hidden and database-assigned columns.
TYPED_TEST_P(EntityConformance, NullBlankHiddenAndAssignedColumns) {
  using K = core::entity::Kind;
  const std::string id = this->Create("Nulls");
  ASSERT_FALSE(id.empty());
  const auto& rules = this->E().rules;
  int checked = 0;
  for (const auto& f : this->E().fields) {
    if (!f.writable || !f.column_backed || f.json == this->name_) continue;
    if (f.kind != K::Text && f.kind != K::Reference) continue;
    if (f.update_rules || (f.kind == K::Reference && !this->E().foreign_keys.empty())) continue;
    const std::string value = f.kind == K::Text ? "\"kept\"" : "\"0190a5b2-0000-7000-8000-000000000042\"";
    const std::string always = this->RequiredOnUpdate() ? this->Named("Nulls") + "," : "";
    auto set =
        this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, always + "\"" + f.json + "\":" + value));
    // A value the field's own rule refuses (a code of a fixed shape) is no case here.
    if (set.status == 422 && set.Error(0, "pointer") == "/data/attributes/" + f.json) continue;
    ASSERT_EQ(set.status, 200) << f.json << " " << set.raw;
    auto null =
        this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, always + "\"" + f.json + "\":null"));
    const bool counts = rules.update_nulls == core::entity::Rules::Nulls::Count ||
                        (rules.update_nulls == core::entity::Rules::Nulls::Clearing && f.null_clears);
    ++checked;
    if (rules.update_needs_attribute && !counts) {
      ASSERT_EQ(null.status, 422) << f.json;
      EXPECT_EQ(null.Error(0, "detail"), "at least one attribute must be provided");
      continue;
    }
    ASSERT_EQ(null.status, 200) << f.json << " " << null.raw;
    EXPECT_TRUE(this->Shows(null, f.json, f.null_clears ? std::string() : value)) << f.json << " " << null.raw;
  }

  // Hidden columns are never decoded nor shown, and updates write them back as read.
  for (const auto& f : this->E().fields) {
    if (!f.hidden || f.kind != K::Text) continue;
    const std::string hid = this->Create("Hidden", "\"" + f.json + "\":{\"any\":[1]}");
    ASSERT_FALSE(hid.empty());
    this->Sql("UPDATE `" + this->E().table + "` SET `" + f.column.name + "` = 'as stored'");
    auto renamed = this->Call("PATCH", this->OnePath("update", hid), this->UpdateBody(hid, this->Named("Hidden 2")));
    ASSERT_EQ(renamed.status, 200);
    EXPECT_FALSE(renamed.Attributes().contains(f.json));
    EXPECT_EQ(this->Column(hid, "`" + f.column.name + "` = 'as stored'"), 1);
    ++checked;
  }
  // Assigned numbers come from the database, whatever the body says.
  for (const auto& f : this->E().fields) {
    if (!f.assigned) continue;
    auto first = this->Call("POST", this->Base() + "/create",
                            this->CreateBody(this->Named("No 1") + ",\"" + f.json + "\":\"x\""));
    auto second =
        this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("No 2") + ",\"" + f.json + "\":900"));
    ASSERT_EQ(first.status, 201) << first.raw;
    ASSERT_EQ(second.status, 201) << second.raw;
    const auto a = first.Attributes().at(f.json).template to_number<std::int64_t>();
    EXPECT_GT(a, 0);
    EXPECT_EQ(second.Attributes().at(f.json).template to_number<std::int64_t>(), a + 1);
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no nullable, hidden or assigned fields";
}

// The update's variants: which data.type it takes and whether an empty
// attributes object is refused.
TYPED_TEST_P(EntityConformance, UpdateTypeAndAttributes) {
  const std::string id = this->Create("Typed");
  ASSERT_FALSE(id.empty());
  const auto& rules = this->E().rules;
  auto with_type = [&](const std::string& type, const std::string& attributes) {
    const std::string body =
        R"({"data":{"type":")" + type + R"(","id":")" + id + R"(","attributes":{)" + attributes + "}}}";
    return this->Call("PATCH", this->OnePath("update", id), body);
  };
  auto update_type = with_type(this->E().type + "_update", this->Named("Typed 2"));
  auto create_type = with_type(this->E().type + "_create", this->Named("Typed 3"));
  EXPECT_EQ(update_type.status, rules.update_takes_create_type ? 422 : 200) << update_type.raw;
  EXPECT_EQ(create_type.status, rules.update_takes_create_type ? 200 : 422) << create_type.raw;
  auto refused = rules.update_takes_create_type ? update_type : create_type;
  EXPECT_EQ(refused.Error(0, "detail"), "type is oneof");
  auto nothing = with_type(this->E().type, "");
  EXPECT_EQ(nothing.status, rules.update_needs_attribute || this->RequiredOnUpdate() ? 422 : 200) << nothing.raw;
  if (!rules.update_checks_id) {
    const std::string body =
        R"({"data":{"type":")" + this->E().type + R"(","attributes":{)" + this->Named("No id") + "}}}";
    EXPECT_EQ(this->Call("PATCH", this->OnePath("update", id), body).status, 200);
  }
}

// Two updates of one row at the same moment, each naming another attribute:
// both changes stay, whichever commits first.
TYPED_TEST_P(EntityConformance, ConcurrentUpdatesOfTwoAttributesBothStay) {
  using K = core::entity::Kind;
  if (!this->E().routes.update) GTEST_SKIP() << "no update route";
  if (this->name_.empty() || this->RequiredOnUpdate()) GTEST_SKIP() << "no name, or updates that repeat fields";
  // The other attribute: a plain text or number that takes any short value.
  const std::string extra = TypeParam::ExtraAttributes();
  const core::entity::Field<typename TestFixture::R>* other = nullptr;
  for (const auto& f : this->E().fields) {
    if (f.json == this->name_ || !f.writable || !f.Stored() || f.hidden || f.assigned) continue;
    if (f.kind != K::Text && f.kind != K::Number) continue;
    if (f.create_rules || f.update_rules || f.normalize || f.refuse || f.relation || !f.message.empty()) continue;
    if (f.role == core::entity::Role::Active || extra.find("\"" + f.json + "\":") != std::string::npos) continue;
    bool referenced = false;
    for (const auto& fk : this->E().foreign_keys) {
      for (const auto& c : fk.columns) referenced = referenced || c == f.column.name;
    }
    if (!referenced) other = &f;
    if (other) break;
  }
  if (!other) GTEST_SKIP() << "no second plain attribute";
  const std::string id = this->Create("Raced");
  ASSERT_FALSE(id.empty());
  for (int round = 0; round < 6; ++round) {
    const std::string name = "Raced " + std::to_string(round);
    const std::int64_t number = 10 + round;
    const std::string value =
        other->kind == K::Text ? "\"r" + std::to_string(round) + "\"" : std::to_string(number * other->scale);
    Answer first, second;
    testenv::AtOnce({[&] { first = this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, this->Named(name))); },
                     [&] {
                       second = this->Call("PATCH", this->OnePath("update", id),
                                           this->UpdateBody(id, "\"" + other->json + "\":" + value));
                     }});
    ASSERT_EQ(first.status, 200) << first.raw;
    ASSERT_EQ(second.status, 200) << second.raw;
    const core::db::Param stored = other->kind == K::Text ? core::db::Param("r" + std::to_string(round))
                                                          : core::db::Param(number * other->scale);
    EXPECT_EQ(this->Count("SELECT COUNT(*) FROM `" + this->E().table + "` WHERE `id` = ? AND `" +
                              this->Find(this->name_)->column.name + "` = ? AND `" + other->column.name + "` = ?",
                          {kernel::Id::Parse(id).value(), name, stored}),
              1)
        << "round " << round << ": one of the two changes was lost";
  }
}

// A failed read of the row is a failure, never a missing row or the record
// as the request gave it: the get does not answer 404, and a create or an
// update whose answer cannot be read back leaves nothing of its write.
TYPED_TEST_P(EntityConformance, AFailedReadOfTheRowIsAFailure) {
  if (this->name_.empty()) GTEST_SKIP() << "no name";
  const std::string table = "`" + this->E().table + "`";
  // Fails every read of the entity's rows once armed and, when after_write,
  // only once the request has written one.
  struct Fault {
    std::mutex mu;
    bool armed = false, after_write = false, written = false;
  };
  auto fault = std::make_shared<Fault>();
  this->pool_->SetStatementFault(
      [fault, table](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
        std::lock_guard lock(fault->mu);
        if (!fault->armed) return std::nullopt;
        if (sql.starts_with("INSERT INTO " + table) || sql.starts_with("UPDATE " + table)) fault->written = true;
        if (fault->after_write && !fault->written) return std::nullopt;
        if (!sql.starts_with("SELECT " + table + ".")) return std::nullopt;
        return kernel::Error(std::make_shared<kernel::DatabaseError>(2013, "HY000", "Lost connection [injected]"));
      });
  auto arm = [&](bool after_write) {
    std::lock_guard lock(fault->mu);
    fault->armed = true;
    fault->after_write = after_write;
    fault->written = false;
  };
  auto disarm = [&] {
    std::lock_guard lock(fault->mu);
    fault->armed = false;
  };
  // A failure's answer: the server's, or the route's "... failed".
  auto failed = [](const Answer& a) {
    if (a.status >= 500) return true;
    return a.status == 400 && a.body.is_object() && a.body.as_object().contains("errors") &&
           a.Error(0, "title").ends_with("failed");
  };

  const std::string id = this->Create("Kept");
  ASSERT_FALSE(id.empty());
  const std::int64_t rows = this->Count("SELECT COUNT(*) FROM " + table);
  const std::string name_column = this->Find(this->name_)->column.name;

  if (this->E().routes.get) {
    arm(false);
    auto got = this->Call("GET", this->OnePath("get", id));
    disarm();
    EXPECT_TRUE(failed(got)) << "get: " << got.raw;
  }
  if (this->E().routes.create) {
    arm(true);
    auto made = this->Call("POST", this->Base() + "/create", this->CreateBody(this->Named("Unread")));
    disarm();
    EXPECT_TRUE(failed(made)) << "create: " << made.raw;
    EXPECT_EQ(made.raw.find("[injected]"), std::string::npos) << made.raw;
    EXPECT_EQ(this->Count("SELECT COUNT(*) FROM " + table), rows) << "a failed create left its row";
  }
  if (this->E().routes.update && !this->RequiredOnUpdate()) {
    const std::string body = this->Named("Unread again");
    arm(true);
    auto changed = this->Call("PATCH", this->OnePath("update", id), this->UpdateBody(id, body));
    disarm();
    EXPECT_TRUE(failed(changed)) << "update: " << changed.raw;
    EXPECT_EQ(this->Count("SELECT COUNT(*) FROM " + table + " WHERE `id` = ? AND `" + name_column + "` = ?",
                          {kernel::Id::Parse(id).value(), std::string("Unread again")}),
              0)
        << "a failed update left its change";
  }
  this->pool_->SetStatementFault(nullptr);
}

REGISTER_TYPED_TEST_SUITE_P(EntityConformance, CreateTrimsDefaultsAndAnswersTheStoredRow, CatalogColumnsOnCreate,
                            BodiesThatDoNotDecodeOrValidate, UpdateChecksInOrder, PartialUpdateOfCatalogColumns,
                            SoftDeleteAndTheReferenceGuard, UpdateNeverRevivesADeletedRow, ListParametersSortAndSearch,
                            ListTotalsOfEmptyAndPastTheEndPages, GuardsAndTheApiDocument,
                            ListChainsFollowTheDeclaration, DatatableChainsFollowTheDeclaration, PathTextsGetAndHead,
                            FieldKindsReadShowAndRefuse, FirstRefusalOrder, NullBlankHiddenAndAssignedColumns,
                            UpdateTypeAndAttributes, ConcurrentUpdatesOfTwoAttributesBothStay,
                            AFailedReadOfTheRowIsAFailure);

}  // namespace testentity
