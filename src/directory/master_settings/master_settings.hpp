#pragma once
// The operator's tenant settings: the master settings rows (company name,
// the login page's texts, the logo and cover images; the newest live row is
// the one in force) and the key/value settings beside them, among them the
// Microsoft Entra sign-on settings whose client secret is kept sealed.
//
//   auto tables = directory::MasterSettingsTables();   // for the migration list
//   const auto& e = directory::MasterSettingsEntity();  // the frame's declaration
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/schema/record.hpp"
#include "kernel/id.hpp"

namespace directory {

// One master settings row. Title and subtitle are stored as "" when absent;
// logo_url is the stored fallback address of a logo without a managed file.
struct MasterSettings : core::entity::Record {
  std::string company_name;
  std::string title;
  std::string subtitle;
  kernel::Id logo_file_id;
  std::string logo_url;
  kernel::Id cover_file_id;
  // The file references as a request sends them (the routes resolve them
  // into the ids above); no columns.
  core::entity::body::Member<std::string> logo_file_input;
  core::entity::body::Member<std::string> cover_file_input;

  static constexpr std::string_view TableName() { return "master_settings"; }
};

const core::entity::Entity<MasterSettings>& MasterSettingsEntity();

// One key/value setting; value holds the standard base64 of the sealed
// bytes when is_encrypted.
struct MasterSettingValue : core::schema::AuditFields {
  std::string setting_key;
  std::string value;
  bool is_encrypted = false;

  static constexpr std::string_view TableName() { return "master_setting_values"; }
};

const core::db::ColumnTable<MasterSettingValue>& MasterSettingValueColumns();

// The setting keys of the Microsoft Entra sign-on.
inline constexpr std::string_view kEntraTenantIDKey = "MS_ENTRA_TENANT_ID";
inline constexpr std::string_view kEntraClientIDKey = "MS_ENTRA_CLIENT_ID";
inline constexpr std::string_view kEntraClientSecretKey = "MS_ENTRA_CLIENT_SECRET";
inline constexpr std::string_view kEntraRedirectURLKey = "MS_ENTRA_REDIRECT_URL";
inline constexpr std::string_view kEntraAuthorityKey = "MS_ENTRA_AUTHORITY";
inline constexpr std::string_view kEntraScopesKey = "MS_ENTRA_SCOPES";
// The switch of the e-mailed login code.
inline constexpr std::string_view kLoginEmailOTPEnabledKey = "AUTH_LOGIN_EMAIL_OTP_ENABLED";

// master_settings and master_setting_values.
std::vector<core::db::Table> MasterSettingsTables();

}  // namespace directory
