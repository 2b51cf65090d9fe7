#pragma once
// The operator's bases: the base record (table "bases"), the contacts it
// names in two roles (table "base_contact_roles") and the folding of the
// category texts. Every base is a regular base or a HEMS base, and a base is
// read, written and deleted only under its own category.
//
//   auto key = org::NormalizeCategoryType(" HEMS_Base ");   // "hems"
//   if (!key) ...                                            // not a category
//
// Two writers share base_contact_roles: a base save replaces the rows of
// kRoleResponsibleFlightRescuer and kRoleChiefPhysicianInCharge, the contacts
// module those of "dul"; neither touches the other's rows.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/entity/entity.hpp"
#include "files/records.hpp"
#include "kernel/error.hpp"
#include "kernel/sortkey.hpp"
#include "org/records.hpp"

namespace org {

// A clock time of day, seconds after midnight (a `time` column).
using ClockTime = std::chrono::seconds;

// The default shift a create gives a base without shift times.
inline constexpr ClockTime kDefaultShiftStart = std::chrono::hours(6);
inline constexpr ClockTime kDefaultShiftEnd = std::chrono::hours(21);

// The role codes of base_contact_roles.
inline constexpr std::string_view kRoleResponsibleFlightRescuer = "responsible_flight_rescuer";
inline constexpr std::string_view kRoleChiefPhysicianInCharge = "chief_physician_in_charge";
inline constexpr std::string_view kRoleDUL = "dul";  // written by the contacts module only

// One named contact of a base role (not stored).
struct BaseContactPerson {
  Id contact_id;
  std::string first_name;
  std::string last_name;
};

struct Base : core::entity::Record {
  std::string base_name;  // column "base"
  Id base_category_id;
  Id foto_attachment_id;
  std::string base_abbreviation;
  std::string address;
  std::string landline_number;
  std::string mobile_number;
  std::string email;
  std::optional<std::int64_t> sortkey;
  bool sms_alert = false;
  bool checklist = false;
  std::string leg_time;
  std::optional<ClockTime> default_shift_start;
  std::optional<ClockTime> default_shift_end;
  // The legacy free text of older deployments ("06:00-21:00"), read by the
  // duty roster; stored as read, never shown or set here.
  std::string default_shift_time;
  std::string utc;
  bool dry = false;
  bool control_center = false;
  bool dul = false;
  std::string notes;
  bool is_active = true;

  // Not columns. The two id lists are the input of a save and the result of
  // a read; the person lists are filled by reads, in the order of the ids.
  std::vector<Id> responsible_flight_rescuer_contact_ids;
  std::vector<Id> chief_physician_in_charge_contact_ids;
  std::vector<BaseContactPerson> responsible_flight_rescuers;
  std::vector<BaseContactPerson> chief_physicians_in_charge;
  // Filled by the list only; a save never writes it.
  std::optional<BaseCategory> base_category;
  // The photo's attachment with its file, filled by reads; never written.
  std::optional<files::Attachment> foto_attachment;
};

// One row of base_contact_roles: no soft delete, no foreign keys.
struct BaseContactRole {
  Id id;
  Id base_id;
  Id contact_id;
  std::string role_code;
  Id created_by;
  Id updated_by;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;
};

const core::db::ColumnTable<BaseContactRole>& BaseContactRoleColumns();

// Base on the entity frame: table "bases" (its columns, keys and indexes,
// the Catalog order over is_active, sortkey and base), the sort allow-list
// of BaseSortRules, the contact roles replaced as a step of every create and
// update, and what a read brings along loaded once per page
// (org/bases/base_relations.hpp, the page's lookup). The resource and the
// routes are the base handler's.
const core::entity::Entity<Base>& BaseEntity();

// The code table of the base answers (module "16"), first match over the
// trimmed, lower-cased title and detail, every test "contains": the 400s by
// title, 404, the 422s by detail, anything else INTERNAL_SERVER_ERROR.
const std::vector<core::entity::ErrorRow>& BaseErrorTable();

// The sort values of a base list and their ORDER BY texts (see
// NormalizeBaseSort).
const std::vector<kernel::sortkey::SortRule>& BaseSortRules();

// "invalid base category type": a category type that does not fold.
const kernel::Error& ErrInvalidBaseCategoryType();

// The category key of a category type text, trimmed and lower-cased: "",
// "base" and "regular" give "regular"; "hems", "hems-base" and "hems_base"
// give "hems"; any other text gives none.
std::optional<std::string> NormalizeCategoryType(std::string_view type);

}  // namespace org
