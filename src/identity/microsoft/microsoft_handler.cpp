// Microsoft Entra sign-in of the browser front end by OpenID Connect: the
// begin routes that hand out Entra addresses, the callback that finishes the
// flow its state names, linking and unlinking by code, the refresh of the
// Microsoft access token and the Microsoft sign-out.
//
// Every begin answer binds its state to the browser that asked for it: a
// short-lived HttpOnly cookie, named from a digest of the state and holding
// the state's SHA-256, scoped to the callback's path. The callback completes
// a flow only for the browser that carries it, so a callback address made
// for one browser cannot sign another one in.
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "identity/auth_errors.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/microsoft/microsoft_client.hpp"
#include "identity/sessions/auth_issue.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/validator.hpp"

namespace identity {

namespace http = kernel::http;
namespace validation = kernel::validation;
using kernel::text::ToLowerASCII;
using kernel::text::Trimmed;
using kernel::text::TrimSpace;

namespace {

// The state cookie is scoped to this path, so it must equal the route that serves
// MicrosoftCallback. If the two drift apart, the browser no longer sends the cookie and every
// callback is answered as an unknown state.
constexpr std::string_view kCallbackPath = "/api/v1/auth/microsoft/callback";
constexpr std::string_view kStateCookiePrefix = "ms_sso_state_";
constexpr std::string_view kStatePointer = "/query/state";

// ---- request bodies ----

struct SSOLinkRequest {
  std::string type;
  std::string provider;
  std::string code;
};
struct SSOUnlinkRequest {
  std::string type;
  std::string provider;
};

// The rules pin type and provider to one literal each, so a body for another provider is refused
// before the service is called. The function-local static is built once, on first use, and shared
// by all later requests.
const validation::Schema<SSOLinkRequest>& ValidationSchema(validation::Tag<SSOLinkRequest>) {
  static const validation::Schema<SSOLinkRequest> schema{
      {"type", &SSOLinkRequest::type, "required,eq=auth_sso_link"},
      {"provider", &SSOLinkRequest::provider, "required,eq=microsoft"},
      {"code", &SSOLinkRequest::code, "required"},
  };
  return schema;
}
const validation::Schema<SSOUnlinkRequest>& ValidationSchema(validation::Tag<SSOUnlinkRequest>) {
  static const validation::Schema<SSOUnlinkRequest> schema{
      {"type", &SSOUnlinkRequest::type, "required,eq=auth_sso_unlink"},
      {"provider", &SSOUnlinkRequest::provider, "required,eq=microsoft"},
  };
  return schema;
}

// Login passes the identity's id. The other answers in this file name no stored resource and pass
// an empty id.
kernel::Result<void> WriteResource(http::Exchange& ex, int status, std::string_view type, std::string_view id,
                                   const boost::json::object& attributes) {
  return kernel::jsonapi::Write(ex.Res(), status, kernel::jsonapi::ResourceValue(type, id, attributes));
}

// A missing parameter and a blank one both come back as "", so callers need only test empty(). The
// state is trimmed here too, and that trimmed text is what gets hashed for the cookie and looked
// up in the store.
std::string QueryText(const http::Exchange& ex, std::string_view name) { return Trimmed(ex.Query(name).value_or("")); }

// ---- the state cookie ----

// The lower-case hexadecimal SHA-256 of text.
std::string SHA256Hex(std::string_view text) { return HashedTokenKey("", text); }

// One cookie per flow, so that two tabs signing in at once do not collide.
std::string StateCookieName(std::string_view state) {
  // The "cookie:" prefix makes this digest differ from the one stored as the cookie's value, so
  // the name does not give away the value's first digits. Sixteen hexadecimal digits keep 64 bits,
  // enough to hold parallel flows apart; the full name is 13 + 16 = 29 characters.
  return std::string(kStateCookiePrefix) + SHA256Hex(std::string("cookie:") + std::string(state)).substr(0, 16);
}

// Setting and clearing both start from this cookie, because a browser replaces or drops a cookie
// only when name, domain and path agree. A change to one of them for setting alone would leave
// cookies that ClearStateCookie cannot remove.
http::Cookie StateCookie(const AuthService& svc, std::string_view state) {
  http::Cookie c = authCookie(svc, StateCookieName(state), kCallbackPath);
  // A Strict cookie is not sent on Entra's redirect back to the callback.
  if (c.same_site == http::Cookie::SameSite::Strict) c.same_site = http::Cookie::SameSite::Lax;
  return c;
}

void SetStateCookie(http::Exchange& ex, const AuthService& svc, std::string_view state) {
  http::Cookie c = StateCookie(svc, state);
  // The browser holds a digest, not the state itself. StateCookieMatches recomputes it from the
  // state in the callback's query, so nothing about the cookie has to be stored on the server.
  c.value = SHA256Hex(state);
  const auto ttl = svc.Config().SSOStateTTL;
  // With a zero or negative lifetime, max_age stays as authCookie left it. A positive lifetime is
  // cut to whole seconds but never below 1: 500 ms would become 0, and a Max-Age of 0 tells the
  // browser to delete the cookie.
  if (ttl > std::chrono::nanoseconds::zero()) {
    c.max_age = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  }
  ex.SetCookie(c);
}

void ClearStateCookie(http::Exchange& ex, const AuthService& svc, std::string_view state) {
  http::Cookie c = StateCookie(svc, state);
  // A Max-Age of 0 makes the browser drop the cookie at once; the value no longer matters.
  c.max_age = 0;
  ex.SetCookie(c);
}

bool StateCookieMatches(const http::Exchange& ex, std::string_view state) {
  // A missing cookie reads as "", whose length 0 differs from the 64 digits wanted, so it never
  // matches.
  const std::string sent = ex.CookieValue(StateCookieName(state)).value_or("");
  const std::string want = SHA256Hex(state);
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both buffers.
  // Its running time does not depend on where the first difference lies.
  return sent.size() == want.size() && CRYPTO_memcmp(sent.data(), want.data(), want.size()) == 0;
}

// ---- browser navigations and redirects ----

bool ShouldUseBrowserRedirect(const http::Exchange& ex) {
  auto header = [&](std::string_view name) { return Trimmed(ex.Req().Header(name).value_or("")); };
  // One sign of a script call is enough to choose the JSON answer, since a script cannot usefully
  // follow a redirect to a page. A request with none of these headers counts as a navigation,
  // which covers browsers that send no Sec-Fetch headers.
  if (kernel::text::EqualFoldASCII(header("X-Requested-With"), "XMLHttpRequest")) return false;
  // "empty" is the destination browsers report for fetch and XMLHttpRequest; a page load reports
  // "document".
  if (ToLowerASCII(header("Sec-Fetch-Dest")) == "empty") return false;
  const std::string mode = ToLowerASCII(header("Sec-Fetch-Mode"));
  if (mode == "cors" || mode == "same-origin") return false;
  // The media type is searched for anywhere in the header and its q value is ignored, so
  // "text/html, application/json;q=0.1" also gets JSON.
  return ToLowerASCII(header("Accept")).find("application/json") == std::string::npos;
}

// The address with params added to its own query (keys sorted); nullopt
// when it does not parse.
std::optional<std::string> RedirectAddress(std::string_view address,
                                           std::vector<std::pair<std::string, std::string>> params) {
  const std::string trimmed = Trimmed(address);
  // The result is a view into trimmed, which must therefore outlive it; the url built further down
  // owns a copy that can be edited. Relative references parse as well, so the setting may be a
  // bare path.
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) return std::nullopt;
  // Without additions the configured text goes out as it stands, and its query is neither sorted
  // nor encoded again.
  if (params.empty()) return trimmed;
  boost::urls::url u(*parsed);
  boost::urls::encoding_opts opts;
  // A "+" in the existing query has to be read as a blank. Otherwise "a+b" would keep its plus
  // sign when decoded and leave as "a%2Bb", a different value.
  opts.space_as_plus = true;
  std::vector<std::pair<std::string, std::string>> all;
  for (auto p : u.encoded_params()) {
    all.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
  }
  // Additions follow the address's own parameters, so a key present in both keeps both values, its
  // own first. For example "/done?x=1" with sso=error and status=400 becomes
  // "/done?sso=error&status=400&x=1".
  for (auto& p : params) all.push_back(std::move(p));
  u.set_encoded_query(EncodeMicrosoftForm(std::move(all)));
  return std::string(u.buffer());
}

// Touches the status, Location and the body and leaves the other headers alone. Callers set their
// cookies before they come here.
kernel::Result<void> Found(http::Exchange& ex, std::string location) {
  ex.Res().status = 302;
  ex.Res().headers.Set("Location", std::move(location));
  ex.Res().body.clear();
  return {};
}

// The success redirect when it is set, parses and the request is a browser
// navigation; nullopt when the JSON answer is to be given instead.
std::optional<std::string> FrontEndRedirect(const http::Exchange& ex, const AuthService& svc,
                                            std::vector<std::pair<std::string, std::string>> params) {
  if (TrimSpace(svc.SSOSuccessRedirectURL()).empty() || !ShouldUseBrowserRedirect(ex)) return std::nullopt;
  return RedirectAddress(svc.SSOSuccessRedirectURL(), std::move(params));
}

// ---- the callback's failure answer ----

struct CallbackFailure {
  // The failures are built by position, so the order of these fields matters. status, title and
  // reason can reach the front end through the redirect; detail and pointer appear only in the
  // JSON answer.
  int status;
  std::string title;
  std::string detail;
  // A fixed word the front end can branch on, so that the title's wording stays free to change.
  std::string reason;
  std::string pointer;
  // The underlying error's message, for the log only; Fail puts it in neither the redirect nor the
  // JSON answer.
  std::string cause;
};

CallbackFailure StateFailure(const kernel::Error& err) {
  // A state that could not be read is no verdict on the state.
  if (isAuthStoreFailure(err)) {
    return {503, "Service unavailable", "authentication service is temporarily unavailable", "service_unavailable",
            "",  err.Message()};
  }
  // Here the error's own message is shown to the client as the detail, so cause stays empty. The
  // 503 above does the reverse: a general text for the client, the message for the log.
  return {400, "Invalid callback state", err.Message(), "invalid_callback_state", std::string(kStatePointer), ""};
}

std::string RequestID(const http::Exchange& ex) {
  // The id already on the response wins over the one the client sent, so the log line and the
  // answer name the same request. Blank values are passed over, and "" is returned when none is
  // left.
  for (auto id :
       {ex.Res().headers.Get("X-Request-ID"), ex.Req().Header("X-Request-ID"), ex.Req().Header("x-requestid")}) {
    if (id && !TrimSpace(*id).empty()) return std::string(*id);
  }
  return "";
}

// Serves a single request: it keeps references to the exchange and the service and must not
// outlive either. The flow is chosen from the stored state payload; a "mode" in the query is
// merely logged and decides nothing.
class Callback {
 public:
  Callback(http::Exchange& ex, const AuthService& svc)
      : ex_(ex),
        svc_(svc),
        code_(QueryText(ex, "code")),
        state_(QueryText(ex, "state")),
        error_(QueryText(ex, "error")) {}

  kernel::Result<void> Run();

 private:
  kernel::Result<void> Fail(CallbackFailure f);
  // Used where the error has no fixed text of its own: ClientErrorText supplies the detail for the
  // client, while the message goes into cause for the log. The pointer is left empty, and Reauth
  // fills it in afterwards when the state was at fault.
  CallbackFailure ServiceFailure(int status, std::string title, const kernel::Error& err, std::string reason) {
    const std::string detail =
        kernel::apperrors::ClientErrorText(err, status, kernel::apperrors::ErrInvalidRequest.message, &ex_.Values());
    return {status, std::move(title), detail, std::move(reason), "", err.Message()};
  }
  // Answers directly instead of through Fail, so there is no log line and no redirect. For a
  // session check "not active" is an ordinary result, not a failed callback.
  kernel::Result<void> NotActive(std::string_view detail) {
    return writeAuthError(ex_, 401, "Microsoft session not active", detail);
  }
  kernel::Result<void> Reauth();
  kernel::Result<void> Link();
  kernel::Result<void> LoginCheckStrict();
  kernel::Result<void> Login();
  kernel::Result<void> RestartInteractive();

  http::Exchange& ex_;
  const AuthService& svc_;
  std::string code_, state_, error_;
};

kernel::Result<void> Callback::Fail(CallbackFailure f) {
  // The log records whether a code was present, not the code, which is a credential that can be
  // exchanged for tokens.
  kernel::log::Default().Warn("microsoft callback failed", {{"request_id", RequestID(ex_)},
                                                            {"status", f.status},
                                                            {"reason", f.reason},
                                                            {"title", f.title},
                                                            {"detail", Trimmed(f.detail)},
                                                            {"path", ex_.Req().path},
                                                            {"mode", ex_.Query("mode").value_or("")},
                                                            {"state", ex_.Query("state").value_or("")},
                                                            {"microsoft_error", ex_.Query("error").value_or("")},
                                                            {"has_code", !code_.empty()},
                                                            {"cause", f.cause}});
  // Failures go to the same address as successes, and sso=error is what tells the front end them
  // apart.
  std::vector<std::pair<std::string, std::string>> params{{"sso", "error"}, {"status", std::to_string(f.status)}};
  if (!TrimSpace(f.reason).empty()) params.emplace_back("reason", f.reason);
  if (!TrimSpace(f.title).empty()) params.emplace_back("title", f.title);
  if (auto to = FrontEndRedirect(ex_, svc_, std::move(params))) return Found(ex_, std::move(*to));
  return writeAuthError(ex_, f.status, f.title, f.detail, f.pointer);
}

kernel::Result<void> Callback::Run() {
  // Must come before any cookie work, because the cookie's name is derived from the state.
  if (state_.empty()) return Fail({400, "Invalid callback", "state is required", "invalid_callback", "", ""});
  // The cookie is for this one callback.
  ClearStateCookie(ex_, svc_, state_);
  // A state presented by a browser that did not begin its flow answers as an
  // unknown state, and the flow stays usable by its own browser.
  if (!StateCookieMatches(ex_, state_)) return Fail(StateFailure(ErrInvalidSSOState()));
  // This reads the state without using it up: the completing calls below receive the same state
  // again, and the flows that end without a code clear it themselves where needed.
  auto payload = svc_.loadMicrosoftStatePayload(ex_.Ctx(), state_);
  if (!payload) return Fail(StateFailure(payload.error()));
  const std::string& mode = payload->flow;

  // A code decides the matter even if an error came with it. Login is the fallback, so it takes
  // the interactive flow and also a silent attempt that succeeded, which thereby becomes a full
  // sign-in.
  if (!code_.empty()) {
    if (mode == kMicrosoftFlowReauth) return Reauth();
    if (mode == kMicrosoftFlowLink) return Link();
    if (mode == kMicrosoftFlowLoginCheckStrict) return LoginCheckStrict();
    return Login();
  }
  // The silent attempt came back without a code, so its state is finished. Whatever the error, the
  // user is sent on to an interactive sign-in; with no error either, the callback is malformed.
  if (mode == kMicrosoftFlowLoginCheck) {
    svc_.ClearMicrosoftState(ex_.Ctx(), state_);
    if (!error_.empty()) return RestartInteractive();
    return Fail({400, "Invalid callback", "code is required", "missing_code", "", ""});
  }
  if (mode == kMicrosoftFlowLoginCheckStrict) {
    svc_.ClearMicrosoftState(ex_.Ctx(), state_);
    // Stricter than the silent attempt: the flow restarts only for errors that user interaction
    // can resolve. With error=login_required the user gets an interactive sign-in, with
    // error=access_denied the answer is 401.
    if (isMicrosoftInteractionRequiredError(error_)) return RestartInteractive();
    return NotActive("microsoft sso session is not active");
  }
  // The state stays until it expires.
  return Fail({400, "Invalid callback", "code is required", "missing_code", "", ""});
}

kernel::Result<void> Callback::Reauth() {
  auto grant = svc_.CompleteMicrosoftReauth(ex_.Ctx(), code_, state_);
  if (!grant) {
    const auto& err = grant.error();
    // ErrInvalidSSOReauth gives 401 and all else 400. An invalid state thus answers 400 "Invalid
    // callback state" with the state pointer, but with reason sso_reauth_failed, not the
    // invalid_callback_state that StateFailure uses elsewhere.
    const bool not_linked = err.Is(ErrInvalidSSOReauth());
    auto f = ServiceFailure(not_linked ? 401 : 400,
                            err.Is(ErrInvalidSSOState()) ? "Invalid callback state" : "SSO reauth failed", err,
                            not_linked ? "invalid_sso_reauth" : "sso_reauth_failed");
    if (err.Is(ErrInvalidSSOState())) f.pointer = std::string(kStatePointer);
    return Fail(std::move(f));
  }
  // The front end reads the token from the redirect's query.
  if (auto to = FrontEndRedirect(ex_, svc_,
                                 {{"sso_reauth", "1"}, {"purpose", grant->purpose}, {"reauth_token", grant->token}})) {
    return Found(ex_, std::move(*to));
  }
  return WriteResource(ex_, 200, "auth_microsoft_reauth", "",
                       {{"purpose", grant->purpose}, {"reauth_token", grant->token}});
}

kernel::Result<void> Callback::Link() {
  auto identity = svc_.CompleteMicrosoftLink(ex_.Ctx(), code_, state_);
  if (!identity) {
    const auto& err = identity.error();
    // StateFailure is reached for a bad state only; the known conflicts below carry fixed texts,
    // and anything else takes its detail from ServiceFailure.
    if (err.Is(ErrInvalidSSOState())) return Fail(StateFailure(err));
    if (err.Is(ErrUserNotFound())) return Fail({404, "User not found", "user not found", "user_not_found", "", ""});
    if (err.Is(ErrSSOAlreadyLinked())) {
      return Fail({409, "SSO already linked", "user already has an sso mapping", "sso_already_linked", "", ""});
    }
    if (err.Is(ErrSSOLinkedToAnotherUser())) {
      return Fail({409, "SSO linked to another user", "this sso account is already linked to another user",
                   "sso_linked_to_another_user", "", ""});
    }
    return Fail(ServiceFailure(400, "SSO link failed", err, "sso_link_failed"));
  }
  if (auto to = FrontEndRedirect(ex_, svc_, {{"sso_link", "1"}, {"provider", identity->provider}})) {
    return Found(ex_, std::move(*to));
  }
  // The same type and attributes as SSOLink's answer, so the front end can read both alike. A
  // missing email is sent as "".
  return WriteResource(ex_, 200, "auth_sso_link", "",
                       {{"provider", identity->provider},
                        {"provider_subject", identity->provider_subject},
                        {"email", identity->email.value_or("")}});
}

kernel::Result<void> Callback::LoginCheckStrict() {
  // A check only: no application session, no cookie.
  if (!svc_.CompleteMicrosoftLogin(ex_.Ctx(), code_, state_)) return NotActive("microsoft sso session is not active");
  return WriteResource(ex_, 200, "auth_microsoft_session", "", {{"active", true}});
}

kernel::Result<void> Callback::Login() {
  // The state's use, what the sign-in stores and the session commit
  // together: a failure of the store leaves none of them.
  const std::string user_agent(ex_.Req().Header("User-Agent").value_or(""));
  // Lives outside the transaction because it also records how far the sign-in got: once set,
  // Microsoft's side succeeded and a later error concerns the user or the session.
  std::optional<UserIdentity> identity;
  auto session = SessionAfterCheck(
      ex_, svc_,
      [&](const kernel::Context& tx, const User& user) {
        return svc_.IssueTokensWithClientForProviderAndDeviceType(tx, user, user_agent, ex_.Req().remote_ip,
                                                                  kMicrosoftProvider, readDeviceTypeHint(ex_));
      },
      [&](const kernel::Context& tx) -> kernel::Result<User> {
        // Clears what an earlier run of this check may have left, so that a failing run is not
        // mistaken for one that found its identity.
        identity.reset();
        auto found = svc_.CompleteMicrosoftLogin(tx, code_, state_);
        if (!found) return std::unexpected(found.error());
        // Has to be set before the user is looked up. The error handling below relies on it to
        // tell a missing linked user from a refusal by CompleteMicrosoftLogin.
        identity = std::move(*found);
        auto user = svc_.GetUserByID(tx, identity->user_id);
        if (!user) return std::unexpected(user.error());
        if (!user->has_value()) return kernel::Fail(ErrUserNotFound());
        return std::move(**user);
      });
  if (!session.done) {
    const auto& err = session.done.error();
    // A sign-in whose session cannot be opened is a failed sign-in: the
    // browser must not arrive at the plain success address without cookies.
    if (identity) {
      // ErrUserNotFound has two answers: with the identity already found it is 400
      // sso_login_failed, while from CompleteMicrosoftLogin itself it is 404 user_not_found
      // further down.
      if (err.Is(ErrUserNotFound())) {
        return Fail({400, "SSO login failed", "linked user is not found", "sso_login_failed", "", ""});
      }
      return Fail(ServiceFailure(400, "SSO login failed", err, "sso_login_failed"));
    }
    if (err.Is(ErrInvalidSSOState()) || isAuthStoreFailure(err)) return Fail(StateFailure(err));
    if (err.Is(ErrSSONotLinked())) {
      return Fail({401, "SSO not linked", "sso identity is not linked to any user", "sso_not_linked", "", ""});
    }
    if (err.Is(ErrSSOEmailNotFound())) {
      return Fail({401, "SSO email not found", "sso account email is not registered", "sso_email_not_found", "", ""});
    }
    if (err.Is(ErrUserNotFound())) {
      return Fail({404, "User not found", "linked user is not found", "user_not_found", "", ""});
    }
    return Fail(ServiceFailure(400, "SSO login failed", err, "sso_login_failed"));
  }
  // The cookies are written only once the session has succeeded, and only then may session.pair be
  // dereferenced.
  setAuthCookies(ex_, svc_, *session.pair);

  // No parameters are added, so the front end sees the plain configured address; the absence of
  // sso=error marks the success.
  if (auto to = FrontEndRedirect(ex_, svc_, {})) return Found(ex_, std::move(*to));
  return WriteResource(ex_, 200, "auth_identity", identity->id.ToString(),
                       {{"provider", identity->provider},
                        {"provider_subject", identity->provider_subject},
                        {"email", identity->email.value_or("")}});
}

kernel::Result<void> Callback::RestartInteractive() {
  // Starts a fresh flow with its own state. The callers have already cleared the old one, and
  // since the new cookie's name comes from the new state, setting it does not collide with the
  // deletion Run placed on this response.
  auto start = svc_.BeginMicrosoftLogin(ex_.Ctx());
  if (!start) return NotActive("microsoft sso session is not active: " + error_);
  SetStateCookie(ex_, svc_, start->state);
  // FrontEndRedirect is not used because the target is Microsoft's sign-in page, which must be
  // reachable even when no success address is configured. A script gets 401 with the same address
  // to open itself.
  if (ShouldUseBrowserRedirect(ex_)) return Found(ex_, start->url);
  return WriteResource(
      ex_, 401, "auth_microsoft_url", "",
      {{"url", start->url}, {"redirect_url", start->url}, {"interaction_required", true}, {"microsoft_error", error_}});
}

// 200 "auth_microsoft_url" for a started flow, its state bound to this
// browser.
kernel::Result<void> WriteStart(http::Exchange& ex, const AuthService& svc, const MicrosoftAuthStart& start,
                                std::string_view purpose = {}) {
  SetStateCookie(ex, svc, start.state);
  boost::json::object a{{"url", start.url}, {"redirect_url", start.url}};
  // Only the reauthentication route passes a purpose; the other routes leave the attribute out
  // altogether.
  if (!purpose.empty()) a["purpose"] = purpose;
  return WriteResource(ex, 200, "auth_microsoft_url", "", a);
}

}  // namespace

bool isMicrosoftInteractionRequiredError(std::string_view error) {
  const std::string e = ToLowerASCII(TrimSpace(error));
  if (e.empty()) return false;
  // The AADSTS code is searched for inside the text, the OAuth words must match as a whole. After
  // trimming and lower-casing, " Login_Required " counts, "access_denied" does not, and neither
  // does an empty error.
  return e.find("aadsts16000") != std::string::npos || e == "login_required" || e == "interaction_required" ||
         e == "account_selection_required" || e == "consent_required";
}

kernel::Result<void> AuthHandler::MicrosoftLogin(http::Exchange& ex) const {
  // A silent attempt first; the callback turns a refusal into an
  // interactive sign-in.
  auto start = Service().BeginMicrosoftSessionCheck(ex.Ctx());
  if (!start) return writeAuthFailure(ex, 400, "SSO not configured", start.error());
  return WriteStart(ex, Service(), *start);
}

// Begins a check, not a sign-in: when a code comes back, the callback reports an active Microsoft
// session and opens no application session.
kernel::Result<void> AuthHandler::MicrosoftLoginCheck(http::Exchange& ex) const {
  auto start = Service().BeginMicrosoftSessionCheckStrict(ex.Ctx());
  if (!start) return writeAuthFailure(ex, 400, "SSO not configured", start.error());
  return WriteStart(ex, Service(), *start);
}

kernel::Result<void> AuthHandler::MicrosoftLink(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  // The account is fixed here, when the flow begins. The callback hands CompleteMicrosoftLink just
  // the code and the state, not the user signed in at that moment.
  auto start = Service().BeginMicrosoftLink(ex.Ctx(), user_id);
  if (!start) {
    if (start.error().Is(ErrUserNotFound())) return writeAuthError(ex, 404, "User not found", "user not found");
    return writeAuthFailure(ex, 400, "SSO link failed", start.error());
  }
  return WriteStart(ex, Service(), *start);
}

kernel::Result<void> AuthHandler::MicrosoftReauth(http::Exchange& ex) const {
  const std::string purpose = QueryText(ex, "purpose");
  // Holds an error until one of the two accepted purposes replaces it; the remaining paths return
  // before it is examined.
  kernel::Result<MicrosoftAuthStart> start = kernel::Fail(ErrInvalidToken());
  if (purpose == kMicrosoftPurposePINResetConfirm) {
    // No signed-in user is needed for this purpose: the reset link's token stands in for one. The
    // other purpose starts from the user id of the request.
    start = Service().BeginMicrosoftPINResetReauth(ex.Ctx(), ex.Query("token").value_or(""));
  } else if (purpose == kMicrosoftPurposePINResetRequest) {
    const kernel::Id user_id = authUserID(ex);
    if (user_id.Empty()) return writeMissingAuthContext(ex);
    start = Service().BeginMicrosoftReauth(ex.Ctx(), user_id, purpose);
  } else {
    return writeAuthError(ex, 400, "Invalid reauth request",
                          "purpose must be one of: pin_reset_request, pin_reset_confirm");
  }
  if (!start) {
    if (start.error().Is(ErrInvalidResetLink())) {
      return writeAuthError(ex, 400, "Invalid reset link", "This reset link is invalid or expired.");
    }
    return writeAuthFailure(ex, 400, "SSO reauth failed", start.error());
  }
  return WriteStart(ex, Service(), *start, purpose);
}

kernel::Result<void> AuthHandler::MicrosoftCallback(http::Exchange& ex) const { return Callback(ex, Service()).Run(); }

// Links from a code the front end posts itself. The user comes from this request's authentication,
// not from a stored state as in Callback::Link.
kernel::Result<void> AuthHandler::SSOLink(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  // The values come back in the order of the names asked for, so the indexes 0 and 1 below must
  // change together with this list.
  auto body = decodeAuthAttributes(ex, {"provider", "code"});
  if (body.refused) return *body.refused;
  const SSOLinkRequest request{.type = body.type, .provider = body.attributes[0], .code = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  // The identity and the Microsoft tokens it brings are stored together.
  std::optional<UserIdentity> linked;
  auto done = Service().inOneTransaction(
      ex.Ctx(),
      [&](const kernel::Context& tx) -> kernel::Result<void> {
        auto made = Service().LinkSSOForUser(tx, user_id, request.provider, request.code);
        if (!made) return std::unexpected(made.error());
        linked = std::move(*made);
        return {};
      },
      /*keep_on_refusal=*/true);
  // linked is dereferenced only when the transaction succeeded, which implies that the step above
  // filled it.
  const kernel::Result<UserIdentity> identity =
      done ? kernel::Result<UserIdentity>(std::move(*linked)) : std::unexpected(done.error());
  if (!identity) {
    const auto& err = identity.error();
    if (err.Is(ErrUserNotFound())) return writeAuthError(ex, 404, "User not found", "user not found");
    if (err.Is(ErrSSOAlreadyLinked())) {
      return writeAuthError(ex, 409, "SSO already linked", "user already has an sso mapping");
    }
    if (err.Is(ErrSSOLinkedToAnotherUser())) {
      return writeAuthError(ex, 409, "SSO linked to another user",
                            "this sso account is already linked to another user");
    }
    if (err.Is(ErrUnsupportedSSOProvider())) return writeAuthFailure(ex, 400, "Unsupported SSO provider", err);
    return writeAuthFailure(ex, 400, "SSO link failed", err);
  }
  return WriteResource(ex, 200, "auth_sso_link", "",
                       {{"provider", identity->provider},
                        {"provider_subject", identity->provider_subject},
                        {"email", identity->email.value_or("")}});
}

kernel::Result<void> AuthHandler::SSOUnlink(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  auto body = decodeAuthAttributes(ex, {"provider"});
  if (body.refused) return *body.refused;
  const SSOUnlinkRequest request{.type = body.type, .provider = body.attributes[0]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;

  if (auto r = Service().UnlinkSSOForUser(ex.Ctx(), user_id, request.provider); !r) {
    const auto& err = r.error();
    if (err.Is(ErrUserNotFound())) return writeAuthError(ex, 404, "User not found", "user not found");
    // A missing link is 404 here, since the link is the thing to be removed; in the sign-in
    // callback the same error is 401.
    if (err.Is(ErrSSONotLinked())) return writeAuthError(ex, 404, "SSO not linked", "sso is not linked to this user");
    if (err.Is(ErrUnsupportedSSOProvider())) return writeAuthFailure(ex, 400, "Unsupported SSO provider", err);
    return writeAuthFailure(ex, 400, "SSO unlink failed", err);
  }
  return WriteResource(ex, 200, "auth_sso_unlink", "", {{"provider", request.provider}, {"unlinked", true}});
}

kernel::Result<void> AuthHandler::MicrosoftRefresh(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  auto set = Service().RefreshMicrosoftAccessToken(ex.Ctx(), user_id);
  if (!set) {
    // 428 lets the front end tell a Microsoft session that needs a new sign-in from other
    // failures, which answer 401 below.
    if (set.error().Is(ErrMicrosoftReauthRequired())) {
      return writeAuthError(ex, 428, "Reauthentication required", "microsoft session requires reauthentication");
    }
    return writeAuthFailure(ex, 401, "Unauthorized", set.error());
  }
  // The refresh token and the ID token never leave the service.
  return WriteResource(ex, 200, "auth_microsoft_tokens", "",
                       {{"access_token", set->access_token},
                        {"token_type", set->token_type},
                        {"scope", set->scope},
                        {"expires_in", set->expires_in}});
}

kernel::Result<void> AuthHandler::MicrosoftLogout(http::Exchange& ex) const {
  const kernel::Id user_id = authUserID(ex);
  if (user_id.Empty()) return writeMissingAuthContext(ex);
  // The Microsoft token, the sessions and the refresh token end together.
  bool signed_out = false;
  auto done = Service().inOneTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> kernel::Result<void> {
    // Reset at the start of each run, so the flag describes the last attempt and not one that was
    // rolled back.
    signed_out = false;
    if (auto r = Service().LogoutMicrosoft(tx, user_id); !r) return r;
    // From here on a failure can only come from revoking the refresh token or from the transaction
    // itself. Such a failure is reported below as unavailable, not as 401.
    signed_out = true;
    return Service().RevokeRefreshToken(tx, readRefreshCookie(ex, Service()));
  });
  if (!done && (signed_out || isAuthStoreFailure(done.error()))) return writeAuthUnavailable(ex, done.error());
  if (!done) return writeAuthFailure(ex, 401, "Unauthorized", done.error());
  // Done only after everything has succeeded: on failure the browser keeps its cookies and can ask
  // for the sign-out again.
  clearAuthCookies(ex, Service());
  return WriteResource(ex, 200, "auth_microsoft_logout", "", {{"logged_out", true}});
}

}  // namespace identity
