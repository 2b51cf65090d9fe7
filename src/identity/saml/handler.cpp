/*
 * Runs the browser side of SAML sign-in and single logout on top of the service provider, the
 * session store, the auth service and the token store. A sign-in goes from HandleLogin to the
 * identity provider and back to HandleSAMLCallback, which validates the assertion, records its id
 * as used, creates the SAML session, tries to open the application session and then sets the
 * cookie. HandleLogout picks one of three logout paths, which all end sessions through
 * cleanupUserAuthSession. The two paths that take SAML messages check signature and issuer before
 * any session is touched. Handler methods are const and keep per-request data in locals, while
 * lasting state lives in the stores.
 */
#include "identity/saml/handler.hpp"

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/guards.hpp"
#include "identity/saml/messages.hpp"
#include "identity/saml/redirect_signature.hpp"
#include "identity/saml/xml.hpp"
#include "identity/store/token_store.hpp"
#include "kernel/dependency.hpp"
#include "kernel/duration.hpp"
#include "kernel/json.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"

namespace identity::saml {

using kernel::http::Exchange;
using kernel::text::ToLowerASCII;
using kernel::text::Trimmed;
using kernel::text::TrimSpace;
using SystemClock = std::chrono::system_clock;

namespace {

// Prefix of the long attribute names: joined with "emailaddress" it gives the full claim name that
// the callback accepts beside the short one.
constexpr std::string_view kClaimTypes = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/";
// Session length in hours when the configured SessionTTLHour is zero or negative.
constexpr auto kDefaultSessionHours = 8;

// The returned success means that an answer was written, whatever its status. Handlers therefore
// return a 401 or 500 written here as a normal result and not as an error.
kernel::Result<void> WriteJSON(Exchange& ex, int status, const boost::json::object& body) {
  ex.Res().Send(status, "application/json", kernel::json::Encode(body));
  return {};
}

kernel::Result<void> WriteError(Exchange& ex, int status, std::string_view text) {
  return WriteJSON(ex, status, {{"error", text}});
}

// Clears the body as well, so nothing written to the response earlier goes out with the 302.
kernel::Result<void> Redirect(Exchange& ex, const std::string& location) {
  ex.Res().status = 302;
  ex.Res().headers.Set("Location", location);
  ex.Res().body.clear();
  return {};
}

// The request's form values: the form-encoded body of a POST first, then the
// query. A body that does not parse fails.
struct Form {
  std::vector<std::pair<std::string, std::string>> values;
  // The first value of name, trimmed; "" when absent.
  std::string Get(std::string_view name) const {
    // The first match wins, so the order in which ReadForm appends values decides between
    // duplicates. With RelayState=a in the body and RelayState=b in the query, the result is "a".
    for (const auto& [k, v] : values) {
      if (k == name) return Trimmed(v);
    }
    return "";
  }
};

kernel::Result<Form> ReadForm(const Exchange& ex) {
  Form form;
  const auto type = ToLowerASCII(TrimSpace(ex.Req().Header("Content-Type").value_or("")));
  // A prefix test, so a type followed by parameters such as "; charset=utf-8" still counts as a
  // form. A body of another type is ignored, and the query values are still read.
  if (ex.Req().method != "GET" && type.starts_with("application/x-www-form-urlencoded")) {
    auto parsed = boost::urls::parse_query(ex.Req().body);
    if (!parsed) return kernel::Fail("invalid form body");
    boost::urls::encoding_opts opts;
    // Form encoding writes a space as "+", so "a+b" decodes to "a b". A literal plus, which base64
    // text can contain, has to arrive as %2B.
    opts.space_as_plus = true;
    for (auto p : *parsed) {
      form.values.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
    }
  }
  for (const auto& kv : ex.QueryParams()) form.values.push_back(kv);
  return form;
}

// Letter case is ignored but spaces are not trimmed. A true result makes RefuseResponse add
// details to its answer, so any other environment name keeps them out.
bool DevelopmentMode(const kernel::config::EnvConfig& cfg) {
  const auto env = ToLowerASCII(cfg.AppEnv);
  return env == "development" || env == "local";
}

}  // namespace

// A substring search that ignores order and quality weights: "text/html, application/json;q=0.1"
// counts as wanting JSON.
bool wantsJSON(const Exchange& ex) {
  const auto accept = ToLowerASCII(TrimSpace(ex.Req().Header("Accept").value_or("")));
  return accept.find("application/json") != std::string::npos ||
         accept.find("application/vnd.api+json") != std::string::npos;
}

Handler::Handler(kernel::config::EnvConfig cfg, std::shared_ptr<const ServiceProvider> sp,
                 std::shared_ptr<const SessionStore> sessions, std::shared_ptr<AuthService> auth,
                 std::shared_ptr<TokenStore> tokens, Clock clock)
    : cfg_(std::move(cfg)),
      sp_(std::move(sp)),
      sessions_(std::move(sessions)),
      auth_(std::move(auth)),
      tokens_(std::move(tokens)),
      clock_(std::move(clock)) {}

// An empty clock_ falls back to the system clock; a caller that passes its own clock controls the
// times used for validation, replay records and session expiry.
kernel::Instant Handler::Now() const { return kernel::ToInstant(clock_ ? clock_() : SystemClock::now()); }

kernel::Result<void> Handler::HandleLogin(Exchange& ex) const {
  if (!sp_) return WriteError(ex, 500, "saml is not initialized");
  auto url = sp_->BuildAuthnRequestURL();
  if (!url) return WriteError(ex, 500, "failed to build authn request");
  if (wantsJSON(ex)) {
    return WriteJSON(
        ex, 200, {{"data", {{"type", "auth_microsoft_url"}, {"attributes", {{"url", *url}, {"redirect_url", *url}}}}}});
  }
  return Redirect(ex, *url);
}

kernel::Result<void> Handler::HandleMetadata(Exchange& ex) const {
  // Failures on this route are plain text, unlike the JSON errors of the other handlers.
  if (!sp_) {
    ex.Res().Send(500, kernel::http::kTextPlainUTF8, "saml is not initialized");
    return {};
  }
  auto xml = sp_->MetadataXML();
  if (!xml) {
    ex.Res().Send(500, kernel::http::kTextPlainUTF8, "failed to marshal metadata");
    return {};
  }
  ex.Res().Send(200, "application/samlmetadata+xml", std::move(*xml));
  return {};
}

// Outside development every refusal gives the same body, so the caller cannot tell a missing
// message from a failed validation or a reused assertion. In development the reason is added,
// along with the status the identity provider put in the message, if one can be read.
kernel::Result<void> Handler::RefuseResponse(Exchange& ex, const Refusal& why, std::string_view saml_response) const {
  boost::json::object body{{"error", "invalid saml response"}};
  if (DevelopmentMode(cfg_)) {
    body["detail"] = why.detail;
    if (!why.private_detail.empty()) body["private_detail"] = why.private_detail;
    if (auto status = ResponseStatus(saml_response)) {
      body["status_code"] = status->code;
      body["status_message"] = status->message;
    }
  }
  return WriteJSON(ex, 401, body);
}

kernel::Result<bool> Handler::FirstUse(const kernel::Context& ctx, const VerifiedAssertion& assertion,
                                       kernel::Instant now) const {
  // Without a store, reuse cannot be detected, so the answer is "not first" and the callback
  // refuses the assertion.
  if (!tokens_) return false;
  std::chrono::nanoseconds keep{0};  // no end named: kept for good
  if (assertion.valid_until) {
    // Counted in milliseconds: an end some centuries away is more than a
    // span of nanoseconds holds, and such an assertion is kept for good.
    const std::chrono::milliseconds left = *assertion.valid_until - now + std::chrono::minutes(5);
    // Five minutes were added to the end above. An end at 12:00 seen at 11:58 leaves 7 minutes; an
    // end at 11:50 seen at 12:00 leaves -5 and is kept for 5 minutes instead. A zero must not
    // reach the store from here, because zero means kept for good.
    if (left <= std::chrono::milliseconds::zero()) {
      keep = std::chrono::minutes(5);
    } else if (left < std::chrono::floor<std::chrono::milliseconds>(std::chrono::nanoseconds::max())) {
      keep = left;
    }
  }
  // The identity provider's entity id is part of the key, so equal assertion ids from two
  // providers do not collide.
  const auto key = HashedTokenKey(kAssertionKeyPrefix, sp_->IdPEntityID() + "|" + assertion.id);
  // Checking and recording are one store call. Splitting it into a read and a later write would
  // let two simultaneous posts of one assertion both count as first.
  return tokens_->SetIfNotExists(ctx, key, TokenValue{'1'}, keep);
}

kernel::Result<void> Handler::OpenApplicationSession(Exchange& ex, const std::string& name_id,
                                                     const std::string& email, const std::string& name,
                                                     kernel::Instant now) const {
  // Without an auth service the SAML session stands alone, and the sign-in still succeeds.
  if (!auth_) return {};
  // A refusal leaves the user without an application session; a failure of
  // a store fails the sign-in.
  const auto refused_or = [](const kernel::Error& err) -> kernel::Result<void> {
    // Separates "this user may not sign in" from "a store did not answer". The former is swallowed
    // and becomes success without application cookies; the latter goes back to the callback, which
    // undoes the SAML session.
    if (kernel::dependency::HoldsDependencyFailure(err)) return std::unexpected(err);
    return {};
  };
  const auto& ctx = ex.Ctx();
  // Claims of the assertion whose signature was just verified.
  VerifiedIDToken established;
  // The name id serves as both subject and object id, since the claims are built from the
  // assertion and not from an ID token.
  established.claims.subject = name_id;
  established.claims.email = email;
  established.claims.name = name;
  established.claims.object_id = name_id;
  // Seconds since the epoch, 300 past now: at 1000 the claims expire at 1300. They are used at
  // once in the next call, so the short span is enough.
  established.exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 300;
  auto identity = auth_->ExchangeMicrosoftEstablishedClaims(ctx, established);
  if (!identity) return refused_or(identity.error());
  auto user = auth_->GetUserByID(ctx, identity->user_id);
  // Unlike the calls before and after it, any error here fails the sign-in, while a lookup that
  // succeeds without finding a user ends quietly with no application session.
  if (!user) return std::unexpected(user.error());
  if (!*user) return {};
  const std::string user_agent(ex.Req().Header("User-Agent").value_or(""));
  auto pair = auth_->IssueTokensWithClientForProviderAndDeviceType(ctx, **user, user_agent, ex.Req().remote_ip,
                                                                   "microsoft", readDeviceTypeHint(ex));
  if (!pair) return refused_or(pair.error());
  // Set last, after the tokens exist, so none of the earlier exits leaves application cookies on
  // the response.
  setAuthCookies(ex, *auth_, *pair);
  return {};
}

// Used both to set and to clear the cookie. A browser replaces a cookie only when name, domain and
// path agree, so building both forms here keeps logout able to remove what sign-in set.
kernel::http::Cookie Handler::SessionCookie(std::string value, kernel::Instant expires) const {
  kernel::http::Cookie cookie;
  cookie.name = std::string(kSessionCookie);
  cookie.value = std::move(value);
  cookie.path = "/";
  cookie.domain = cfg_.CookieDomain;
  cookie.expires = expires;
  cookie.secure = cfg_.CookieSecure;
  cookie.http_only = true;
  // Under Lax, browsers leave the cookie out of cross-site POSTs. A logout request posted from the
  // identity provider's page therefore usually arrives without it, and the NameID in the message
  // has to find the sessions.
  cookie.same_site = kernel::http::Cookie::SameSite::Lax;
  return cookie;
}

kernel::Result<void> Handler::HandleSAMLCallback(Exchange& ex) const {
  if (!sp_) return WriteError(ex, 500, "saml is not initialized");
  auto form = ReadForm(ex);
  if (!form) return WriteError(ex, 400, "invalid form payload");
  const std::string saml_response = form->Get("SAMLResponse");
  if (saml_response.empty()) return RefuseResponse(ex, {"missing SAMLResponse", ""}, saml_response);

  // One reading of the clock serves validation, the replay record and the session times, so they
  // cannot disagree about whether the assertion is still valid.
  const auto now = Now();
  // Must come before FirstUse: a message that fails validation then never has its id recorded, and
  // the id and end time that FirstUse relies on have been checked.
  auto assertion = sp_->ValidateResponse(saml_response, now);
  if (!assertion) return RefuseResponse(ex, assertion.error(), saml_response);
  // Responses are not matched to requests: an assertion is good once.
  auto first = FirstUse(ex.Ctx(), *assertion, now);
  // A store that cannot tell is no replayed assertion.
  if (!first) return WriteIdentityUnavailable(ex, first.error());
  if (!*first) return RefuseResponse(ex, {"assertion has already been used", ""}, saml_response);

  std::string name, given, surname, email;
  for (const auto& [attr, value] : assertion->attributes) {
    // Matches the short attribute name or the same name behind the claim prefix. The comparison is
    // exact, including case.
    auto is = [&](std::string_view short_name) {
      return attr == short_name || attr == std::string(kClaimTypes) + std::string(short_name);
    };
    // Each match overwrites the last, so when an attribute is repeated its final value is kept.
    if (is("name")) name = value;
    if (is("givenname")) given = value;
    if (is("surname")) surname = value;
    if (is("emailaddress")) email = value;
  }
  // Used when no full name was sent: given "Ana" and surname "Li" become "Ana Li".
  if (name.empty()) name = given + " " + surname;

  const auto hours = cfg_.SessionTTLHour > 0 ? cfg_.SessionTTLHour : kDefaultSessionHours;
  // Times are cut to whole seconds: a sign-in at 10:00:00.750 with 8 hours is stored as 10:00:00
  // to 18:00:00. The name id fills both UserID and MicrosoftNameID, and logout later looks
  // sessions up by the latter.
  UserSession session{.UserID = assertion->name_id,
                      .MicrosoftNameID = assertion->name_id,
                      .Email = email,
                      .Name = name,
                      .LoggedInAt = std::chrono::floor<std::chrono::seconds>(now),
                      .ExpiresAt = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(hours)};
  // A null store is turned into the same failure as a failed insert. Past the next check sessions_
  // is therefore known to be set, which the clean-up below relies on when it dereferences it.
  auto token = sessions_ ? sessions_->CreateSession(ex.Ctx(), session) : kernel::Fail(ErrSessionStoreNotInitialized());
  if (!token) return WriteError(ex, 500, "create session failed");

  // A refused user passes this check and continues with the SAML session alone. On a store failure
  // the new session is deleted with a context that ignores cancellation, so a browser that has
  // disconnected does not stop the clean-up.
  if (auto opened = OpenApplicationSession(ex, assertion->name_id, email, name, now); !opened) {
    // The SAML session goes with the application's: a sign-in that failed
    // leaves neither (what the store cannot delete now expires).
    (void)sessions_->DeleteSession(ex.Ctx().WithoutCancel(), *token);
    return WriteIdentityUnavailable(ex, opened.error());
  }

  // Sent after every step that can fail, and with the session's own expiry, so the browser drops
  // the cookie when the stored session ends.
  ex.SetCookie(SessionCookie(*token, session.ExpiresAt));
  return Redirect(ex, cfg_.FrontendURL + "/dashboard");
}

// ---- single logout ----

std::string logoutRedirectURL(std::string_view frontend_url) {
  // All trailing slashes are removed, not just one: "front//" gives "front/signin?loggedOut=true".
  std::string_view base = TrimSpace(frontend_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/signin?loggedOut=true";
}

// Accepts a null sp and reports it as missing metadata. Both sides are trimmed and then compared
// exactly, so a difference in case or a trailing slash is refused. An empty expected issuer is an
// error of its own and can never match.
kernel::Result<void> validateSAMLMessageIssuer(std::string_view issuer, const ServiceProvider* sp) {
  const auto got = TrimSpace(issuer);
  if (got.empty()) return kernel::Fail("missing issuer");
  if (sp == nullptr || !sp->HasIdPMetadata()) return kernel::Fail("missing idp metadata");
  const auto want = TrimSpace(sp->IdPEntityID());
  if (want.empty()) return kernel::Fail("missing expected issuer");
  if (got != want) return kernel::Fail("unexpected issuer");
  return {};
}

namespace {

// The parsed message root when it is samlp:<name>; its Issuer and the
// attribute or child the caller reads.
struct LogoutMessage {
  // Owns the parsed tree that root points into, so root and any node reached from it are valid
  // only while this message lives.
  DocPtr doc;
  xmlNode* root = nullptr;
  std::string issuer;
};

std::optional<LogoutMessage> ParseLogoutMessage(std::string_view xml, const char* name) {
  auto doc = ParseXML(xml);
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc->get());
  // Checks namespace and element name together, so a LogoutResponse sent as a SAMLRequest is
  // turned away even if it is well formed.
  if (!IsElement(root, kNSProtocol, name)) return std::nullopt;
  // Moving the owner leaves the tree where it is, so root, taken before the move, still points at
  // the right node.
  LogoutMessage m{std::move(*doc), root, ""};
  m.issuer = Content(FirstChild(root, kNSAssertion, "Issuer"));
  return m;
}

std::string Flag(bool b) { return b ? "true" : "false"; }

// Two lowercase digits per byte, high half first: 0xAF becomes "af". Used to log binary user ids.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Results of the store calls are dropped on purpose, so one failing step does not keep the later
// ones from running. Callers verify or look up name_id first, because the sessions it names are
// deleted without further checks.
void Handler::cleanupUserAuthSession(Exchange& ex, std::string_view name_id) const {
  const auto& ctx = ex.Ctx();
  const std::string cookie = Trimmed(ex.CookieValue(kSessionCookie).value_or(""));
  if (sessions_) {
    if (!TrimSpace(name_id).empty()) (void)sessions_->DeleteSessionByNameID(ctx, Trimmed(name_id));
    if (!cookie.empty()) (void)sessions_->DeleteSession(ctx, cookie);
  }
  // An empty value with the epoch as its expiry makes the browser delete the cookie. It is sent
  // even when the request carried none.
  ex.SetCookie(SessionCookie("", kernel::Instant{}));
  if (!auth_) return;
  // A readable access token ends all of that user's application sessions, not just the one in this
  // browser. When it is absent or does not parse, the refresh token below is still revoked by
  // itself.
  if (const std::string access = readAccessCookie(ex, *auth_); !access.empty()) {
    if (auto user_id = auth_->ParseAccessToken(ctx, access); user_id && !user_id->Empty()) {
      (void)auth_->RevokeAllUserSessions(ctx, *user_id);
      kernel::log::Default().Info("logout cleanup: revoked app sessions user_id=" + Hex(user_id->Data()));
    }
  }
  if (const std::string refresh = readRefreshCookie(ex, *auth_); !TrimSpace(refresh).empty()) {
    (void)auth_->RevokeRefreshToken(ctx, refresh);
  }
  clearAuthCookies(ex, *auth_);
}

kernel::Result<void> Handler::HandleLogout(Exchange& ex) const {
  Form form;
  // For a GET just the query counts, as in the redirect binding. Otherwise body values come before
  // query values, and a body that cannot be parsed leaves the form empty, which leads to the local
  // logout.
  if (ex.Req().method == "GET") {
    for (const auto& kv : ex.QueryParams()) form.values.push_back(kv);
  } else if (auto read = ReadForm(ex)) {
    form = std::move(*read);
  }
  // The request is tested first, so a message carrying both parameters is handled as a logout
  // request. The chosen handler reads the values again from the exchange.
  if (!form.Get("SAMLRequest").empty()) return HandleSAMLLogoutRequest(ex);
  if (!form.Get("SAMLResponse").empty()) return HandleSAMLLogoutResponse(ex);
  return HandleBrowserLocalLogout(ex);
}

kernel::Result<void> Handler::HandleSAMLLogoutRequest(Exchange& ex) const {
  auto form = ReadForm(ex);
  // An unreadable body becomes an empty form here, so the caller gets the 400 for a missing
  // SAMLRequest.
  Form values = form ? std::move(*form) : Form{};
  const std::string message = values.Get("SAMLRequest");
  kernel::log::Default().Info("saml logout request: has_saml_request=" + Flag(!message.empty()) +
                              " has_saml_response=" + Flag(!values.Get("SAMLResponse").empty()) +
                              " method=" + ex.Req().method);
  if (!sp_) return WriteError(ex, 500, "saml is not initialized");
  if (message.empty()) return WriteError(ex, 400, "missing SAMLRequest");
  auto xml = DecodeMessage(message);
  if (!xml) return WriteError(ex, 400, "invalid SAMLRequest encoding");
  // The redirect binding signs the query as it was encoded by the sender, so the raw query is
  // passed: decoding and encoding it again could change bytes and break the signature. Other
  // methods carry the signature inside the XML.
  const auto signature = ex.Req().method == "GET"
                             ? validateRedirectSAMLSignatureRaw(ex.Req().query, "", sp_->getIDPCertificates())
                             : validateLogoutRequestSignature(*xml, sp_->getIDPCertificates());
  if (!signature) return WriteError(ex, 401, "invalid SAMLRequest signature");
  auto request = ParseLogoutMessage(*xml, "LogoutRequest");
  if (!request) return WriteError(ex, 400, "invalid LogoutRequest XML");
  // Signature and issuer both have to pass before the clean-up below. Moving the clean-up up would
  // let an unverified message end someone's sessions.
  if (!validateSAMLMessageIssuer(request->issuer, sp_.get())) return WriteError(ex, 401, "invalid SAMLRequest issuer");
  const std::string name_id = Trimmed(Content(FirstChild(request->root, kNSAssertion, "NameID")));
  // A request without a NameID still ends the sessions named by the cookies and is answered like
  // any other.
  cleanupUserAuthSession(ex, name_id);
  kernel::log::Default().Info("saml logout request processed: name_id_present=" + Flag(!name_id.empty()));
  // Hands over the request's ID and RelayState so that the identity provider can match the answer
  // to the request it sent.
  auto url = sp_->BuildLogoutResponseURL(Attribute(request->root, "ID"), values.Get("RelayState"));
  if (!url) return WriteError(ex, 500, "failed to build LogoutResponse");
  return Redirect(ex, *url);
}

kernel::Result<void> Handler::HandleSAMLLogoutResponse(Exchange& ex) const {
  auto form = ReadForm(ex);
  Form values = form ? std::move(*form) : Form{};
  const std::string message = values.Get("SAMLResponse");
  const std::string sig_alg = values.Get("SigAlg");
  const bool has_sig_alg = !sig_alg.empty(), has_signature = !values.Get("Signature").empty();
  const bool get = ex.Req().method == "GET";
  // Logs whether the message, relay state and signature are present, not their contents. The
  // algorithm name comes from the request and is quoted.
  kernel::log::Default().Info(
      "saml logout response: method=" + ex.Req().method + " path=" + ex.Req().path +
      " hasSAMLResponse=" + Flag(!message.empty()) + " hasRelayState=" + Flag(!values.Get("RelayState").empty()) +
      " hasSigAlg=" + Flag(has_sig_alg) + " hasSignature=" + Flag(has_signature) + " sigAlg=" + kernel::Quote(sig_alg) +
      " rawQueryLen=" + std::to_string(ex.Req().query.size()));
  if (!sp_) return WriteError(ex, 500, "saml is not initialized");
  if (message.empty()) return WriteError(ex, 400, "missing SAMLResponse");
  // With both present the signature is checked before the message is decoded.
  if (get && has_sig_alg && has_signature) {
    auto verified = validateRedirectSAMLSignatureRaw(ex.Req().query, "SAMLResponse", sp_->getIDPCertificates());
    if (!verified) {
      kernel::log::Default().Info("saml logout response: verification_result=failed mode=redirect reason=" +
                                  verified.error().Message());
      return WriteError(ex, 401, "invalid SAMLResponse signature");
    }
    kernel::log::Default().Info("saml logout response: verification_result=ok mode=redirect");
  }
  auto xml = DecodeMessage(message);
  if (!xml) return WriteError(ex, 400, "invalid SAMLResponse encoding");
  // Reached with a signature still to check: any POST, or a GET lacking SigAlg or Signature. A GET
  // with just one of the two is refused, and a GET with neither must carry an XML signature. A
  // POST always needs a valid XML signature, even if it also sends the two parameters.
  if (!get || !has_sig_alg || !has_signature) {
    if (get && (has_sig_alg != has_signature || !hasXMLSignature(*xml))) {
      return WriteError(ex, 401, "missing SAMLResponse signature");
    }
    if (!validateLogoutRequestSignature(*xml, sp_->getIDPCertificates())) {
      return WriteError(ex, 401, "invalid SAMLResponse signature");
    }
  }
  auto response = ParseLogoutMessage(*xml, "LogoutResponse");
  if (!response) return WriteError(ex, 400, "invalid LogoutResponse XML");
  if (!validateSAMLMessageIssuer(response->issuer, sp_.get())) {
    return WriteError(ex, 401, "invalid SAMLResponse issuer");
  }
  // Reads the top-level StatusCode, the direct child of Status; a second-level code nested inside
  // it is not considered. Any value but Success leaves the sessions and cookies as they were.
  const std::string status = Trimmed(
      Attribute(FirstChild(FirstChild(response->root, kNSProtocol, "Status"), kNSProtocol, "StatusCode"), "Value"));
  if (status != "urn:oasis:names:tc:SAML:2.0:status:Success") {
    return WriteError(ex, 401, "invalid SAMLResponse status");
  }
  // The answer is not searched for a user, so the empty name id skips deletion by name and the
  // cookies alone decide what ends.
  cleanupUserAuthSession(ex, "");
  return Redirect(ex, logoutRedirectURL(cfg_.FrontendURL));
}

kernel::Result<void> Handler::HandleBrowserLocalLogout(Exchange& ex) const {
  kernel::log::Default().Info("browser local logout: method=" + ex.Req().method);
  std::string name_id;
  // The name id has to be read before the clean-up, which deletes the session that holds it. A
  // missing cookie, store or session leaves it empty, and the logout then stays local.
  if (const std::string token = Trimmed(ex.CookieValue(kSessionCookie).value_or("")); !token.empty() && sessions_) {
    if (auto session = sessions_->GetSession(ex.Ctx(), token)) name_id = Trimmed(session->MicrosoftNameID);
  }
  cleanupUserAuthSession(ex, name_id);
  // The local sessions are already gone by now, so if the logout URL cannot be built the user
  // still ends up signed out on the sign-in page.
  if (!name_id.empty() && sp_) {
    if (auto url = sp_->BuildLogoutRequestURL(name_id)) return Redirect(ex, *url);
  }
  return Redirect(ex, logoutRedirectURL(cfg_.FrontendURL));
}

std::shared_ptr<const Handler> SetUpSAML(const kernel::Context& ctx, const kernel::config::EnvConfig& merged,
                                         std::shared_ptr<core::db::Pool> pool, std::shared_ptr<AuthService> auth,
                                         std::shared_ptr<TokenStore> tokens) {
  auto sessions = std::make_shared<SessionStore>();
  // The session store is prepared first, so a database failure returns null before any SAML
  // settings are read.
  if (!sessions->InitSessionStoreDB(ctx, std::move(pool))) return nullptr;
  auto sp = InitSAML(merged);
  if (!sp) return nullptr;
  // No clock is passed, so the handler runs on system time. The result is a pointer to const,
  // which fits its use by several request threads at once.
  return std::make_shared<const Handler>(merged, std::move(*sp), std::move(sessions), std::move(auth),
                                         std::move(tokens));
}

}  // namespace identity::saml
