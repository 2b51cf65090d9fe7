/*
 * Keeps the Microsoft Entra settings as key/value rows behind the repository, next to the branding
 * rows and the e-mail code switch. Input is normalised and checked before it is written, and the
 * client secret is sealed and then base64-encoded on the way in. Two read paths share the same
 * rows: the view masks the secret without opening it, while the runtime load decodes and decrypts
 * it. Seeding fills gaps from the configuration and goes through the same normalisation, so stored
 * and submitted authorities can be compared as plain text.
 */
#include "directory/master_settings/master_settings_service.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <utility>

#include <boost/url/parse.hpp>

#include "core/entity/frame.hpp"
#include "kernel/base64.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace {

using kernel::Fail;
using kernel::text::Trimmed;
using kernel::text::TrimSpace;

// The items of a comma-separated text, trimmed, empty ones dropped.
std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that an empty text or a trailing comma still gets a last pass, which
  // yields an empty item and is dropped. For "a, b," start takes 0, 2 and 5, giving "a" and "b",
  // and then 6 ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (auto item = TrimSpace(text.substr(start, comma - start)); !item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// SplitCSV without repeats (the first stays), joined with ",".
std::string NormalizeCSV(std::string_view text) {
  // A linear search keeps the order of first appearance, which a set would lose: "b, a,,b" becomes
  // "b,a". The comparison is case-sensitive.
  std::vector<std::string> kept;
  for (auto& item : SplitCSV(text)) {
    if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(std::move(item));
  }
  std::string out;
  for (const auto& item : kept) out += (out.empty() ? "" : ",") + item;
  return out;
}

// The lower-cased scheme of an absolute address with a non-blank host, or none.
std::optional<std::string> SchemeWithHost(std::string_view url) {
  // parse_uri accepts only a text with a scheme, so a relative path fails here. An address that
  // parses but has no host, such as a mailto one, is turned away by the second test.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || TrimSpace(parsed->host()).empty()) return std::nullopt;
  return kernel::text::ToLowerASCII(parsed->scheme());
}

// The scheme arrives in lower case, so "HTTPS" passes as well.
bool IsValidHTTPURL(std::string_view url) {
  auto scheme = SchemeWithHost(url);
  return scheme && (*scheme == "http" || *scheme == "https");
}

// Looser than the redirect check: whatever scheme the address has, a host is enough.
bool IsValidAuthorityURL(std::string_view url) { return SchemeWithHost(url).has_value(); }

// A secret member of "*" only is the masked text sent back, not a secret.
bool IsMaskedSecret(std::string_view secret) {
  return !secret.empty() && std::all_of(secret.begin(), secret.end(), [](char c) { return c == '*'; });
}

// The setting rows gathered into named fields. While secret_sealed is true, client_secret holds
// base64 of the encrypted bytes and not the secret itself, so it must be opened before use.
struct EntraValues {
  std::string tenant_id, client_id, client_secret, redirect_url, authority, scopes;
  bool secret_sealed = false;
  bool secret_stored = false;
};

// A key without a row leaves its field empty, so callers cannot tell a missing row from a blank
// value and treat both as not set. Rows with other keys are ignored, and if a key appears twice
// the later row wins.
EntraValues ExtractEntraValues(const std::vector<MasterSettingValue>& rows) {
  EntraValues v;
  for (const auto& r : rows) {
    const std::string key = Trimmed(r.setting_key);
    const std::string value = Trimmed(r.value);
    if (key == kEntraTenantIDKey) v.tenant_id = value;
    if (key == kEntraClientIDKey) v.client_id = value;
    if (key == kEntraRedirectURLKey) v.redirect_url = value;
    if (key == kEntraAuthorityKey) v.authority = value;
    if (key == kEntraScopesKey) v.scopes = value;
    if (key == kEntraClientSecretKey) {
      v.client_secret = value;
      v.secret_sealed = r.is_encrypted;
      v.secret_stored = true;
    }
  }
  return v;
}

// The actor is entered as both creator and updater, because the caller does not know whether the
// key already has a row.
MasterSettingValue ValueRow(std::string_view key, std::string value, bool sealed, const kernel::Id& actor) {
  MasterSettingValue r;
  r.setting_key = std::string(key);
  r.value = std::move(value);
  r.is_encrypted = sealed;
  r.created_by = actor;
  r.updated_by = actor;
  return r;
}

}  // namespace

// Built once on first use, so the returned reference stays valid for later callers.
const std::vector<std::string>& MicrosoftEntraSettingKeys() {
  static const std::vector<std::string> keys = {std::string(kEntraTenantIDKey),     std::string(kEntraClientIDKey),
                                                std::string(kEntraClientSecretKey), std::string(kEntraRedirectURLKey),
                                                std::string(kEntraAuthorityKey),    std::string(kEntraScopesKey)};
  return keys;
}

// Trimming comes before the checks, so a text of blanks counts as missing, as do scopes like " ,
// ". A blank client secret is let through, since only the upsert can tell whether a stored one may
// stand in. The route layer classifies failures by words in these messages, so rewording them can
// change the answer a client gets.
kernel::Result<MicrosoftEntraConfigInput> NormalizeMicrosoftEntraConfigInput(MicrosoftEntraConfigInput in) {
  in.TenantID = Trimmed(in.TenantID);
  in.ClientID = Trimmed(in.ClientID);
  in.ClientSecret = Trimmed(in.ClientSecret);
  in.RedirectURL = Trimmed(in.RedirectURL);
  in.Authority = Trimmed(in.Authority);
  in.Scopes = NormalizeCSV(in.Scopes);
  if (in.TenantID.empty()) return Fail("MS_ENTRA_TENANT_ID is required");
  if (in.ClientID.empty()) return Fail("MS_ENTRA_CLIENT_ID is required");
  if (in.RedirectURL.empty()) return Fail("MS_ENTRA_REDIRECT_URL is required");
  if (in.Authority.empty()) return Fail("MS_ENTRA_AUTHORITY is required");
  if (in.Scopes.empty()) return Fail("MS_ENTRA_SCOPES is required");
  if (!IsValidHTTPURL(in.RedirectURL)) return Fail("MS_ENTRA_REDIRECT_URL must be a valid absolute URL");
  if (!IsValidAuthorityURL(in.Authority)) return Fail("MS_ENTRA_AUTHORITY must be a valid absolute URL with scheme");
  // back() needs a non-empty text, which the check above ensures. With one fixed ending, the
  // upsert does not mistake a missing slash for a change of authority.
  if (in.Authority.back() != '/') in.Authority += '/';
  return in;
}

std::string MaskMicrosoftSecret(std::string_view secret) {
  secret = TrimSpace(secret);
  if (secret.empty()) return "";
  if (secret.size() <= 4) return "****";
  // A ten-byte secret shows as six stars and its last four bytes.
  return std::string(secret.size() - 4, '*') + std::string(secret.substr(secret.size() - 4));
}

kernel::Result<MasterSettingsPage> MasterSettingsService::List(const kernel::Context& ctx, std::string_view filter,
                                                               std::string_view sort, std::int64_t limit,
                                                               std::int64_t offset) {
  static const core::entity::Frame<MasterSettings> frame(MasterSettingsEntity(), nullptr);
  // The caller's sort text is matched against the entity's sort rules first; the repository
  // receives only the normalised order.
  const std::string order = kernel::sortkey::NormalizeSortByRules(sort, frame.sort_rules());
  return repo_->List(ctx, filter, order, limit, offset);
}

kernel::Result<std::optional<MasterSettings>> MasterSettingsService::InForce(const kernel::Context& ctx) {
  // Newest first with a limit of one, so the front row is the one in force. An empty table is a
  // success without a value, not an error.
  auto page = List(ctx, "", "-updated_at", 1, 0);
  if (!page) return std::unexpected(page.error());
  if (page->rows.empty()) return std::optional<MasterSettings>();
  return std::optional<MasterSettings>(std::move(page->rows.front()));
}

kernel::Result<std::optional<MicrosoftEntraConfigView>> MasterSettingsService::GetMicrosoftEntraConfig(
    const kernel::Context& ctx) {
  auto rows = repo_->GetSettingValuesByKeys(ctx, MicrosoftEntraSettingKeys());
  if (!rows) return std::unexpected(rows.error());
  const auto v = ExtractEntraValues(*rows);
  // Tenant, client and secret are not required here, so a configuration that has only been seeded
  // still gives a view, with those fields empty.
  if (v.redirect_url.empty() || v.authority.empty() || v.scopes.empty())
    return std::optional<MicrosoftEntraConfigView>();
  std::string masked;
  // A sealed value gets a fixed run of stars, because masking it by length would show the end of
  // the ciphertext. That run consists of "*" only, so sending it back in an upsert keeps the
  // stored secret.
  if (!v.client_secret.empty()) masked = v.secret_sealed ? "********" : MaskMicrosoftSecret(v.client_secret);
  return std::optional<MicrosoftEntraConfigView>(MicrosoftEntraConfigView{.TenantID = v.tenant_id,
                                                                          .ClientID = v.client_id,
                                                                          .ClientSecretMasked = masked,
                                                                          .RedirectURL = v.redirect_url,
                                                                          .Authority = v.authority,
                                                                          .Scopes = v.scopes});
}

kernel::Result<std::optional<MicrosoftEntraConfigView>> MasterSettingsService::UpsertMicrosoftEntraConfig(
    const kernel::Context& ctx, const MicrosoftEntraConfigInput& input, const kernel::Id& actor) {
  auto in = NormalizeMicrosoftEntraConfigInput(input);
  if (!in) return std::unexpected(in.error());
  std::vector<MasterSettingValue> rows = {
      ValueRow(kEntraTenantIDKey, in->TenantID, false, actor),
      ValueRow(kEntraClientIDKey, in->ClientID, false, actor),
      ValueRow(kEntraRedirectURLKey, in->RedirectURL, false, actor),
      ValueRow(kEntraAuthorityKey, in->Authority, false, actor),
      ValueRow(kEntraScopesKey, in->Scopes, false, actor),
  };
  // A new secret adds a sixth row. Otherwise the secret's row is left out of the write, which is
  // what keeps the stored one in place.
  if (!in->ClientSecret.empty() && !IsMaskedSecret(in->ClientSecret)) {
    if (!protector_) return Fail("secret protector not configured");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in->ClientSecret.data());
    auto sealed = protector_->Encrypt(std::span<const std::uint8_t>(bytes, in->ClientSecret.size()));
    if (!sealed) return Fail("encrypt MS_ENTRA_CLIENT_SECRET", sealed.error());
    // The sealed bytes are binary and the value is text, hence the base64; the runtime load undoes
    // the two steps in reverse order.
    rows.push_back(ValueRow(kEntraClientSecretKey, kernel::base64::EncodeStd(*sealed), true, actor));
  } else {
    auto stored =
        repo_->GetSettingValuesByKeys(ctx, {std::string(kEntraClientSecretKey), std::string(kEntraAuthorityKey)});
    if (!stored) return std::unexpected(stored.error());
    const auto v = ExtractEntraValues(*stored);
    if (v.client_secret.empty()) return Fail("MS_ENTRA_CLIENT_SECRET is required for initial setup");
    // The stored secret is never handed to another identity provider.
    if (v.authority != in->Authority) return Fail("MS_ENTRA_CLIENT_SECRET is required when MS_ENTRA_AUTHORITY changes");
  }
  // The write and its read-back in one transaction: a failed read leaves
  // the settings as they were.
  std::optional<MicrosoftEntraConfigView> view;
  auto done = repo_->WithTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    if (auto written = repo_->UpsertSettingValues(tx, rows); !written) return written;
    // The read-back takes tx and not ctx, so that it runs in the transaction of the write and sees
    // the new rows.
    auto back = GetMicrosoftEntraConfig(tx);
    if (!back) return std::unexpected(back.error());
    view = std::move(*back);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return view;
}

kernel::Result<kernel::config::MicrosoftSSOConfig> MasterSettingsService::LoadMicrosoftEntraRuntimeConfig(
    const kernel::Context& ctx) {
  auto rows = repo_->GetSettingValuesByKeys(ctx, MicrosoftEntraSettingKeys());
  if (!rows) return std::unexpected(rows.error());
  const auto v = ExtractEntraValues(*rows);
  // Stricter than the view: sign-on needs all six values, so one blank setting is enough to report
  // it as not configured.
  if (v.tenant_id.empty() || v.client_id.empty() || v.client_secret.empty() || v.redirect_url.empty() ||
      v.authority.empty() || v.scopes.empty()) {
    return Fail("sso not configured");
  }
  std::string secret = v.client_secret;
  // A row not marked as encrypted is used as it stands and needs no protector.
  if (v.secret_sealed) {
    if (!protector_) return Fail("secret protector not configured");
    auto sealed = kernel::base64::DecodeStd(v.client_secret);
    if (!sealed) return Fail("invalid encrypted MS_ENTRA_CLIENT_SECRET");
    auto opened = protector_->Decrypt(*sealed);
    if (!opened) return Fail("failed to decrypt MS_ENTRA_CLIENT_SECRET");
    secret = Trimmed(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  }
  // Checked again because the opened text may be blank after trimming even though the stored
  // ciphertext was not.
  if (secret.empty()) return Fail("sso not configured");
  return kernel::config::MicrosoftSSOConfig{.TenantID = v.tenant_id,
                                            .ClientID = v.client_id,
                                            .ClientSecret = secret,
                                            .RedirectURL = v.redirect_url,
                                            .Authority = v.authority,
                                            .Scopes = SplitCSV(v.scopes)};
}

// Every doubtful case leans towards asking for the code: no repository, a failed read, no row or
// an unknown text.
std::pair<bool, std::optional<kernel::Error>> MasterSettingsService::IsLoginEmailOTPEnabled(
    const kernel::Context& ctx) {
  if (!repo_) return {true, std::nullopt};
  auto rows = repo_->GetSettingValuesByKeys(ctx, {std::string(kLoginEmailOTPEnabledKey)});
  if (!rows) return {true, rows.error()};
  if (rows->empty()) return {true, std::nullopt};
  const std::string value = Trimmed(rows->front().value);
  static constexpr std::array kFalse{"0", "f", "F", "FALSE", "false", "False"};
  // The match is by exact spelling, so "off", "no", "fAlse" and a blank value all leave the code
  // switched on.
  return {std::find(kFalse.begin(), kFalse.end(), value) == kFalse.end(), std::nullopt};
}

kernel::Result<void> MasterSettingsService::SeedMicrosoftEntraConfigIfMissing(
    const kernel::Context& ctx, const kernel::config::MicrosoftSSOConfig& cfg) {
  if (!repo_) return {};
  auto rows = repo_->GetSettingValuesByKeys(ctx, MicrosoftEntraSettingKeys());
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string, std::less<>> stored;
  for (const auto& r : *rows) {
    // Blank values are kept in the map and sorted out below, where they count as missing.
    if (auto key = Trimmed(r.setting_key); !key.empty()) stored[key] = Trimmed(r.value);
  }
  std::string scopes;
  for (const auto& s : cfg.Scopes) scopes += (scopes.empty() ? "" : ",") + s;
  // Tenant, client and secret are never seeded: fixed texts pass their checks.
  auto in = NormalizeMicrosoftEntraConfigInput({.TenantID = "seed",
                                                .ClientID = "seed",
                                                .ClientSecret = "seed",
                                                .RedirectURL = cfg.RedirectURL,
                                                .Authority = cfg.Authority,
                                                .Scopes = scopes});
  // The configuration is checked before looking for gaps, so invalid values give an error even
  // when nothing would be written.
  if (!in) return std::unexpected(in.error());
  std::vector<MasterSettingValue> missing;
  for (const auto& [key, value] :
       {std::pair{kEntraRedirectURLKey, in->RedirectURL}, std::pair{kEntraAuthorityKey, in->Authority},
        std::pair{kEntraScopesKey, in->Scopes}}) {
    auto it = stored.find(key);
    // Values already stored are never replaced. With a stored redirect address, a blank authority
    // and no scopes row, two rows are written. They carry a default Id, as no user is behind the
    // seeding.
    if (it == stored.end() || it->second.empty()) missing.push_back(ValueRow(key, value, false, kernel::Id()));
  }
  if (missing.empty()) return {};
  return repo_->UpsertSettingValues(ctx, std::move(missing));
}

}  // namespace directory
