#pragma once
// The helicopter service: the write rules of the fleet registry over the
// store (required texts, trimmed upper-case unique identifiers, the AOG
// reason, a PIN action token for every change of the AOG flag, an AOG
// helicopter is inactive) and the allow-list of list sort keys; reads pass
// through to the store.
//
//   auto service = std::make_shared<fleet::HelicopterService>(repo);
//   auto written = service->CreateDetailed(ctx, {.Designation = "Christoph 1", .Identifier = " d-hxyz ",
//                                                .Type = "EC135", .ActorUserID = actor});
//   if (!written) {
//     if (const auto* refused = written.error().As<fleet::HelicopterWriteError>()) ...  // status, title, ...
//   }
//
// The handler turns a HelicopterWriteError into one JSON:API error object.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/helicopters/helicopter.hpp"
#include "kernel/sortkey.hpp"

namespace identity {
class AuthService;
}

namespace fleet {

// The PIN action that every change of a helicopter's AOG flag needs a token
// of (identity/pin/pin_actions.cpp).
std::string_view HelicopterAOGPINAction();

// The identity service's PIN action tokens, as the AOG check uses them.
class HelicopterPINVerifier {
 public:
  virtual ~HelicopterPINVerifier() = default;
  virtual kernel::Result<void> ConsumeSecurityPINActionToken(const kernel::Context& ctx, const Id& user_id,
                                                             std::string_view action, std::string_view token) const = 0;
};

// The session form, used when the verifier offers it: the token must have
// been issued in the session of the request's access token.
class HelicopterPINSessionVerifier : public HelicopterPINVerifier {
 public:
  virtual std::string AccessCookieName() const = 0;
  virtual kernel::Result<void> ConsumeSecurityPINActionTokenInSession(const kernel::Context& ctx, const Id& user_id,
                                                                      std::string_view action, std::string_view token,
                                                                      std::string_view session_id) const = 0;
  virtual kernel::Result<std::string> ParseAccessTokenSessionID(const kernel::Context& ctx,
                                                                std::string_view access_token) const = 0;
};

// The identity service as the AOG check's verifier (the session form);
// auth must outlive it.
std::shared_ptr<HelicopterPINSessionVerifier> NewHelicopterPINVerifier(const identity::AuthService* auth);

// A refused detailed write: the answer's status, title, detail and JSON
// pointer ("" for none). Its text is the detail.
class HelicopterWriteError final : public kernel::ErrorNode {
 public:
  HelicopterWriteError(int status, std::string title, std::string detail, std::string pointer = {})
      : status_(status), title_(std::move(title)), detail_(std::move(detail)), pointer_(std::move(pointer)) {}
  int Status() const { return status_; }
  const std::string& Title() const { return title_; }
  const std::string& Detail() const { return detail_; }
  const std::string& Pointer() const { return pointer_; }
  std::string Message() const override { return detail_; }

 private:
  int status_;
  std::string title_;
  std::string detail_;
  std::string pointer_;
};

struct HelicopterCreateInput {
  Id ID;  // empty: a new UUIDv7
  std::string Designation, Identifier, Type;
  std::optional<std::int64_t> SortKey;
  std::string Engine1, Engine2;
  double Consumption = 0;
  bool NR1 = false, NR2 = false, LH = false, RH = false, MGB = false, IGB = false, TGB = false;
  std::int64_t UTCOffset = 0;
  Id FotoAttachmentID;
  bool Dry = false, AirOnGround = false;
  std::string AOGReason, Note;
  bool IsActive = true;
  Id ActorUserID;  // becomes created_by and updated_by
  const HelicopterPINVerifier* PINVerifier = nullptr;
  std::string PINToken;     // X-PIN-Verification-Token
  std::string AccessToken;  // the request's access cookie
};

// Absent optional fields leave the stored value alone.
struct HelicopterUpdateInput {
  Id ID;
  std::optional<std::string> Designation, Identifier, Type, Engine1, Engine2, AOGReason, Note;
  SortKeyPatch SortKey;
  std::optional<double> Consumption;
  std::optional<bool> NR1, NR2, LH, RH, MGB, IGB, TGB, Dry, AirOnGround, IsActive;
  std::optional<std::int64_t> UTCOffset;
  Id FotoAttachmentID;
  bool FotoAttachmentSet = false;  // replace the photo by FotoAttachmentID (empty: none)
  // Run inside the update's transaction once the row is written, with the
  // photo the helicopter had and the one it has now (the file manager's
  // claim of the photo); its error rolls the update back and is returned
  // unchanged.
  std::function<kernel::Result<void>(const kernel::Context& tx, const Id& before, const Id& now)> ClaimPhoto;
  Id ActorUserID;
  const HelicopterPINVerifier* PINVerifier = nullptr;
  std::string PINToken;
  std::string AccessToken;
};

struct HelicopterWriteResult {
  Helicopter Row;  // as read back, else as written
  bool IsInUse = false;
  Id PreviousFotoAttachmentID;  // the photo before an update; empty after a create
};

// The detailed writes, as the helicopter routes use them.
class HelicopterDetailedWriter {
 public:
  virtual ~HelicopterDetailedWriter() = default;
  virtual kernel::Result<HelicopterWriteResult> CreateDetailed(const kernel::Context& ctx,
                                                               const HelicopterCreateInput& in) = 0;
  virtual kernel::Result<HelicopterWriteResult> UpdateDetailed(const kernel::Context& ctx,
                                                               const HelicopterUpdateInput& in) = 0;
};

// The ORDER BY text of a sort value, "" (the default order) for any other.
std::string normalizeHelicopterSort(std::string_view sort);
// Trimmed and upper-cased; inner blanks stay.
std::string normalizeHelicopterIdentifier(std::string_view identifier);

class HelicopterService final : public helicopter::Service, public HelicopterDetailedWriter {
 public:
  explicit HelicopterService(std::shared_ptr<helicopter::Repository> repo) : repo_(std::move(repo)) {}

  void ApplySortKeyPatch(Helicopter* h, const SortKeyPatch& patch) const override;
  kernel::Result<void> Create(const kernel::Context& ctx, Helicopter& h) override;
  kernel::Result<void> Update(const kernel::Context& ctx, Helicopter& h) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<bool> ExistsByIdentifier(const kernel::Context& ctx, std::string_view identifier,
                                          const Id& exclude) override;
  kernel::Result<std::optional<Helicopter>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<BookedHelicopters> InUseByAircraftIDs(const kernel::Context& ctx, const std::vector<Id>& ids) override;
  kernel::Result<bool> IsInUse(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<HelicopterPage> List(const kernel::Context& ctx, const helicopter::ListQuery& query) override;
  kernel::Result<ReportNumber> NextReportNumber(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) override {
    return repo_->WithRowLocked(ctx, id, fn);
  }
  kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) override {
    return repo_->InTransaction(ctx, fn);
  }

  // The checks, the AOG PIN check and the write in their fixed order; every
  // refusal is a HelicopterWriteError. A refusal before the write stores
  // nothing (a PIN action token the check consumed stays used); after a
  // failed read-back or booking query the row stays written.
  kernel::Result<HelicopterWriteResult> CreateDetailed(const kernel::Context& ctx,
                                                       const HelicopterCreateInput& in) override;
  kernel::Result<HelicopterWriteResult> UpdateDetailed(const kernel::Context& ctx,
                                                       const HelicopterUpdateInput& in) override;

 private:
  // UpdateDetailed's read, change and write, in the transaction that locks the row.
  kernel::Result<HelicopterWriteResult> UpdateLocked(const kernel::Context& ctx, const HelicopterUpdateInput& in);

  kernel::Result<HelicopterWriteResult> ReadBack(const kernel::Context& ctx, Helicopter written,
                                                 std::string_view title) const;

  std::shared_ptr<helicopter::Repository> repo_;
};

// The AOG PIN check: 401 "Unauthorized" without a verifier ("auth service
// not configured"), without an acting user ("missing auth context") or for
// an access token that does not verify ("invalid or expired token"); 202
// "PIN verification required" when the token is not consumed. The session
// form is taken when the verifier offers it. title names the write
// ("Create failed", "Update failed") for a failure of the identity store.
kernel::Result<void> verifyHelicopterAOGPIN(const kernel::Context& ctx, const HelicopterPINVerifier* verifier,
                                            std::string_view access_token, const Id& actor, std::string_view pin_token,
                                            std::string_view title);

}  // namespace fleet
