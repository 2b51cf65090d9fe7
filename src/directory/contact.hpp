#pragma once
// Contacts: user accounts (rows of users) seen as members of the crew or the
// staff. A contact has a primary role (users.role_id), its assigned roles
// (user_roles, primary first), one profile row per contact role it has been
// given (directory/profiles.hpp) and, for pilots, DUL base roles: rows of
// base_contact_roles with role code "dul" tying it to bases whose dul flag is
// set. A role's effective code is its code, or its name when the code is
// empty, compared lower-cased; the administrator holds the role "admin".
//
// This header holds what the contact repository and service take and give:
// the write inputs, the list query, the flat contact row the reads give, and
// the repository's interface (directory/contact_repository.hpp builds the
// MySQL one).
//
//   auto id = repo->CreateContact(ctx, {.role_ids = {pilot_role}, .user = {.email = "a@x.test", ...}});
//   auto page = repo->ListContacts(ctx, {.role = "pilot", .limit = 20});
//   if (!done && done.error().Is(core::db::ErrNotFound())) ... no such contact ...
//
// "Optional" members may be absent, which differs from present and empty.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/record.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace directory {

using core::schema::Id;
using core::schema::TimePoint;

// "username already exists": a create or update naming another user's
// username. Compared by identity.
const kernel::Error& ErrUsernameAlreadyExists();

// The users columns of a contact write.
struct UserPatch {
  std::optional<std::string> email;
  std::optional<std::string> sso_email;
  std::optional<bool> is_admin;  // whether the contact holds the admin role
  std::optional<std::string> username;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> mobile_phone;
  std::optional<std::string> timezone;
  std::optional<std::int64_t> sortkey;
  bool sortkey_set = false;  // sortkey was given: an absent one clears it
  std::optional<bool> is_active;
  std::optional<Id> profile_attachment_id;  // the profile picture's attachment
};

// The profile columns of a contact write. A field the addressed role's table
// lacks is ignored there.
struct ProfilePatch {
  std::optional<std::string> pilot_category;
  std::optional<std::string> short_name;
  std::optional<std::string> license_no;
  std::optional<std::string> medical_license_no;
  std::optional<TimePoint> license_issued_at;
  std::optional<TimePoint> license_expired_at;
  std::optional<std::string> technician_license_no;
  std::optional<bool> has_ifr_qualification;
  std::optional<bool> is_chief_pilot;
  std::optional<bool> is_dul;  // carried, never written
  std::vector<Id> dul_base_ids;
  bool dul_base_ids_set = false;  // the list was given, even empty
  std::optional<bool> responsible_flight_rescuer;
  std::optional<std::int64_t> total_flight_minutes;
  std::optional<std::int64_t> responsible_pilot_minutes;
  std::optional<std::int64_t> second_pilot_minutes;
  std::optional<std::int64_t> double_command_minutes;
  std::optional<std::int64_t> flight_instructor_minutes;
  std::optional<std::int64_t> night_flight_minutes;
  std::optional<std::int64_t> ifr_flight_minutes;
  std::optional<std::string> specialization;
  std::optional<std::string> sub_specialization;
  std::optional<bool> is_chief_physician;
  std::optional<bool> is_chief_physician_in_charge;
  std::optional<bool> is_chief_technician;
  std::optional<bool> is_responsible_complaints;
  std::optional<std::string> role_label;
  std::optional<std::string> note;
  std::optional<std::string> location;
  std::optional<std::string> postcode;
  std::optional<std::string> street_line;
  std::optional<double> weight_kg;
  std::optional<std::string> photo_file_id;  // carried, never written
};

// Whether the patch writes anything: an optional field other than
// photo_file_id is present, or the DUL base list was given.
bool HasAnyProfilePatch(const ProfilePatch& patch);

// The profile of one role.
struct CreateRoleProfile {
  std::string role_code;
  ProfilePatch patch;
};

struct CreateInput {
  Id role_id;                // the primary role
  std::vector<Id> role_ids;  // all roles
  UserPatch user;
  ProfilePatch profile;  // the primary role's profile
  std::vector<CreateRoleProfile> profiles;
};

struct UpdateInput {
  Id user_id;
  UserPatch user;
  Id role_id;  // with update_roles: the primary role, or none
  std::vector<Id> role_ids;
  bool update_roles = false;  // replace the roles
  ProfilePatch profile;
  std::vector<CreateRoleProfile> profiles;
  std::string target_profile_role;  // the role whose profile `profile` patches
};

// The contact list query. Blank texts and absent flags filter nothing.
struct ListFilter {
  std::string role;  // a role code or name: primary or assigned
  std::string pilot_category;
  std::optional<bool> chief_doctor;
  std::optional<bool> chief_technician;
  std::optional<bool> responsible_complaint;
  std::optional<bool> chief_pilot;
  std::optional<bool> ifr_qualified;
  std::string search;
  // An ORDER BY text from the contact service's allow-list, never from a
  // request; blank: the default order.
  std::string sort;
  std::int64_t limit = 0;  // 0 or less: every row
  std::int64_t offset = 0;
};

// One row of the contact statement: a users row with its primary role, its
// six profiles, its assigned roles and its base roles. Plain texts and flags
// read NULL as empty or false; optional members keep NULL as absent.
struct ContactListItem {
  Id user_id;
  Id created_by;
  Id updated_by;
  std::string role_code;  // the primary role's code, else its name, as stored
  std::string role_name;
  std::string pilot_category;
  std::string username;
  std::string email;
  std::optional<std::string> sso_email;
  bool is_admin = false;  // an assigned role is "admin"
  std::string first_name;
  std::string last_name;
  // The first profile in the order pilot, doctor, air rescuer, technician,
  // flight assistant, staff with a value.
  std::string short_name;
  std::string license_no;  // pilot, else technician
  std::string medical_license;
  std::string location;
  std::string mobile_phone;
  Id profile_attachment_id;
  bool has_password = false;
  std::optional<std::int64_t> sortkey;
  std::string note;
  bool is_active = false;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;
  // Packed lists, entries joined by "," in no defined order, parts by "|",
  // ids, names and codes as lower-case hex of their bytes; absent without
  // entries. base_roles_raw: per base role of a live base, "<base id>|<base
  // name>|<role code as stored, not hex>|<category name, or empty>".
  // roles_raw: per assigned role, "<id>|<name>|<effective code,
  // lower-cased>".
  std::optional<std::string> base_roles_raw;
  std::optional<std::string> roles_raw;

  std::optional<std::string> pilot_short_name;
  std::optional<std::string> pilot_license_no;
  std::optional<TimePoint> pilot_license_issued_at;
  std::optional<TimePoint> pilot_license_expired_at;
  std::optional<std::string> pilot_technician_license_no;
  std::optional<bool> pilot_has_ifr_qualification;
  std::optional<bool> pilot_is_chief_pilot;
  std::optional<bool> pilot_is_dul;  // from the DUL base roles; never absent
  std::optional<std::int64_t> pilot_total_flight_minutes;
  std::optional<std::int64_t> pilot_responsible_pilot_minutes;
  std::optional<std::int64_t> pilot_second_pilot_minutes;
  std::optional<std::int64_t> pilot_double_command_minutes;
  std::optional<std::int64_t> pilot_flight_instructor_minutes;
  std::optional<std::int64_t> pilot_night_flight_minutes;
  std::optional<std::int64_t> pilot_ifr_flight_minutes;
  std::optional<std::string> pilot_location;
  std::optional<std::string> pilot_postcode;
  std::optional<std::string> pilot_street_line;
  std::optional<std::string> pilot_note;
  std::optional<double> pilot_weight_kg;

  std::optional<std::string> doctor_short_name;
  std::optional<std::string> doctor_medical_license_no;
  std::optional<TimePoint> doctor_license_issued_at;
  std::optional<TimePoint> doctor_license_expired_at;
  std::optional<std::string> doctor_specialization;
  std::optional<std::string> doctor_sub_specialization;
  std::optional<bool> doctor_is_chief_physician;
  std::optional<std::string> doctor_location;
  std::optional<std::string> doctor_postcode;
  std::optional<std::string> doctor_street_line;
  std::optional<std::string> doctor_note;

  std::optional<std::string> air_rescuer_short_name;
  std::optional<bool> air_rescuer_is_chief_physician_in_charge;
  std::optional<bool> air_rescuer_responsible_flight_rescuer;
  std::optional<std::string> air_rescuer_location;
  std::optional<std::string> air_rescuer_postcode;
  std::optional<std::string> air_rescuer_street_line;
  std::optional<std::string> air_rescuer_note;

  std::optional<std::string> technician_short_name;
  std::optional<std::string> technician_license_no;
  std::optional<bool> technician_is_chief_technician;
  std::optional<bool> technician_is_responsible_complaints;
  std::optional<std::string> technician_location;
  std::optional<std::string> technician_postcode;
  std::optional<std::string> technician_street_line;
  std::optional<std::string> technician_note;

  std::optional<std::string> flight_assistant_short_name;
  std::optional<std::string> flight_assistant_location;
  std::optional<std::string> flight_assistant_postcode;
  std::optional<std::string> flight_assistant_street_line;
  std::optional<std::string> flight_assistant_note;

  std::optional<std::string> staff_short_name;
  std::optional<std::string> staff_role_label;
  std::optional<std::string> staff_location;
  std::optional<std::string> staff_postcode;
  std::optional<std::string> staff_street_line;
  std::optional<std::string> staff_note;
};

// The contact store. Every write but BulkUpdateStatus runs in one
// transaction (joining one the context carries); the reads run outside any.
// The acting user is the context's (kernel::appctx::GetUserID), possibly
// none. Database errors come back unchanged; "not found" is
// core::db::ErrNotFound(). Operations in slot order.
class ContactRepository {
 public:
  virtual ~ContactRepository() = default;

  // One statement: is_active (and updated_by, with an acting user) of the
  // ids' rows; the number of rows the database reports as affected. No
  // statement and 0 for no ids; unknown ids are ignored.
  virtual kernel::Result<std::int64_t> BulkUpdateStatus(const kernel::Context& ctx, const std::vector<Id>& user_ids,
                                                        bool active) = 0;
  // The new contact's id. Refusals, in the order they are checked: "only
  // admin can set sso_email", "only admin can set is_admin", "role_id is
  // invalid", "role is required", not found (a role id or code naming no
  // role, or no role "admin"), "email, first_name, and last_name are
  // required", "sso_email already exists", ErrUsernameAlreadyExists(), "all
  // dul_base_ids must reference existing base with dul=true".
  virtual kernel::Result<Id> CreateContact(const kernel::Context& ctx, const CreateInput& in) = 0;
  // The profile rows, the user's own rows of the file manager (profile
  // pictures, status events) and of the identity tables, and the users row;
  // not found for an unknown id; a kernel::apperrors::DeleteConflictError
  // naming "bases" while a base_contact_roles row names the contact.
  virtual kernel::Result<void> DeleteContact(const kernel::Context& ctx, const Id& user_id) = 0;
  // None and no error for an id naming no user.
  virtual kernel::Result<std::optional<ContactListItem>> GetContactByID(const kernel::Context& ctx,
                                                                        const Id& user_id) = 0;
  // Whether the acting user holds the role "admin"; false without one.
  virtual kernel::Result<bool> IsActorAdmin(const kernel::Context& ctx) = 0;
  struct Page {
    std::vector<ContactListItem> rows;
    std::int64_t total = 0;  // every matching contact, whatever the paging
  };
  virtual kernel::Result<Page> ListContacts(const kernel::Context& ctx, const ListFilter& filter) = 0;
  // The role's code trimmed and lower-cased, or its name when the code is
  // empty: "role_id is invalid" for an empty id, not found for no such role.
  virtual kernel::Result<std::string> ResolveRoleCodeByID(const kernel::Context& ctx, const Id& role_id) = 0;
  // The patch into the primary role's profile: not found for no such user or
  // one without a primary role; the DUL refusal for a pilot patch carrying
  // DUL bases that are not all live DUL bases.
  virtual kernel::Result<void> UpdateChiefFlags(const kernel::Context& ctx, const Id& user_id,
                                                const ProfilePatch& patch) = 0;
  // Refusals, in order: "invalid user id", not found (no such user, or no
  // role "admin" when is_admin is given), "only admin can update is_admin",
  // "only admin can update sso_email", "sso_email already exists",
  // ErrUsernameAlreadyExists(), the DUL refusal.
  virtual kernel::Result<void> UpdateContact(const kernel::Context& ctx, const UpdateInput& in) = 0;
  // The role with this code or name becomes the primary one (the former
  // primary loses its assignment); its profile row is made when missing.
  // "role is required", not found (no such user or role).
  virtual kernel::Result<void> UpdateContactRole(const kernel::Context& ctx, const Id& user_id,
                                                 std::string_view role_code) = 0;
  virtual kernel::Result<void> UpdateContactStatus(const kernel::Context& ctx, const Id& user_id, bool active) = 0;
  // license_no for pilots and technicians, medical_license_no for doctors,
  // by the primary role; not found for no user or no primary role.
  virtual kernel::Result<void> UpdateLicense(const kernel::Context& ctx, const Id& user_id,
                                             const std::optional<std::string>& license_no,
                                             const std::optional<std::string>& medical_license_no) = 0;
  // The pilot profile's category, trimmed and lower-cased ("pilot_category
  // is required" when blank); the roles are not looked at.
  virtual kernel::Result<void> UpdatePilotCategory(const kernel::Context& ctx, const Id& user_id,
                                                   std::string_view category) = 0;
  // The technician profile's flag; the roles are not looked at.
  virtual kernel::Result<void> UpdateResponsibleComplaints(const kernel::Context& ctx, const Id& user_id,
                                                           bool value) = 0;
  // Runs fn in one transaction that the operations called with its context
  // join: committed when fn succeeds, rolled back when it fails. A store
  // without transactions runs fn on ctx.
  virtual kernel::Result<void> WithTransaction(const kernel::Context& ctx,
                                               const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
    return fn(ctx);
  }
};

}  // namespace directory
