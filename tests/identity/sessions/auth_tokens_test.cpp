// Access and refresh tokens against MariaDB: the access check's refusals,
// rotation under concurrent refreshes, replay, lifetimes, the session version
// and the failure of issuing when the session cannot be recorded.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "identity/auth_fixture.hpp"
#include "identity/sessions/jwt.hpp"
#include "kernel/base64.hpp"

namespace {

using namespace std::chrono_literals;
using authtest::AuthServiceTest;
using identity::ErrInvalidToken;

// One fixed mobile user agent for the sign-ins, so a later Issue for the same user takes the
// mobile slot of an earlier one.
constexpr std::string_view kPhone =
    "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36";

// Decodes the middle part of a token without checking its signature, so the tests can read the
// claims and change them. The token must have its two dots and a JSON object between them.
boost::json::object Claims(std::string_view token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto raw = kernel::base64::DecodeURL(token.substr(first + 1, second - first - 1));
  return boost::json::parse(std::string(raw->begin(), raw->end())).as_object();
}

// Encodes text for use as a token part; the bytes are viewed in place, so the text must live until
// the call returns.
std::string B64(std::string_view text) {
  return kernel::base64::EncodeURL({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Signs changed claims anew. With the right secret the signature holds, and a refusal can then
// come only from the claims.
std::string Resign(const boost::json::object& claims, std::string_view secret) {
  return identity::jwt::SignHS256(claims, secret);
}

// One account and one service for each test. The tests take pairs from Issue, change or reuse
// them, and ask the service again; auth_ is replaced where a test needs other lifetimes.
class TokensTest : public AuthServiceTest {
 protected:
  void SetUp() override {
    AuthServiceTest::SetUp();
    auth_ = NewService();
    user_ = NewAccount(*auth_, "crew@base.test", "pw");
  }
  // Signs in from the phone without a hint. On failure the test is marked failed and the pair
  // comes back empty.
  identity::TokenPair Issue() {
    auto pair = auth_->IssueTokensWithClientAndDeviceType(ctx_, user_, kPhone, "203.0.113.7", "");
    EXPECT_TRUE(pair.has_value()) << pair.error().Message();
    return pair ? *pair : identity::TokenPair{};
  }
  // Checks the kind of error, not merely that there is one. A failed ASSERT leaves only this
  // helper, so the cases after it still run, and the text names the one that failed.
  void ExpectRefused(const kernel::Result<identity::Id>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_TRUE(r.error().Is(ErrInvalidToken())) << what << ": " << r.error().Message();
  }
  std::shared_ptr<identity::AuthService> auth_;
  identity::User user_;
};

TEST_F(TokensTest, AnIssuedPairCarriesTheClaimsAndPassesTheAccessCheck) {
  auto pair = Issue();
  auto access = Claims(pair.access_token);
  EXPECT_EQ(access.at("sub").as_string(), user_.id.ToString());
  EXPECT_EQ(access.at("type").as_string(), "access");
  // A user whose version was never raised counts as version 0.
  EXPECT_EQ(access.at("sv").as_int64(), 0);
  EXPECT_EQ(access.at("sid").as_string(), pair.session_id);
  EXPECT_EQ(access.at("exp").as_int64() - access.at("iat").as_int64(), 600);
  auto refresh = Claims(pair.refresh_token);
  EXPECT_EQ(refresh.at("type").as_string(), "refresh");
  EXPECT_EQ(refresh.at("jti").as_string().size(), 43u);
  // A session that is not long-lived leaves the ll claim out; it does not set it to false.
  EXPECT_FALSE(refresh.contains("ll"));
  EXPECT_EQ(pair.refresh_ttl, 24h);
  auto header = kernel::base64::DecodeURL(pair.access_token.substr(0, pair.access_token.find('.')));
  // The header is compared as text, so the order of its fields and the lack of spaces count too.
  EXPECT_EQ(std::string(header->begin(), header->end()), R"({"alg":"HS256","typ":"JWT"})");

  auto uid = auth_->ParseAccessToken(ctx_, pair.access_token);
  ASSERT_TRUE(uid.has_value()) << uid.error().Message();
  EXPECT_EQ(*uid, user_.id);
  EXPECT_EQ(*auth_->ParseAccessTokenSessionID(ctx_, pair.access_token), pair.session_id);
  auto how = auth_->GetSessionAuthContextFromAccessToken(ctx_, pair.access_token);
  EXPECT_EQ(how->method, "email");
  EXPECT_EQ(how->provider, "email");

  // A service without secrets shares the same store and accounts, yet must refuse both to read and
  // to issue, with an error that names the configuration and not the token.
  auto no_secret = identity::NewAuthService(repo_, roles_, store_, nullptr, {});
  EXPECT_EQ(no_secret->ParseAccessToken(ctx_, pair.access_token).error().Message(), "jwt secrets not configured");
  EXPECT_EQ(no_secret->IssueTokens(ctx_, user_).error().Message(), "jwt secrets not configured");
}

TEST_F(TokensTest, MalformedAndForeignTokensAreRefused) {
  auto pair = Issue();
  auto claims = Claims(pair.access_token);
  // The last dot ends the signed text; the signature starts behind it.
  const auto sig_at = pair.access_token.rfind('.');
  std::string tampered = pair.access_token;
  // Swaps a character inside the signature for another valid one, so the part still decodes and
  // only its value is wrong. The last character would not do: 43 characters hold 258 bits for a
  // 256-bit signature, so two of its bits carry nothing and a change could go unseen.
  tampered[sig_at + 5] = tampered[sig_at + 5] == 'A' ? 'B' : 'A';

  // Each use works on a copy of the valid claims and signs it with the real access secret, so the
  // one change made is the only reason for a refusal.
  auto with = [&](auto change) {
    auto c = claims;
    change(c);
    return Resign(c, "access-secret");
  };
  // The middle piece runs from the first dot up to the last, which gives the dot and the claims;
  // the closing dot then leaves an empty signature, the form of an unsigned token.
  auto none_header = B64(R"({"alg":"none","typ":"JWT"})") +
                     pair.access_token.substr(pair.access_token.find('.'), sig_at - pair.access_token.find('.')) + ".";
  // Only the header is replaced; claims and signature are those of the issued token.
  auto hs_other_header = B64(R"({"alg":"RS256","typ":"JWT"})") + pair.access_token.substr(pair.access_token.find('.'));

  // Covers the shape of the token, then its signature and algorithm, then single claims. The
  // unknown session is a well-formed id that was never stored, so the lookup itself has to refuse
  // it.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a token", "garbage"},
      {"four parts", pair.access_token + ".x"},
      {"tampered signature", tampered},
      {"alg none", none_header},
      {"alg outside HMAC", hs_other_header},
      {"refresh token as access token", pair.refresh_token},
      {"other secret", Resign(claims, "other")},
      {"wrong type", with([](auto& c) { c["type"] = "refresh"; })},
      {"sub not a uuid", with([](auto& c) { c["sub"] = "not-a-uuid"; })},
      {"sub a number", with([](auto& c) { c["sub"] = 7; })},
      {"no sid", with([](auto& c) { c.erase("sid"); })},
      {"unknown session", with([](auto& c) { c["sid"] = "0190c0de-0000-7000-8000-000000000000"; })},
      {"exp reached", with([&](auto& c) {
         // The expiry is set to the current second exactly: a token is no longer valid at its exp,
         // only before it.
         c["exp"] = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
       })},
      {"no exp", with([](auto& c) { c.erase("exp"); })},
      {"other session version", with([](auto& c) { c["sv"] = 1; })},
  };
  for (const auto& [what, token] : cases) ExpectRefused(auth_->ParseAccessToken(ctx_, token), what);

  // The sv claim: text is parsed, reals are cut toward zero, none reads 0.
  for (auto sv : {boost::json::value("0"), boost::json::value(0.9), boost::json::value(nullptr)}) {
    // The stored version is 0 and all three forms come to 0: the text "0", 0.9 cut to 0, and the
    // missing claim. Null stands for leaving the claim out.
    auto token = with([&](auto& c) {
      if (sv.is_null()) {
        c.erase("sv");
      } else {
        c["sv"] = sv;
      }
    });
    EXPECT_TRUE(auth_->ParseAccessToken(ctx_, token).has_value()) << boost::json::serialize(sv);
  }

  // An access token offered for refresh is refused too.
  auto r = auth_->RefreshTokens(ctx_, pair.access_token);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInvalidToken()));
}

// Three ways to cut off tokens whose signature and expiry are still good: a raised version, an
// ended session and an inactive user. Each is looked up on the server at the time of the check.
TEST_F(TokensTest, RaisingTheSessionVersionDeactivationAndRevocationRefuseEarlierTokens) {
  auto first = Issue();
  // Takes the mobile slot from the first pair, so it is the live session at the time of the bump.
  auto second = Issue();
  // Moves the stored version from 0 to 1, while both pairs carry sv 0 and no longer match.
  ASSERT_TRUE(auth_->bumpSessionVersion(ctx_, user_.id).has_value());
  EXPECT_EQ(*auth_->sessionVersion(ctx_, user_.id), 1);
  ExpectRefused(auth_->ParseAccessToken(ctx_, first.access_token), "access after bump");
  ExpectRefused(auth_->ParseAccessToken(ctx_, second.access_token), "second access after bump");
  EXPECT_FALSE(auth_->RefreshTokens(ctx_, first.refresh_token).has_value());
  // Tokens issued afterwards carry the new version, so the user can sign in again straight away.
  auto fresh = Issue();
  EXPECT_EQ(Claims(fresh.access_token).at("sv").as_int64(), 1);
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, fresh.access_token).has_value());

  // A revoked session.
  ASSERT_TRUE(auth_->RevokeRefreshToken(ctx_, fresh.refresh_token).has_value());
  ExpectRefused(auth_->ParseAccessToken(ctx_, fresh.access_token), "revoked session");
  EXPECT_TRUE(auth_->RevokeRefreshToken(ctx_, fresh.refresh_token).has_value());  // again: still success
  // Text that is no token at all is also answered with success, so signing out does not fail on a
  // broken token.
  EXPECT_TRUE(auth_->RevokeRefreshToken(ctx_, "garbage").has_value());

  // A deactivated user.
  auto live = Issue();
  // Changes the stored account only; the token issued a moment ago must be refused on its next
  // use.
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE users SET is_active = 0", {}).has_value());
  ExpectRefused(auth_->ParseAccessToken(ctx_, live.access_token), "inactive user");
  EXPECT_FALSE(auth_->RefreshTokens(ctx_, live.refresh_token).has_value());
  // user_ was read before the update and still says active, so the copy is given the flag by hand.
  auto inactive = user_;
  inactive.is_active = false;
  EXPECT_TRUE(auth_->IssueTokens(ctx_, inactive).error().Is(ErrInvalidToken()));

  // A stored version that is not a count reads as a failure.
  ASSERT_TRUE(store_->Set(ctx_, "auth:session_version:" + user_.id.ToString(), {'-', '1'}, 0ns).has_value());
  EXPECT_TRUE(auth_->sessionVersion(ctx_, user_.id).error().Is(ErrInvalidToken()));
}

TEST_F(TokensTest, RefreshRotatesThePairAndRefusesTheOldTokenAfterTheReplayWindow) {
  auto pair = Issue();
  auto next = auth_->RefreshTokensWithClientAndDeviceType(ctx_, pair.refresh_token, kPhone, "203.0.113.7", "");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  // A refresh keeps the session and replaces its tokens.
  EXPECT_EQ(next->session_id, pair.session_id);
  EXPECT_NE(next->refresh_token, pair.refresh_token);
  EXPECT_EQ(next->refresh_ttl, 1h);  // after the first refresh: JWTRefreshTTL
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, next->access_token).has_value());

  // Within 5 s the old token answers the same pair, lifetime in whole seconds.
  auto replay = auth_->RefreshTokens(ctx_, pair.refresh_token);
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  EXPECT_EQ(replay->refresh_token, next->refresh_token);
  EXPECT_EQ(replay->access_token, next->access_token);

  // The replay row holds neither token in readable form.
  auto rows =
      pool_->Query(ctx_, "SELECT value FROM auth_runtime_tokens WHERE store_key LIKE 'auth:refresh:replay:%'", {});
  ASSERT_TRUE(rows.has_value());
  // One refresh has been made, so there is one replay row.
  ASSERT_EQ(rows->size(), 1u);
  auto value = rows->front().Get<std::vector<std::uint8_t>>(0);
  const std::string stored(value.begin(), value.end());
  for (const auto& secret : {next->access_token, next->refresh_token}) {
    EXPECT_EQ(stored.find(secret), std::string::npos);
    // The encoded header is 36 characters long, so the first 20 lie inside it and are the same for
    // every token with that header. Their absence shows that not even the beginning of a token
    // stands there in clear.
    EXPECT_EQ(stored.find(secret.substr(0, 20)), std::string::npos);
  }

  // One second past the 5 s window, so the old token can no longer be answered from the replay
  // row.
  clock_->Advance(6s);
  auto late = auth_->RefreshTokens(ctx_, pair.refresh_token);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrInvalidToken()));
  // The current token still refreshes.
  EXPECT_TRUE(auth_->RefreshTokens(ctx_, next->refresh_token).has_value());
}

// Two requests of one client may refresh at the same moment. Whichever rotates first, the other
// must receive that same pair: a refusal would sign the client out, and a second pair would leave
// one of the two with a dead token.
TEST_F(TokensTest, ConcurrentRefreshesWithOneTokenGetTheSamePair) {
  // Repeated because the threads do not overlap in every round.
  for (int round = 0; round < 20; ++round) {
    auto pair = Issue();
    // Both start as failures, so a thread that assigned nothing shows up below.
    kernel::Result<identity::TokenPair> a = kernel::Fail("unset"), b = kernel::Fail("unset");
    std::thread ta([&] { a = auth_->RefreshTokens(ctx_, pair.refresh_token); });
    std::thread tb([&] { b = auth_->RefreshTokens(ctx_, pair.refresh_token); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.has_value()) << round << ": " << a.error().Message();
    ASSERT_TRUE(b.has_value()) << round << ": " << b.error().Message();
    EXPECT_EQ(a->refresh_token, b->refresh_token) << round;
    EXPECT_EQ(a->access_token, b->access_token) << round;
    // The shared pair must also belong to the session as it was left after both refreshes.
    EXPECT_TRUE(auth_->ParseAccessToken(ctx_, a->access_token).has_value()) << round;
  }
}

TEST_F(TokensTest, RefreshLifetimesFollowHowTheSessionBegan) {
  auto cfg = Config();
  // 12 h differs from the 24 h and 1 h of the other cases, so a lifetime in the checks below tells
  // which setting was used.
  cfg.JWTRefreshTOTPTTL = 12h;
  auth_ = NewService(cfg);

  // Password session: 24 h first, then 1 h.
  auto pw = Issue();
  EXPECT_EQ(pw.refresh_ttl, 24h);
  // The token's own exp must agree with the lifetime reported beside it: 86400 s are 24 h.
  EXPECT_EQ(Claims(pw.refresh_token).at("exp").as_int64() - Claims(pw.refresh_token).at("iat").as_int64(), 86400);
  auto pw2 = auth_->RefreshTokens(ctx_, pw.refresh_token);
  ASSERT_TRUE(pw2.has_value());
  EXPECT_EQ(pw2->refresh_ttl, 1h);
  // The third pair shows that 1 h is the rule after the first refresh and not a single step down.
  auto pw3 = auth_->RefreshTokens(ctx_, pw2->refresh_token);
  EXPECT_EQ(pw3->refresh_ttl, 1h);

  // Long-lived session: JWTRefreshTOTPTTL each time, ll stays set.
  auto ll = auth_->IssueTokensAfterTOTPWithClientAndDeviceType(ctx_, user_, kPhone, "", "");
  ASSERT_TRUE(ll.has_value());
  EXPECT_EQ(ll->refresh_ttl, 12h);
  // The claim travels inside the refresh token, which is how the next refresh knows the kind of
  // session.
  EXPECT_TRUE(Claims(ll->refresh_token).at("ll").as_bool());
  auto ll2 = auth_->RefreshTokens(ctx_, ll->refresh_token);
  ASSERT_TRUE(ll2.has_value());
  EXPECT_EQ(ll2->refresh_ttl, 12h);
  EXPECT_TRUE(Claims(ll2->refresh_token).at("ll").as_bool());

  // An ll claim of the text "TRUE" counts as long-lived.
  auto plain = Issue();
  auto claims = Claims(plain.refresh_token);
  // Starts from a password session, whose refresh would give 1 h. The jti is left as issued, so
  // the session still accepts the token, and the 12 h can only come from the claim. The leading
  // space and the capitals are to be ignored.
  claims["ll"] = " TRUE";
  auto texted = auth_->RefreshTokens(ctx_, Resign(claims, "refresh-secret"));
  ASSERT_TRUE(texted.has_value()) << texted.error().Message();
  EXPECT_EQ(texted->refresh_ttl, 12h);

  // Provider sign-in: JWTRefreshTTL from the start.
  auto sso = auth_->IssueTokensWithClientForProviderAndDeviceType(ctx_, user_, kPhone, "", "saml", "");
  EXPECT_EQ(sso->refresh_ttl, 1h);

  // A replayed lifetime is answered in whole seconds.
  cfg.JWTRefreshTTL = 90500ms;
  // The new service works on the same store and differs only in its lifetimes.
  auth_ = NewService(cfg);
  auto p = Issue();
  auto rotated = auth_->RefreshTokens(ctx_, p.refresh_token);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->refresh_ttl, 90500ms);
  auto replayed = auth_->RefreshTokens(ctx_, p.refresh_token);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->refresh_ttl, 90s);
}

// A store whose writes fail, to show that no pair leaves without its session.
class FailingSetStore : public identity::TokenStore {
 public:
  // Shares ownership of the real store and forwards every call except Set to it.
  explicit FailingSetStore(std::shared_ptr<identity::TokenStore> inner) : inner_(std::move(inner)) {}
  kernel::Result<void> Delete(const kernel::Context& c, std::string_view k) override { return inner_->Delete(c, k); }
  kernel::Result<std::optional<identity::TokenValue>> Get(const kernel::Context& c, std::string_view k) override {
    return inner_->Get(c, k);
  }
  // Fails before the inner store is reached, so a failed Set leaves no trace there.
  kernel::Result<void> Set(const kernel::Context&, std::string_view, const identity::TokenValue&,
                           std::chrono::nanoseconds) override {
    return kernel::Fail("store unavailable");
  }
  // The conditional writes still go through, as do the swaps and the increments; only a plain Set
  // fails, so the code under test gets as far as its first one.
  kernel::Result<bool> SetIfNotExists(const kernel::Context& c, std::string_view k, const identity::TokenValue& v,
                                      std::chrono::nanoseconds t) override {
    return inner_->SetIfNotExists(c, k, v, t);
  }
  kernel::Result<std::optional<identity::TokenValue>> Take(const kernel::Context& c, std::string_view k) override {
    return inner_->Take(c, k);
  }
  kernel::Result<bool> CompareAndDelete(const kernel::Context& c, std::string_view k,
                                        const identity::TokenValue& e) override {
    return inner_->CompareAndDelete(c, k, e);
  }
  kernel::Result<bool> CompareAndSwap(const kernel::Context& c, std::string_view k, const identity::TokenValue& e,
                                      const identity::TokenValue& v, std::chrono::nanoseconds t) override {
    return inner_->CompareAndSwap(c, k, e, v, t);
  }
  kernel::Result<std::int64_t> Increment(const kernel::Context& c, std::string_view k,
                                         std::chrono::nanoseconds t) override {
    return inner_->Increment(c, k, t);
  }

 private:
  std::shared_ptr<identity::TokenStore> inner_;
};

TEST_F(TokensTest, IssuingFailsWithoutAPairWhenTheSessionCannotBeRecorded) {
  // Wraps the fixture's own store, so the count below looks at the table the service would have
  // written to.
  auto failing = NewService(Config(), std::make_shared<FailingSetStore>(store_));
  auto pair = failing->IssueTokensWithClientAndDeviceType(ctx_, user_, kPhone, "", "");
  ASSERT_FALSE(pair.has_value());
  // The store's error reaches the caller with its message unchanged.
  EXPECT_EQ(pair.error().Message(), "store unavailable");
  // The pattern covers the keys that begin with auth:s, among them the user's session list and the
  // session version, so the failed sign-in leaves none of these entries behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_runtime_tokens WHERE store_key LIKE 'auth:s%'", {}), 0);
}

}  // namespace
