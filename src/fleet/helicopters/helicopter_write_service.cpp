// The detailed writes of the helicopter service and the AOG PIN check.
#include "core/schema/record.hpp"
#include "fleet/helicopters/helicopter_service.hpp"
#include "identity/auth_errors.hpp"
#include "identity/auth_service.hpp"
#include "identity/pin/pin_actions.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace fleet {

namespace {

// Creates and updates helicopters, turning failures into errors that carry an HTTP status, a
// title, a detail and sometimes a pointer to the offending field. Both writes trim and check the
// input, refuse a taken identifier, demand a reason for an AOG helicopter, spend a PIN token where
// one is needed, then write the row and read it back for the answer. An update does all this under
// a row lock and patches just the fields the request carries. The input checks run before the PIN
// token is consumed, so a request they refuse does not use one up.
constexpr std::string_view kCreateFailed = "Create failed";
constexpr std::string_view kUpdateFailed = "Update failed";

// The views are copied into strings because the error outlives the call: several callers pass a
// detail or pointer built as a temporary. An empty pointer means that no single part of the
// request is to blame.
kernel::Error WriteRefusal(int status, std::string_view title, std::string_view detail, std::string_view pointer = {}) {
  return kernel::Error(
      std::make_shared<HelicopterWriteError>(status, std::string(title), std::string(detail), std::string(pointer)));
}

// 400 with the failure's text; a database's text is replaced by the
// catalogue's message of the write and logged with the request id.
kernel::Error WriteFailure(const kernel::Context& ctx, std::string_view title, const kernel::Error& cause) {
  // The title doubles as the selector of the fallback message. Any title other than kCreateFailed
  // gets the update text, so callers must pass one of the two constants above, including through
  // ReadBack and verifyHelicopterAOGPIN.
  const auto& fallback = title == kCreateFailed ? kernel::apperrors::ErrHelicopterCreateFailed
                                                : kernel::apperrors::ErrHelicopterUpdateFailed;
  return WriteRefusal(400, title, kernel::apperrors::ClientErrorText(cause, 400, fallback.message, ctx.Values()));
}

// Returns an owning string, since some callers pass a temporary such as the result of
// value_or(""), which is gone once the statement ends.
std::string TrimmedText(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }

// The identity service in the verifier's shape.
class AuthServicePINVerifier final : public HelicopterPINSessionVerifier {
 public:
  explicit AuthServicePINVerifier(const identity::AuthService* auth) : auth_(auth) {}

  kernel::Result<void> ConsumeSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                     std::string_view action, std::string_view token) const override {
    return auth_->ConsumeSecurityPINActionToken(ctx, user_id, action, token);
  }
  std::string AccessCookieName() const override { return auth_->AccessCookieName(); }
  kernel::Result<void> ConsumeSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                              std::string_view action, std::string_view token,
                                                              std::string_view session_id) const override {
    return auth_->ConsumeSecurityPINActionTokenInSession(ctx, user_id, action, token, session_id);
  }
  kernel::Result<std::string> ParseAccessTokenSessionID(const kernel::Context& ctx,
                                                        std::string_view access_token) const override {
    return auth_->ParseAccessTokenSessionID(ctx, access_token);
  }

 private:
  // Not owned: the service must be non-null and outlive the adapter, because every method calls
  // straight through it.
  const identity::AuthService* auth_;
};

}  // namespace

// Both consume calls below take the action name from here, so the two paths cannot drift apart.
std::string_view HelicopterAOGPINAction() { return identity::kHelicopterAOGPINAction; }

std::shared_ptr<HelicopterPINSessionVerifier> NewHelicopterPINVerifier(const identity::AuthService* auth) {
  return std::make_shared<AuthServicePINVerifier>(auth);
}

// Spends a PIN action token for an AOG change. Success means the token was consumed, so call this
// once per write and after the checks that could still refuse the request. The title is used only
// when the identity store is unavailable; the other refusals carry their own.
kernel::Result<void> verifyHelicopterAOGPIN(const kernel::Context& ctx, const HelicopterPINVerifier* verifier,
                                            std::string_view access_token, const Id& actor, std::string_view pin_token,
                                            std::string_view title) {
  if (!verifier) return kernel::Fail(WriteRefusal(401, "Unauthorized", "auth service not configured"));
  if (actor.Empty()) return kernel::Fail(WriteRefusal(401, "Unauthorized", "missing auth context"));
  // A store that cannot be read is the server's failure, not a refusal.
  const auto unavailable = [](const kernel::Error& err) { return err.Is(identity::ErrIdentityStoreUnavailable()); };
  // A default-constructed result counts as success, so both branches below must assign it before
  // it is tested.
  kernel::Result<void> consumed;
  // A verifier that knows sessions is asked to consume the token together with the caller's
  // session id; a plain verifier gets the actor, action and token alone.
  if (const auto* sessions = dynamic_cast<const HelicopterPINSessionVerifier*>(verifier)) {
    std::string session_id;
    if (const std::string token = TrimmedText(access_token); !token.empty()) {
      auto parsed = sessions->ParseAccessTokenSessionID(ctx, token);
      if (!parsed) {
        // Reported under the title of the write, because answering 401 here would tell the client
        // its token is bad when the store simply could not be read.
        if (unavailable(parsed.error())) return kernel::Fail(WriteFailure(ctx, title, parsed.error()));
        return kernel::Fail(WriteRefusal(401, "Unauthorized", "invalid or expired token"));
      }
      session_id = std::move(*parsed);
    }
    consumed =
        sessions->ConsumeSecurityPINActionTokenInSession(ctx, actor, HelicopterAOGPINAction(), pin_token, session_id);
  } else {
    consumed = verifier->ConsumeSecurityPINActionToken(ctx, actor, HelicopterAOGPINAction(), pin_token);
  }
  if (consumed) return {};
  if (unavailable(consumed.error())) return kernel::Fail(WriteFailure(ctx, title, consumed.error()));
  // Any other failure to consume the token asks the client for PIN verification. The status is
  // 202, yet it travels as an error, so callers must stop and write nothing.
  return kernel::Fail(WriteRefusal(202, "PIN verification required", "valid PIN action token is required",
                                   "/headers/X-PIN-Verification-Token"));
}

// Reads the stored row and its in-use flag for the answer. By the time this fails the write has
// already been issued, so an error here does not mean that the repository refused it.
kernel::Result<HelicopterWriteResult> HelicopterService::ReadBack(const kernel::Context& ctx, Helicopter written,
                                                                  std::string_view title) const {
  auto back = repo_->GetByID(ctx, written.id);
  if (!back) return kernel::Fail(WriteFailure(ctx, title, back.error()));
  auto in_use = repo_->IsInUse(ctx, written.id);
  if (!in_use) return kernel::Fail(WriteFailure(ctx, title, in_use.error()));
  // If the row is not found, the record as written is returned instead. Moving from it is left to
  // this last step because both reads above need its id.
  return HelicopterWriteResult{.Row = *back ? std::move(**back) : std::move(written), .IsInUse = *in_use};
}

kernel::Result<HelicopterWriteResult> HelicopterService::CreateDetailed(const kernel::Context& ctx,
                                                                        const HelicopterCreateInput& in) {
  if (!repo_) return kernel::Fail(WriteRefusal(500, kCreateFailed, "helicopter service is not configured"));
  const std::string designation = TrimmedText(in.Designation), type = TrimmedText(in.Type);
  const std::string identifier = normalizeHelicopterIdentifier(in.Identifier);
  // Tested after trimming, so a designation of three spaces counts as missing and gives 422.
  if (designation.empty() || identifier.empty() || type.empty()) {
    return kernel::Fail(
        WriteRefusal(422, "Validation error", "designation, identifier, and type are required", "/data/attributes"));
  }
  // The empty id says there is no row of its own to leave out; an update passes the helicopter's
  // id in this place.
  auto taken = repo_->ExistsByIdentifier(ctx, identifier, {});
  if (!taken) return kernel::Fail(WriteFailure(ctx, kCreateFailed, taken.error()));
  if (*taken) {
    return kernel::Fail(WriteRefusal(409, "Conflict", "Serial number already exists", "/data/attributes/identifier"));
  }
  const std::string reason = TrimmedText(in.AOGReason);
  // A new helicopter needs the PIN only when it starts as AOG; one created with the flag off skips
  // both the reason check and the token.
  if (in.AirOnGround) {
    if (reason.empty()) {
      return kernel::Fail(WriteRefusal(422, "AOG reason required",
                                       "AOG reason must be provided when AOG is active (`aog=true`).",
                                       "/data/attributes/aog_reason"));
    }
    if (auto ok =
            verifyHelicopterAOGPIN(ctx, in.PINVerifier, in.AccessToken, in.ActorUserID, in.PINToken, kCreateFailed);
        !ok) {
      return std::unexpected(ok.error());
    }
  }

  Helicopter h;
  h.id = in.ID;
  // An id chosen by the caller is kept. Otherwise one is assigned now, so that the record already
  // carries it when ReadBack looks the row up.
  core::schema::AssignIdIfEmpty(h.id);
  h.designation = designation;
  h.identifier = identifier;
  h.report_sequence = 0;
  h.type = type;
  h.sortkey = in.SortKey;
  h.engine_1 = TrimmedText(in.Engine1);
  h.engine_2 = TrimmedText(in.Engine2);
  h.consumption_lt_min = in.Consumption;
  h.nr1 = in.NR1, h.nr2 = in.NR2, h.lh = in.LH, h.rh = in.RH, h.mgb = in.MGB, h.igb = in.IGB, h.tgb = in.TGB;
  h.utc_offset = in.UTCOffset;
  h.foto_attachment_id = in.FotoAttachmentID;
  h.dry = in.Dry;
  h.air_on_ground = in.AirOnGround;
  h.aog_reason = reason;  // kept also when the helicopter is not AOG
  h.note = TrimmedText(in.Note);
  h.is_active = in.IsActive;
  h.created_by = h.updated_by = in.ActorUserID;
  // Has to follow the assignments of the AOG flag and is_active above, and precede the write, so
  // that the stored row is the adjusted one.
  h.EnforceAOGInactive();

  if (auto done = repo_->Create(ctx, h); !done) return kernel::Fail(WriteFailure(ctx, kCreateFailed, done.error()));
  return ReadBack(ctx, std::move(h), kCreateFailed);
}

kernel::Result<HelicopterWriteResult> HelicopterService::UpdateDetailed(const kernel::Context& ctx,
                                                                        const HelicopterUpdateInput& in) {
  if (!repo_) return kernel::Fail(WriteRefusal(500, kUpdateFailed, "helicopter service is not configured"));
  // Refused before the lock is requested, as there is no row to lock for an empty id.
  if (in.ID.Empty()) return kernel::Fail(WriteRefusal(422, "Validation error", "id is invalid UUID", "/path/id"));
  // The row is locked before it is read, and only the given fields change:
  // an update of other fields committed meanwhile stays.
  return core::db::Locked(*repo_, ctx, in.ID,
                          [&](const kernel::Context& tx) { return UpdateLocked(tx, in); });
}

// The body of UpdateDetailed, to be run only under the row's lock. It patches a copy in memory, so
// a refusal at any point before the repository's Update leaves the row untouched.
kernel::Result<HelicopterWriteResult> HelicopterService::UpdateLocked(const kernel::Context& ctx,
                                                                      const HelicopterUpdateInput& in) {
  auto stored = repo_->GetByID(ctx, in.ID);
  if (!stored) return kernel::Fail(WriteFailure(ctx, kUpdateFailed, stored.error()));
  if (!*stored) return kernel::Fail(WriteRefusal(404, "Not found", "helicopter not found"));
  Helicopter h = std::move(**stored);
  // The old flag and photo are saved before the patch overwrites them: the flag decides whether a
  // PIN is needed, the photo id goes to ClaimPhoto and into the result.
  const bool was_aog = h.air_on_ground;
  const Id previous_photo = h.foto_attachment_id;

  // A required text that is present must not be blank.
  auto required = [](const std::optional<std::string>& given, std::string& into, std::string value,
                     std::string_view name) -> kernel::Result<void> {
    // An absent field passes even though its value arrives as an empty string from value_or("");
    // only a field that was sent and is blank after cleaning is refused. A designation of " "
    // therefore gives 422 at /data/attributes/designation.
    if (!given) return {};
    if (value.empty()) {
      return kernel::Fail(WriteRefusal(422, "Validation error", std::string(name) + " cannot be empty",
                                       "/data/attributes/" + std::string(name)));
    }
    into = std::move(value);
    return {};
  };
  if (auto ok = required(in.Designation, h.designation, TrimmedText(in.Designation.value_or("")), "designation"); !ok) {
    return std::unexpected(ok.error());
  }
  if (in.Identifier) {
    if (auto ok = required(in.Identifier, h.identifier, normalizeHelicopterIdentifier(*in.Identifier), "identifier");
        !ok) {
      return std::unexpected(ok.error());
    }
    // Looks up the normalized identifier just stored in the copy, and passes the row's own id so
    // that sending the current serial number again is no conflict.
    auto taken = repo_->ExistsByIdentifier(ctx, h.identifier, h.id);
    if (!taken) return kernel::Fail(WriteFailure(ctx, kUpdateFailed, taken.error()));
    if (*taken) {
      return kernel::Fail(WriteRefusal(409, "Conflict", "Serial number already exists", "/data/attributes/identifier"));
    }
  }
  if (auto ok = required(in.Type, h.type, TrimmedText(in.Type.value_or("")), "type"); !ok) {
    return std::unexpected(ok.error());
  }
  ApplySortKeyPatch(&h, in.SortKey);
  // Unlike the required texts, an engine text may be blank: sending one clears the stored value.
  if (in.Engine1) h.engine_1 = TrimmedText(*in.Engine1);
  if (in.Engine2) h.engine_2 = TrimmedText(*in.Engine2);
  if (in.Consumption) h.consumption_lt_min = *in.Consumption;
  // The pairs hold pointers, so each assignment reaches the record itself. The first star yields
  // the optional, the second its value; an absent number keeps the stored one.
  for (auto [given, member] : {std::pair{&in.NR1, &h.nr1},
                               {&in.NR2, &h.nr2},
                               {&in.LH, &h.lh},
                               {&in.RH, &h.rh},
                               {&in.MGB, &h.mgb},
                               {&in.IGB, &h.igb},
                               {&in.TGB, &h.tgb}}) {
    if (*given) *member = **given;
  }
  if (in.UTCOffset) h.utc_offset = *in.UTCOffset;
  // A separate flag marks the photo as sent, because an empty id is a meaningful value here: it
  // removes the photo.
  if (in.FotoAttachmentSet) h.foto_attachment_id = in.FotoAttachmentID;
  if (in.Dry) h.dry = *in.Dry;
  if (in.AirOnGround) h.air_on_ground = *in.AirOnGround;
  if (in.AOGReason) h.aog_reason = TrimmedText(*in.AOGReason);

  // Every write of an AOG helicopter needs its reason, whatever the request
  // touched.
  if (h.air_on_ground && kernel::text::TrimSpace(h.aog_reason).empty()) {
    return kernel::Fail(WriteRefusal(422, "AOG reason required",
                                     "AOG reason must be provided when AOG is active (`aog=true`).",
                                     "/data/attributes/aog_reason"));
  }
  // The PIN guards a change of the flag in either direction. Stored false and sent true needs it,
  // as does true to false; true sent again, or no flag at all, does not.
  if (in.AirOnGround && *in.AirOnGround != was_aog) {
    if (auto ok =
            verifyHelicopterAOGPIN(ctx, in.PINVerifier, in.AccessToken, in.ActorUserID, in.PINToken, kUpdateFailed);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (in.Note) h.note = TrimmedText(*in.Note);
  if (in.IsActive) h.is_active = *in.IsActive;
  h.updated_by = in.ActorUserID;
  h.EnforceAOGInactive();

  if (auto done = repo_->Update(ctx, h); !done) {
    // Deleted since it was read: no row is written again.
    if (done.error().Is(core::db::ErrNotFound())) {
      return kernel::Fail(WriteRefusal(404, "Not found", "helicopter not found"));
    }
    return kernel::Fail(WriteFailure(ctx, kUpdateFailed, done.error()));
  }
  // Runs after the row is written and still inside the locked body. The callback is optional, and
  // its error is passed on unchanged.
  if (in.ClaimPhoto) {
    if (auto claimed = in.ClaimPhoto(ctx, previous_photo, h.foto_attachment_id); !claimed) {
      return std::unexpected(claimed.error());
    }
  }
  auto result = ReadBack(ctx, std::move(h), kUpdateFailed);
  // Set only on success, from the value saved before the patch, since the row read back already
  // shows the new photo.
  if (result) result->PreviousFotoAttachmentID = previous_photo;
  return result;
}

}  // namespace fleet
