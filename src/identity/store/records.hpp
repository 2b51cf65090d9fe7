#pragma once
// The identity records: accounts, roles, permissions and their links, external
// identities, stored Microsoft tokens, reset tokens, e-mailed sign-in codes,
// TOTP secrets, passkeys, and the runtime token store's entries. Each record
// names its table, declares it for the migrator, and gives a new row its
// identifier before it is inserted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/table.hpp"
#include "core/schema/record.hpp"

namespace identity {

using core::schema::Bytes;
using core::schema::Id;
using core::schema::TimePoint;

using core::schema::AuditFields;

struct Role : AuditFields {
  Id id;
  std::optional<std::string> code;
  std::string name;
  std::optional<std::string> description;

  static constexpr std::string_view TableName() { return "roles"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The profile picture's file as the account reads load it: what the
// account's answers show of it.
struct ProfileFile {
  Id id;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string object_key;
  std::optional<std::string> thumbnail_object_key;
  std::string status;
};

// The attachment named by users.profile_attachment_id with its file, loaded
// whatever their state. The file manager owns both tables; the account reads
// take only these columns of them.
struct ProfileAttachment {
  Id id;
  Id file_id;
  std::string ref_type;
  std::string ref_id;
  std::optional<ProfileFile> file;
};

struct User : AuditFields {
  Id id;
  Id role_id;
  Id image_attachment_id;
  Id profile_attachment_id;
  std::string email;
  std::optional<std::string> sso_email;
  std::optional<std::string> username;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> mobile_phone;
  std::string timezone = "UTC";
  std::optional<std::int64_t> sortkey;
  Bytes password_hash;
  Bytes salt_value;
  Bytes security_pin_hash;
  std::optional<TimePoint> security_pin_set_at;
  std::optional<TimePoint> email_verified_at;
  bool is_active = true;

  // Not stored: the role ids of the user's links (primary role first) and the
  // matching roles, filled when a user is read.
  std::vector<Id> role_ids;
  std::vector<Role> roles;
  // Not stored: loaded by the account reads.
  std::optional<ProfileAttachment> profile_attachment;

  static constexpr std::string_view TableName() { return "users"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct Permission : AuditFields {
  Id id;
  std::string name;
  std::string key;
  std::optional<std::string> description;
  bool requires_pin = false;

  static constexpr std::string_view TableName() { return "permissions"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct RolePermission : AuditFields {
  Id id;
  Id role_id;
  Id permission_id;

  static constexpr std::string_view TableName() { return "role_permissions"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct UserRole : AuditFields {
  Id id;
  Id user_id;
  Id role_id;

  static constexpr std::string_view TableName() { return "user_roles"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct UserIdentity : AuditFields {
  Id id;
  Id user_id;
  std::string provider;
  std::string provider_subject;
  std::optional<std::string> email;
  std::optional<std::string> metadata;  // JSON text

  static constexpr std::string_view TableName() { return "user_identities"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct UserMicrosoftOAuthToken : AuditFields {
  Id id;
  Id user_id;
  std::string provider;
  std::string tenant_id;
  std::string microsoft_object_id;
  std::string microsoft_subject;
  Bytes refresh_token_encrypted;
  Bytes access_token_encrypted;
  Bytes id_token_encrypted;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  std::optional<TimePoint> access_token_expires_at;
  std::optional<TimePoint> refresh_token_rotated_at;

  static constexpr std::string_view TableName() { return "user_microsoft_oauth_tokens"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// The columns of a token sent by e-mail to reset a secret.
struct ResetTokenFields : AuditFields {
  Id id;
  Id user_id;
  Bytes token_hash;  // SHA-256 of the token
  TimePoint expires_at{};
  std::optional<TimePoint> used_at;
  std::optional<std::string> requested_ip;  // sealed
  std::optional<std::string> user_agent;

  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct PasswordResetToken : ResetTokenFields {
  static constexpr std::string_view TableName() { return "password_reset_tokens"; }
  static const core::db::Table& Schema();
};

struct SecurityPINResetToken : ResetTokenFields {
  static constexpr std::string_view TableName() { return "security_pin_reset_tokens"; }
  static const core::db::Table& Schema();
};

struct UserEmailLoginOTP : AuditFields {
  Id id;
  Id user_id;
  Bytes otp_hash;
  TimePoint expires_at{};
  std::optional<TimePoint> used_at;
  std::int64_t attempt_count = 0;
  std::int64_t max_attempts = 5;
  std::int64_t resend_count = 1;
  TimePoint last_sent_at{};

  static constexpr std::string_view TableName() { return "user_email_login_otps"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct UserTOTP : AuditFields {
  Id id;
  Id user_id;
  Bytes secret_encrypted;
  bool enabled = false;
  std::optional<TimePoint> last_used_at;

  static constexpr std::string_view TableName() { return "user_totp"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

struct UserWebAuthnCredential {
  Id id;
  Id user_id;
  std::optional<std::string> name;
  Bytes credential_id;
  Bytes credential_json;
  std::optional<TimePoint> last_used_at;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;

  static constexpr std::string_view TableName() { return "user_webauthn_credentials"; }
  static const core::db::Table& Schema();
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// One entry of the runtime token store, keyed by text.
struct TokenEntry {
  std::string store_key;
  Bytes value;
  std::optional<TimePoint> expires_at;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> updated_at;

  static constexpr std::string_view TableName() { return "auth_runtime_tokens"; }
  static const core::db::Table& Schema();
};

// Every table of this module, for the migration list.
std::vector<core::db::Table> Tables();

}  // namespace identity
