/*
 * Declares bases to the entity frame as data: columns, sort texts, search columns, foreign keys,
 * error codes and two hooks, plus the column table of the contact role rows and the folding of
 * category texts. Apart from that folding, the public functions hand out references to
 * function-local statics, built on first call, thread-safe by the language, and constant from then
 * on. BaseEntity draws on BaseErrorTable and BaseSortRules while it is being built, so the first
 * call to it builds those two as well. On a save the frame reaches the role writer through the
 * steps hook; for a page of rows it reaches the relation loader through page_lookup.
 */
#include "org/bases/base.hpp"

#include <any>
#include <cstdio>
#include <span>

#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"
#include "org/bases/base_relations.hpp"
#include "org/bases/base_repository.hpp"

namespace org {

namespace db = core::db;

namespace {

// Builds one ORDER BY text from the separate clauses the sortkey helper returns. Both directions
// come from the same call, so the ascending and descending "sortkey" sorts cannot drift apart in
// their columns.
std::string JoinedCatalogOrder(bool descending) {
  std::string out;
  for (const auto& term : kernel::sortkey::ActivePositiveSortClauses("", "is_active", "sortkey", "base", descending)) {
    // The separator goes before each term except the first, so two terms a and b give "a, b" and
    // no terms give an empty text.
    out += (out.empty() ? "" : ", ") + term;
  }
  return out;
}

}  // namespace

// Row order carries meaning. A 422 detail with "value is invalid uuid" also contains "invalid
// uuid", so the contact row must stay above the general uuid row, or it would be answered as
// BASE_INVALID_UUID. For the same reason each status keeps its Otherwise row last and AnyStatus
// closes the table. New texts must be lower case, since they are matched against lower-cased
// input.
const std::vector<core::entity::ErrorRow>& BaseErrorTable() {
  namespace e = core::entity;
  static const std::vector<e::ErrorRow> table = {
      {400, e::Title, {"invalid json"}, "BASE_INVALID_JSON"},
      {400, e::Title, {"create failed"}, "BASE_CREATE_FAILED"},
      {400, e::Title, {"update failed"}, "BASE_UPDATE_FAILED"},
      {400, e::Title, {"delete failed"}, "BASE_DELETE_FAILED"},
      {400, e::Title, {"list failed"}, "BASE_LIST_FAILED"},
      {400, e::Otherwise, {}, "BASE_INVALID_PAYLOAD"},
      {404, e::Otherwise, {}, "BASE_NOT_FOUND"},
      {422, e::Detail, {"contact id", "value is invalid uuid"}, "BASE_INVALID_CONTACT_IDS"},
      {422, e::Detail, {"uuid is invalid uuid", "invalid uuid"}, "BASE_INVALID_UUID"},
      {422,
       e::Detail,
       {"base_category must be one of", "category_type/base_category must be one of"},
       "BASE_INVALID_CATEGORY"},
      {422, e::Detail, {"at least one attribute must be provided"}, "BASE_ATTRIBUTES_REQUIRED"},
      {422, e::Detail, {"base is required", "base cannot be empty"}, "BASE_NAME_REQUIRED"},
      {422, e::Detail, {"time must be", "default_shift_time must contain"}, "BASE_INVALID_TIME"},
      {422, e::Otherwise, {}, "BASE_INVALID_PAYLOAD"},
      {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
  };
  return table;
}

// Each rule lists the accepted sort names, then the ascending and the descending text. "note" and
// "notes" both sort by the column notes. Only "sortkey" uses several clauses; the others order by
// a single column.
const std::vector<kernel::sortkey::SortRule>& BaseSortRules() {
  static const std::vector<kernel::sortkey::SortRule> rules = {
      {{"sortkey"}, JoinedCatalogOrder(false), JoinedCatalogOrder(true)},
      {{"base"}, "base ASC", "base DESC"},
      {{"base_abbreviation"}, "base_abbreviation ASC", "base_abbreviation DESC"},
      {{"note", "notes"}, "notes ASC", "notes DESC"},
      {{"is_active"}, "is_active ASC", "is_active DESC"},
      {{"created_at"}, "created_at ASC", "created_at DESC"},
      {{"updated_at"}, "updated_at ASC", "updated_at DESC"},
  };
  return rules;
}

namespace {

namespace e = core::entity;

// A flag column: tinyint(1) NOT NULL DEFAULT 0.
e::Field<Base> BaseFlag(std::string json, bool Base::*member) {
  return e::Attr(std::move(json), member).Type("tinyint(1)").NotNull().Default("0");
}

// The contact roles are written in the write's own transaction; a delete
// leaves them.
kernel::Result<void> ReplaceRolesOfSave(const kernel::Context& tx, db::Executor& db, e::Change change, const Base& b) {
  if (change == e::Change::Delete) return {};
  // Both lists are handed over as the record holds them, so an update must carry the complete
  // wanted lists and not just the changes. An error here becomes the result of the step.
  return ReplaceBaseContactRolesTx(tx, db, b.id, b.responsible_flight_rescuer_contact_ids,
                                   b.chief_physician_in_charge_contact_ids);
}

}  // namespace

// Defaults are SQL text: the utc column's '0' brings its own quotes, while the flags use a bare 0.
// The foreign keys differ on purpose: a category still used by a base cannot be deleted, whereas
// deleting an attachment only empties foto_attachment_id and keeps the base.
const e::Entity<Base>& BaseEntity() {
  static const e::Entity<Base> entity{
      .type = "base",
      .table = "bases",
      .route = "/bases",
      .permission = "base",
      .errors = {.module = "16", .prefix = "BASE", .table = BaseErrorTable()},
      .fields =
          {
              e::Attr("base", &Base::base_name).Size(150).NotNull().Required().Sortable(),
              e::Attr("base_category_id", &Base::base_category_id).Index().ReadOnly(),
              e::Attr("foto_attachment_id", &Base::foto_attachment_id).Index(),
              e::Attr("base_abbreviation", &Base::base_abbreviation).Size(64),
              e::Attr("address", &Base::address).Size(255),
              e::Attr("landline_number", &Base::landline_number).Size(64),
              e::Attr("mobile_number", &Base::mobile_number).Size(64),
              e::Attr("email", &Base::email).Size(191),
              e::SortKey(&Base::sortkey),
              BaseFlag("sms_alert", &Base::sms_alert),
              BaseFlag("checklist", &Base::checklist),
              e::Attr("leg_time", &Base::leg_time).Size(64),
              e::Attr("default_shift_start", &Base::default_shift_start),
              e::Attr("default_shift_end", &Base::default_shift_end),
              e::Attr("default_shift_time", &Base::default_shift_time).Size(64).NullWhenEmpty().Hidden(),
              e::Attr("utc", &Base::utc).Size(100).NotNull().Default("'0'"),
              BaseFlag("dry", &Base::dry),
              BaseFlag("control_center", &Base::control_center),
              BaseFlag("dul", &Base::dul),
              e::Attr("notes", &Base::notes).Type("text"),
              e::Active(&Base::is_active),
          },
      .sort = BaseSortRules(),
      .search = {"`bases`.`base`", "`bases`.`base_abbreviation`", "`bases`.`address`", "`bases`.`email`",
                 "`bases`.`landline_number`", "`bases`.`mobile_number`"},
      .foreign_keys = {{.columns = {"base_category_id"},
                        .ref_table = "base_categories",
                        .on_update = db::FkAction::Restrict,
                        .on_delete = db::FkAction::Restrict},
                       {.columns = {"foto_attachment_id"},
                        .ref_table = "attachments",
                        .on_update = db::FkAction::Cascade,
                        .on_delete = db::FkAction::SetNull}},
      .hooks =
          {
              .steps = {ReplaceRolesOfSave},
              .page_lookup = [](const kernel::Context& ctx, db::Executor& x,
                                std::span<const Base> rows) -> kernel::Result<kernel::AnyValue> {
                // One call covers the whole page of rows, and of the optional relations only the
                // categories are switched on here.
                auto found = LoadBaseRelations(ctx, x, rows, {.categories = true});
                if (!found) return std::unexpected(found.error());
                // The type is erased here, so whoever reads the value must any_cast to exactly the
                // type LoadBaseRelations yields; any other type fails at run time, not at compile
                // time.
                return std::any(std::move(*found));
              },
          },
  };
  return entity;
}

// The timestamp columns are appended by TimestampFieldsOf after the listed ones. The longest role
// code in use, "responsible_flight_rescuer", has 26 characters and fits the 64 of role_code.
const db::ColumnTable<BaseContactRole>& BaseContactRoleColumns() {
  static const db::ColumnTable<BaseContactRole> t(
      "base_contact_roles", db::Fields<BaseContactRole>(
                                {
                                    db::Field(db::Id("id").PrimaryKey(), &BaseContactRole::id),
                                    db::Field(db::Id("base_id").NotNull().Index(), &BaseContactRole::base_id),
                                    db::Field(db::Id("contact_id").NotNull().Index(), &BaseContactRole::contact_id),
                                    db::Field(db::Text("role_code", 64).NotNull().Index(), &BaseContactRole::role_code),
                                    db::Field(db::Id("created_by"), &BaseContactRole::created_by),
                                    db::Field(db::Id("updated_by"), &BaseContactRole::updated_by),
                                },
                                db::TimestampFieldsOf<BaseContactRole>()));
  return t;
}

const kernel::Error& ErrInvalidBaseCategoryType() {
  static const kernel::Error e("invalid base category type");
  return e;
}

std::optional<std::string> NormalizeCategoryType(std::string_view type) {
  // Only the ends are trimmed and only ASCII letters are folded; inner spaces stay, so "HEMS Base"
  // becomes "hems base" and matches no category.
  const std::string folded = kernel::text::ToLowerASCII(kernel::text::TrimSpace(type));
  // Blank input counts as regular, so a caller that must tell a missing category from a regular
  // one has to check before folding.
  if (folded.empty() || folded == "base" || folded == "regular") return std::string("regular");
  if (folded == "hems" || folded == "hems-base" || folded == "hems_base") return std::string("hems");
  return std::nullopt;
}

}  // namespace org
