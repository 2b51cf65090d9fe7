#include "org/bases/base.hpp"

#include <cstdio>

#include "kernel/text.hpp"

namespace org {

namespace db = core::db;

std::string FormatClockTime(ClockTime t) {
  const auto s = t.count();
  char out[32];
  std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return out;
}

namespace {

// A `time NULL` column held as a clock time: none is NULL.
db::ColumnField<Base> ClockField(std::string name, std::optional<ClockTime> Base::*member) {
  return db::ColumnField<Base>(
      db::Time(std::move(name)),
      [member](const Base& b) -> db::Param {
        if (!(b.*member)) return db::Param(nullptr);
        return db::Param(FormatClockTime(*(b.*member)));
      },
      [member](Base& b, const db::Row& row, std::size_t i) {
        auto t = row.Get<std::optional<std::chrono::microseconds>>(i);
        b.*member = t ? std::optional<ClockTime>(std::chrono::duration_cast<ClockTime>(*t)) : std::nullopt;
      });
}

db::Column Flag(std::string name) { return db::Bool(std::move(name)).Type("tinyint(1)").NotNull().Default("0"); }

}  // namespace

const db::ColumnTable<Base>& BaseColumns() {
  static const db::ColumnTable<Base> t(
      "bases",
      db::Fields<Base>(
          {
              db::Field<Base>(db::Id("id").PrimaryKey(), &Base::id),
              db::Field<Base>(db::Text("base", 150).NotNull(), &Base::base_name),
              db::Field<Base>(db::Id("base_category_id").Index(), &Base::base_category_id),
              db::Field<Base>(db::Id("foto_attachment_id").Index(), &Base::foto_attachment_id),
              db::Field<Base>(db::Text("base_abbreviation", 64), &Base::base_abbreviation),
              db::Field<Base>(db::Text("address", 255), &Base::address),
              db::Field<Base>(db::Text("landline_number", 64), &Base::landline_number),
              db::Field<Base>(db::Text("mobile_number", 64), &Base::mobile_number),
              db::Field<Base>(db::Text("email", 191), &Base::email),
              db::Field<Base>(db::Int("sortkey"), &Base::sortkey),
              db::Field<Base>(Flag("sms_alert"), &Base::sms_alert),
              db::Field<Base>(Flag("checklist"), &Base::checklist),
              db::Field<Base>(db::Text("leg_time", 64), &Base::leg_time),
              ClockField("default_shift_start", &Base::default_shift_start),
              ClockField("default_shift_end", &Base::default_shift_end),
              db::Field<Base>(db::Text("default_shift_time", 64), &Base::default_shift_time).EmptyAsNull(),
              db::Field<Base>(db::Text("utc", 100).NotNull().Default("'0'"), &Base::utc),
              db::Field<Base>(Flag("dry"), &Base::dry),
              db::Field<Base>(Flag("control_center"), &Base::control_center),
              db::Field<Base>(Flag("dul"), &Base::dul),
              db::Field<Base>(db::Text("notes").Type("text"), &Base::notes),
              db::Field<Base>(db::Bool("is_active").Type("tinyint(1)").NotNull().Default("1").Index(),
                              &Base::is_active),
          },
          db::AuditFieldsOf<Base>(),
          db::Fields<Base>({db::Field<Base>(db::Timestamp("deleted_at"), &Base::deleted_at),
                            db::Field<Base>(db::Id("deleted_by"), &Base::deleted_by)})),
      {.foreign_keys = {{.columns = {"base_category_id"}, .ref_table = "base_categories"},
                        {.columns = {"foto_attachment_id"},
                         .ref_table = "attachments",
                         .on_update = db::FkAction::Cascade,
                         .on_delete = db::FkAction::SetNull}}});
  return t;
}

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
  const std::string folded = kernel::text::ToLowerASCII(kernel::text::TrimSpace(type));
  if (folded.empty() || folded == "base" || folded == "regular") return std::string("regular");
  if (folded == "hems" || folded == "hems-base" || folded == "hems_base") return std::string("hems");
  return std::nullopt;
}

}  // namespace org
