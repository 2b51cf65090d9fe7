// Device sessions against MariaDB: classification and names, one session per
// device type, listing and ending, and the list and record under concurrent
// sign-ins, touches and refreshes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identity/auth_fixture.hpp"
#include "kernel/base64.hpp"

namespace {

using namespace std::chrono_literals;
using authtest::AuthServiceTest;

// Browser names overlap in these strings: the Edge one also contains Chrome and Safari, and the
// Android one contains Safari. They therefore show that the most specific name wins over the ones
// it carries along.
constexpr std::string_view kAndroidChrome =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
    "Safari/537.36";
constexpr std::string_view kWindowsEdge =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36 Edg/120.0.2210.91";
// Carries "like Mac OS X" as well as "iPad" and "Mobile", and must still read as a mobile iPad.
constexpr std::string_view kIPadSafari =
    "Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1";

// The stored times: what FormatSessionTime writes reads back exactly, and
// the forms around it read as they always have.
TEST(SessionTimes, StoredTimesReadBackAndOtherFormsKeepTheirReading) {
  // Builds the expected instant in UTC from calendar parts, without going through the parser under
  // test.
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return kernel::Instant(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s);
  };
  // An empty read means that the text must be refused.
  struct Case {
    std::string text;
    std::optional<kernel::Instant> read;
  };
  // An offset is taken off to reach UTC: 15:04:05+01:30 is 13:34:05Z. The refused rows each break
  // one thing, such as a lower-case t, a day the month lacks, hour 24, a missing zone or a point
  // without digits.
  for (const auto& c : std::vector<Case>{
           {"2026-12-17T15:04:05Z", at(2026, 12, 17, 15, 4, 5)},
           {"2026-12-17T15:04:05.25Z", at(2026, 12, 17, 15, 4, 5) + 250ms},
           {"2026-12-17T15:04:05+01:30", at(2026, 12, 17, 13, 34, 5)},
           {"2026-12-17t15:04:05Z", std::nullopt},
           {"2026-02-30T15:04:05Z", std::nullopt},
           {"2026-12-17T24:04:05Z", std::nullopt},
           {"2026-12-17T15:04:05", std::nullopt},
           {"2026-12-17T15:04:05.Z", std::nullopt},
           {"2026-12-17 15:04:05Z", std::nullopt},
           {"2026-+1-17T15:04:05Z", at(2026, 1, 17, 15, 4, 5)},  // the lenient reading of old
           {"", std::nullopt},
       }) {
    EXPECT_EQ(identity::ParseSessionTime(c.text), c.read) << c.text;
  }
  const auto now = kernel::NowInstant();
  // The current time has a fraction of a second, which must survive the round trip in full.
  EXPECT_EQ(identity::ParseSessionTime(identity::FormatSessionTime(now)), now);
  // Times beyond a nanosecond clock's years read back as themselves.
  for (const auto& t : {at(1500, 1, 1, 0, 0, 0), at(2263, 1, 1, 0, 0, 0) + 5ms, at(9999, 12, 31, 23, 59, 59)}) {
    // A signed 64-bit count of nanoseconds from 1970 spans roughly the years 1677 to 2262, so all
    // three dates lie outside it. The 5 ms show that the fraction is kept there too.
    EXPECT_EQ(identity::ParseSessionTime(identity::FormatSessionTime(kernel::ToInstant(t))), t);
  }
  // Well formed with its four digits, yet the year 999 is refused.
  EXPECT_EQ(identity::ParseSessionTime("0999-12-31T23:59:59Z"), std::nullopt);
}

// The hint is trimmed and compared without regard to case, and it changes the type only: " Desktop
// " turns the Android phone into a desktop, while the name still comes from the user agent and
// stays "Chrome on Android".
TEST(DeviceClassification, TypesAndNamesFollowTheUserAgentUnlessTheHintSaysOtherwise) {
  struct Case {
    std::string_view ua, hint, type, name;
  } cases[] = {
      {kAndroidChrome, "", "mobile", "Chrome on Android"},
      {kWindowsEdge, "", "desktop", "Edge on Windows"},
      {kIPadSafari, "", "mobile", "Safari on iPad"},
      {"", "", "unknown", "Unknown device"},
      {"curl/8.4.0", "", "unknown", "Unknown browser on Unknown OS"},
      {kAndroidChrome, " Desktop ", "desktop", "Chrome on Android"},
      {kWindowsEdge, "MOBILE", "mobile", "Edge on Windows"},
      {kWindowsEdge, "tablet", "desktop", "Edge on Windows"},  // only mobile or desktop count
  };
  // The name is derived without the hint, so rows that differ only in the hint expect the same
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(identity::classifyDeviceType(c.ua, c.hint), c.type) << c.ua << " / " << c.hint;
    EXPECT_EQ(identity::deriveDeviceName(c.ua), c.name) << c.ua;
  }
}

// One account and one service for each test. Sessions are opened through SignIn with a chosen user
// agent, hint and address, and then looked at through the service and, where the stored form
// matters, through the store.
class SessionsTest : public AuthServiceTest {
 protected:
  // The base must be set up first, since the configuration and the service build on it. The key
  // for addresses is set because the listing test opens a sealed address with the service's own
  // protector.
  void SetUp() override {
    AuthServiceTest::SetUp();
    auto cfg = Config();
    cfg.IPEncryptionKey = "ip-key";
    auth_ = NewService(cfg);
    user_ = NewAccount(*auth_, "crew@base.test", "pw");
  }
  // A failed sign-in marks the test failed and gives back an empty pair, so the caller can go on
  // without checking. It is also called from threads, which is why it hands the pair back and
  // keeps nothing in the fixture.
  identity::TokenPair SignIn(std::string_view ua, std::string_view hint = "", std::string_view ip = "") {
    auto pair = auth_->IssueTokensWithClientAndDeviceType(ctx_, user_, ua, ip, hint);
    EXPECT_TRUE(pair.has_value()) << pair.error().Message();
    return pair ? *pair : identity::TokenPair{};
  }
  // Reads the stored list of ids itself, in stored order, not the sorted view ListUserSessions
  // gives. A list that cannot be loaded counts as empty.
  std::vector<std::string> Listed() {
    return auth_->loadUserSessionIDs(ctx_, user_.id).value_or(std::vector<std::string>{});
  }
  std::shared_ptr<identity::AuthService> auth_;
  identity::User user_;
};

// Walks through the slots: the iPad is mobile like the Android phone and takes its place, while
// the desktop session is untouched.
TEST_F(SessionsTest, OneSessionPerDeviceTypeAndUnknownSessionsAreNotLimited) {
  auto phone = SignIn(kAndroidChrome);
  auto desk = SignIn(kWindowsEdge);
  auto phone2 = SignIn(kIPadSafari);
  // The phone's id is gone and the newer one stands at the end, so the list keeps the order of
  // sign-in.
  EXPECT_EQ(Listed(), (std::vector<std::string>{desk.session_id, phone2.session_id}));
  EXPECT_FALSE(auth_->ParseAccessToken(ctx_, phone.access_token).has_value());  // evicted
  EXPECT_FALSE(auth_->RefreshTokens(ctx_, phone.refresh_token).has_value());
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, desk.access_token).has_value());

  // An empty user agent and curl both classify as unknown. Neither pushes out the other or the two
  // known devices, which makes 2 + 2 = 4 sessions.
  auto u1 = SignIn("");
  auto u2 = SignIn("curl/8");
  EXPECT_EQ(Listed().size(), 4u);
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, u1.access_token).has_value());
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, u2.access_token).has_value());

  // The hint wins: a phone saying "desktop" takes the desktop slot.
  auto hinted = SignIn(kAndroidChrome, " Desktop ");
  // Only the desktop session gives way; the mobile one stays although the new sign-in came from a
  // phone's user agent.
  EXPECT_FALSE(auth_->ParseAccessToken(ctx_, desk.access_token).has_value());
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, phone2.access_token).has_value());
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, hinted.access_token).has_value());
}

// A sign-in reads the user's other sessions for their device slots, the
// list shows them, signing out everywhere ends them: each reads them in one
// statement, however many there are.
TEST_F(SessionsTest, SessionReadsDoNotGrowWithTheSessions) {
  // Counts the statements of one sign-in and of one listing. The first TakeStatements drops
  // whatever was recorded before, so that each count covers one step. The measurement itself adds
  // a session.
  const auto statements = [&] {
    std::map<std::string, std::size_t> out;
    TakeStatements();
    SignIn("curl/8");
    out["sign-in"] = TakeStatements().size();
    EXPECT_TRUE(auth_->ListUserSessions(ctx_, user_.id, "").has_value());
    out["list"] = TakeStatements().size();
    return out;
  };
  // The curl agent is of unknown type, so these sessions pile up and do not replace one another.
  // The first measurement signs in beside 2 others, the second beside 14.
  for (int i = 0; i < 2; ++i) SignIn("curl/8");
  const auto few = statements();
  for (int i = 0; i < 12; ++i) SignIn("curl/8");
  // Compares both counts at once: a statement per session in either step would make the maps
  // differ.
  EXPECT_EQ(statements(), few);
  // 2 + 1 + 12 + 1: the two loops and the sign-in inside each measurement.
  EXPECT_EQ(auth_->ListUserSessions(ctx_, user_.id, "")->size(), 16u);

  // Ending them all reads them once and then removes each one's entries.
  TakeStatements();
  ASSERT_TRUE(auth_->RevokeAllUserSessions(ctx_, user_.id).has_value());
  const auto ended = TakeStatements();
  // Only the read of the stored values is counted, since the removals grow with the number of
  // sessions.
  EXPECT_EQ(std::count_if(ended.begin(), ended.end(),
                          [](const std::string& sql) { return sql.starts_with("SELECT `store_key`, `value`"); }),
            1);
  EXPECT_TRUE(auth_->ListUserSessions(ctx_, user_.id, "")->empty());
}

TEST_F(SessionsTest, ListingShowsTheSealedAddressNewestFirstAndMarksTheCurrentSession) {
  auto phone = SignIn(kAndroidChrome, "", "203.0.113.7");
  // Without this step both sessions would carry the same time and the order below would not be
  // settled.
  clock_->Advance(1s);
  auto desk = SignIn(kWindowsEdge, "", "198.51.100.2");
  auto list = auth_->ListUserSessions(ctx_, user_.id, phone.session_id);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // The desktop signed in a second later and comes first. The phone is second and is the one
  // marked, because its id was passed as the current session.
  EXPECT_EQ((*list)[0].id, desk.session_id);
  EXPECT_EQ((*list)[0].device_name, "Edge on Windows");
  EXPECT_FALSE((*list)[0].active_now);
  EXPECT_TRUE((*list)[1].active_now);
  EXPECT_FALSE((*list)[1].ip_address.empty());
  EXPECT_EQ((*list)[1].ip_address.find("203.0.113.7"), std::string::npos);  // sealed, as stored
  // The listed address is base64url text over the sealed bytes, so it is decoded before it is
  // decrypted.
  auto opened = auth_->IPProtector()->Decrypt(*kernel::base64::DecodeURL((*list)[1].ip_address));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "203.0.113.7");

  // A touch moves the phone to the top.
  clock_->Advance(1s);
  // Checking an access token also renews the session's activity time. The full second before it
  // matters, because a touch sooner after the last write is not stored.
  ASSERT_TRUE(auth_->ParseAccessToken(ctx_, phone.access_token).has_value());
  EXPECT_EQ(auth_->ListUserSessions(ctx_, user_.id, "")->front().id, phone.session_id);
  // An id that matches no session marks none as current.
  EXPECT_EQ(auth_->ListUserSessions(ctx_, user_.id, "none")->front().active_now, false);

  // A default user id is refused as an invalid token and does not give an empty list.
  EXPECT_TRUE(auth_->ListUserSessions(ctx_, {}, "").error().Is(identity::ErrInvalidToken()));
}

TEST_F(SessionsTest, ABurstOfRequestsWritesTheActivityTimeOncePerSecond) {
  auto desk = SignIn(kWindowsEdge);
  // Reads the time from the stored record, not from the service's answer. A record without a time
  // gives the epoch, which none of the comparisons below would accept.
  auto active_at = [&] {
    auto record = auth_->loadSessionRecord(ctx_, desk.session_id);
    EXPECT_TRUE(record.has_value() && record->has_value());
    return record && *record ? (*record)->last_active_at.value_or(kernel::Instant{})
                             : kernel::Instant{};
  };
  // The service's clock stands still between the steps, whatever the machine's load.
  const auto signed_in = active_at();
  std::atomic<std::int64_t> after_ns{0};
  // The clock starts at the stored sign-in time, so the offsets below are exact distances from the
  // last write.
  auth_->SetClock([&] { return signed_in + std::chrono::nanoseconds(after_ns.load()); });
  // The offset counts from the sign-in, not from the request before. Each request must be
  // accepted, whether or not it writes.
  const auto request_at = [&](std::chrono::milliseconds t) {
    after_ns = std::chrono::nanoseconds(t).count();
    ASSERT_TRUE(auth_->ParseAccessToken(ctx_, desk.access_token).has_value());
  };
  request_at(400ms);
  request_at(999ms);
  EXPECT_EQ(active_at(), signed_in);  // less than a second after the last write
  // The limit is inclusive: 999 ms writes nothing, 1000 ms does.
  request_at(1000ms);
  EXPECT_EQ(active_at(), signed_in + 1000ms);
  // Measured from the new write at 1000 ms only 500 ms have passed, so the stored time stays.
  request_at(1500ms);
  EXPECT_EQ(active_at(), signed_in + 1000ms);
}

TEST_F(SessionsTest, EndingOneOrAllSessions) {
  auto phone = SignIn(kAndroidChrome);
  auto desk = SignIn(kWindowsEdge);
  auto other = NewAccount(*auth_, "other@base.test", "pw");

  // The session exists but belongs to someone else. The caller gets the error for an invalid
  // token, not the one for a missing session, and the owner can still end it two lines below.
  EXPECT_TRUE(auth_->RevokeUserSession(ctx_, other.id, phone.session_id).error().Is(identity::ErrInvalidToken()));
  EXPECT_TRUE(auth_->RevokeUserSession(ctx_, user_.id, "").error().Is(identity::ErrInvalidToken()));
  ASSERT_TRUE(auth_->RevokeUserSession(ctx_, user_.id, phone.session_id).has_value());
  // Ending a session twice is reported as not found, unlike the repeated RevokeRefreshToken, which
  // succeeds.
  EXPECT_TRUE(auth_->RevokeUserSession(ctx_, user_.id, phone.session_id).error().Is(identity::ErrSessionNotFound()));
  EXPECT_EQ(Listed(), (std::vector<std::string>{desk.session_id}));

  auto again = SignIn(kAndroidChrome);
  ASSERT_TRUE(auth_->RevokeAllUserSessions(ctx_, user_.id).has_value());
  EXPECT_TRUE(Listed().empty());
  EXPECT_FALSE(auth_->ParseAccessToken(ctx_, again.access_token).has_value());
  EXPECT_FALSE(auth_->RefreshTokens(ctx_, desk.refresh_token).has_value());
  // Access is lost because the sessions are gone, not because the version moved; a token from a
  // new sign-in therefore works at once.
  EXPECT_EQ(*auth_->sessionVersion(ctx_, user_.id), 0);  // the version is not raised
  EXPECT_TRUE(auth_->ParseAccessToken(ctx_, SignIn(kAndroidChrome).access_token).has_value());

  // A list that is not a JSON array reads as empty.
  ASSERT_TRUE(store_->Set(ctx_, "auth:sessions:user:" + user_.id.ToString(), {'{', '}'}, 0ns).has_value());
  EXPECT_TRUE(Listed().empty());
}

// Both sign-ins add to the same stored list. If one wrote back a list it had read before the
// other's change, an id would be lost, and the session with it. The device types differ, so
// neither may evict the other.
TEST_F(SessionsTest, SimultaneousSignInsAreBothListed) {
  // The overlap depends on timing, so the race is run many times; the round number in the messages
  // tells which one failed.
  for (int round = 0; round < 20; ++round) {
    // Clears the sessions of the round before, so that exactly two ids are expected.
    ASSERT_TRUE(auth_->RevokeAllUserSessions(ctx_, user_.id).has_value());
    // Each thread writes its own pair, and the pairs are read only after both joins.
    identity::TokenPair a, b;
    std::thread ta([&] { a = SignIn(kAndroidChrome); });
    std::thread tb([&] { b = SignIn(kWindowsEdge); });
    ta.join();
    tb.join();
    auto ids = Listed();
    EXPECT_EQ(ids.size(), 2u) << round;
    EXPECT_NE(std::find(ids.begin(), ids.end(), a.session_id), ids.end()) << round;
    EXPECT_NE(std::find(ids.begin(), ids.end(), b.session_id), ids.end()) << round;
    EXPECT_TRUE(auth_->ParseAccessToken(ctx_, a.access_token).has_value()) << round;
    EXPECT_TRUE(auth_->ParseAccessToken(ctx_, b.access_token).has_value()) << round;
  }
}

// An access check rewrites the session record for its activity time while a refresh puts a new jti
// into the same record. A touch that saved what it had read before the refresh would bring the old
// jti back, and the new refresh token would stop working.
TEST_F(SessionsTest, ATouchRacingARefreshNeverRestoresTheOldJTI) {
  for (int round = 0; round < 20; ++round) {
    // A new mobile sign-in replaces the session of the round before, so each round starts with a
    // record of its own.
    auto pair = SignIn(kAndroidChrome);
    // Starts as a failure, so a refresh that never assigned its result cannot pass for a success.
    kernel::Result<identity::TokenPair> next = kernel::Fail("unset");
    std::thread toucher([&] {
      // The answers are ignored on purpose: these calls are made for the write they may cause.
      for (int i = 0; i < 3; ++i) (void)auth_->ParseAccessToken(ctx_, pair.access_token);
    });
    std::thread refresher([&] { next = auth_->RefreshTokens(ctx_, pair.refresh_token); });
    toucher.join();
    refresher.join();
    ASSERT_TRUE(next.has_value()) << round << ": " << next.error().Message();
    auto record = auth_->loadSessionRecord(ctx_, pair.session_id);
    ASSERT_TRUE(record.has_value() && record->has_value()) << round;
    auto refresh = next->refresh_token;
    // The claims are the middle of the three parts: from behind the first dot up to the second.
    auto first = refresh.find('.'), second = refresh.find('.', first + 1);
    auto raw = kernel::base64::DecodeURL(refresh.substr(first + 1, second - first - 1));
    auto jti = boost::json::parse(std::string(raw->begin(), raw->end())).at("jti").as_string();
    // The record must name the refresh token just handed out, whichever thread wrote last.
    EXPECT_EQ((*record)->current_jti, std::string(jti)) << round;
    // The new token keeps working once the replay window has passed.
    clock_->Advance(6s);
    EXPECT_TRUE(auth_->RefreshTokens(ctx_, next->refresh_token).has_value()) << round;
  }
}

}  // namespace
