#pragma once
// The contact resource: what one contact row (ContactListItem) shows over
// HTTP, and the readers of the row's two packed texts. The contact routes
// (directory/contact_routes.hpp) render every answer with it; the sign-in
// module's /auth/me reads a pilot's DUL bases through ContactDULBases.
//
//   core::entity::AttributeWriter w(out, core::entity::KeyOrder::Lexical);
//   directory::WriteContactAttributes(w, row, {.include_sso_email = admin, .foto = &foto});
//   for (const auto& b : directory::contactDULBases(row.base_roles_raw)) ... b.id, b.name ...
//
// The packed texts as the contact statement writes them (ids, names and
// role codes of roles as lower-case hex of their bytes):
//   base roles  "<base id>|<base name>|<role code, as stored>|<category name>" per entry, joined by ","
//   roles       "<role id>|<role name>|<effective code>" per entry, joined by ","
// Entries that do not read are skipped; nothing here fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "directory/contact.hpp"

namespace directory {

struct ContactBaseRole {
  std::string base_id;  // UUID text
  std::string base_name;
  std::string role_code;                     // trimmed, as stored
  std::optional<std::string> base_category;  // only when the entry carries a readable one
};

struct ContactDULBase {
  std::string id;  // UUID text
  std::string name;
  std::string category;  // "" when the base has none
};

struct ContactRole {
  std::string id;  // UUID text
  std::string role_code;
  std::string role_name;
};

// Entries of at least three parts (trimmed) whose id is 32 hex digits, whose
// role code is not blank and whose name is hex; base_category from a fourth
// part that is not blank and is hex. None when no entry reads.
std::optional<std::vector<ContactBaseRole>> contactBaseRoles(const std::optional<std::string>& packed);
// The base roles whose code, trimmed and lower-cased, is "dul"; none when
// there is none.
std::optional<std::vector<ContactDULBase>> contactDULBases(const std::optional<std::string>& packed);
// Entries of exactly three parts, the id 32 hex digits and the name and code
// hex; empty (never none) when nothing reads.
std::vector<ContactRole> contactRoles(const std::optional<std::string>& packed);
// The primary role code is "pilot" (trimmed, lower-cased), or a three-part
// role entry's code decodes to "pilot". False for no row.
bool isPilotRoleContact(const ContactListItem* row);

// "" for an absent or zero time; else UTC, whole seconds, "Z".
std::string optionalTimeRFC3339(const std::optional<TimePoint>& t);

// The photo block "foto" of a contact with a profile attachment.
struct ContactFoto {
  std::string uuid;
  std::string download_url;
  std::string thumbnail_download_url;
  std::optional<std::int64_t> original_size_bytes;
};

// What a resource shows beyond the row.
struct ContactShown {
  bool include_sso_email = false;  // the acting user is an administrator
  std::string created_by;          // the authors as shown (display name, else id text, else "")
  std::string updated_by;
  const ContactFoto* foto = nullptr;  // none: no "foto"
};

// The attributes of the contact resource, top level and role blocks. Keys
// that a role block takes over are not written at top level.
void WriteContactAttributes(core::entity::AttributeWriter& w, const ContactListItem& row, const ContactShown& shown);

}  // namespace directory
