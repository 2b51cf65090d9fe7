// Error answers as data: code tables against the inferred codes, the
// evaluator's rules, general codes, typed refusals, write-failure mappers,
// the catalogue's translation with kept codes and fallbacks, the order of a
// write's checks and one refusal of every blank required text. The entities
// below are test-only, shaped like catalog entities whose codes the catalogue
// holds.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/entity/errors.hpp"
#include "core/entity/parts.hpp"
#include "core/middleware/middleware.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/database_error.hpp"
#include "kernel/translate.hpp"
#include "org/error_translations.hpp"
#include "support/entity_conformance.hpp"
#include "support/log_capture.hpp"

namespace {

namespace e = core::entity;
using kernel::jsonapi::ErrorObject;

// ---- the inferred codes, written out as tables ----

// The rows that say what parts::InferErrorCode says for a family of this
// prefix with these required and reference fields.
std::vector<e::ErrorRow> DerivedTable(const std::string& prefix, const std::vector<std::string>& required,
                                      const std::vector<std::string>& references) {
  // The first matching row wins, so within each status the rows with phrases have to stand before
  // the Otherwise row, which takes whatever is left.
  std::vector<e::ErrorRow> rows = {
      {400, e::Title, {"invalid json"}, prefix + "_INVALID_JSON"},
      {400, e::Title, {"create failed"}, prefix + "_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, prefix + "_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, prefix + "_DELETE_FAILED"},
      {400, e::Title, {"list failed"}, prefix + "_LIST_FAILED"},
      {400, e::Otherwise, {}, prefix + "_INVALID_PAYLOAD"},
      {404, e::Otherwise, {}, prefix + "_NOT_FOUND"},
      {409, e::Otherwise, {}, prefix + "_RELATION_DELETE_ERROR"},
      {422, e::Detail, {"uuid is invalid"}, prefix + "_INVALID_UUID"},
      {422, e::Detail, {"id is required"}, prefix + "_ID_REQUIRED"},
      {422, e::Detail, {"id does not match"}, prefix + "_ID_MISMATCH"},
      {422, e::Detail, {"at least one attribute"}, prefix + "_ATTRIBUTES_REQUIRED"},
  };
  // Both wordings lead to one code: a missing name says "is required" and a blanked one "cannot be
  // empty". For the prefix VOCATION and the field name the row gives VOCATION_NAME_REQUIRED.
  for (const auto& name : required) {
    rows.push_back({422,
                    e::Detail,
                    {name + " is required", name + " cannot be empty"},
                    prefix + "_" + testentity::Upper(name) + "_REQUIRED"});
  }
  for (const auto& name : references) {
    rows.push_back({422, e::Detail, {name + " is invalid"}, prefix + "_" + testentity::Upper(name) + "_INVALID"});
  }
  // These two go in after the field rows, because an Otherwise row placed earlier would hide them.
  // The last row also catches the statuses without rows of their own, such as 401 or 503.
  rows.push_back({422, e::Otherwise, {}, prefix + "_INVALID_PAYLOAD"});
  rows.push_back({e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"});
  return rows;
}

// The table is filled while the program starts, and TabledEntity() reads it on its first call. It
// therefore has to be defined above whatever in this file might call that function during
// start-up.
const std::vector<e::ErrorRow> kVocationTable = DerivedTable("VOCATION", {"name"}, {});

TEST(ErrorTable, WrittenOutInferenceAnswersAsTheInference) {
  // Each family names only its own required and reference fields. The same detail can thus hit a
  // field row in one family and fall through in another: "title is required" is OPC's own row, but
  // ends at the general payload row for VOCATION.
  struct Family {
    e::ErrorFamily family;
    e::parts::FamilyFields fields;
  } families[] = {
      {{.module = "18", .prefix = "VOCATION"}, {.required = {"name"}}},
      {{.module = "22", .prefix = "OPC"}, {.required = {"title"}}},
      {{.module = "17", .prefix = "HEALTH_INSURANCE_COMPANY"}, {.required = {"name"}, .references = {"land_id"}}},
  };
  const int statuses[] = {200, 400, 401, 403, 404, 409, 422, 500, 503};
  // Some titles carry odd case and outer blanks, so the table and the inference must also agree on
  // trimming and folding. The last three match no title phrase, which sends status 400 to its
  // Otherwise row.
  const std::string titles[] = {"Invalid JSON",     " Create FAILED ", "Update failed",
                                "Delete failed",    "List failed",     "Bad Request",
                                "Validation error", "Not found",       ""};
  const std::string details[] = {"uuid is invalid UUID",
                                 "id is required",
                                 "id does not match path uuid",
                                 "at least one attribute must be provided",
                                 "name is required",
                                 "  NAME cannot be empty",
                                 "title is required",
                                 "title cannot be empty",
                                 "land_id is invalid UUID",
                                 "note is max",
                                 "opc not found",
                                 ""};
  int compared = 0;
  for (const auto& f : families) {
    const auto table = DerivedTable(f.family.prefix, f.fields.required, f.fields.references);
    for (int status : statuses) {
      for (const auto& title : titles) {
        for (const auto& detail : details) {
          const auto inferred = e::parts::InferErrorCode(f.family, f.fields, status, title, detail);
          const auto chosen = e::ChooseErrorCode(table, status, ErrorObject{.title = title, .detail = detail});
          ASSERT_EQ(chosen.code, inferred.code) << f.family.prefix << " " << status << " " << title << " / " << detail;
          ASSERT_EQ(chosen.error_code, inferred.error_code) << f.family.prefix << " " << status << " " << title;
          // The closing row for any status matches everything, so a derived table must give a code
          // for each combination, also for the empty title with the empty detail.
          ASSERT_FALSE(chosen.code.empty());
          ++compared;
        }
      }
    }
  }
  // The count proves that the loops really ran over 3 families, 9 statuses, 9 titles and 12
  // details, 2916 combinations in all. It has to be changed along with those lists.
  EXPECT_EQ(compared, 3 * 9 * 9 * 12);
}

TEST(ErrorTable, RowsMatchInOrderByStatusAndPhrase) {
  // A row may name a second field with phrases of its own, and then both tests must hold. "Create
  // failed" with "no Group" stops at the first row, while "no name" fails its second test and goes
  // on to the next one.
  const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"create failed"}, "MEDICINE_CREATE_FAILED", e::Detail, {"group"}},
      {400, e::Title, {"create failed"}, "MEDICINE_UPDATE_FAILED"},  // both tests must hold in the row above
      // Both tests must match: the title and one of the detail's phrases.
      {400, e::Title, {"delete failed"}, "MEDICINE_RELATION_DELETE_ERROR", e::Detail, {"relation", "constraint"}},
      {400, e::Otherwise, {}, "MEDICINE_INVALID_PAYLOAD"},
      {404, e::Detail, {"group", "reaction"}, "DATA_NOT_FOUND"},
      {404, e::Otherwise, {}, "MEDICINE_NOT_FOUND"},
      {422, e::Pointer, {"/data/attributes/motor_reaction_ids"}, "MEDICINE_MOTOR_REACTION_IDS_INVALID"},
      {422, e::Detail, {}, "MEDICINE_NAME_REQUIRED"},         // no phrase: never matches
      {422, e::Detail, {"  DATE "}, "NOT_A_CATALOGUE_CODE"},  // phrases are trimmed and folded too
      {422, e::Detail, {"blank"}, ""},                        // no code: the general entries
      {503, e::Otherwise, {}, "BUSINESS_RULE_FAILED"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  auto at = [](std::string pointer) { return kernel::jsonapi::ErrorSource{std::move(pointer)}; };
  // A matching row ends the search even when it yields no code. "date must use YYYY-MM-DD" hits
  // the row whose code the catalogue does not hold, so both strings are empty, and the closing row
  // for any status is not tried.
  struct Case {
    int status;
    ErrorObject object;
    std::string code, error_code;
  } cases[] = {
      {400, {.title = "  CREATE Failed", .detail = "no Group"}, "MEDICINE_CREATE_FAILED", "4001913"},
      {400, {.title = "Create failed", .detail = "no name"}, "MEDICINE_UPDATE_FAILED", "4001914"},
      {400, {.title = "Update failed", .detail = "no group"}, "MEDICINE_INVALID_PAYLOAD", "4221903"},
      // The entry's own number, although it is a 422 entry answered with 400.
      {400, {.title = "Bad Request"}, "MEDICINE_INVALID_PAYLOAD", "4221903"},
      {400,
       {.title = "Delete failed", .detail = "remove the RELATION first"},
       "MEDICINE_RELATION_DELETE_ERROR",
       "4091902"},
      {400, {.title = "Delete failed", .detail = "failed to delete medicine"}, "MEDICINE_INVALID_PAYLOAD", "4221903"},
      {400, {.title = "Update failed", .detail = "a constraint"}, "MEDICINE_INVALID_PAYLOAD", "4221903"},
      {404, {.detail = "medicine group not found"}, "DATA_NOT_FOUND", "4040002"},
      {404, {.detail = "Motor REACTION not found"}, "DATA_NOT_FOUND", "4040002"},
      {404, {.detail = "medicine not found"}, "MEDICINE_NOT_FOUND", "4041901"},
      {422,
       {.detail = "x", .source = at("/data/attributes/motor_reaction_ids")},
       "MEDICINE_MOTOR_REACTION_IDS_INVALID",
       "4221912"},
      {422, {.detail = "name is required"}, "INTERNAL_SERVER_ERROR", "5000005"},  // the phrase-less row passed over
      {422, {.detail = "date must use YYYY-MM-DD"}, "", ""},
      {422, {.detail = "name is blank"}, "", ""},
      {503, {.title = "Service unavailable"}, "BUSINESS_RULE_FAILED", "4220004"},
      {401, {}, "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    // The number belongs to the chosen catalogue entry and is not built from the status of the
    // answer. That is why a 503 can be expected with 4220004, the number of BUSINESS_RULE_FAILED.
    const auto chosen = e::ChooseErrorCode(table, c.status, c.object);
    EXPECT_EQ(chosen.code, c.code) << c.status << " " << c.object.title << c.object.detail;
    EXPECT_EQ(chosen.error_code, c.error_code) << c.status << " " << c.object.title << c.object.detail;
  }
  // No row matches: no codes.
  EXPECT_EQ(e::ChooseErrorCode(std::span(table).first(2), 404, {}).code, "");
}

// Member key of the i-th error object the response sent.
std::string Sent(const kernel::http::Response& res, std::size_t i, std::string_view key) {
  // The parsed body is local, so the member is copied into a string before it goes away. A missing
  // key or a value that is not a string throws, which the test framework reports as a failure.
  const auto body = boost::json::parse(res.body);
  return std::string(body.at("errors").as_array().at(i).at(key).as_string());
}

TEST(ErrorTable, WriterFillsOnlyBlankCodesAndGeneralCodesByStatus) {
  // Two rows are enough here: the second takes each object of the 422 answer below, so a code that
  // differs from MEDICINE_INVALID_PAYLOAD must have been set before the table was asked.
  const e::ErrorFamily family{
      .module = "19",
      .prefix = "MEDICINE",
      .table = {{404, e::Otherwise, {}, "MEDICINE_NOT_FOUND"}, {422, e::Otherwise, {}, "MEDICINE_INVALID_PAYLOAD"}}};
  kernel::http::Response res;
  ASSERT_TRUE(e::WriteFamilyErrors(
                  res, family, 422,
                  {ErrorObject{.status = "400", .detail = "a"}, ErrorObject{.code = "OWN_CODE", .detail = "b"},
                   ErrorObject{.error_code = "4000001", .detail = "c"}, e::General(422, ErrorObject{.detail = "d"})})
                  .has_value());
  EXPECT_EQ(res.status, 422);
  // The object said "400", but the status of the answer replaces it, so an object cannot disagree
  // with the response that carries it.
  EXPECT_EQ(Sent(res, 0, "status"), "422");
  EXPECT_EQ(Sent(res, 0, "code"), "MEDICINE_INVALID_PAYLOAD");
  EXPECT_EQ(Sent(res, 0, "error_code"), "4221903");
  EXPECT_EQ(Sent(res, 0, "title"), "Validation error");
  // The two code members are filled separately. The second object keeps OWN_CODE and only gets the
  // table's number; the third keeps the number 4000001 and only gets the table's code.
  EXPECT_EQ(Sent(res, 1, "code"), "OWN_CODE");
  EXPECT_EQ(Sent(res, 1, "error_code"), "4221903");
  EXPECT_EQ(Sent(res, 2, "code"), "MEDICINE_INVALID_PAYLOAD");
  EXPECT_EQ(Sent(res, 2, "error_code"), "4000001");
  EXPECT_EQ(Sent(res, 3, "code"), "VALIDATION_ERROR");  // the fixed general-code object
  EXPECT_EQ(Sent(res, 3, "error_code"), "4220003");

  // A family of general codes, and the validator's objects of a family that
  // answers them with general codes.
  const e::ErrorFamily general{.module = "19", .prefix = "MEDICINE", .codes = e::Codes::General};
  // The expected pair is taken from the kernel's own inference by status, so this checks that the
  // family follows it and does not repeat its values. The title "Create failed" must make no
  // difference, and neither must the prefix.
  for (int status : {400, 404, 409, 422}) {
    kernel::http::Response r;
    ASSERT_TRUE(e::WriteFamilyErrors(r, general, status, {ErrorObject{.title = "Create failed"}}).has_value());
    const auto want = kernel::apperrors::InferDef(status, {});
    EXPECT_EQ(Sent(r, 0, "code"), want.code) << status;
    EXPECT_EQ(Sent(r, 0, "error_code"), want.error_code.view()) << status;
  }
  std::vector<ErrorObject> validator = {ErrorObject{.detail = "name is max"}};
  // With family codes the object is left blank here, so that the table can still fill it later.
  // With general codes it is filled at once, and the later step then finds nothing blank.
  e::ApplyCodes(e::Codes::Family, 422, validator);
  EXPECT_EQ(validator[0].code, "");
  e::ApplyCodes(e::Codes::General, 422, validator);
  EXPECT_EQ(validator[0].code, "VALIDATION_ERROR");
  EXPECT_EQ(validator[0].error_code, "4220003");
}

TEST(ErrorTable, RefusalsAreFoundAlongTheChain) {
  // The refusal is wrapped in an outer error, as happens when a hook adds context, and must still
  // be found. The pointer returned below points into this error, so the error has to outlive it.
  const kernel::Error refused = kernel::Error::Wrap("failed to check base", e::Refuse(409, "Conflict", "in use", "/x"));
  const e::Refusal* r = e::AsRefusal(refused);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->Object(),
            (ErrorObject{.title = "Conflict", .detail = "in use", .source = kernel::jsonapi::ErrorSource{"/x"}}));
  // Without a pointer argument the object has no source at all, which is different from a source
  // with an empty pointer.
  EXPECT_FALSE(e::Refuse(422, "Validation error", "d").As<e::Refusal>()->Object().source.has_value());
  EXPECT_EQ(e::AsRefusal(kernel::Error("plain")), nullptr);
}

// An entity's declaration mounted in its slot, for the conformance fixture.
template <class R, const e::Entity<R>& (*Declared)(), core::routes::RouteSlot Slot>
struct MountedAt {
  using Record = R;
  // Both this method and RouteFiles go through Declared(), so the suite's expectations and the
  // mounted routes are based on the same declaration object.
  static const e::Entity<Record>& Entity() { return Declared(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    // The closure holds its own copies of the pool and the guards, since it may be called after
    // this function has returned. The map has a single entry, so only the slot under test is given
    // routes.
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {Slot, [pool, guards](kernel::http::Router& v1) { e::Mount(v1, Declared(), pool, guards); }}};
  }
  // Nothing extra by default. Traits whose entity needs more than its first required text hide
  // this with a static method of their own; that works without a virtual call because the suite
  // takes the traits as a type.
  static std::string ExtraAttributes() { return ""; }
};

// ---- a table over HTTP: the conformance suite with the vocation's inferred codes as a table ----

struct Job : e::Record {
  std::string name;
  std::optional<std::int64_t> sortkey;
  std::string note;
  bool is_active = true;
};

// The declaration is a static inside the function, built on the first call and shared from then
// on, so the reference stays valid for the routes. Type and route are those of the vocation, while
// the table name is the test's own.
const e::Entity<Job>& TabledEntity() {
  static const e::Entity<Job> entity{
      .type = "vocation",
      .table = "test_tabled_vocations",
      .route = "/vocation",
      .permission = "vocation",
      .errors = {.module = "18", .prefix = "VOCATION", .table = kVocationTable},
      .fields =
          {
              e::Attr("name", &Job::name).Size(64).NotNull().Unique().Required().Searchable().Sortable(),
              e::SortKey(&Job::sortkey),
              e::Attr("note", &Job::note).Size(255).OmitEmpty().Searchable().Sortable(),
              e::Active(&Job::is_active),
          },
  };
  return entity;
}

using TabledTraits = MountedAt<Job, TabledEntity, core::routes::RouteSlot::Vocation>;

}  // namespace

namespace testentity {
// The suite has to be instantiated in the namespace that declares it, which is why the unnamed
// namespace is closed above and opened again below. The whole conformance suite then runs against
// an entity whose codes come from a table.
INSTANTIATE_TYPED_TEST_SUITE_P(VocationAsTable, EntityConformance, TabledTraits);
}  // namespace testentity

namespace {

using TabledTest = testentity::EntityConformance<TabledTraits>;

TEST_F(TabledTest, StoreFailuresAnswerTheMessageOfTheTablesCode) {
  // This first create succeeds and stands before the log capture, so the capture holds only the
  // causes of the two failures that follow.
  ASSERT_FALSE(Create("Pilot").empty());
  testenv::LogCapture log;
  auto dup = Call("POST", Base() + "/create", CreateBody(Named("Pilot")));
  ASSERT_EQ(dup.status, 400);
  EXPECT_EQ(dup.Error(0, "title"), "Create failed");
  EXPECT_EQ(dup.Error(0, "detail"), "failed to create vocation");
  EXPECT_EQ(dup.Error(0, "code"), "VOCATION_CREATE_FAILED");
  EXPECT_EQ(dup.Error(0, "error_code"), "4001810");
  // Dropping the table makes the list fail in the store itself. It comes after the duplicate check
  // because no request on this entity can work from here on.
  Sql("DROP TABLE `test_tabled_vocations`");
  auto list = Call("GET", Base() + "/get-all");
  ASSERT_EQ(list.status, 400);
  EXPECT_EQ(list.Error(0, "title"), "List failed");
  EXPECT_EQ(list.Error(0, "detail"), "failed to list vocation data");
  EXPECT_EQ(list.Error(0, "code"), "VOCATION_LIST_FAILED");
  // The answers above show only fixed messages. The driver's text, the duplicate entry and the
  // name of the missing table, is expected in the log, with one line for each failed request.
  const auto causes = log.WithMsg("error answer cause");
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_NE(boost::json::serialize(causes[0]).find("Duplicate entry"), std::string::npos);
  EXPECT_NE(boost::json::serialize(causes[1]).find("test_tabled_vocations"), std::string::npos);
}

// ---- refusals, a write-failure mapper and the catalogue's translation ----

struct Site : e::Record {
  std::string name;
  std::string code;
  kernel::Id parent_id;
};

// Number 1062 is MySQL's duplicate entry. The key named in its message tells which column clashed:
// the explicitly named key "uq_test_error_hospitals_code" does not contain "name", so a duplicate
// code gives an empty list. An empty list means "not mine" and lets the translation and the
// table's fallback answer.
std::vector<ErrorObject> DuplicateName(const kernel::Error& err) {
  const auto* db = err.As<kernel::DatabaseError>();
  if (!db || db->number() != 1062 ||
      kernel::apperrors::MySQLDuplicateKey(db->Message()).find("name") == std::string::npos) {
    return {};
  }
  return {e::parts::Invalid("name already exists", "/data/attributes/name")};
}

// A failed write is tried in three steps: the mapper, then the catalogue's translation, whose
// result counts only if its code is in the keep list, then the table's row for the title of the
// failed step. The tests below use one failure for each step.
const e::Entity<Site>& SiteEntity() {
  static const e::Entity<Site> entity{
      .type = "hospital",
      .table = "test_error_hospitals",
      .route = "/hospital",
      .permission = "hospital",
      .errors = {.module = "11",
                 .prefix = "HOSPITAL",
                 .table = {{400, e::Title, {"invalid json"}, "HOSPITAL_INVALID_JSON"},
                           {400, e::Title, {"create failed"}, "HOSPITAL_CREATE_FAILED"},
                           {400, e::Title, {"update failed"}, "HOSPITAL_UPDATE_FAILED"},
                           {400, e::Title, {"delete failed"}, "HOSPITAL_DELETE_FAILED"},
                           {400, e::Title, {"list failed"}, "HOSPITAL_LIST_FAILED"},
                           {400, e::Otherwise, {}, "HOSPITAL_INVALID_PAYLOAD"},
                           {404, e::Otherwise, {}, "HOSPITAL_NOT_FOUND"},
                           {409, e::Otherwise, {}, "HOSPITAL_RELATION_DELETE_ERROR"},
                           {422, e::Detail, {"uuid is invalid uuid"}, "HOSPITAL_INVALID_UUID"},
                           {422, e::Detail, {"name is required", "name cannot be empty"}, "HOSPITAL_NAME_REQUIRED"},
                           {422, e::Otherwise, {}, "HOSPITAL_INVALID_PAYLOAD"},
                           {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
                 .write_failure = DuplicateName,
                 .translate = {.module = "11",
                               .keep = {"HOSPITAL_NOT_FOUND", "HOSPITAL_INVALID_PAYLOAD",
                                        "HOSPITAL_RELATION_DELETE_ERROR"}}},
      .fields =
          {
              e::Attr("name", &Site::name).Size(64).NotNull().Unique().Required(),
              e::Attr("code", &Site::code).Size(16).Unique("uq_test_error_hospitals_code"),
              e::Attr("parent_id", &Site::parent_id).OmitEmpty(),
          },
      .foreign_keys = {{.columns = {"parent_id"}, .ref_table = "test_error_hospitals"}},
      .hooks = {.before_delete = [](const kernel::Context& ctx, core::db::Executor& db,
                                    const kernel::Id& id) -> kernel::Result<void> {
        // The hook uses the executor it is handed and not the pool, so its check runs wherever the
        // delete itself runs. Only a row with the code 'LOCKED' gives a count other than 0; an
        // empty result tells the frame to go on with the delete.
        auto row =
            db.QueryOne(ctx, "SELECT COUNT(*) FROM `test_error_hospitals` WHERE `id` = ? AND `code` = 'LOCKED'", {id});
        // A failed query is passed on as an ordinary error. Reading the row without this check
        // would treat a store failure as an answer.
        if (!row) return std::unexpected(row.error());
        if (row->Get<std::int64_t>(0) == 0) return {};
        // The outer message is context for the log. The answer takes status, title, detail and
        // pointer from the refusal inside, and its code from the table's row for 409.
        return kernel::Fail("failed to check hospital",
                            e::Refuse(409, "Conflict", "hospital is locked by a mission", "/path/uuid"));
      }},
  };
  return entity;
}

using SiteTraits = MountedAt<Site, SiteEntity, core::routes::RouteSlot::Hospital>;

class SiteTest : public testentity::EntityConformance<SiteTraits> {
 protected:
  void SetUp() override {
    // The translations and the request id middleware are set up before the base SetUp, so whatever
    // that mounts or sends already finds them. Without the translations a missing parent would
    // fall back to the create entry.
    for (const auto& t : org::ErrorTranslations()) kernel::apperrors::RegisterModuleTranslation(t);
    app_.Use(core::middleware::RequestID());  // the logged causes name the request
    EntityConformance::SetUp();
  }
  // Rows with a deletion time are counted too, so this gives the rows the table holds and not the
  // live ones.
  std::int64_t Rows() { return Count("SELECT COUNT(*) FROM `test_error_hospitals`"); }
};

TEST_F(SiteTest, StoreFailuresByMapperTranslationAndFallback) {
  // This row holds both the name and the code that later requests clash with. Each case repeats
  // only one of the two, or neither, so it is clear which key caused the failure.
  const std::string first = Create("St. Anna", R"("code":"A1")");
  ASSERT_FALSE(first.empty());
  testenv::LogCapture log;
  const std::string missing = "0190a5b2-0000-7000-8000-0000000000ff";
  struct Case {
    std::string attributes;
    int status;
    std::string title, detail, pointer, code, error_code;
  } cases[] = {
      // A duplicate name: the mapper's field error, coded by the table.
      {Named("St. Anna") + R"(,"code":"B2")", 422, "Validation error", "name already exists", "/data/attributes/name",
       "HOSPITAL_INVALID_PAYLOAD", "4221103"},
      // A duplicate code: the translation (a failed business rule) is not kept,
      // the family's create entry answers.
      {Named("St. Berta") + R"(,"code":"A1")", 400, "Bad Request", "failed to create hospital", "",
       "HOSPITAL_CREATE_FAILED", "4001110"},
      // A parent that does not exist (1452): the kept translation.
      {Named("St. Clara") + R"(,"parent_id":")" + missing + "\"", 422, "Validation error", "invalid hospital payload",
       "", "HOSPITAL_INVALID_PAYLOAD", "4221103"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", Base() + "/create", CreateBody(c.attributes));
    ASSERT_EQ(a.status, c.status) << c.attributes << " " << boost::json::serialize(a.body);
    ASSERT_EQ(a.Errors().size(), 1u);
    EXPECT_EQ(a.Error(0, "status"), std::to_string(c.status));
    EXPECT_EQ(a.Error(0, "title"), c.title) << c.attributes;
    EXPECT_EQ(a.Error(0, "detail"), c.detail) << c.attributes;
    // An answer without a pointer must leave out source altogether, not send it empty. The pointer
    // is therefore read only when one is expected.
    EXPECT_EQ(a.Errors()[0].as_object().contains("source"), !c.pointer.empty());
    if (!c.pointer.empty()) {
      EXPECT_EQ(a.Error(0, "pointer"), c.pointer);
    }
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.attributes;
    EXPECT_EQ(a.Error(0, "error_code"), c.error_code) << c.attributes;
    EXPECT_EQ(boost::json::serialize(a.body).find("Duplicate"), std::string::npos);
  }
  // Only the first hospital is left, so none of the three refused creates stored a row.
  EXPECT_EQ(Rows(), 1);
  // The causes of the two failures (not the mapped refusal) went to the log with the request id.
  const auto causes = log.WithMsg("error answer cause");
  ASSERT_EQ(causes.size(), 2u);
  // A missing key gives an empty string, so a log line without it fails the comparison below with
  // a readable message and does not throw.
  auto text = [&](std::size_t i, std::string_view key) {
    const auto* v = causes.at(i).if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  EXPECT_NE(text(0, "error").find("Duplicate entry"), std::string::npos);
  EXPECT_EQ(text(0, "code"), "HOSPITAL_CREATE_FAILED");
  EXPECT_FALSE(text(0, "request_id").empty());
  EXPECT_EQ(text(1, "code"), "HOSPITAL_INVALID_PAYLOAD");
  EXPECT_NE(text(1, "error").find("1452"), std::string::npos);

  // The update's step has its own fallback entry.
  const std::string second = Create("St. Dora", R"("code":"D4")");
  // The clash is the same as in the second create case, but the title now says that the update
  // failed, so another row of the table answers, with its own code and detail.
  auto dup = Call("PATCH", Base() + "/update/" + second, UpdateBody(second, R"("code":"A1")"));
  ASSERT_EQ(dup.status, 400);
  EXPECT_EQ(dup.Error(0, "code"), "HOSPITAL_UPDATE_FAILED");
  EXPECT_EQ(dup.Error(0, "detail"), "failed to update hospital");
  auto renamed = Call("PATCH", Base() + "/update/" + second, UpdateBody(second, Named("St. Anna")));
  ASSERT_EQ(renamed.status, 422);
  EXPECT_EQ(renamed.Error(0, "detail"), "name already exists");
  // The frame's own checks take the table's codes.
  auto bad = Call("PATCH", Base() + "/update/nope", UpdateBody(second, Named("X")));
  // The path id is refused although the body is in order, so the write does not reach the store
  // and neither mapper nor translation takes part.
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error(0, "code"), "HOSPITAL_INVALID_UUID");
  EXPECT_EQ(bad.Error(0, "error_code"), "4221105");
}

TEST_F(SiteTest, ARefusalFromAHookIsAnsweredExactly) {
  // The value LOCKED is what the delete hook looks for. The row counted as live at the end shows
  // that the refusal came before anything was marked as deleted.
  const std::string locked = Create("St. Emma", R"("code":"LOCKED")");
  auto a = Call("DELETE", Base() + "/delete/" + locked);
  ASSERT_EQ(a.status, 409) << boost::json::serialize(a.body);
  ASSERT_EQ(a.Errors().size(), 1u);
  EXPECT_EQ(a.Error(0, "title"), "Conflict");
  EXPECT_EQ(a.Error(0, "detail"), "hospital is locked by a mission");
  EXPECT_EQ(a.Error(0, "pointer"), "/path/uuid");
  EXPECT_EQ(a.Error(0, "code"), "HOSPITAL_RELATION_DELETE_ERROR");
  EXPECT_EQ(a.Error(0, "error_code"), "4091102");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_error_hospitals` WHERE `deleted_at` IS NULL"), 1);

  // A hospital with another code passes the same hook, which shows that the refusal depends on the
  // row and not on the route.
  const std::string free = Create("St. Frida", R"("code":"F6")");
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + free).status, 200);
}

TEST_F(SiteTest, AGuardedDeleteIsAnsweredByTheTranslation) {
  // The parent's code is G7, so the hook lets the delete pass. What stops it is the annex, whose
  // parent_id refers to this row through the declared foreign key.
  const std::string parent = Create("St. Gerda", R"("code":"G7")");
  Create("St. Gerda annex", R"("code":"G8","parent_id":")" + parent + "\"");
  auto a = Call("DELETE", Base() + "/delete/" + parent);
  ASSERT_EQ(a.status, 409) << a.raw;
  ASSERT_EQ(a.Errors().size(), 1u);
  EXPECT_EQ(a.Error(0, "title"), "Conflict");
  EXPECT_EQ(a.Error(0, "detail"), "cannot delete hospital due to active relations");  // no module named
  EXPECT_EQ(a.Error(0, "code"), "HOSPITAL_RELATION_DELETE_ERROR");
  EXPECT_EQ(a.Error(0, "error_code"), "4091102");
  // The expression is evaluated on the parent's row, and 1 means that its deletion time is still
  // empty: the refused delete left it live.
  EXPECT_EQ(Column(parent, "`deleted_at` IS NULL"), 1);
}

// ---- general codes: for a fixed object, per route, for the whole family ----

struct Patient : e::Record {
  std::string family_name;
  std::string first_name;
};

// The table has a row for details that contain "family_name", and the hook's detail contains it as
// well. The hook therefore marks its object as general, or that row would code it as a missing
// family name. The delete route is listed under general_routes and bypasses the table for all its
// answers.
const e::Entity<Patient>& PatientEntity() {
  static const e::Entity<Patient> entity{
      .type = "patient_data",
      .table = "test_error_patients",
      .route = "/patient-data",
      .permission = "patient_data",
      .errors = {.module = "23",
                 .prefix = "PATIENT_DATA",
                 .table = {{404, e::Otherwise, {}, "PATIENT_DATA_NOT_FOUND"},
                           {422, e::Detail, {"uuid is invalid"}, "PATIENT_DATA_INVALID_UUID"},
                           {422, e::Detail, {"family_name"}, "PATIENT_DATA_FAMILY_NAME_REQUIRED"},
                           {422, e::Otherwise, {}, "PATIENT_DATA_INVALID_PAYLOAD"},
                           {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
                 .general_routes = {"/delete/:uuid"}},
      .fields =
          {
              e::Attr("family_name", &Patient::family_name).Size(64).Required(),
              e::Attr("first_name", &Patient::first_name).Size(64),
          },
      .hooks = {.before_write = [](const kernel::Context&, e::Write, Patient& p) -> std::vector<ErrorObject> {
        // The hook sees the record about to be written and refuses only when first_name is empty.
        // Its pointer names the attributes object, because the rule covers two fields and not one.
        if (!p.first_name.empty()) return {};
        return {e::General(422, e::parts::Invalid("family_name and first_name are required", "/data/attributes"))};
      }},
  };
  return entity;
}

// The hook refuses a write without a first name, so the bodies of the shared suite need one. The
// value is added here, next to the family name that the suite sets itself.
struct PatientTraits : MountedAt<Patient, PatientEntity, core::routes::RouteSlot::PatientData> {
  static std::string ExtraAttributes() { return R"("first_name":"Eva")"; }
};

using PatientTest = testentity::EntityConformance<PatientTraits>;

TEST_F(PatientTest, AFixedGeneralObjectAndAGeneralRoute) {
  // The body is written out by hand because it has to lack first_name, which the traits' extra
  // attributes would otherwise supply.
  auto fixed =
      Call("POST", Base() + "/create", R"({"data":{"type":"patient_data","attributes":{"family_name":"Berg"}}})");
  ASSERT_EQ(fixed.status, 422);
  EXPECT_EQ(fixed.Error(0, "detail"), "family_name and first_name are required");
  EXPECT_EQ(fixed.Error(0, "code"), "VALIDATION_ERROR");  // not the table's family_name row
  EXPECT_EQ(fixed.Error(0, "error_code"), "4220003");
  // Here family_name is the missing one, and the refusal comes from the field's own check. Its
  // object is still blank, so the table codes it, unlike the hook's object above.
  auto required = Call("POST", Base() + "/create", CreateBody(""));
  ASSERT_EQ(required.status, 422);
  EXPECT_EQ(required.Error(0, "code"), "PATIENT_DATA_FAMILY_NAME_REQUIRED");

  // The same refusal on two routes: the delete's answers carry general codes.
  auto on_update = Call("PATCH", Base() + "/update/nope", UpdateBody("nope", Named("X")));
  EXPECT_EQ(on_update.Error(0, "code"), "PATIENT_DATA_INVALID_UUID");
  EXPECT_EQ(on_update.Error(0, "error_code"), "4222305");
  // The malformed id is the same as in the update before, and so is the kind of refusal. Only the
  // route differs, and with it the codes.
  auto on_delete = Call("DELETE", Base() + "/delete/nope");
  ASSERT_EQ(on_delete.status, 422);
  EXPECT_EQ(on_delete.Error(0, "detail"), "uuid is invalid UUID");
  EXPECT_EQ(on_delete.Error(0, "code"), "VALIDATION_ERROR");
  EXPECT_EQ(on_delete.Error(0, "error_code"), "4220003");
}

// ---- the order of a write's own checks, and one refusal of every blank required text ----

struct Leg : e::Record {
  std::string code;
  std::string label;
  kernel::Id from_id;
  kernel::Id to_id;
};

// The fields stand in the order from_id, to_id, code, label, and each write names two of them to
// be checked first. Since only the first refusal is answered, the order decides which error the
// caller sees.
const e::Entity<Leg>& LegEntity() {
  static const e::Entity<Leg> entity{
      .type = "icao",
      .table = "test_error_legs",
      .route = "/icao",
      .permission = "icao",
      .errors = {.module = "14", .prefix = "ICAO"},
      .fields =
          {
              e::Attr("from_id", &Leg::from_id).OmitEmpty(),
              e::Attr("to_id", &Leg::to_id).OmitEmpty(),
              e::Attr("code", &Leg::code).Size(16).Required(),
              e::Attr("label", &Leg::label).Size(16).Required(),
          },
      .rules = {.first_refusal_only = true,
                .check_order = {.create = {"code", "to_id"}, .update = {"label", "from_id"}},
                .blank_required =
                    e::General(422, e::parts::Invalid("code and label are required", "/data/attributes"))},
  };
  return entity;
}

// Both code and label are required, so the label is supplied here to let the suite's ordinary
// creates pass.
struct LegTraits : MountedAt<Leg, LegEntity, core::routes::RouteSlot::ICAO> {
  static std::string ExtraAttributes() { return R"("label":"L")"; }
};

using LegTest = testentity::EntityConformance<LegTraits>;

TEST_F(LegTest, EachWriteChecksInItsOwnOrder) {
  const std::string both = R"("from_id":"bad","to_id":"bad")";
  // Both ids are malformed. The create checks code first, which is valid, then to_id, and stops
  // there. Plain field order would have reported from_id.
  auto created = Call("POST", Base() + "/create", CreateBody(Named("LOWW") + "," + both));
  ASSERT_EQ(created.status, 422) << created.raw;
  ASSERT_EQ(created.Errors().size(), 1u);
  EXPECT_EQ(created.Error(0, "pointer"), "/data/attributes/to_id");  // named first, then the rest in field order
  const std::string id = Create("LOWW");
  // The update checks label first, which is not sent, then from_id. The blank code and the bad
  // to_id are wrong as well but come later, so a single object answers.
  auto updated = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("code":" ",)" + both));
  ASSERT_EQ(updated.status, 422);
  EXPECT_EQ(updated.Error(0, "pointer"), "/data/attributes/from_id");
  auto rest = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("to_id":"bad","code":" ")"));
  EXPECT_EQ(rest.Error(0, "pointer"), "/data/attributes/to_id");  // unnamed: field order
  auto blank = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("label":" ")"));
  EXPECT_EQ(blank.Error(0, "detail"), "label cannot be empty");  // the update refuses by field
}

TEST_F(LegTest, BlankRequiredTextsOfACreateAnswerTheOneObject) {
  // Either text blank, or both, must give the same single object. Its pointer names the attributes
  // as a whole, since it does not say which of the two was blank.
  for (const std::string attrs :
       {R"("code":" ","label":"L")", R"("code":"C","label":"  ")", R"("code":" ","label":" ")"}) {
    auto a = Call("POST", Base() + "/create", R"({"data":{"type":"icao","attributes":{)" + attrs + "}}}");
    ASSERT_EQ(a.status, 422) << attrs;
    ASSERT_EQ(a.Errors().size(), 1u) << attrs;
    EXPECT_EQ(a.Error(0, "detail"), "code and label are required");
    EXPECT_EQ(a.Error(0, "pointer"), "/data/attributes");
    EXPECT_EQ(a.Error(0, "code"), "VALIDATION_ERROR");
  }
  // Before the fields' own checks; a missing one stays the validator's.
  auto first = Call("POST", Base() + "/create", CreateBody(Named(" ") + R"(,"to_id":"bad")"));
  // The malformed to_id is sent along and would be refused as well, so this answer shows that the
  // check of blank texts runs ahead of the check order for creates.
  EXPECT_EQ(first.Error(0, "detail"), "code and label are required");
  auto missing = Call("POST", Base() + "/create", R"({"data":{"type":"icao","attributes":{"code":"C"}}})");
  EXPECT_EQ(missing.Error(0, "detail"), "label is required");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_error_legs`"), 0);
}

struct Category : e::Record {
  std::string name;
};

// The module and prefix are still given, but with general codes the family does not look them up:
// each answer is coded by its status alone.
const e::Entity<Category>& CategoryEntity() {
  static const e::Entity<Category> entity{
      .type = "hems_operation_category",
      .table = "test_error_categories",
      .route = "/hems-operation-category",
      .permission = "hems_operation_category",
      // The catalogue holds codes of this prefix; the family answers general ones.
      .errors = {.module = "09", .prefix = "HEMS_OPERATION", .codes = e::Codes::General},
      .fields = {e::Attr("name", &Category::name).Size(64).Required()},
  };
  return entity;
}

using CategoryTraits = MountedAt<Category, CategoryEntity, core::routes::RouteSlot::HEMSOperationCategory>;

using CategoryTest = testentity::EntityConformance<CategoryTraits>;

TEST_F(CategoryTest, GeneralCodesOnlyFilledByStatus) {
  const std::string missing = "0190a5b2-0000-7000-8000-0000000000ff";
  // The cases cover three statuses. The single brace is not valid JSON and gives 400; a missing
  // name and a malformed id both give 422; a well-formed id without a row gives 404. The two 422
  // answers share one code, as no table tells them apart.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, error_code;
  } cases[] = {
      {"POST", "/create", "{", 400, "INVALID_REQUEST", "4000001"},
      {"POST", "/create", CreateBody(""), 422, "VALIDATION_ERROR", "4220003"},
      {"PATCH", "/update/nope", UpdateBody("nope", Named("X")), 422, "VALIDATION_ERROR", "4220003"},
      {"PATCH", "/update/" + missing, UpdateBody(missing, Named("X")), 404, "DATA_NOT_FOUND", "4040002"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, Base() + c.target, c.body);
    ASSERT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.Error(0, "code"), c.code) << c.target;
    EXPECT_EQ(a.Error(0, "error_code"), c.error_code) << c.target;
  }
  // A store failure: the general entry's message, never the driver's text.
  Sql("ALTER TABLE `test_error_categories` ADD CONSTRAINT `chk_test_error_categories_name` CHECK (`name` <> 'Z')");
  // The name "Z" passes every check of the field, so the write reaches the database and only the
  // added constraint stops it. That gives a store failure which no earlier check could have
  // caught.
  auto failed = Call("POST", Base() + "/create", CreateBody(Named("Z")));
  ASSERT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Error(0, "title"), "Create failed");
  // The title still names the failed step, but the detail is that of the general entry. An entity
  // with a table answers a sentence of its own here, such as "failed to create vocation".
  EXPECT_EQ(failed.Error(0, "detail"), "invalid request");
  EXPECT_EQ(failed.Error(0, "code"), "INVALID_REQUEST");
}

// ---- the request validator's objects with general codes, the fields' own with the family's ----

struct Notice : e::Record {
  std::string name;
};

// Two sources of codes meet in this family: objects from the request validator get general codes,
// and the rest go through the table. The table has no row for a missing name, so a required text
// refused by the validator can be told from one refused later.
const e::Entity<Notice>& NoticeEntity() {
  static const e::Entity<Notice> entity{
      .type = "dul",
      .table = "test_error_notices",
      .route = "/dul",
      .permission = "dul",
      .errors = {.module = "29",
                 .prefix = "DUL",
                 .table = {{404, e::Otherwise, {}, "DUL_NOT_FOUND"},
                           {422, e::Otherwise, {}, "DUL_INVALID_PAYLOAD"},
                           {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
                 .validator_codes = e::Codes::General},
      .fields = {e::Attr("name", &Notice::name).Size(64).Required()},
  };
  return entity;
}

using NoticeTraits = MountedAt<Notice, NoticeEntity, core::routes::RouteSlot::DUL>;

using NoticeTest = testentity::EntityConformance<NoticeTraits>;

TEST_F(NoticeTest, ValidatorObjectsCarryGeneralCodesAndTheRestTheFamilys) {
  // The key is absent, so the validator refuses the body before the field's own checks see it.
  auto missing = Call("POST", Base() + "/create", R"({"data":{"type":"dul","attributes":{}}})");
  ASSERT_EQ(missing.status, 422) << missing.raw;
  EXPECT_EQ(missing.Error(0, "detail"), "name is required");
  EXPECT_EQ(missing.Error(0, "code"), "VALIDATION_ERROR");
  EXPECT_EQ(missing.Error(0, "error_code"), "4220003");

  const std::string id = Create("Notice");
  // Here the key is present but blank. The validator lets it pass and the field's own check
  // refuses it, so the same attribute gets the family's code this time.
  auto blank = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("name":" ")"));
  ASSERT_EQ(blank.status, 422) << blank.raw;
  EXPECT_EQ(blank.Error(0, "detail"), "name cannot be empty");
  EXPECT_EQ(blank.Error(0, "code"), "DUL_INVALID_PAYLOAD");
  EXPECT_EQ(blank.Error(0, "error_code"), "4222902");
  // The id is well formed but belongs to no row, so it passes the id check and the request fails
  // only when the row is looked up.
  const std::string absent = "0190a5b2-0000-7000-8000-0000000000ff";
  auto gone = Call("PATCH", Base() + "/update/" + absent, UpdateBody(absent, Named("X")));
  ASSERT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Error(0, "code"), "DUL_NOT_FOUND");
}

}  // namespace
