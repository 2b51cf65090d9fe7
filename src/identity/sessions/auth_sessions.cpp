// Device sessions: the session records and each user's list of session ids
// in the runtime token store, device slots, idle expiry, listing and ending.
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "identity/auth_service.hpp"
#include "kernel/dependency.hpp"
#include "kernel/text.hpp"

namespace identity {

using namespace std::chrono_literals;

namespace {

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

using kernel::text::Trimmed;

// Copies the bytes, so the stored value does not depend on the text it was made from.
TokenValue ValueOf(std::string_view s) { return TokenValue(s.begin(), s.end()); }

// The view borrows from v, so v must outlive it. The decoders below copy what they keep into
// strings, which lets callers move or drop the stored bytes afterwards.
std::string_view Text(const TokenValue& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// How far a session's last_active_at may lag behind its last request.
constexpr auto kActivityGranularity = std::chrono::seconds(1);

// RFC 3339 in UTC with as many fractional digits as needed (up to 3).
std::string FormatTime(kernel::Instant t) { return kernel::FormatRFC3339Fraction(t); }

// RFC 3339 with "Z" or a numeric offset; nullopt for anything else.
// The date and time of "YYYY-MM-DDTHH:MM:SS", as FormatTime writes them,
// read without sscanf: every guarded request reads three such times.
bool CanonicalDateTime(std::string_view s, int& y, int& mo, int& d, int& h, int& mi, int& sec) {
  // The length test comes first because the digits read below reach index 18. Longer text passes:
  // a fraction and a zone may follow, and ParseTime reads them from position 19.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  // Reads exactly len digits with no sign or blank allowed, so "08" gives 8 and " 8" fails.
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  // Only the shape is tested here. Month 13 passes and is refused by the calendar check in
  // ParseTime. The chain stops at the first bad field, so after a false result the outputs may be
  // unset and must not be used.
  return number(0, 4, y) && number(5, 2, mo) && number(8, 2, d) && number(11, 2, h) && number(14, 2, mi) &&
         number(17, 2, sec);
}

// Works from left to right: date and time, optional fraction, then a zone that must end the text.
// The copy in text gives sscanf and atoi the terminating null that a string_view does not promise.
std::optional<kernel::Instant> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  int n = 0;
  const std::string text(s);
  // The slower sscanf runs only when the fixed shape fails, and it must then fill all six numbers
  // itself. Requiring n to be 19 keeps the fixed position 19 below pointing just behind the
  // seconds.
  if (!CanonicalDateTime(s, y, mo, d, h, mi, sec) &&
      (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    // The first nine digits count and later ones are skipped, which keeps nanos from overflowing
    // however long the fraction is.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" arrives as 5 with one digit, is multiplied
    // by ten eight times and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    // The branch condition has already placed exactly six characters at the end, so both cuts stay
    // inside the text. "+02:00" gives an offset of 7200 seconds.
    const int oh = std::atoi(text.substr(pos + 1, 2).c_str()), om = std::atoi(text.substr(pos + 4, 2).c_str());
    offset = (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Refuses anything behind the "Z"; the numeric zone was already required to end the text.
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // Second 60 is let through for leap seconds and simply rolls over in the sum: 23:59:60 becomes
  // 00:00:00 of the next day. A date such as 30 February fails ok().
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // The offset is subtracted to reach UTC, so 12:00:00+02:00 becomes 10:00:00Z. The fraction is
  // cut to whole milliseconds, which matches the three digits FormatTime writes at most.
  const kernel::Instant t = kernel::Instant(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
                            std::chrono::minutes(mi) + std::chrono::seconds(sec) - std::chrono::seconds(offset) +
                            std::chrono::floor<std::chrono::milliseconds>(std::chrono::nanoseconds(nanos));
  if (!kernel::InInstantRange(t)) return std::nullopt;
  return t;
}

// Missing times are written as null and some empty texts are left out. DecodeRecord reads null and
// an absent key alike, so both come back as they were. A new field needs a line in both functions,
// or a touch, which decodes and encodes again, would lose it.
std::string EncodeRecord(const AuthSessionRecord& r) {
  boost::json::object o;
  o["session_id"] = r.session_id;
  o["user_id"] = r.user_id;
  o["current_jti"] = r.current_jti;
  o["refresh_exp_at"] = r.refresh_exp_at ? boost::json::value(FormatTime(*r.refresh_exp_at)) : nullptr;
  if (!r.auth_provider.empty()) o["auth_provider"] = r.auth_provider;
  if (!r.device_type.empty()) o["device_type"] = r.device_type;
  if (!r.user_agent.empty()) o["user_agent"] = r.user_agent;
  o["device_name"] = r.device_name;
  if (!r.ip_address.empty()) o["ip_address"] = r.ip_address;
  o["long_lived"] = r.long_lived;
  o["created_at"] = r.created_at ? boost::json::value(FormatTime(*r.created_at)) : nullptr;
  o["last_active_at"] = r.last_active_at ? boost::json::value(FormatTime(*r.last_active_at)) : nullptr;
  return boost::json::serialize(o);
}

// Absent keys keep the field's default and unknown keys are ignored, but one value of the wrong
// type refuses the whole record. A record without user_id therefore decodes, and it is the
// callers' comparison with the user's id that turns it away.
std::optional<AuthSessionRecord> DecodeRecord(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  AuthSessionRecord r;
  // Shared by the two readers below: they only clear it and carry on, and it is tested once after
  // the last field.
  bool ok = true;
  auto str = [&](std::string_view key, std::string& out) {
    const auto* f = o.if_contains(key);
    if (f == nullptr || f->is_null()) return;
    if (!f->is_string()) {
      ok = false;
      return;
    }
    out = std::string(f->as_string());
  };
  auto time = [&](std::string_view key, std::optional<kernel::Instant>& out) {
    const auto* f = o.if_contains(key);
    if (f == nullptr || f->is_null()) return;
    if (!f->is_string()) {
      ok = false;
      return;
    }
    out = ParseTime(std::string_view(f->as_string()));
    // A time that is present but unreadable fails the record instead of reading as none. With
    // last_active_at as none, isSessionIdleExpired would never count the session as idle.
    if (!out) ok = false;
  };
  str("session_id", r.session_id);
  str("user_id", r.user_id);
  str("current_jti", r.current_jti);
  time("refresh_exp_at", r.refresh_exp_at);
  str("auth_provider", r.auth_provider);
  str("device_type", r.device_type);
  str("user_agent", r.user_agent);
  str("device_name", r.device_name);
  str("ip_address", r.ip_address);
  if (const auto* f = o.if_contains("long_lived"); f != nullptr && !f->is_null()) {
    if (!f->is_bool()) return std::nullopt;
    r.long_lived = f->as_bool();
  }
  time("created_at", r.created_at);
  time("last_active_at", r.last_active_at);
  if (!ok) return std::nullopt;
  return r;
}

// The stored list: a JSON array of texts; anything else reads as empty.
std::vector<std::string> DecodeIDs(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  std::vector<std::string> out;
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    // One element that is not a text empties the whole result rather than being skipped, so
    // ["a",5] reads as no ids at all.
    if (!e.is_string()) return {};
    out.emplace_back(e.as_string());
  }
  return out;
}

// An empty list is written as "[]", so a user whose last session ended keeps a stored, empty list.
std::string EncodeIDs(const std::vector<std::string>& ids) {
  boost::json::array a;
  for (const auto& id : ids) a.emplace_back(id);
  return boost::json::serialize(a);
}

// Issuing tokens builds the same key by hand when it takes back a new session that could not be
// listed, so the two must stay alike.
std::string SessionKey(std::string_view session_id) { return std::string(kSessionKeyPrefix) + std::string(session_id); }

std::string ListKey(const Id& user_id) { return std::string(kUserSessionsKeyPrefix) + user_id.ToString(); }

// Bounds the rounds of mutateUserSessionIDs. They follow each other without a pause, and a caller
// that loses this many in a row gets an error.
constexpr int kListRetries = 50;

}  // namespace

// The same format that the records use, made reachable from outside the unnamed namespace.
std::string FormatSessionTime(kernel::Instant t) { return FormatTime(t); }
std::optional<kernel::Instant> ParseSessionTime(std::string_view s) { return ParseTime(s); }

// Blanks around the name and letter case do not matter, so " Microsoft " matches. The answer
// decides whether idle expiry applies and whether a refresh must first renew the Microsoft token.
bool IsMicrosoftProvider(std::string_view provider) {
  return kernel::text::ToLowerASCII(kernel::text::TrimSpace(provider)) == "microsoft";
}

// ---- device classification ----

std::string classifyDeviceType(std::string_view user_agent, std::string_view hint) {
  const auto h = kernel::text::ToLowerASCII(kernel::text::TrimSpace(hint));
  // A hint wins over the user agent only when it is one of these two types. Any other hint,
  // "tablet" for example, is ignored and the user agent decides.
  if (h == kDeviceMobile || h == kDeviceDesktop) return h;
  const auto ua = kernel::text::ToLowerASCII(kernel::text::TrimSpace(user_agent));
  if (ua.empty()) return std::string(kDeviceUnknown);
  // The mobile words must be tried before the desktop ones: Android agents also contain "Linux",
  // and iPhone agents say "like Mac OS X".
  for (auto w : {"iphone", "ipad", "android", "mobile"}) {
    if (Contains(ua, w)) return std::string(kDeviceMobile);
  }
  for (auto w : {"windows", "mac os x", "macintosh", "linux", "x11"}) {
    if (Contains(ua, w)) return std::string(kDeviceDesktop);
  }
  return std::string(kDeviceUnknown);
}

// Two independent searches give the system and the browser, and each falls back to its own
// "Unknown" text, so a name such as "Unknown browser on Linux" is possible.
std::string deriveDeviceName(std::string_view user_agent) {
  const auto ua = kernel::text::ToLowerASCII(kernel::text::TrimSpace(user_agent));
  if (ua.empty()) return "Unknown device";
  std::string os = "Unknown OS";
  // The order matters as in classifyDeviceType: the phone and tablet words come before "mac os x"
  // and "linux", which their agents contain as well.
  if (Contains(ua, "iphone")) {
    os = "iPhone";
  } else if (Contains(ua, "ipad")) {
    os = "iPad";
  } else if (Contains(ua, "android")) {
    os = "Android";
  } else if (Contains(ua, "mac os x") || Contains(ua, "macintosh")) {
    os = "macOS";
  } else if (Contains(ua, "windows")) {
    os = "Windows";
  } else if (Contains(ua, "linux")) {
    os = "Linux";
  }
  std::string browser = "Unknown browser";
  // Goes from the most specific mark to the most general. An Edge agent also carries "chrome/" and
  // "safari/", and a Chrome agent carries "safari/", so testing Safari first would claim all
  // three.
  if (Contains(ua, "edg/")) {
    browser = "Edge";
  } else if (Contains(ua, "chrome/")) {
    browser = "Chrome";
  } else if (Contains(ua, "firefox/")) {
    browser = "Firefox";
  } else if (Contains(ua, "safari/")) {
    browser = "Safari";
  }
  return browser + " on " + os;
}

// ---- records ----

kernel::Result<std::optional<AuthSessionRecord>> AuthService::loadSessionRecord(const kernel::Context& ctx,
                                                                                std::string_view session_id) const {
  if (!tokens_) return std::optional<AuthSessionRecord>{};
  auto v = tokens_->Get(ctx, SessionKey(session_id));
  // A store failure is marked as unavailable, while a record that does not decode gives a plain
  // error below. Callers tell the two apart with Is(): the first stops them, and the second is
  // handled as having no usable record.
  if (!v) return std::unexpected(IdentityStoreUnavailable(v.error()));
  if (!v->has_value()) return std::optional<AuthSessionRecord>{};
  auto r = DecodeRecord(Text(**v));
  if (!r) return kernel::Fail("decode session record");
  return r;
}

// Returns one slot per id in the order given, empty where no record is stored. Callers walk ids
// and records with one index, so nothing may be skipped here.
kernel::Result<std::vector<std::optional<AuthSessionRecord>>> AuthService::loadSessionRecords(
    const kernel::Context& ctx, const std::vector<std::string>& session_ids) const {
  std::vector<std::optional<AuthSessionRecord>> out;
  if (!tokens_ || session_ids.empty()) {
    // Without a store the result still has a slot for each id, which keeps that indexing in
    // bounds.
    out.resize(session_ids.size());
    return out;
  }
  std::vector<std::string> keys;
  keys.reserve(session_ids.size());
  for (const auto& id : session_ids) keys.push_back(SessionKey(id));
  // The account is not needed: no user id, so no account row is read.
  auto read = tokens_->GetWithAccount(ctx, Id(), keys);
  if (!read) return std::unexpected(IdentityStoreUnavailable(read.error()));
  for (const auto& value : read->values) {
    if (!value) {
      out.emplace_back();
      continue;
    }
    auto record = DecodeRecord(Text(*value));
    // One undecodable record fails the whole batch, so listing or ending sessions reports an error
    // rather than working on part of them.
    if (!record) return kernel::Fail("decode session record");
    out.push_back(std::move(record));
  }
  return out;
}

// The record's own refresh_exp_at, when set, overrides the ttl passed in, so the entry cannot
// outlive the refresh token it describes.
kernel::Result<void> AuthService::saveSessionRecord(const kernel::Context& ctx, const AuthSessionRecord* record,
                                                    std::chrono::nanoseconds ttl) const {
  if (record == nullptr || kernel::text::TrimSpace(record->session_id).empty()) {
    return kernel::Fail(ErrInvalidToken());
  }
  if (!tokens_) return kernel::Fail(ErrTokenStoreNotConfigured());
  const auto encoded = EncodeRecord(*record);
  if (record->refresh_exp_at) {
    ttl = *record->refresh_exp_at - Now();
    // No lifetime is left, so the entry is removed instead of written, and the outcome of the
    // delete becomes the outcome of the save.
    if (ttl <= 0ns) return tokens_->Delete(ctx, SessionKey(record->session_id));
  }
  return tokens_->Set(ctx, SessionKey(record->session_id), ValueOf(encoded), ttl);
}

// For callers without a record at hand: the first round reads it from the store.
void AuthService::touchSessionActivity(const kernel::Context& ctx, const Id& user_id,
                                       std::string_view session_id) const {
  touchSessionActivity(ctx, user_id, session_id, std::nullopt, nullptr);
}

void AuthService::touchSessionActivity(const kernel::Context& request_ctx, const Id& user_id,
                                       std::string_view session_id, std::optional<TokenValue> as_read,
                                       const AuthSessionRecord* as_decoded) const {
  // The touch reports nothing to its caller, so each case that stops it, from here to a failed
  // swap, just returns.
  if (!tokens_ || user_id.Empty() || kernel::text::TrimSpace(session_id).empty()) return;
  // The request is signed in already; the touch only moves the idle expiry.
  const auto ctx = kernel::dependency::BestEffort(request_ctx, kernel::dependency::Step::kSessionTouch);
  const auto key = SessionKey(session_id);
  // A record touched less than a second ago is left as it is: a client's
  // burst of requests writes its session once, not once per request.
  auto recent = [](const AuthSessionRecord& r, kernel::Instant now) {
    // A stamp 400 ms old is recent and one exactly a second old is not. A stamp ahead of this
    // clock does not count as recent either, so it is replaced by the current time.
    return r.last_active_at && *r.last_active_at <= now && now - *r.last_active_at < kActivityGranularity;
  };
  // The decoded record is useful only together with its bytes, because the swap below compares
  // against those bytes.
  if (!as_read) as_decoded = nullptr;
  // Only last_active_at moves, and only on the record as read: when a
  // refresh rewrote the record meanwhile, the swap fails and the touch reads
  // again, so it never puts back an older current_jti.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // True in the first round when the caller passed no bytes, and in later rounds because a lost
    // swap clears them.
    if (!as_read) {
      auto raw = tokens_->Get(ctx, key);
      if (!raw || !raw->has_value()) return;
      as_read = std::move(**raw);
    }
    std::optional<AuthSessionRecord> record;
    if (attempt == 0 && as_decoded != nullptr) {
      // The caller's decoding of as_read: most touches end at the first test.
      if (as_decoded->user_id != user_id.ToString() || recent(*as_decoded, Now())) return;
      // A copy, since the caller goes on using its own record after the touch. It is made only
      // once the recent test has failed.
      record = *as_decoded;
    } else {
      record = DecodeRecord(Text(*as_read));
    }
    if (!record || record->user_id != user_id.ToString()) return;
    const auto now = Now();
    if (recent(*record, now)) return;
    record->last_active_at = now;
    // The entry keeps the refresh token's remaining life, so activity never prolongs a session:
    // with three hours left, the rewritten record gets three hours. Only a record without an
    // expiry gets the full configured time.
    auto ttl = record->refresh_exp_at ? *record->refresh_exp_at - now : cfg_.JWTRefreshTTL;
    if (ttl <= 0ns) return;
    // Compares with the bytes exactly as read, not with a new encoding of them, which could differ
    // in key order or in left-out fields.
    auto swapped = tokens_->CompareAndSwap(ctx, key, *as_read, ValueOf(EncodeRecord(*record)), ttl);
    // Both a store error and a successful swap end the touch. Only a swap lost to another writer
    // goes round again.
    if (!swapped || *swapped) return;
    as_read.reset();
  }
}

// A store that cannot be read counts as not active here. Callers that must tell the two apart use
// readActiveSession.
bool AuthService::isSessionActive(const kernel::Context& ctx, const Id& user_id, std::string_view session_id) const {
  auto session = readActiveSession(ctx, user_id, session_id);
  return session && session->has_value();
}

kernel::Result<std::optional<AuthService::ActiveSession>> AuthService::readActiveSession(
    const kernel::Context& ctx, const Id& user_id, std::string_view session_id) const {
  auto read = readSession(ctx, user_id, session_id);
  if (!read) return std::unexpected(read.error());
  return std::move(read->session);
}

kernel::Result<AuthService::SessionRead> AuthService::readSession(const kernel::Context& ctx, const Id& user_id,
                                                                  std::string_view session_id,
                                                                  std::string_view extra_key) const {
  SessionRead out;
  // Nothing to look up gives an empty read without an error, so callers must test session before
  // using it.
  if (!tokens_ || user_id.Empty() || kernel::text::TrimSpace(session_id).empty()) return out;
  // The positions are fixed: version 0, list 1, record 2 and the optional extra key 3. The code
  // below indexes by them, so a new key has to go behind these or move the numbers.
  std::vector<std::string> keys{std::string(kSessionVersionKeyPrefix) + user_id.ToString(), ListKey(user_id),
                                SessionKey(session_id)};
  if (!extra_key.empty()) keys.emplace_back(extra_key);
  auto read = tokens_->GetWithAccount(ctx, user_id, keys);
  if (!read) return std::unexpected(IdentityStoreUnavailable(read.error()));
  auto& values = read->values;
  out.version = std::move(values[0]);
  out.account = read->account;
  if (!extra_key.empty()) out.extra = std::move(values[3]);
  // Active: the user's list names the session and its record names the user.
  const auto ids = values[1] ? DecodeIDs(Text(*values[1])) : std::vector<std::string>{};
  // Being gone from the list is enough to end a session, even while its record is still stored.
  // The version, account and extra value are already filled in, so they reach the caller on this
  // path too.
  if (std::find(ids.begin(), ids.end(), session_id) == ids.end() || !values[2]) return out;
  auto record = DecodeRecord(Text(*values[2]));
  // Unlike in loadSessionRecord, a record that does not decode is not an error here; the session
  // just reads as not active.
  if (!record || record->user_id != user_id.ToString()) return out;
  // The raw bytes travel with the decoded record so that touchSessionActivity can swap against
  // them without another read.
  out.session = ActiveSession{.stored = std::move(*values[2]), .record = std::move(*record)};
  return out;
}

bool AuthService::isSessionIdleExpired(const AuthSessionRecord* record) const {
  // An idle time of zero or less switches the rule off, and a record that never noted any activity
  // is not expired.
  if (record == nullptr || cfg_.SessionIdleTTL <= 0ns || !record->last_active_at) return false;
  if (!IsMicrosoftProvider(record->auth_provider)) return false;
  // With an idle time of 30 minutes and last activity at 12:00, the session is still good at
  // 12:30:00 and expired just after.
  return *record->last_active_at + cfg_.SessionIdleTTL < Now();
}

bool AuthService::canRecoverSSOSessionOnIdle(const kernel::Context& ctx, const Id& user_id,
                                             const AuthSessionRecord* record) const {
  if (record == nullptr || !IsMicrosoftProvider(record->auth_provider)) return false;
  // Performs a real token refresh, not a look-up, so checkAccessToken asks only after
  // isSessionIdleExpired has said yes.
  return RefreshMicrosoftAccessToken(ctx, user_id).has_value();
}

// ---- the session list ----

kernel::Result<std::vector<std::string>> AuthService::loadUserSessionIDs(const kernel::Context& ctx,
                                                                         const Id& user_id) const {
  if (!tokens_) return std::vector<std::string>{};
  auto v = tokens_->Get(ctx, ListKey(user_id));
  if (!v) return std::unexpected(v.error());
  if (!v->has_value()) return std::vector<std::string>{};
  return DecodeIDs(Text(**v));
}

// Reads the list, applies fn and writes only if the list is still as read. fn can run once per
// round, so it must work from its argument alone and have no lasting effects.
kernel::Result<void> AuthService::mutateUserSessionIDs(
    const kernel::Context& ctx, const Id& user_id,
    const std::function<std::vector<std::string>(std::vector<std::string>)>& fn) const {
  if (!tokens_) return kernel::Fail(ErrTokenStoreNotConfigured());
  const auto key = ListKey(user_id);
  for (int attempt = 0; attempt < kListRetries; ++attempt) {
    auto raw = tokens_->Get(ctx, key);
    if (!raw) return std::unexpected(raw.error());
    const auto current = raw->has_value() ? DecodeIDs(Text(**raw)) : std::vector<std::string>{};
    const auto next = ValueOf(EncodeIDs(fn(current)));
    // A missing list has no bytes to compare with, so it is created only if still absent. If two
    // sign-ins both read ["x"] and one stores ["x","a"], the other's swap fails; it reads again
    // and stores ["x","a","b"].
    kernel::Result<bool> written = raw->has_value() ? tokens_->CompareAndSwap(ctx, key, **raw, next, 0ns)
                                                    : tokens_->SetIfNotExists(ctx, key, next, 0ns);
    if (!written) return std::unexpected(written.error());
    if (*written) return {};
  }
  return kernel::Fail("session list changed concurrently");
}

kernel::Result<void> AuthService::replaceUserSessionIDs(const kernel::Context& ctx, const Id& user_id,
                                                        const std::vector<std::string>& ids) const {
  std::vector<std::string> clean;
  for (const auto& id : ids) {
    auto t = Trimmed(id);
    if (t.empty() || std::find(clean.begin(), clean.end(), t) != clean.end()) continue;
    clean.push_back(std::move(t));
  }
  // Ignores the list it is handed: this is a full replacement, and ids added since the caller
  // built its list do not survive.
  return mutateUserSessionIDs(ctx, user_id, [&](std::vector<std::string>) { return clean; });
}

kernel::Result<void> AuthService::addUserSessionID(const kernel::Context& ctx, const Id& user_id,
                                                   std::string_view id) const {
  // A blank id is a success that writes nothing.
  if (kernel::text::TrimSpace(id).empty()) return {};
  return mutateUserSessionIDs(ctx, user_id, [&](std::vector<std::string> ids) {
    // An id already listed is not added twice; the unchanged list is written back.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
    return ids;
  });
}

kernel::Result<void> AuthService::removeUserSessionID(const kernel::Context& ctx, const Id& user_id,
                                                      std::string_view id) const {
  return mutateUserSessionIDs(ctx, user_id, [&](std::vector<std::string> ids) {
    // An id that is not listed is no error. If the user has no list yet, an empty one is stored.
    std::erase(ids, std::string(id));
    return ids;
  });
}

// Keeps one session per known device type. If a mobile session signs in while the list holds A
// (mobile) and B (desktop), A's entries are deleted and the list becomes B followed by the new
// session.
kernel::Result<void> AuthService::enforceUserDeviceSlots(const kernel::Context& ctx, const Id& user_id,
                                                         const std::vector<std::string>& before,
                                                         const AuthSessionRecord* record) const {
  if (record == nullptr) return {};
  auto own_type = Trimmed(record->device_type);
  if (own_type.empty()) own_type = kDeviceUnknown;
  const auto uid = user_id.ToString();
  std::vector<std::string> seen;
  for (const auto& raw_id : before) {
    auto id = Trimmed(raw_id);
    // Skipping the session's own id keeps it from being ended as a rival of its own type.
    if (id.empty() || id == record->session_id || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
  }
  auto others = loadSessionRecords(ctx, seen);
  if (!others) return std::unexpected(others.error());
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& id = seen[i];
    const auto& other = (*others)[i];
    // The record has expired or belongs to someone else: the id only leaves this user's list, and
    // no entry is deleted.
    if (!other || other->user_id != uid) {
      dropped.push_back(id);
      continue;
    }
    auto other_type = Trimmed(other->device_type);
    // A record stored without a type is classified from its user agent, so it still competes for
    // the right slot.
    if (other_type.empty()) other_type = classifyDeviceType(other->user_agent, "");
    // An unknown type neither ends other sessions nor is ended by them, since two unknown devices
    // cannot be told to be the same kind.
    if (own_type != kDeviceUnknown && own_type == other_type) {
      // The results of these deletes are ignored because the id also leaves the list below, and
      // readSession refuses a session that is not listed.
      if (auto jti = Trimmed(other->current_jti); !jti.empty()) {
        (void)tokens_->Delete(ctx, std::string(kRefreshKeyPrefix) + jti);
      }
      (void)tokens_->Delete(ctx, SessionKey(id));
      dropped.push_back(id);
    }
  }
  // Applied to the list as it is now, so that a session listed by a
  // concurrent sign-in since the read stays listed.
  return mutateUserSessionIDs(ctx, user_id, [&](std::vector<std::string> ids) {
    // Built afresh in each round from the list just read: trimmed, without blanks, duplicates or
    // dropped ids. The new session is left out here and appended last, so it appears exactly once.
    std::vector<std::string> kept;
    for (auto& id : ids) {
      auto t = Trimmed(id);
      if (t.empty() || t == record->session_id || std::find(dropped.begin(), dropped.end(), t) != dropped.end() ||
          std::find(kept.begin(), kept.end(), t) != kept.end()) {
        continue;
      }
      kept.push_back(std::move(t));
    }
    kept.push_back(record->session_id);
    return kept;
  });
}

// ---- listing and ending ----

kernel::Result<std::vector<UserSession>> AuthService::ListUserSessions(const kernel::Context& ctx, const Id& user_id,
                                                                       std::string_view current_session_id) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  std::vector<UserSession> out;
  if (!tokens_) return out;
  auto ids = loadUserSessionIDs(ctx, user_id);
  if (!ids) return std::unexpected(ids.error());
  const auto uid = user_id.ToString();
  auto records = loadSessionRecords(ctx, *ids);
  if (!records) return std::unexpected(records.error());
  for (const auto& record : *records) {
    // Ids whose record is gone or names another user are left out of the answer; the stored list
    // itself is not changed by listing.
    if (!record || record->user_id != uid) continue;
    const auto& r = *record;
    out.push_back({.id = r.session_id,
                   .device_name = r.device_name,
                   .user_agent = r.user_agent,
                   .ip_address = r.ip_address,
                   .created_at = r.created_at.value_or(kernel::Instant{}),
                   .last_active_at = r.last_active_at.value_or(kernel::Instant{}),
                   .active_now = r.session_id == current_session_id});
  }
  // Most recently active first. A missing time became the zero instant above and sorts behind
  // later ones, and equal times keep the order of the stored list.
  std::stable_sort(out.begin(), out.end(),
                   [](const UserSession& a, const UserSession& b) { return a.last_active_at > b.last_active_at; });
  return out;
}

kernel::Result<void> AuthService::RevokeUserSession(const kernel::Context& ctx, const Id& user_id,
                                                    std::string_view session_id) const {
  if (user_id.Empty() || kernel::text::TrimSpace(session_id).empty()) return kernel::Fail(ErrInvalidToken());
  if (!tokens_) return {};
  // The refresh entry, the record and the list entry go together.
  return inOneTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto record = loadSessionRecord(tx, session_id);
    if (!record) return std::unexpected(record.error());
    if (!record->has_value()) return kernel::Fail(ErrSessionNotFound());
    // Ownership is tested before the first delete, so a user cannot end another user's session by
    // naming its id.
    if ((*record)->user_id != user_id.ToString()) return kernel::Fail(ErrInvalidToken());
    if (auto jti = Trimmed((*record)->current_jti); !jti.empty()) {
      // Here a failed delete fails the whole call, so the transaction does not leave a session
      // half ended.
      if (auto done = tokens_->Delete(tx, std::string(kRefreshKeyPrefix) + jti); !done) return done;
    }
    if (auto done = tokens_->Delete(tx, SessionKey(session_id)); !done) return done;
    return removeUserSessionID(tx, user_id, session_id);
  });
}

kernel::Result<void> AuthService::SignOut(const kernel::Context& ctx, const Id& user_id,
                                          std::string_view refresh_token) const {
  return inOneTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
    if (!user_id.Empty()) {
      // Ending all sessions also ends the refresh token's own when it belongs to this user.
      // RevokeRefreshToken then finds no session, which it counts as done. Without a user id only
      // the token's session is ended.
      if (auto ended = RevokeAllUserSessions(tx, user_id); !ended) return ended;
    }
    return RevokeRefreshToken(tx, refresh_token);
  });
}

kernel::Result<void> AuthService::RevokeAllUserSessions(const kernel::Context& ctx, const Id& user_id) const {
  if (user_id.Empty()) return kernel::Fail(ErrInvalidToken());
  if (!tokens_) return {};
  // Every session's entries and the list go together.
  return inOneTransaction(ctx, [&](const kernel::Context& tx) { return revokeAllUserSessionsWrites(tx, user_id); });
}

// Expects to run inside the caller's transaction, because it reads the list, deletes entry by
// entry and can stop with an error in between.
kernel::Result<void> AuthService::revokeAllUserSessionsWrites(const kernel::Context& ctx, const Id& user_id) const {
  auto ids = loadUserSessionIDs(ctx, user_id);
  if (!ids) return std::unexpected(ids.error());
  const auto uid = user_id.ToString();
  std::vector<std::string> ended;
  for (const auto& raw_id : *ids) {
    if (auto id = Trimmed(raw_id); !id.empty()) ended.push_back(std::move(id));
  }
  auto records = loadSessionRecords(ctx, ended);
  if (!records) return std::unexpected(records.error());
  for (std::size_t i = 0; i < ended.size(); ++i) {
    const auto& record = (*records)[i];
    // The refresh entry is found through the record's current_jti, so it can be deleted only while
    // the record exists and names this user.
    if (record && record->user_id == uid) {
      if (auto jti = Trimmed(record->current_jti); !jti.empty()) {
        if (auto done = tokens_->Delete(ctx, std::string(kRefreshKeyPrefix) + jti); !done) return done;
      }
    }
    if (auto done = tokens_->Delete(ctx, SessionKey(ended[i])); !done) return done;
  }
  // The ids ended here leave the list; one listed by a concurrent sign-in
  // meanwhile stays.
  return mutateUserSessionIDs(ctx, user_id, [&](std::vector<std::string> current) {
    // Compares with the ids exactly as they were read, not with the trimmed copies. If [a, b] was
    // read and c was added meanwhile, [c] remains.
    std::erase_if(current, [&](const std::string& id) {
      return kernel::text::TrimSpace(id).empty() || std::find(ids->begin(), ids->end(), id) != ids->end();
    });
    return current;
  });
}

}  // namespace identity
