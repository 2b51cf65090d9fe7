// The helicopter service's detailed writes on a real database, with PIN
// action tokens of the real identity service: identifier normalisation and
// uniqueness, the AOG reason, the AOG PIN check in its sessions, the AOG
// rule, the refusals' order and the failures' texts; and the helicopter
// lookup of the file manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helicopter_fixture.hpp"
#include "identity/pin/pin_actions.hpp"

namespace {

using fleet::Helicopter;
using fleet::HelicopterCreateInput;
using fleet::HelicopterUpdateInput;
using fleet::HelicopterWriteError;
using kernel::Id;

constexpr const char* kPIN = "246810";

// The refusal of a write, or a failure of the test.
const HelicopterWriteError& Refusal(const kernel::Result<fleet::HelicopterWriteResult>& r) {
  static const HelicopterWriteError none(0, "", "");
  EXPECT_FALSE(r.has_value());
  if (r) return none;
  const auto* e = r.error().As<HelicopterWriteError>();
  EXPECT_NE(e, nullptr) << r.error().Message();
  return e ? *e : none;
}

void ExpectRefusal(const kernel::Result<fleet::HelicopterWriteResult>& r, int status, std::string_view title,
                   std::string_view detail, std::string_view pointer = {}) {
  const auto& e = Refusal(r);
  EXPECT_EQ(e.Status(), status);
  EXPECT_EQ(e.Title(), title);
  EXPECT_EQ(e.Detail(), detail);
  EXPECT_EQ(e.Pointer(), pointer);
}

void ExpectPINRequired(const kernel::Result<fleet::HelicopterWriteResult>& r) {
  ExpectRefusal(r, 202, "PIN verification required", "valid PIN action token is required",
                "/headers/X-PIN-Verification-Token");
}

void ExpectReasonRequired(const kernel::Result<fleet::HelicopterWriteResult>& r) {
  ExpectRefusal(r, 422, "AOG reason required", "AOG reason must be provided when AOG is active (`aog=true`).",
                "/data/attributes/aog_reason");
}

// Counts the checks; every token passes.
class CountingVerifier final : public fleet::HelicopterPINVerifier {
 public:
  kernel::Result<void> ConsumeSecurityPINActionToken(const kernel::Context&, const Id&, std::string_view action,
                                                     std::string_view) const override {
    ++calls;
    last_action = std::string(action);
    return {};
  }
  mutable int calls = 0;
  mutable std::string last_action;
};

// The store with one operation made to fail or lie.
class FaultyRepository final : public fleet::helicopter::Repository {
 public:
  explicit FaultyRepository(std::shared_ptr<fleet::helicopter::Repository> real) : real_(std::move(real)) {}
  bool identifiers_free = false;  // the probe misses every clash
  bool read_fails = false;

  kernel::Result<void> Create(const kernel::Context& ctx, Helicopter& h) override { return real_->Create(ctx, h); }
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override { return real_->Delete(ctx, id); }
  kernel::Result<bool> ExistsByIdentifier(const kernel::Context& ctx, std::string_view identifier,
                                          const Id& exclude) override {
    if (identifiers_free) return false;
    return real_->ExistsByIdentifier(ctx, identifier, exclude);
  }
  kernel::Result<std::optional<Helicopter>> GetByID(const kernel::Context& ctx, const Id& id) override {
    if (read_fails) return kernel::Fail("read-back refused");
    return real_->GetByID(ctx, id);
  }
  kernel::Result<fleet::BookedHelicopters> InUseByAircraftIDs(const kernel::Context& ctx,
                                                              const std::vector<Id>& ids) override {
    return real_->InUseByAircraftIDs(ctx, ids);
  }
  kernel::Result<bool> IsInUse(const kernel::Context& ctx, const Id& id) override { return real_->IsInUse(ctx, id); }
  kernel::Result<fleet::HelicopterPage> List(const kernel::Context& ctx,
                                             const fleet::helicopter::ListQuery& query) override {
    return real_->List(ctx, query);
  }
  kernel::Result<fleet::ReportNumber> NextReportNumber(const kernel::Context& ctx, const Id& id) override {
    return real_->NextReportNumber(ctx, id);
  }
  kernel::Result<void> Update(const kernel::Context& ctx, Helicopter& h) override { return real_->Update(ctx, h); }

 private:
  std::shared_ptr<fleet::helicopter::Repository> real_;
};

class HelicopterWriteTest : public fleettest::HelicopterTest {
 protected:
  void SetUp() override {
    HelicopterTest::SetUp();
    accounts_ = std::make_unique<testauth::Accounts>(pool_);
    pilot_ = accounts_->SignIn(accounts_->User("pilot@x.test"));
    auto pin = accounts_->Service()->SetSecurityPIN(ctx_, pilot_.user.id, kPIN);
    ASSERT_TRUE(pin.has_value()) << pin.error().Message();
    verifier_ = fleet::NewHelicopterPINVerifier(accounts_->Service());
  }

  // A PIN action token of the AOG action issued in the session of who.
  std::string AOGToken(const testauth::SignedIn& who) {
    auto* auth = accounts_->Service();
    auto session = auth->ParseAccessTokenSessionID(ctx_, who.tokens.access_token);
    EXPECT_TRUE(session.has_value()) << session.error().Message();
    auto token = auth->VerifySecurityPINForActionInSession(ctx_, who.user.id, kPIN, identity::kHelicopterAOGPINAction,
                                                           session ? *session : "");
    EXPECT_TRUE(token.has_value()) << token.error().Message();
    return token ? *token : "";
  }

  // A create of the signed-in pilot; adjust changes the input.
  HelicopterCreateInput Input(std::string identifier) const {
    return {.Designation = " Christoph 1 ",
            .Identifier = std::move(identifier),
            .Type = " EC135 ",
            .IsActive = true,
            .ActorUserID = pilot_.user.id,
            .PINVerifier = verifier_.get(),
            .AccessToken = pilot_.tokens.access_token};
  }
  HelicopterUpdateInput Change(const Id& id) const {
    return {.ID = id,
            .ActorUserID = pilot_.user.id,
            .PINVerifier = verifier_.get(),
            .AccessToken = pilot_.tokens.access_token};
  }

  std::unique_ptr<testauth::Accounts> accounts_;
  testauth::SignedIn pilot_;
  std::shared_ptr<fleet::HelicopterPINSessionVerifier> verifier_;
};

TEST_F(HelicopterWriteTest, IdentifierIsStoredTrimmedUpperCaseAndUnique) {
  auto created = service_->CreateDetailed(ctx_, Input(" abc-1 "));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->Row.identifier, "ABC-1");
  EXPECT_EQ(created->Row.designation, "Christoph 1");
  EXPECT_EQ(created->Row.type, "EC135");
  EXPECT_EQ(created->Row.created_by, pilot_.user.id);
  EXPECT_EQ(created->Row.created_by_name, "First Last");
  EXPECT_FALSE(created->IsInUse);
  EXPECT_TRUE(created->PreviousFotoAttachmentID.Empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters WHERE identifier = 'ABC-1'"), 1);

  ExpectRefusal(service_->CreateDetailed(ctx_, Input("abc-1")), 409, "Conflict", "Serial number already exists",
                "/data/attributes/identifier");

  // Its own identifier in other case is no clash; another's is.
  auto own = Change(created->Row.id);
  own.Identifier = "  Abc-1 ";
  auto updated = service_->UpdateDetailed(ctx_, own);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->Row.identifier, "ABC-1");
  auto other = service_->CreateDetailed(ctx_, Input("XYZ-2"));
  ASSERT_TRUE(other.has_value());
  auto steal = Change(other->Row.id);
  steal.Identifier = "abc-1";
  ExpectRefusal(service_->UpdateDetailed(ctx_, steal), 409, "Conflict", "Serial number already exists",
                "/data/attributes/identifier");
}

TEST_F(HelicopterWriteTest, RequiredTextsAndIdsAreRefusedInTheirOrder) {
  for (auto adjust : std::vector<std::function<void(HelicopterCreateInput&)>>{[](auto& in) { in.Designation = "  "; },
                                                                              [](auto& in) { in.Identifier = " "; },
                                                                              [](auto& in) { in.Type = ""; }}) {
    auto in = Input("REQ-1");
    adjust(in);
    ExpectRefusal(service_->CreateDetailed(ctx_, in), 422, "Validation error",
                  "designation, identifier, and type are required", "/data/attributes");
  }
  auto created = service_->CreateDetailed(ctx_, Input("REQ-1"));
  ASSERT_TRUE(created.has_value());
  for (const char* name : {"designation", "identifier", "type"}) {
    auto in = Change(created->Row.id);
    if (name == std::string_view("designation")) in.Designation = " ";
    if (name == std::string_view("identifier")) in.Identifier = "";
    if (name == std::string_view("type")) in.Type = "\t";
    ExpectRefusal(service_->UpdateDetailed(ctx_, in), 422, "Validation error", std::string(name) + " cannot be empty",
                  std::string("/data/attributes/") + name);
  }
  ExpectRefusal(service_->UpdateDetailed(ctx_, Change(Id())), 422, "Validation error", "id is invalid UUID",
                "/path/id");
  ExpectRefusal(service_->UpdateDetailed(ctx_, Change(kernel::uuidv7::MustNew())), 404, "Not found",
                "helicopter not found");

  fleet::HelicopterService unconfigured(nullptr);
  ExpectRefusal(unconfigured.CreateDetailed(ctx_, Input("X")), 500, "Create failed",
                "helicopter service is not configured");
  ExpectRefusal(unconfigured.UpdateDetailed(ctx_, Change(created->Row.id)), 500, "Update failed",
                "helicopter service is not configured");
}

TEST_F(HelicopterWriteTest, AOGNeedsAReasonBeforeThePINCheck) {
  CountingVerifier counting;
  auto in = Input("AOG-1");
  in.AirOnGround = true;
  in.AOGReason = "   ";
  in.PINVerifier = &counting;
  ExpectReasonRequired(service_->CreateDetailed(ctx_, in));
  EXPECT_EQ(counting.calls, 0);

  in.AOGReason = " gearbox ";
  auto created = service_->CreateDetailed(ctx_, in);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(counting.last_action, identity::kHelicopterAOGPINAction);
  EXPECT_EQ(created->Row.aog_reason, "gearbox");
  EXPECT_FALSE(created->Row.is_active);

  // Without AOG no token is asked for, and a reason given is kept.
  auto plain = Input("PLAIN-1");
  plain.AOGReason = " old reason ";
  plain.PINVerifier = &counting;
  auto stored = service_->CreateDetailed(ctx_, plain);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(stored->Row.aog_reason, "old reason");
  EXPECT_TRUE(stored->Row.is_active);
}

TEST_F(HelicopterWriteTest, AnAOGCreateConsumesAFreshTokenOfItsSessionOnce) {
  auto in = Input("AOG-1");
  in.AirOnGround = true;
  in.AOGReason = "gearbox";
  ExpectPINRequired(service_->CreateDetailed(ctx_, in));  // no token
  in.PINToken = "not-a-token";
  ExpectPINRequired(service_->CreateDetailed(ctx_, in));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters"), 0);

  in.PINToken = AOGToken(pilot_);
  auto created = service_->CreateDetailed(ctx_, in);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_FALSE(created->Row.is_active);
  EXPECT_TRUE(created->Row.air_on_ground);
  EXPECT_EQ(created->Row.DeriveStatus({.IsBook = true, .IsMCF = true}), "aog");

  // The same token again.
  auto again = Input("AOG-2");
  again.AirOnGround = true;
  again.AOGReason = "gearbox";
  again.PINToken = in.PINToken;
  ExpectPINRequired(service_->CreateDetailed(ctx_, again));

  // A token of another session of the same user.
  const auto other_session = accounts_->SignIn(pilot_.user, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");
  again.PINToken = AOGToken(other_session);
  ExpectPINRequired(service_->CreateDetailed(ctx_, again));
  // ... which its own session may still use.
  again.AccessToken = other_session.tokens.access_token;
  EXPECT_TRUE(service_->CreateDetailed(ctx_, again).has_value());
}

TEST_F(HelicopterWriteTest, ThePINCheckRefusesWithoutVerifierActorOrAValidAccessToken) {
  auto in = Input("AOG-1");
  in.AirOnGround = true;
  in.AOGReason = "gearbox";
  in.PINToken = AOGToken(pilot_);
  auto no_verifier = in;
  no_verifier.PINVerifier = nullptr;
  ExpectRefusal(service_->CreateDetailed(ctx_, no_verifier), 401, "Unauthorized", "auth service not configured");
  auto no_actor = in;
  no_actor.ActorUserID = Id();
  ExpectRefusal(service_->CreateDetailed(ctx_, no_actor), 401, "Unauthorized", "missing auth context");
  auto bad_access = in;
  bad_access.AccessToken = "forged";
  ExpectRefusal(service_->CreateDetailed(ctx_, bad_access), 401, "Unauthorized", "invalid or expired token");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters"), 0);
  // None of these used the token up.
  EXPECT_TRUE(service_->CreateDetailed(ctx_, in).has_value());
}

TEST_F(HelicopterWriteTest, UpdatesNeedATokenOnlyWhenTheAOGFlagChanges) {
  auto created = service_->CreateDetailed(ctx_, Input("HEL-1"));
  ASSERT_TRUE(created.has_value());
  const Id id = created->Row.id;

  auto unchanged = Change(id);
  unchanged.AirOnGround = false;
  unchanged.Engine1 = "  ";
  ASSERT_TRUE(service_->UpdateDetailed(ctx_, unchanged).has_value());

  auto ground = Change(id);
  ground.AirOnGround = true;
  ground.AOGReason = " rotor ";
  ground.IsActive = true;
  ExpectPINRequired(service_->UpdateDetailed(ctx_, ground));
  EXPECT_FALSE(Reload(id).air_on_ground);
  ground.PINToken = AOGToken(pilot_);
  auto grounded = service_->UpdateDetailed(ctx_, ground);
  ASSERT_TRUE(grounded.has_value()) << grounded.error().Message();
  EXPECT_TRUE(grounded->Row.air_on_ground);
  EXPECT_FALSE(grounded->Row.is_active);  // active requested, stored inactive
  EXPECT_EQ(grounded->Row.aog_reason, "rotor");

  // Sending the flag as stored needs no token.
  auto same = Change(id);
  same.AirOnGround = true;
  same.Note = "still grounded";
  ASSERT_TRUE(service_->UpdateDetailed(ctx_, same).has_value());

  // Clearing needs one, and the helicopter stays inactive until asked.
  auto clear = Change(id);
  clear.AirOnGround = false;
  ExpectPINRequired(service_->UpdateDetailed(ctx_, clear));
  clear.PINToken = AOGToken(pilot_);
  auto cleared = service_->UpdateDetailed(ctx_, clear);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Message();
  EXPECT_FALSE(cleared->Row.air_on_ground);
  EXPECT_FALSE(cleared->Row.is_active);
  auto activate = Change(id);
  activate.IsActive = true;
  ASSERT_TRUE(service_->UpdateDetailed(ctx_, activate).has_value());
  EXPECT_TRUE(Reload(id).is_active);
}

TEST_F(HelicopterWriteTest, AnAOGRowWithoutAReasonRefusesEveryUpdate) {
  auto created = service_->CreateDetailed(ctx_, Input("HEL-1"));
  ASSERT_TRUE(created.has_value());
  Sql("UPDATE helicopters SET air_on_ground = 1, is_active = 0, aog_reason = ''");
  auto note = Change(created->Row.id);
  note.Note = "only the note";
  ExpectReasonRequired(service_->UpdateDetailed(ctx_, note));
  EXPECT_EQ(Reload(created->Row.id).note, "");
}

TEST_F(HelicopterWriteTest, UpdateAppliesPresentAttributesAndReportsThePreviousPhoto) {
  auto in = Input("HEL-1");
  in.SortKey = 5;
  in.Engine1 = " Arriel ";
  in.Consumption = 12.25;
  auto created = service_->CreateDetailed(ctx_, in);
  ASSERT_TRUE(created.has_value());
  const Id id = created->Row.id;
  const auto other = accounts_->SignIn(accounts_->User("tech@x.test"));

  auto change = Change(id);
  change.ActorUserID = other.user.id;
  change.SortKey = {.Set = true, .Value = std::nullopt};
  change.Consumption = 0;
  change.TGB = true;
  change.UTCOffset = 2;
  change.Engine1 = " ";
  auto updated = service_->UpdateDetailed(ctx_, change);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  const Helicopter back = Reload(id);
  EXPECT_FALSE(back.sortkey.has_value());
  EXPECT_EQ(back.engine_1, "");
  EXPECT_DOUBLE_EQ(back.consumption_lt_min, 0);
  EXPECT_TRUE(back.tgb);
  EXPECT_EQ(back.utc_offset, 2);
  EXPECT_EQ(back.designation, "Christoph 1");  // absent: kept
  EXPECT_EQ(back.updated_by, other.user.id);
  EXPECT_EQ(back.created_by, pilot_.user.id);
  EXPECT_TRUE(updated->PreviousFotoAttachmentID.Empty());
}

TEST_F(HelicopterWriteTest, FailuresKeepTheSystemsTextsAndHideTheDatabases) {
  auto faulty = std::make_shared<FaultyRepository>(repo_);
  fleet::HelicopterService service(faulty);
  ASSERT_TRUE(service.CreateDetailed(ctx_, Input("DUP-1")).has_value());

  // A clash the probe missed (as in a race) fails on the unique index.
  faulty->identifiers_free = true;
  ExpectRefusal(service.CreateDetailed(ctx_, Input("DUP-1")), 400, "Create failed", "failed to create helicopter");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters"), 1);

  // A failed read-back answers the failure with the row stored.
  faulty->identifiers_free = false;
  faulty->read_fails = true;
  ExpectRefusal(service.CreateDetailed(ctx_, Input("NEW-1")), 400, "Create failed", "read-back refused");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters WHERE identifier = 'NEW-1'"), 1);
  ExpectRefusal(service.UpdateDetailed(ctx_, Change(kernel::uuidv7::MustNew())), 400, "Update failed",
                "read-back refused");

  // A token used by a write that failed afterwards stays used.
  faulty->read_fails = false;
  faulty->identifiers_free = true;
  auto aog = Input("DUP-1");
  aog.AirOnGround = true;
  aog.AOGReason = "gearbox";
  aog.PINToken = AOGToken(pilot_);
  ExpectRefusal(service.CreateDetailed(ctx_, aog), 400, "Create failed", "failed to create helicopter");
  aog.Identifier = "FREE-1";
  ExpectPINRequired(service.CreateDetailed(ctx_, aog));
}

TEST_F(HelicopterWriteTest, PlainWritesApplyTheAOGRule) {
  Helicopter h;
  h.designation = "Plain";
  h.identifier = "PLAIN";
  h.type = "EC135";
  h.air_on_ground = true;
  h.is_active = true;
  ASSERT_TRUE(service_->Create(ctx_, h).has_value());
  EXPECT_FALSE(Reload(h.id).is_active);
  h.is_active = true;
  ASSERT_TRUE(service_->Update(ctx_, h).has_value());
  EXPECT_FALSE(Reload(h.id).is_active);

  service_->ApplySortKeyPatch(&h, {.Set = true, .Value = 4});
  EXPECT_EQ(h.sortkey, 4);
  service_->ApplySortKeyPatch(&h, {.Set = false, .Value = 9});
  EXPECT_EQ(h.sortkey, 4);
  service_->ApplySortKeyPatch(&h, {.Set = true});
  EXPECT_FALSE(h.sortkey.has_value());
  service_->ApplySortKeyPatch(nullptr, {.Set = true, .Value = 1});
}

TEST_F(HelicopterWriteTest, TheFileManagerLooksHelicoptersUpByID) {
  auto created = service_->CreateDetailed(ctx_, Input("LOOK-1"));
  ASSERT_TRUE(created.has_value());
  auto lookup = fleet::NewHelicopterFileLookup(service_);
  auto found = lookup->GetByID(ctx_, created->Row.id);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->designation, "Christoph 1");
  auto missing = lookup->GetByID(ctx_, kernel::uuidv7::MustNew());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(HelicopterAOGPINAction, IsItsOwnVersion4UUID) {
  const std::string_view action = identity::kHelicopterAOGPINAction;
  EXPECT_EQ(identity::normalizeSensitiveAction(action), action);
  EXPECT_EQ(action[14], '4');
  EXPECT_EQ(fleet::HelicopterAOGPINAction(), action);
  for (std::string_view other : {identity::kTOTPResetPINAction, identity::kWebAuthnResetPINAction}) {
    EXPECT_NE(action, other);
  }
  for (const char* key :
       {"helicopter.create", "helicopter.update", "helicopter.delete", "helicopter.report.generate"}) {
    EXPECT_NE(identity::PinActionForPermissionKey(key), action) << key;
  }
}

}  // namespace
