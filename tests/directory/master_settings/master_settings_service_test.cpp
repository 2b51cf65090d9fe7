// The master settings store and service on a real database: the row in
// force, the list's sort, filter and limit, the soft delete, the Entra
// settings with their sealed secret and masked view, the login-code switch
// and the start-up seed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/schema/automigrate.hpp"
#include "core/schema/migration_order.hpp"
#include "core/schema/tables.hpp"
#include "directory/master_settings/master_settings_service.hpp"
#include "identity/store/records.hpp"
#include "kernel/base64.hpp"
#include "kernel/uuid.hpp"
#include "support/database_fixture.hpp"

namespace {

using directory::MasterSettings;
using directory::MicrosoftEntraConfigInput;

// Fills the whole key with one byte, so equal numbers give equal keys and different numbers stand
// for a wrong key. The fixture uses 7; a protector made with 9 must fail on what 7 has sealed.
std::shared_ptr<identity::AESGCMProtector> Protector(std::uint8_t fill) {
  identity::AESGCMProtector::Key key;
  key.fill(fill);
  return std::make_shared<identity::AESGCMProtector>(key);
}

// Settings that are valid in every field but perhaps the secret, which the caller chooses. The
// authority has no closing slash, so a stored value with one shows that it was normalised.
MicrosoftEntraConfigInput Input(std::string secret) {
  return {.TenantID = "tenant-1",
          .ClientID = "client-1",
          .ClientSecret = std::move(secret),
          .RedirectURL = "https://hems.example/auth/microsoft/callback",
          .Authority = "https://login.example/tenant-1",
          .Scopes = "openid,profile"};
}

// Fixture with the store and the service over one database. Tests act through the service and use
// the store to plant or read single values, which lets them set up states that the service itself
// would refuse to write.
class MasterSettingsServiceTest : public testenv::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // The users table too: the rows are read with their authors.
    std::vector<core::db::Table> tables = core::schema::Tables();
    for (auto& t : identity::Tables()) tables.push_back(t);
    for (auto& t : directory::MasterSettingsTables()) tables.push_back(t);
    auto done = core::schema::AutoMigrate(ctx_, *pool_, core::schema::BuildMigrationList(tables));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    repo_ = directory::NewMasterSettingsRepository(pool_);
    // The store is shared and not owned by this service alone, so a test can put a second service
    // with another key, or none, over the same rows.
    service_ = std::make_unique<directory::MasterSettingsService>(repo_, Protector(7));
  }

  kernel::Id Make(const std::string& company, const std::string& title = "", const std::string& logo_url = "") {
    MasterSettings row;
    row.company_name = company;
    row.title = title;
    row.logo_url = logo_url;
    auto done = service_->Create(ctx_, row);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    // The id is read from the row that was passed in: Create fills it there. No author is set, so
    // these rows belong to nobody.
    return row.id;
  }

  // Returns the company names in the order of the page, which is enough to check sort, filter and
  // limit. On failure it returns an empty list and leaves total as it was.
  std::vector<std::string> Names(std::string_view filter, std::string_view sort, std::int64_t limit = 0,
                                 std::int64_t offset = 0, std::int64_t* total = nullptr) {
    auto page = service_->List(ctx_, filter, sort, limit, offset);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    std::vector<std::string> out;
    if (!page) return out;
    for (const auto& r : page->rows) out.push_back(r.company_name);
    if (total) *total = page->total;
    return out;
  }

  // Writes through the store, without the checks, normalising or sealing of the service. With
  // sealed = true it only sets the flag; the value is stored as given, which is how broken secrets
  // are planted.
  void Value(const std::string& key, const std::string& value, bool sealed = false) {
    directory::MasterSettingValue v;
    v.setting_key = key;
    v.value = value;
    v.is_encrypted = sealed;
    auto done = repo_->UpsertSettingValues(ctx_, {v});
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  std::string Stored(const std::string& key) {
    auto rows = repo_->GetSettingValuesByKeys(ctx_, {key});
    EXPECT_TRUE(rows.has_value());
    return rows && !rows->empty() ? rows->front().value : "<none>";
  }

  // Runs the real upsert, so a result of "ok" also means that the input is now stored. The cases
  // below build on this and their order matters.
  std::string ErrorOf(const MicrosoftEntraConfigInput& in) {
    auto done = service_->UpsertMicrosoftEntraConfig(ctx_, in, kernel::Id());
    return done ? "ok" : done.error().Message();
  }

  std::shared_ptr<directory::MasterSettingsRepository> repo_;
  std::unique_ptr<directory::MasterSettingsService> service_;
};

TEST_F(MasterSettingsServiceTest, TheRowInForceIsTheLiveRowUpdatedLast) {
  const auto a = Make("Alpha");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto b = Make("Beta");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto row = service_->GetByID(ctx_, a);
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The row goes back unchanged. Saving it still renews its update time, and this alone puts Alpha
  // ahead of the younger Beta.
  ASSERT_TRUE(service_->Update(ctx_, **row).has_value());
  auto in_force = service_->InForce(ctx_);
  ASSERT_TRUE(in_force.has_value() && in_force->has_value());
  EXPECT_EQ((*in_force)->company_name, "Alpha");

  // Deleting it hands the place to the next one; a second delete is no error.
  ASSERT_TRUE(service_->Delete(ctx_, a, b).has_value());
  ASSERT_TRUE(service_->Delete(ctx_, a, b).has_value());
  // The delete records its user both as the one who deleted and as the last to update. The id of
  // Beta serves as that user here; no such user has to exist.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM master_settings WHERE id = ? AND deleted_by = ? AND updated_by = ?", {a, b, b}),
            1);
  auto gone = service_->GetByID(ctx_, a);
  ASSERT_TRUE(gone.has_value());
  // Two layers: the outer result tells that the query worked, the inner one that no live row was
  // found. A deleted row is an empty result, not an error.
  EXPECT_FALSE(gone->has_value());
  in_force = service_->InForce(ctx_);
  ASSERT_TRUE(in_force.has_value() && in_force->has_value());
  EXPECT_EQ((*in_force)->company_name, "Beta");
  // An id that was never stored is accepted as well, so success does not prove that a row was
  // deleted.
  ASSERT_TRUE(service_->Delete(ctx_, kernel::uuidv7::MustNew(), b).has_value());
}

TEST_F(MasterSettingsServiceTest, ListSortsByTheWhitelistFiltersAndLimits) {
  // Created in the order B, A, C so that no two of the sorts tested give the same list: by name it
  // is A, B, C and by creation B, A, C.
  Make("B", "north");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct created_at
  Make("A", "", "https://cdn.example/logo.png");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Make("C", "south");
  // Must be missing from every list below. Its name also gives the last filter a word that only a
  // deleted row contains.
  const auto gone = Make("D deleted");
  ASSERT_TRUE(service_->Delete(ctx_, gone, kernel::Id()).has_value());

  struct Case {
    std::string sort;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"company_name", {"A", "B", "C"}},
                                         {"-company_name", {"C", "B", "A"}},
                                         {"created_at", {"B", "A", "C"}},
                                         {"-created_at", {"C", "A", "B"}}}) {
    EXPECT_EQ(Names("", c.sort), c.want) << c.sort;
  }
  // Anything outside the whitelist, a blank before the key included, gives no ORDER BY.
  for (const std::string sort : {"", " company_name", "cover_file_uuid", "company_name;"}) {
    // Empties the record first, so that the loop below sees only the statements of this one call.
    // Without an ORDER BY the database may return the rows in any order, so just their number is
    // checked.
    TakeStatements();
    EXPECT_EQ(Names("", sort).size(), 3u) << sort;
    for (const auto& s : TakeStatements()) EXPECT_EQ(s.find("ORDER BY"), std::string::npos) << sort << ": " << s;
  }
  std::int64_t total = 0;
  // A limit of 0 means no limit, and the offset of 2 is then ignored as well: all three rows come
  // back. With limit 1 and offset 1 only B is left, while the total still counts all three.
  EXPECT_EQ(Names("", "company_name", 0, 2, &total), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(total, 3);
  EXPECT_EQ(Names("", "company_name", 1, 1, &total), (std::vector<std::string>{"B"}));
  EXPECT_EQ(total, 3);
  // No row contains a percent sign, yet all three match, because it acts as the wildcard of LIKE.
  // The next two filters find A by its logo address and C by its title, each from a part of the
  // text.
  EXPECT_EQ(Names("%", "company_name").size(), 3u);
  EXPECT_EQ(Names("cdn.example", "company_name"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(Names("outh", "company_name"), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(Names("deleted", "company_name").empty());
}

TEST_F(MasterSettingsServiceTest, SettingValuesKeepTheirCreationOnUpsert) {
  // Blank keys are dropped, and a request with nothing left gives an empty list and no error.
  auto none = repo_->GetSettingValuesByKeys(ctx_, {" ", ""});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const auto author = kernel::uuidv7::MustNew(), editor = kernel::uuidv7::MustNew();
  directory::MasterSettingValue v;
  v.setting_key = " K ";
  v.value = "one";
  v.created_by = v.updated_by = author;
  ASSERT_TRUE(repo_->UpsertSettingValues(ctx_, {v}).has_value());
  v.value = "two";
  v.is_encrypted = true;
  // The second write names the editor as creator too. The row must still show the author there,
  // while value, flag and last editor are replaced. The key " K " is stored trimmed, so both
  // writes meet in the one row K.
  v.created_by = v.updated_by = editor;
  ASSERT_TRUE(repo_->UpsertSettingValues(ctx_, {v}).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM master_setting_values WHERE setting_key = 'K' AND value = 'two' AND "
                  "is_encrypted = 1 AND created_by = ? AND updated_by = ?",
                  {author, editor}),
            1);
}

TEST_F(MasterSettingsServiceTest, EntraInputIsNormalisedAndCheckedInOrder) {
  struct Case {
    MicrosoftEntraConfigInput in;
    std::string want;
  };
  // Starts from valid settings and applies one change, so a case can fail only through what it
  // alters.
  auto with = [](auto change) {
    auto in = Input("s3cret-value");
    change(in);
    return in;
  };
  const std::vector<Case> cases = {
      {with([](auto& in) { in.TenantID = " "; in.ClientID = ""; }), "MS_ENTRA_TENANT_ID is required"},
      {with([](auto& in) { in.ClientID = ""; }), "MS_ENTRA_CLIENT_ID is required"},
      {with([](auto& in) { in.RedirectURL = ""; }), "MS_ENTRA_REDIRECT_URL is required"},
      {with([](auto& in) { in.Authority = " "; }), "MS_ENTRA_AUTHORITY is required"},
      {with([](auto& in) { in.Scopes = " , ,"; }), "MS_ENTRA_SCOPES is required"},
      {with([](auto& in) { in.RedirectURL = "ftp://hems.example/cb"; }),
       "MS_ENTRA_REDIRECT_URL must be a valid absolute URL"},
      {with([](auto& in) { in.RedirectURL = "https:///cb"; }), "MS_ENTRA_REDIRECT_URL must be a valid absolute URL"},
      {with([](auto& in) { in.Authority = "login.example/tenant"; }),
       "MS_ENTRA_AUTHORITY must be a valid absolute URL with scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.in), c.want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM master_setting_values"), 0);

  auto in = Input(" s3cret-value ");
  // Split at the commas, trimmed, with blanks and the repeated openid dropped, this becomes
  // "openid,profile". The authority on the next line shows that its scheme need not be http, while
  // the redirect address above was refused for ftp.
  in.Scopes = " openid , ,profile,openid";
  in.Authority = "urn://login.example/t";
  auto view = service_->UpsertMicrosoftEntraConfig(ctx_, in, kernel::Id());
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ((*view)->Scopes, "openid,profile");
  EXPECT_EQ((*view)->Authority, "urn://login.example/t/");
  EXPECT_EQ((*view)->ClientSecretMasked, "********");
}

TEST_F(MasterSettingsServiceTest, TheSecretIsSealedAndOpenedOnlyWithItsKey) {
  EXPECT_EQ(ErrorOf(Input("")), "MS_ENTRA_CLIENT_SECRET is required for initial setup");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM master_setting_values"), 0);
  ASSERT_EQ(ErrorOf(Input("s3cret-value")), "ok");

  const std::string stored = Stored("MS_ENTRA_CLIENT_SECRET");
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  auto sealed = kernel::base64::DecodeStd(stored);
  ASSERT_TRUE(sealed.has_value());
  // Nonce, text and tag: "s3cret-value" has 12 characters, so 12 + 12 + 16 = 40 bytes.
  EXPECT_EQ(sealed->size(), 12u + 12u + 16u);
  auto cfg = service_->LoadMicrosoftEntraRuntimeConfig(ctx_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->ClientSecret, "s3cret-value");
  EXPECT_EQ(cfg->Authority, "https://login.example/tenant-1/");
  EXPECT_EQ(cfg->Scopes, (std::vector<std::string>{"openid", "profile"}));

  // A blank secret, or the mask sent back, keeps the stored one.
  auto in = Input("********");
  // The tenant is changed so that the write can be seen to happen while the secret's stored text
  // stays the same.
  in.TenantID = "tenant-2";
  ASSERT_EQ(ErrorOf(in), "ok");
  EXPECT_EQ(Stored("MS_ENTRA_CLIENT_SECRET"), stored);
  EXPECT_EQ(Stored("MS_ENTRA_TENANT_ID"), "tenant-2");
  // Input's authority lacks the closing slash that the stored one has, and still this does not
  // count as a change of authority: the two are compared after normalising.
  ASSERT_EQ(ErrorOf(Input(" ")), "ok");
  EXPECT_EQ(Stored("MS_ENTRA_CLIENT_SECRET"), stored);
  // The stored secret does not follow a changed authority.
  in = Input("");
  in.Authority = "https://elsewhere.example/";
  EXPECT_EQ(ErrorOf(in), "MS_ENTRA_CLIENT_SECRET is required when MS_ENTRA_AUTHORITY changes");
  EXPECT_EQ(Stored("MS_ENTRA_AUTHORITY"), "https://login.example/tenant-1/");

  struct Case {
    std::shared_ptr<identity::AESGCMProtector> protector;
    std::string value;
    std::string want;
  };
  // Four ways for a stored secret not to open: the wrong key, no key, text that is no base64, and
  // "AAAA", which decodes to 3 bytes and is too short to hold even the nonce and the tag.
  for (const auto& c : std::vector<Case>{{Protector(9), stored, "failed to decrypt MS_ENTRA_CLIENT_SECRET"},
                                         {nullptr, stored, "secret protector not configured"},
                                         {Protector(7), "not base64!", "invalid encrypted MS_ENTRA_CLIENT_SECRET"},
                                         {Protector(7), "AAAA", "failed to decrypt MS_ENTRA_CLIENT_SECRET"}}) {
    Value("MS_ENTRA_CLIENT_SECRET", c.value, true);
    directory::MasterSettingsService other(repo_, c.protector);
    auto got = other.LoadMicrosoftEntraRuntimeConfig(ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  directory::MasterSettingsService unkeyed(repo_, nullptr);
  // The missing protector is reported when a new secret has to be sealed, not when the service is
  // built.
  auto refused = unkeyed.UpsertMicrosoftEntraConfig(ctx_, Input("new"), kernel::Id());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "secret protector not configured");
}

TEST_F(MasterSettingsServiceTest, TheViewMasksAndNeedsTheSeededThree) {
  auto view = service_->GetMicrosoftEntraConfig(ctx_);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->has_value());
  // These three are enough for a view to exist, as the loop below shows, but not for a sign-in:
  // loading still fails, because tenant, client and secret are missing.
  Value("MS_ENTRA_REDIRECT_URL", "https://hems.example/cb");
  Value("MS_ENTRA_AUTHORITY", "https://login.example/");
  Value("MS_ENTRA_SCOPES", "openid");
  auto load = service_->LoadMicrosoftEntraRuntimeConfig(ctx_);
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().Message(), "sso not configured");

  struct Case {
    std::string secret;
    std::string want;
  };
  // These secrets are stored unsealed, and their mask follows the text: nothing for an empty one,
  // four stars up to four characters, and beyond that a star for each character but the last four.
  // Ten characters give six stars and 6789.
  for (const auto& c : std::vector<Case>{{"", ""}, {"abc", "****"}, {"abcd", "****"}, {"0123456789", "******6789"}}) {
    Value("MS_ENTRA_CLIENT_SECRET", c.secret);
    view = service_->GetMicrosoftEntraConfig(ctx_);
    ASSERT_TRUE(view.has_value() && view->has_value());
    EXPECT_EQ((*view)->ClientSecretMasked, c.want) << c.secret;
    EXPECT_EQ((*view)->TenantID, "");
  }
  Value("MS_ENTRA_SCOPES", " a, ,b,a ");
  Value("MS_ENTRA_TENANT_ID", "t");
  Value("MS_ENTRA_CLIENT_ID", "c");
  load = service_->LoadMicrosoftEntraRuntimeConfig(ctx_);
  ASSERT_TRUE(load.has_value()) << load.error().Message();
  // Blanks are trimmed and empty parts dropped, but the second "a" stays: loading does not remove
  // repeats, as storing through the service does. The secret is still the plain one from the
  // loop's last case.
  EXPECT_EQ(load->Scopes, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(MasterSettingsServiceTest, TheLoginCodeSwitchIsOnUnlessFalse) {
  EXPECT_TRUE(service_->IsLoginEmailOTPEnabled(ctx_).first);
  struct Case {
    std::string value;
    bool want;
  };
  // Only a recognised form of false turns the switch off, with case and outer blanks ignored. Any
  // other text, even "no", leaves it on, so a typing error cannot disable the login code.
  for (const auto& c : std::vector<Case>{{"", true},
                                         {"yes", true},
                                         {"no", true},
                                         {"1", true},
                                         {"false", false},
                                         {" FALSE ", false},
                                         {"0", false},
                                         {"f", false},
                                         {"False", false}}) {
    Value("AUTH_LOGIN_EMAIL_OTP_ENABLED", c.value);
    auto [on, err] = service_->IsLoginEmailOTPEnabled(ctx_);
    EXPECT_EQ(on, c.want) << c.value;
    EXPECT_FALSE(err.has_value());
  }
  // With the table gone the lookup itself fails. The switch then reads as on and the error is
  // returned beside it, so a caller that looks only at the first value keeps the login code.
  Sql("DROP TABLE master_setting_values");
  auto [on, err] = service_->IsLoginEmailOTPEnabled(ctx_);
  EXPECT_TRUE(on);
  EXPECT_TRUE(err.has_value());
}

TEST_F(MasterSettingsServiceTest, TheSeedFillsOnlyMissingOrBlankKeys) {
  const kernel::config::MicrosoftSSOConfig file{.TenantID = "file-tenant",
                                        .ClientID = "file-client",
                                        .ClientSecret = "file-secret",
                                        .RedirectURL = "https://hems.example/cb",
                                        .Authority = "https://login.example",
                                        .Scopes = {"openid", " profile "}};
  Value("MS_ENTRA_REDIRECT_URL", "https://kept.example/cb");
  Value("MS_ENTRA_AUTHORITY", "https://kept.example/");
  // A row that holds only blanks counts as missing, so this one is filled from the file while the
  // two above keep their values.
  Value("MS_ENTRA_SCOPES", " ");
  ASSERT_TRUE(service_->SeedMicrosoftEntraConfigIfMissing(ctx_, file).has_value());
  EXPECT_EQ(Stored("MS_ENTRA_REDIRECT_URL"), "https://kept.example/cb");
  EXPECT_EQ(Stored("MS_ENTRA_AUTHORITY"), "https://kept.example/");
  EXPECT_EQ(Stored("MS_ENTRA_SCOPES"), "openid,profile");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM master_setting_values WHERE setting_key = 'MS_ENTRA_SCOPES' AND "
                  "created_by IS NULL AND updated_by IS NULL"),
            1);
  // Still three rows: tenant, client and secret are set in the file too, but the seed does not
  // copy them into the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM master_setting_values"), 3);

  // All present: nothing is written.
  TakeStatements();
  ASSERT_TRUE(service_->SeedMicrosoftEntraConfigIfMissing(ctx_, file).has_value());
  for (const auto& s : TakeStatements()) EXPECT_EQ(s.find("INSERT"), std::string::npos) << s;

  // A file without a redirect address fails whatever the table holds.
  auto bad = file;
  // The table still holds a good redirect address at this point, so the error shows that the
  // file's values are checked before it matters which keys are missing.
  bad.RedirectURL = "";
  auto done = service_->SeedMicrosoftEntraConfigIfMissing(ctx_, bad);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "MS_ENTRA_REDIRECT_URL is required");
}

}  // namespace
