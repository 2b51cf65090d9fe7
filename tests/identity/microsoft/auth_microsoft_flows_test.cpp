// The Microsoft sign-in flows of the identity service, on MariaDB and against
// the local OpenID provider stand-in: the state records and authorize
// addresses of the Begin operations, the one-callback rule of the Complete
// operations, and the one-use re-authentication tokens.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <boost/json.hpp>
#include <map>
#include <thread>

#include "identity/store/token_store.hpp"
#include "identity/microsoft/microsoft_auth_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using identity::Id;
using identity::MicrosoftAuthStart;

// Extends the Microsoft fixture with helpers that run half or all of a Begin/Complete pair and
// look at what the store keeps. The service, store, clock, provider, user and code counter used
// here are all inherited. A state or token is looked up by its hashed key, so a test needs the raw
// value to find its record.
class MicrosoftFlowsTest : public mstest::MicrosoftAuthTest {
 protected:
  // The query parameters of an address, decoded.
  static std::map<std::string, std::string> Query(const std::string& url) { return oidctest::QueryOf(url); }

  // The stored record of a state, read the way the database holds it.
  std::optional<boost::json::object> Record(const std::string& state) {
    // Get answers in two layers: the outer result tells whether the store worked, the inner
    // optional whether the key exists. Reading does not use the state up, so a test can look
    // before it completes the flow.
    auto v = store_->Get(ctx_, identity::HashedTokenKey(identity::kSSOStateKeyPrefix, state));
    EXPECT_TRUE(v.has_value());
    // A missing record is not a failure here, and the caller decides what it means; a store error
    // has already failed the expectation above.
    if (!v || !v->has_value()) return std::nullopt;
    // This works for records that are JSON objects. The plain "1" record stored in a later test
    // cannot be read this way.
    return boost::json::parse(std::string((*v)->begin(), (*v)->end())).as_object();
  }

  // Unwraps the result of a Begin call. On an error the test is marked failed and goes on with an
  // empty state and address, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  MicrosoftAuthStart Begin(kernel::Result<MicrosoftAuthStart> r) {
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : MicrosoftAuthStart{};
  }

  // A code whose ID token names sub and e-mail.
  std::string Code(const std::string& sub, const std::string& email = "crew@base.test") {
    // The counter goes up before each use, giving flow-code-1, flow-code-2 and so on, so two codes
    // of one test never share claims at the provider.
    const std::string code = "flow-code-" + std::to_string(++codes_);
    idp_.AddCode(code, idp_.Claims(sub, email));
    return code;
  }

  // A re-authentication token of user_ (linked with sub-1) for purpose.
  std::string ReauthToken(std::string_view purpose) {
    // The link is made only while it is absent, so a test can ask for several tokens in a row. A
    // failed lookup counts as not linked.
    if (!auth_->IsSSOLinked(ctx_, user_.id).value_or(false)) Identity(user_.id, "sub-1");
    auto start = Begin(auth_->BeginMicrosoftReauth(ctx_, user_.id, purpose));
    // Runs the whole flow with the account just linked, since the completion refuses a subject
    // that is not the user's own.
    auto grant = auth_->CompleteMicrosoftReauth(ctx_, Code("sub-1"), start.state);
    EXPECT_TRUE(grant.has_value()) << grant.error().Message();
    return grant ? grant->token : "";
  }

  // Looks without consuming, which lets a test tell a refused token that is still stored from one
  // that is gone. A store error also reads as false.
  bool ReauthTokenStored(const std::string& token) {
    auto v = store_->Get(ctx_, identity::HashedTokenKey(identity::kMicrosoftReauthKeyPrefix, token));
    return v && v->has_value();
  }
};

TEST_F(MicrosoftFlowsTest, BeginStoresTheRecordAndGivesTheAddressWithPKCEAndThePrompt) {
  // An empty user_id or purpose means that the record must not have that field at all. The Begin
  // calls run while the array is built, so all five states are stored before the first check.
  struct Case {
    std::string name;
    MicrosoftAuthStart start;
    std::string flow, prompt, user_id, purpose;
  } cases[] = {
      {"login", Begin(auth_->BeginMicrosoftLogin(ctx_)), "login", "select_account", "", ""},
      {"session check", Begin(auth_->BeginMicrosoftSessionCheck(ctx_)), "login_check", "none", "", ""},
      {"strict check", Begin(auth_->BeginMicrosoftSessionCheckStrict(ctx_)), "login_check_strict", "none", "", ""},
      {"link", Begin(auth_->BeginMicrosoftLink(ctx_, user_.id)), "link", "select_account", user_.id.ToString(), ""},
      {"reauth", Begin(auth_->BeginMicrosoftReauth(ctx_, user_.id, "pin_reset_request")), "reauth", "select_account",
       user_.id.ToString(), "pin_reset_request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.start.state.size(), 43u) << c.name;
    // Query returns a map, and operator[] gives an empty string for a missing parameter, so an
    // absent one fails its comparison instead of throwing.
    auto q = Query(c.start.url);
    EXPECT_EQ(q["state"], c.start.state) << c.name;
    EXPECT_EQ(q["prompt"], c.prompt) << c.name;
    EXPECT_EQ(q["code_challenge_method"], "S256") << c.name;
    EXPECT_EQ(q["client_id"], "client-1") << c.name;
    EXPECT_TRUE(c.start.url.starts_with(idp_.Authority() + "tenant-a/oauth2/v2.0/authorize?")) << c.start.url;
    // Keys sorted after the parameters were added.
    EXPECT_LT(c.start.url.find("code_challenge="), c.start.url.find("prompt=")) << c.start.url;

    auto record = Record(c.start.state);
    // Must stop the test here, as the lines below dereference the optional.
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->at("flow").as_string(), c.flow) << c.name;
    EXPECT_EQ(record->contains("user_id"), !c.user_id.empty()) << c.name;
    if (!c.user_id.empty()) {
      EXPECT_EQ(record->at("user_id").as_string(), c.user_id) << c.name;
    }
    EXPECT_EQ(record->contains("purpose"), !c.purpose.empty()) << c.name;
    const std::string verifier(record->at("code_verifier").as_string());
    EXPECT_EQ(verifier.size(), 86u) << c.name;
    // Recomputing the challenge from the stored verifier ties the address to the record: the
    // browser carries the challenge, while the verifier stays in the store until the code is
    // exchanged.
    EXPECT_EQ(q["code_challenge"], identity::microsoftPKCEChallengeS256(verifier)) << c.name;
    // Boost.JSON objects keep insertion order, so begin() is the first key of the stored text.
    EXPECT_EQ(record->begin()->key(), "flow") << c.name;  // the flow first
  }

  // The table holds the states' digests only.
  auto rows = pool_->Query(ctx_, "SELECT store_key FROM auth_runtime_tokens");
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) {
    for (const auto& c : cases) EXPECT_EQ(row.Get<std::string>(0).find(c.start.state), std::string::npos);
  }

  EXPECT_TRUE(auth_->BeginMicrosoftLink(ctx_, Id()).error().Is(identity::ErrUserNotFound()));
  // Purposes are matched with regard to case: the upper-case spelling of a valid purpose is
  // refused just like an unknown or empty one.
  for (std::string_view purpose : {"PIN_RESET_REQUEST", "other", ""}) {
    EXPECT_TRUE(auth_->BeginMicrosoftReauth(ctx_, user_.id, purpose).error().Is(identity::ErrInvalidToken()))
        << purpose;
  }
}

TEST_F(MicrosoftFlowsTest, IncompleteSettingsGiveNoAddressAndStoreNothing) {
  auto cfg = idp_.Config();
  // A redirect address of blanks counts as not set.
  cfg.RedirectURL = " ";
  auto incomplete = Service(
      std::make_shared<identity::MicrosoftSSOClient>(cfg, std::make_shared<core::outbound::HTTPClient>(10s), nullptr));
  EXPECT_EQ(incomplete->BeginMicrosoftLogin(ctx_).error().Message(), "sso not configured");
  // A service built without any client gives the same message as one whose client lacks a setting.
  EXPECT_EQ(Service(nullptr)->BeginMicrosoftLink(ctx_, user_.id).error().Message(), "sso not configured");
  auto rows = pool_->Query(ctx_, "SELECT COUNT(*) FROM auth_runtime_tokens");
  ASSERT_TRUE(rows.has_value());
  // Nothing else in this test begins a flow, so a single row would mean that a refused Begin had
  // already written its state.
  EXPECT_EQ((*rows)[0].Get<std::int64_t>(0), 0);
}

TEST_F(MicrosoftFlowsTest, AStateServesOneCallbackOfItsOwnFlow) {
  // A login callback with a link flow's state fails and leaves the state.
  auto link = Begin(auth_->BeginMicrosoftLink(ctx_, user_.id));
  // The flow is compared before the state is taken. If the order were reversed, a callback at the
  // wrong endpoint would destroy a link flow still in progress.
  EXPECT_TRUE(
      auth_->CompleteMicrosoftLogin(ctx_, Code("sub-1"), link.state).error().Is(identity::ErrInvalidSSOState()));
  // Asking for the mode leaves the state in place, as the completion that follows shows.
  EXPECT_EQ(auth_->MicrosoftStateMode(ctx_, link.state).value_or(""), "link");
  auto linked = auth_->CompleteMicrosoftLink(ctx_, Code("sub-1"), link.state);
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(linked->user_id, user_.id);
  // A fresh code is used, so the refusal comes from the spent state and not from a spent code.
  EXPECT_TRUE(auth_->CompleteMicrosoftLink(ctx_, Code("sub-1"), link.state).error().Is(identity::ErrInvalidSSOState()));

  // A state whose completion failed is gone as well.
  auto login = Begin(auth_->BeginMicrosoftLogin(ctx_));
  // The state is taken before the code is exchanged, so a failed exchange does not give it back;
  // the next call has a good code and is still refused.
  EXPECT_FALSE(auth_->CompleteMicrosoftLogin(ctx_, "unknown-code", login.state).has_value());
  EXPECT_TRUE(
      auth_->CompleteMicrosoftLogin(ctx_, Code("sub-1"), login.state).error().Is(identity::ErrInvalidSSOState()));

  // The verifier of the state reaches the token endpoint.
  auto check = Begin(auth_->BeginMicrosoftSessionCheck(ctx_));
  // The verifier has to be read now, because the completion removes the record. The session
  // check's state is also accepted by the login completion.
  const std::string verifier(Record(check.state)->at("code_verifier").as_string());
  ASSERT_TRUE(auth_->CompleteMicrosoftLogin(ctx_, Code("sub-1"), check.state).has_value());
  EXPECT_EQ(idp_.TokenRequests().back().at("code_verifier"), verifier);

  // States of older releases ("1") complete as a login without verifier.
  ASSERT_TRUE(store_
                  ->Set(ctx_, identity::HashedTokenKey(identity::kSSOStateKeyPrefix, "old-state"),
                        identity::TokenValue{'1'}, 0ns)
                  .has_value());
  // Blanks around the state are cut before hashing; otherwise the key would differ from the one
  // stored for "old-state".
  ASSERT_TRUE(auth_->CompleteMicrosoftLogin(ctx_, Code("sub-1"), " old-state ").has_value());
  EXPECT_FALSE(idp_.TokenRequests().back().contains("code_verifier"));

  // Unknown and undecodable states.
  ASSERT_TRUE(store_
                  ->Set(ctx_, identity::HashedTokenKey(identity::kSSOStateKeyPrefix, "junk"),
                        identity::TokenValue{'{', '}'}, 0ns)
                  .has_value());
  // The "{}" record is valid JSON but names no flow, and it gets the same error as a state that
  // was never stored.
  for (std::string_view state : {"junk", "never-issued", " "}) {
    EXPECT_TRUE(auth_->loadMicrosoftStatePayload(ctx_, state).error().Is(identity::ErrInvalidSSOState())) << state;
  }
}

TEST_F(MicrosoftFlowsTest, OfTwoParallelCallbacksWithOneStateOneGoesOn) {
  for (int round = 0; round < 3; ++round) {
    auto start = Begin(auth_->BeginMicrosoftLogin(ctx_));
    const std::string code = Code("sub-1");
    // Errors other than the invalid state are counted in neither number, so 1 and 3 together
    // account for all four threads.
    std::atomic<int> succeeded{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // The threads share the code and the state by reference, but each call gets a context of
        // its own instead of ctx_.
        auto got = auth_->CompleteMicrosoftLogin(kernel::Context::Background(), code, start.state);
        if (got) ++succeeded;
        if (!got && got.error().Is(identity::ErrInvalidSSOState())) ++refused;
      });
    }
    // Joining comes first, since the threads refer to locals of this round and the counts are
    // final only afterwards.
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1) << round;
    EXPECT_EQ(refused.load(), 3) << round;
  }
}

TEST_F(MicrosoftFlowsTest, ReauthenticationNeedsTheStatesOwnMicrosoftAccount) {
  auto other = NewAccount(*auth_, "other@base.test", "pw");
  // Both accounts are linked, so the first refusal below is about a subject that belongs to
  // another user, while sub-x belongs to nobody.
  Identity(other.id, "sub-other");
  Identity(user_.id, "sub-1");

  auto start = Begin(auth_->BeginMicrosoftReauth(ctx_, user_.id, "pin_reset_request"));
  EXPECT_TRUE(auth_->CompleteMicrosoftReauth(ctx_, Code("sub-other", "other@base.test"), start.state)
                  .error()
                  .Is(identity::ErrInvalidSSOReauth()));
  auto unlinked = Begin(auth_->BeginMicrosoftReauth(ctx_, user_.id, "pin_reset_request"));
  EXPECT_TRUE(
      auth_->CompleteMicrosoftReauth(ctx_, Code("sub-x"), unlinked.state).error().Is(identity::ErrInvalidSSOReauth()));
  auto login = Begin(auth_->BeginMicrosoftLogin(ctx_));
  // The Microsoft account is the right one here and only the flow differs, hence the state error
  // instead of the re-authentication error.
  EXPECT_TRUE(
      auth_->CompleteMicrosoftReauth(ctx_, Code("sub-1"), login.state).error().Is(identity::ErrInvalidSSOState()));

  // Taken just before the successful run; the later comparison looks at whether tokens exist, not
  // at their content.
  const auto before = StoredTokens(user_.id);
  auto ok = Begin(auth_->BeginMicrosoftReauth(ctx_, user_.id, "pin_reset_request"));
  auto grant = auth_->CompleteMicrosoftReauth(ctx_, Code("sub-1"), ok.state);
  ASSERT_TRUE(grant.has_value()) << grant.error().Message();
  EXPECT_EQ(grant->token.size(), 43u);
  EXPECT_EQ(grant->purpose, "pin_reset_request");
  EXPECT_EQ(StoredTokens(user_.id).has_value(), before.has_value());  // the tokens of a reauth are not kept
  EXPECT_TRUE(ReauthTokenStored(grant->token));
}

TEST_F(MicrosoftFlowsTest, ReauthTokensAreUsedUpByTheFirstAttempt) {
  struct Case {
    std::string name;
    std::string issued_for;
    std::vector<std::string> purposes;
    bool passes;
  } cases[] = {
      {"its own purpose", "pin_reset_request", {" pin_reset_request "}, true},
      {"a list holding its purpose", "pin_reset_request", {"pin_reset_confirm", "pin_reset_request"}, true},
      {"another purpose", "pin_reset_request", {"pin_reset_confirm"}, false},
      {"no purpose", "pin_reset_confirm", {}, false},
  };
  for (const auto& c : cases) {
    const std::string token = ReauthToken(c.issued_for);
    // Purposes are trimmed and one match in the list is enough: a token for pin_reset_request
    // passes with {pin_reset_confirm, pin_reset_request} but not with {pin_reset_confirm} alone.
    auto got = auth_->consumeMicrosoftReauthTokenForPurposes(ctx_, c.purposes, token);
    EXPECT_EQ(got.has_value(), c.passes) << c.name;
    if (got) {
      EXPECT_EQ(*got, user_.id) << c.name;
    } else {
      EXPECT_TRUE(got.error().Is(identity::ErrInvalidSSOReauth())) << c.name;
    }
    if (!c.purposes.empty()) {
      // This holds for the refused purpose too, so a caller cannot try one token against several
      // purposes in turn.
      EXPECT_FALSE(ReauthTokenStored(token)) << c.name;  // gone after any attempt
      EXPECT_FALSE(auth_->consumeMicrosoftReauthTokenForPurposes(ctx_, c.purposes, token).has_value()) << c.name;
    }
  }

  // A third value fails the call before the token is read.
  const std::string kept = ReauthToken("pin_reset_request");
  // The first purpose matches the token, yet the call fails, because the whole list must be valid
  // before the store is touched.
  EXPECT_FALSE(auth_->consumeMicrosoftReauthTokenForPurposes(ctx_, {"pin_reset_request", "PIN_RESET_REQUEST"}, kept)
                   .has_value());
  EXPECT_TRUE(ReauthTokenStored(kept));

  // The one-purpose form also names the user.
  auto other = NewAccount(*auth_, "other@base.test", "pw");
  // The token that survived the call above is spent here: the user is compared after the token is
  // taken, so naming the wrong user uses it up.
  EXPECT_FALSE(auth_->consumeMicrosoftReauthToken(ctx_, other.id, "pin_reset_request", kept).has_value());
  EXPECT_FALSE(ReauthTokenStored(kept));
  const std::string mine = ReauthToken("pin_reset_request");
  // The blanks around the token are cut before the lookup, so the next call, without them, names
  // the same spent token.
  EXPECT_TRUE(auth_->consumeMicrosoftReauthToken(ctx_, user_.id, "pin_reset_request", " " + mine + " ").has_value());
  EXPECT_FALSE(auth_->consumeMicrosoftReauthToken(ctx_, user_.id, "pin_reset_request", mine).has_value());

  // Without a configured state lifetime a token lives five minutes.
  const std::string late = ReauthToken("pin_reset_request");
  // One second past the five minutes, with no attempt made before, so age alone is the reason for
  // the refusal.
  clock_->Advance(5min + 1s);
  EXPECT_FALSE(auth_->consumeMicrosoftReauthToken(ctx_, user_.id, "pin_reset_request", late).has_value());
}

TEST_F(MicrosoftFlowsTest, StatesLiveTheirConfiguredLifetime) {
  // Unset: a state stays until it is used or cleared.
  auto kept = Begin(auth_->BeginMicrosoftLogin(ctx_));
  clock_->Advance(48h);
  EXPECT_EQ(auth_->MicrosoftStateMode(ctx_, kept.state).value_or(""), "login");
  // After 48 hours without a configured lifetime the state is still there, so clearing it is what
  // removes it.
  auth_->ClearMicrosoftState(ctx_, kept.state);
  EXPECT_FALSE(auth_->MicrosoftStateMode(ctx_, kept.state).has_value());

  auto cfg = SessionConfig();
  cfg.SSOStateTTL = 10min;
  // A second service with its own settings, driven by the same test clock.
  auto timed = Service(sso_, cfg);
  auto start = Begin(timed->BeginMicrosoftLogin(ctx_));
  clock_->Advance(9min);
  EXPECT_TRUE(timed->MicrosoftStateMode(ctx_, start.state).has_value());
  // The total is now 11 minutes against a lifetime of 10. The look at 9 minutes did not extend it,
  // and an expired state gives the same error as an unknown one.
  clock_->Advance(2min);
  EXPECT_TRUE(timed->MicrosoftStateMode(ctx_, start.state).error().Is(identity::ErrInvalidSSOState()));
}

TEST_F(MicrosoftFlowsTest, PINResetReauthenticationFindsItsUserByTheResetToken) {
  const std::string raw = "pin-reset-token-from-the-mail";
  std::array<std::uint8_t, 32> digest{};
  // The table holds the SHA-256 digest of the mailed token, so the row must be built from the same
  // bytes that the service will hash. The 32-byte array fits the digest exactly, and the length
  // output is not needed.
  EVP_Digest(raw.data(), raw.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  auto r = pool_->Exec(ctx_,
                       "INSERT INTO security_pin_reset_tokens (id, user_id, token_hash, expires_at, created_at, "
                       "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                       {kernel::uuidv7::MustNew(), user_.id, identity::Bytes(digest.begin(), digest.end()),
                        clock_->Now() + 1h, clock_->Now(), clock_->Now()});
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  // The caller passes no user: the row found through the token's digest supplies it. Blanks around
  // the token must be cut first, or the digest would not match.
  auto start = Begin(auth_->BeginMicrosoftPINResetReauth(ctx_, " " + raw + " "));
  auto record = Record(start.state);
  ASSERT_TRUE(record.has_value());
  // The operation sets this purpose itself, so the resulting grant serves the confirm step and not
  // a new reset request.
  EXPECT_EQ(record->at("purpose"), "pin_reset_confirm");
  EXPECT_EQ(record->at("user_id").as_string(), user_.id.ToString());
  // The reset token is not used up.
  EXPECT_TRUE(auth_->BeginMicrosoftPINResetReauth(ctx_, raw).has_value());

  for (std::string_view bad : {"", "  ", "another-token"}) {
    EXPECT_TRUE(auth_->BeginMicrosoftPINResetReauth(ctx_, bad).error().Is(identity::ErrInvalidResetLink())) << bad;
  }
  // The row expires after one hour, so the token that worked twice above is now refused with the
  // same error as an unknown one.
  clock_->Advance(2h);
  EXPECT_TRUE(auth_->BeginMicrosoftPINResetReauth(ctx_, raw).error().Is(identity::ErrInvalidResetLink()));
}

}  // namespace
