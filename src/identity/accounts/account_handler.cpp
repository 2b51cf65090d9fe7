// Accounts over HTTP: self-registration, invitations and their resend, the
// first password from an invitation, and the password reset by e-mailed
// link. The requests that could tell whether an account exists answer one
// fixed document whatever happened.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "identity/auth_errors.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_service.hpp"
#include "identity/role_ids.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/validator.hpp"

namespace identity {

namespace http = kernel::http;
namespace validation = kernel::validation;

namespace {

// ---- request bodies ----

struct RegisterRequest {
  // Compared with one literal per request in the schema, so a body written for another route is
  // refused.
  std::string type;
  std::string email;
  std::string username;
  std::string password;
  std::string first_name;
  std::string last_name;
  // Has no row in the schema, so it may be missing; a blank number ends up as no number on the
  // account.
  std::string mobile_phone;
};
// Carries no password, since the invited person chooses one through the mailed link. The list
// role_ids is no member either: it is read from the raw body by ReadRoleIDs.
struct InviteRequest {
  std::string type;
  std::string email;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string mobile_phone;
  // Kept as text until the schema has passed, so that an empty value is answered as a missing
  // field and a malformed one as an invalid UUID.
  std::string role_id;
};
// The token may be a signed invitation or an opaque one; telling them apart is left to the
// service.
struct SetPasswordRequest {
  std::string type;
  std::string token;
  std::string password;
};
struct ResendSetPasswordInviteRequest {
  std::string type;
  std::string user_id;
};
struct ForgotPasswordRequest {
  std::string type;
  std::string email;
};
// The confirmation serves only the comparison in the handler; the service is given new_password
// alone.
struct ResetPasswordRequest {
  std::string type;
  std::string token;
  std::string new_password;
  std::string confirm_password;
};

// The Tag argument carries no data here and only selects the overload for a request type. The
// schema is a function-local static: it is built on the first call and shared by later requests,
// so the returned reference stays valid.
const validation::Schema<RegisterRequest>& ValidationSchema(validation::Tag<RegisterRequest>) {
  static const validation::Schema<RegisterRequest> schema{
      {"type", &RegisterRequest::type, "required,eq=auth_register"},
      {"email", &RegisterRequest::email, "required,email"},
      {"username", &RegisterRequest::username, "required,min=3,max=100"},
      {"password", &RegisterRequest::password, "required,min=8"},
      {"first_name", &RegisterRequest::first_name, "required"},
      {"last_name", &RegisterRequest::last_name, "required"},
  };
  return schema;
}
// The phone and role_ids have no rule here: the first is optional, the second is checked by
// ReadRoleIDs for its shape and by parseRoleIDs for its ids.
const validation::Schema<InviteRequest>& ValidationSchema(validation::Tag<InviteRequest>) {
  static const validation::Schema<InviteRequest> schema{
      {"type", &InviteRequest::type, "required,eq=auth_invite"},
      {"email", &InviteRequest::email, "required,email"},
      {"username", &InviteRequest::username, "required,min=3,max=100"},
      {"first_name", &InviteRequest::first_name, "required"},
      {"last_name", &InviteRequest::last_name, "required"},
      {"role_id", &InviteRequest::role_id, "required"},
  };
  return schema;
}
// Registration, first password and reset each state min=8 in their own schema, so a change of the
// length rule has to be made in all three.
const validation::Schema<SetPasswordRequest>& ValidationSchema(validation::Tag<SetPasswordRequest>) {
  static const validation::Schema<SetPasswordRequest> schema{
      {"type", &SetPasswordRequest::type, "required,eq=auth_set_password"},
      {"token", &SetPasswordRequest::token, "required"},
      {"password", &SetPasswordRequest::password, "required,min=8"},
  };
  return schema;
}
const validation::Schema<ResendSetPasswordInviteRequest>& ValidationSchema(
    validation::Tag<ResendSetPasswordInviteRequest>) {
  static const validation::Schema<ResendSetPasswordInviteRequest> schema{
      {"type", &ResendSetPasswordInviteRequest::type, "required,eq=auth_resend_set_password"},
      {"user_id", &ResendSetPasswordInviteRequest::user_id, "required"},
  };
  return schema;
}
const validation::Schema<ForgotPasswordRequest>& ValidationSchema(validation::Tag<ForgotPasswordRequest>) {
  static const validation::Schema<ForgotPasswordRequest> schema{
      {"type", &ForgotPasswordRequest::type, "required,eq=auth_forgot_password"},
      {"email", &ForgotPasswordRequest::email, "required,email"},
  };
  return schema;
}
// The rows look at one field at a time; that the two passwords are equal is checked in the handler
// after this schema has passed.
const validation::Schema<ResetPasswordRequest>& ValidationSchema(validation::Tag<ResetPasswordRequest>) {
  static const validation::Schema<ResetPasswordRequest> schema{
      {"type", &ResetPasswordRequest::type, "required,eq=auth_reset_password"},
      {"token", &ResetPasswordRequest::token, "required"},
      {"new_password", &ResetPasswordRequest::new_password, "required,min=8"},
      {"confirm_password", &ResetPasswordRequest::confirm_password, "required,min=8"},
  };
  return schema;
}

constexpr std::string_view kUsernamePointer = "/data/attributes/username";
constexpr std::string_view kRoleIDsPointer = "/data/attributes/role_ids";

// Shared by Register and Invite, so that a blank name gets the same answer, pointing at the field,
// on both routes.
kernel::Result<void> UsernameRequired(http::Exchange& ex) {
  return writeAuthError(ex, 422, "Validation error", "username is required", kUsernamePointer);
}

// The service's own refusal as written; any other failure (storage, queue,
// hashing) as the catalogue's generic text, its cause logged.
kernel::Result<void> WriteAccountFailure(http::Exchange& ex, std::string_view title, const kernel::Error& err,
                                         std::initializer_list<const kernel::Error*> shown) {
  // Only the refusals the caller lists reach the client in their own words. A missing repository,
  // for example, is in neither list that Register and Invite pass, so it gets the generic text,
  // under the same title and status 400.
  for (const auto* e : shown) {
    if (err.Is(*e)) return writeAuthError(ex, 400, title, err.Message());
  }
  return writeAuthError(
      ex, 400, title,
      kernel::apperrors::HiddenErrorText(err, 400, kernel::apperrors::ErrInvalidRequest.message, &ex.Values()));
}

// The member data.attributes.role_ids: nullopt when absent or null; a list
// of texts, or the answer 400 "Invalid JSON" sent for anything else.
struct RoleIDList {
  // An empty JSON list gives an engaged, empty vector, which is different from nullopt for an
  // absent member.
  std::optional<std::vector<std::string>> ids;
  // Set once an answer has been written; the caller must return it and write nothing more.
  std::optional<kernel::Result<void>> refused;
};
// Each level is tested before it is entered, so a body whose data or attributes is missing or is
// no object counts as having no list, not as an error.
RoleIDList ReadRoleIDs(http::Exchange& ex, const boost::json::object& body) {
  RoleIDList out;
  const auto* data = body.if_contains("data");
  const auto* attributes = data != nullptr && data->is_object() ? data->as_object().if_contains("attributes") : nullptr;
  const auto* list =
      attributes != nullptr && attributes->is_object() ? attributes->as_object().if_contains("role_ids") : nullptr;
  if (list == nullptr || list->is_null()) return out;
  // Writes the answer at once and moves out away, so each use has to be a return. For ["a", 7] the
  // loop stops at 7; the "a" already collected travels along, which is harmless as callers look at
  // refused first.
  const auto refuse = [&] {
    out.refused = writeAuthError(ex, 400, "Invalid JSON", "data.attributes.role_ids must be a list of strings");
    return std::move(out);
  };
  if (!list->is_array()) return refuse();
  out.ids.emplace();
  for (const auto& v : list->as_array()) {
    if (!v.is_string()) return refuse();
    out.ids->emplace_back(v.as_string());
  }
  return out;
}

// An empty or blank zone is shown as "UTC", so the answer names a time zone in either case.
std::string TimezoneOrUTC(std::string_view zone) {
  const auto trimmed = kernel::text::TrimSpace(zone);
  return trimmed.empty() ? "UTC" : std::string(trimmed);
}

// A "user" resource with the attributes in the order given.
kernel::Result<void> WriteUser(http::Exchange& ex, const User& user, boost::json::object attributes) {
  // Both callers have just created the account, hence the fixed status 201.
  boost::json::object data;
  data["type"] = "user";
  data["id"] = user.id.ToString();
  data["attributes"] = std::move(attributes);
  return kernel::jsonapi::Write(ex.Res(), 201, data);
}

}  // namespace

// The switch is tested before the body is read, so a disabled registration answers 403 even to a
// malformed body. After that come the shape of the body, the schema, the role and the creation;
// the first step that fails writes the answer and ends the request.
kernel::Result<void> AuthHandler::Register(http::Exchange& ex) const {
  const auto& svc = Service();
  if (svc.RegisterDisabled()) {
    return writeAuthError(ex, 403, "Registration disabled", "registration is disabled in this environment");
  }
  // The values come back in the order of the names given here, and the indexes below rely on it: a
  // name inserted in the middle would shift each later field, for example a password into
  // first_name.
  auto body = decodeAuthAttributes(ex, {"email", "username", "password", "first_name", "last_name", "mobile_phone"});
  if (body.refused) return *body.refused;
  const auto& a = body.attributes;
  const RegisterRequest request{.type = body.type,
                                .email = a[0],
                                .username = a[1],
                                .password = a[2],
                                .first_name = a[3],
                                .last_name = a[4],
                                .mobile_phone = a[5]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  // A name made of blanks can have the length the schema asks for. Caught here it is a 422 on the
  // field; left to the service it would come back as a 400 without a pointer.
  if (kernel::text::TrimSpace(request.username).empty()) return UsernameRequired(ex);

  // The configured role is used without outer blanks, and an unset or blank setting falls back to
  // "user".
  std::string role_name(kernel::text::TrimSpace(svc.DefaultRoleName()));
  if (role_name.empty()) role_name = "user";
  auto role_id = svc.GetRoleIDByName(ex.Ctx(), role_name);
  // The storage failure has to be picked out first, because the next test takes each remaining
  // failure as an unknown role and blames the configured name for it.
  if (!role_id && isAuthStoreFailure(role_id.error())) return writeAuthUnavailable(ex, role_id.error());
  if (!role_id) return writeAuthError(ex, 400, "Role not found", "public registration role not found: " + role_name);

  auto user = svc.RegisterWithEmail(ex.Ctx(), request.email, request.username, request.first_name, request.last_name,
                                    kernel::text::TrimSpace(request.mobile_phone), request.password, *role_id);
  if (!user) {
    return WriteAccountFailure(ex, "Registration failed", user.error(),
                               {&ErrUsernameRequired(), &ErrRegisterFieldsRequired(), &ErrUsernameTaken()});
  }
  // A registered account gets exactly one role, so the same id serves as role_id and as the single
  // element of role_ids.
  const std::string role = role_id->ToString();
  return WriteUser(ex, *user,
                   {{"email", user->email},
                    {"username", user->username.value_or("")},
                    {"first_name", user->first_name},
                    {"last_name", user->last_name},
                    {"role_id", role},
                    {"role_ids", boost::json::array{boost::json::value(role)}},
                    {"mobile_phone", user->mobile_phone.value_or("")},
                    {"timezone", TimezoneOrUTC(user->timezone)},
                    {"registered", true}});
}

// The shape of role_ids is checked before the schema, so a list holding a number is answered 400
// even when other fields would fail with 422. The ids are parsed only after the schema has passed,
// and the service is called once all input has been accepted.
kernel::Result<void> AuthHandler::Invite(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"email", "username", "first_name", "last_name", "mobile_phone", "role_id"});
  if (body.refused) return *body.refused;
  auto listed = ReadRoleIDs(ex, body.object);
  if (listed.refused) return *listed.refused;
  const auto& a = body.attributes;
  const InviteRequest request{.type = body.type,
                              .email = a[0],
                              .username = a[1],
                              .first_name = a[2],
                              .last_name = a[3],
                              .mobile_phone = a[4],
                              .role_id = a[5]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  if (kernel::text::TrimSpace(request.username).empty()) return UsernameRequired(ex);
  auto primary = kernel::Id::Parse(kernel::text::TrimSpace(request.role_id));
  if (!primary) {
    return writeAuthError(ex, 422, "Validation error", "role_id is invalid UUID", "/data/attributes/role_id");
  }
  // Problems in the list are collected and answered together, unlike the single answer for the
  // primary role above.
  auto parsed = parseRoleIDs(listed.ids, kRoleIDsPointer);
  if (!parsed.errors.empty()) return writeAuthErrors(ex, 422, std::move(parsed.errors));
  const auto roles = normalizeRoleIDs(*primary, parsed.ids);

  const auto& svc = Service();
  // The invitation stays only when its answer could be read.
  std::optional<User> user;
  // Both results live outside the block because the answer is written after the transaction has
  // ended; user also tells afterwards how far the block got.
  std::optional<AuthRoles> listed_roles;
  auto done = svc.inOneTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> kernel::Result<void> {
    // Cleared at the start so that, should the block run again, nothing of an earlier attempt is
    // taken for the result of the last one.
    user.reset();
    listed_roles.reset();
    auto invited = svc.InviteUserWithRoles(tx, request.email, request.username, request.first_name, request.last_name,
                                           kernel::text::TrimSpace(request.mobile_phone), *primary, roles);
    if (!invited) return std::unexpected(invited.error());
    user = std::move(*invited);
    auto listed = authRoleResponseData(svc, ex, *user);
    if (!listed) return std::unexpected(listed.error());
    listed_roles = std::move(*listed);
    return {};
  });
  // With user set, the invitation itself was accepted and a later step failed, which is no fault
  // of the request, so it is answered as unavailable. This test must come before the next one,
  // which would report the same failure as a refused invitation.
  if (!done && user) return writeAuthUnavailable(ex, done.error());
  if (!done) {
    // Here, unlike at registration, a taken e-mail address is among the refusals that are shown.
    return WriteAccountFailure(
        ex, "Invite failed", done.error(),
        {&ErrUsernameRequired(), &ErrInviteFieldsRequired(), &ErrEmailTaken(), &ErrUsernameTaken()});
  }
  boost::json::array role_ids;
  // Entries without a non-empty text id are left out. Each entry has to be a JSON object, as it is
  // accessed as one without a test.
  for (const auto& role : listed_roles->list) {
    const auto* id = role.as_object().if_contains("id");
    if (id != nullptr && id->is_string() && !id->as_string().empty()) role_ids.push_back(*id);
  }
  // The first listed role is shown as role_id, or null when none is left. It is a copy, so moving
  // role_ids into the answer below does not affect it.
  boost::json::value role_id = role_ids.empty() ? boost::json::value(nullptr) : role_ids.front();
  return WriteUser(ex, *user,
                   {{"email", user->email},
                    {"username", user->username.value_or("")},
                    {"first_name", user->first_name},
                    {"last_name", user->last_name},
                    {"mobile_phone", user->mobile_phone.value_or("")},
                    {"role_id", std::move(role_id)},
                    {"role_ids", std::move(role_ids)},
                    {"timezone", TimezoneOrUTC(user->timezone)}});
}

// The token alone decides whose password is set; no user id is taken from the request. An unknown,
// expired or used link is answered with the service's own text, a storage failure with the generic
// one.
kernel::Result<void> AuthHandler::SetPassword(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"token", "password"});
  if (body.refused) return *body.refused;
  const SetPasswordRequest request{.type = body.type, .token = body.attributes[0], .password = body.attributes[1]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  if (auto set = Service().SetPasswordWithInviteToken(ex.Ctx(), request.token, request.password); !set) {
    return WriteAccountFailure(ex, "Set password failed", set.error(),
                               {&ErrSetPasswordFieldsRequired(), &ErrInvalidToken()});
  }
  return writeAuthResource(ex, 200, "auth_set_password", {{"success", true}});
}

kernel::Result<void> AuthHandler::ResendSetPasswordInvite(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"user_id"});
  if (body.refused) return *body.refused;
  const ResendSetPasswordInviteRequest request{.type = body.type, .user_id = body.attributes[0]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  // A malformed id reveals nothing about existing accounts, so it can be refused openly before the
  // fixed answer takes over.
  auto user_id = kernel::Id::Parse(kernel::text::TrimSpace(request.user_id));
  if (!user_id) {
    return writeAuthError(ex, 422, "Validation error", "user_id is invalid UUID", "/data/attributes/user_id");
  }
  // The same answer whether or not a mail went out; a failure of the store
  // or the delivery is no "not allowed".
  if (auto sent = Service().ResendInviteSetPassword(ex.Ctx(), *user_id); !sent && isAuthStoreFailure(sent.error())) {
    return writeAuthUnavailable(ex, sent.error());
  }
  return writeAuthResource(ex, 200, "auth_resend_set_password",
                           {{"message", "If allowed, a set-password invite email has been sent."}});
}

kernel::Result<void> AuthHandler::ForgotPassword(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"email"});
  if (body.refused) return *body.refused;
  const ForgotPasswordRequest request{.type = body.type, .email = body.attributes[0]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  // Failures other than those of the store are dropped here and end in the fixed message below, so
  // the answer does not depend on whether the address is known. A missing User-Agent header is
  // passed on as empty text.
  if (auto requested = Service().RequestPasswordReset(ex.Ctx(), request.email, ex.Req().remote_ip,
                                                      std::string(ex.Req().Header("User-Agent").value_or("")));
      !requested && isAuthStoreFailure(requested.error())) {
    return writeAuthUnavailable(ex, requested.error());
  }
  return writeAuthResource(ex, 200, "auth_forgot_password",
                           {{"message", "If the account exists, a password reset link has been sent."}});
}

kernel::Result<void> AuthHandler::ResetPassword(http::Exchange& ex) const {
  auto body = decodeAuthAttributes(ex, {"token", "new_password", "confirm_password"});
  if (body.refused) return *body.refused;
  const ResetPasswordRequest request{.type = body.type,
                                     .token = body.attributes[0],
                                     .new_password = body.attributes[1],
                                     .confirm_password = body.attributes[2]};
  if (auto refused = validateAuthBody(ex, *this, request)) return *refused;
  // Compared exactly, without trimming, and before the service sees the token, so a mistyped
  // repetition does not use up the link.
  if (request.new_password != request.confirm_password) {
    return writeAuthError(ex, 422, "Validation error", "confirm_password must match new_password",
                          "/data/attributes/confirm_password");
  }
  const auto& svc = Service();
  if (auto reset = svc.ResetPassword(ex.Ctx(), request.token, request.new_password); !reset) {
    // Both refusals get one text, so the client is not told whether the link was wrong or had run
    // out.
    if (reset.error().Is(ErrInvalidResetLink()) || reset.error().Is(ErrInvalidToken())) {
      return writeAuthError(ex, 400, "Invalid reset link", "This reset link is invalid or expired.");
    }
    (void)kernel::apperrors::HiddenErrorText(reset.error(), 500, "", &ex.Values());
    // The client gets a fixed text; the cause is kept for the log.
    return writeAuthError(ex, 500, "Reset password failed", "unable to reset password at this time");
  }
  // Reached only after a successful reset, so a failed one leaves the cookies alone. Cookies
  // travel in the response headers, hence the clearing before the body is written.
  clearAuthCookies(ex, svc);
  return writeAuthResource(ex, 200, "auth_reset_password",
                           {{"message", "Password has been reset successfully. Please log in again."}});
}

}  // namespace identity
