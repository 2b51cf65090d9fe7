/*
 * Maps the two settings records to their tables: the entity declares the master settings
 * attributes with their sizes and rules, and a column table describes the key/value settings. Both
 * are function-local statics, built once on first use and returned by reference, so they are
 * shared and must not be altered. MasterSettingsTables derives the migration schemas from these
 * same declarations.
 */
#include "directory/master_settings/master_settings.hpp"

#include "core/entity/frame.hpp"

namespace directory {

namespace db = core::db;

const core::entity::Entity<MasterSettings>& MasterSettingsEntity() {
  namespace e = core::entity;
  using R = MasterSettings;
  // A changed field here reaches the repository's frame, the routes and the migration schema
  // together. The two file references have a JSON name that differs from their column,
  // logo_file_uuid against logo_file_id.
  static const e::Entity<R> entity{
      .type = "master_settings",
      .table = "master_settings",
      .route = "/master-settings",
      .permission = "master_settings",
      .errors = {.module = "20", .prefix = "MASTER_SETTINGS"},
      .fields = {
          e::Attr("company_name", &R::company_name).Size(255).NotNull().Required().Searchable().Sortable(),
          e::Attr("title", &R::title).Size(255).OmitEmpty().Searchable().Sortable(),
          e::Attr("subtitle", &R::subtitle).Size(255).OmitEmpty().Searchable().Sortable(),
          e::Attr("logo_file_uuid", &R::logo_file_id).Column("logo_file_id").Sortable(),
          e::Attr("logo_url", &R::logo_url).Size(512).NullWhenEmpty().Searchable().Sortable(),
          e::Attr("cover_file_uuid", &R::cover_file_id).Column("cover_file_id"),
      },
  };
  return entity;
}

const db::ColumnTable<MasterSettingValue>& MasterSettingValueColumns() {
  using R = MasterSettingValue;
  // The primary key on setting_key is what turns the repository's insert of a known key into an
  // update.
  static const db::ColumnTable<R> t(std::string(R::TableName()),
                                    db::Fields<R>(
                                        {
                                            db::Field(db::Text("setting_key", 120).PrimaryKey(), &R::setting_key),
                                            db::Field(db::Sql("value", "text").NotNull(), &R::value),
                                            db::Field(db::Sql("is_encrypted", "tinyint(1)").NotNull().Default("0"),
                                                      &R::is_encrypted),
                                        },
                                        db::AuditFieldsOf<R>()));
  return t;
}

std::vector<db::Table> MasterSettingsTables() {
  // A handful of rows at most: the table keeps its primary key only.
  return {core::entity::ColumnsOf(MasterSettingsEntity()).Schema(), MasterSettingValueColumns().Schema()};
}

}  // namespace directory
