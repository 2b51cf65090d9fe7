#pragma once
// The shift takeover as one unit: a crew takes over a base's shift with a
// helicopter. Create refuses a helicopter that is still booked and writes, in
// one database transaction, the takeover header with its crews and other
// people, the reserve aircraft ("pending") with a new flight inspection
// ("Draft"), its before-flight inspection, preparation check and the "bfi" and
// "fpwb" file checklists, and a "draft" flight under the day's next mission
// code.
//
//   roster::TakeoverService takeovers(pool);
//   roster::TakeoverCreateInput in;
//   in.BaseID = base; in.HasBaseID = true;
//   in.DutyDate = day; in.HasDutyDate = true;
//   in.ActorUserID = actor;
//   auto made = takeovers.Create(ctx, in);   // made->FlightID, or a refusal's text / a database error
//
// The service issues its statements itself on the tables of the flights,
// inspections and roster modules. A refusal is a plain error whose text is
// one of the messages below, meant for the client; any other error is the
// database's. A failure leaves no row of the attempt behind.
//
// Double bookings and duplicate codes are kept out by locks held to the end
// of the transaction: the helicopter's row (FOR UPDATE) as the first
// statement of Create and Replace, before anything else is read, so that
// takeovers of one helicopter run one after the other and each booking test
// sees the bookings committed before it, and the
// mission code prefix's named lock before the day's latest code is read.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "inspections/reserve_ac_inspection.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "roster/crew_rules.hpp"
#include "roster/records.hpp"

namespace roster {

// The input of a takeover; each optional part is read only when its flag is
// set.
struct TakeoverCreateInput {
  Id BaseID;
  bool HasBaseID = false;
  TimePoint DutyDate{};  // only its UTC calendar day counts
  bool HasDutyDate = false;
  std::optional<std::string> Notes;  // the reserve aircraft's notes
  DutyRosterDetailsInput RosterDetail;
  bool HasRosterDetail = false;
  Id HelicopterID;
  bool HasHelicopterID = false;
  inspections::ReserveAcInspectionCreateAttributes Inspection;
  bool HasInspection = false;
  Id ActorUserID;  // every created_by, updated_by and deleted_by
};

// What a takeover wrote. Ids are empty where nothing was written;
// DutyRosterID is never set. ShiftStart and ShiftEnd ("HH:MM:SS") are the
// base's default shift, empty without a base or a default.
struct TakeoverCreateResult {
  Id TakeoverAcID;
  Id DutyRosterID;
  Id FlightID;
  Id ReserveAcID;
  Id FlightInspectionID;
  std::string ShiftStart;
  std::string ShiftEnd;
};

// Runs fn in a transaction of its own on pool and commits it when fn
// succeeds. A run that fails in a lock conflict (a deadlock or a lock wait
// timeout, 1213 / 1205) committed nothing and is taken back whole (the
// failures it noted too): fn runs again from the start in a new
// transaction, at most three runs. A lost connection is not rerun: the
// request answers it as the failure it is. A failing COMMIT is never rerun:
// the server may have committed before the connection went. Every other
// error is returned as it is.
kernel::Result<void> withRetryTx(const kernel::Context& ctx, core::db::Pool& pool,
                                 const std::function<kernel::Result<void>(const kernel::Context&, core::db::Tx&)>& fn);

// Whether err is the loss of the connection to the database server.
bool IsConnectionLost(const kernel::Error& err);

// The default shift of the live base ("HH:MM:SS" each): its two clock
// columns when both are set, else its legacy shift text read by the shift
// range rule; both empty without either. "base_id does not exist" without a
// live base. The takeover writes and the takeover answers read it alike.
kernel::Result<std::pair<std::string, std::string>> resolveBaseShiftRangeTx(const kernel::Context& ctx,
                                                                            core::db::Executor& tx, const Id& base);
// The same for many bases at once, by base; bases that are not live are
// missing.
kernel::Result<std::unordered_map<Id, std::pair<std::string, std::string>>> resolveBaseShiftRanges(
    const kernel::Context& ctx, core::db::Executor& x, const std::vector<Id>& bases);

class TakeoverService {
 public:
  explicit TakeoverService(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  // Run inside the write's transaction once the write is done (the
  // caller's answer, read before the commit); its error takes the write
  // back and is returned as it is.
  using Then = std::function<kernel::Result<void>(const kernel::Context& tx, const TakeoverCreateResult& done)>;

  // A new takeover with its flight. Refusals, in the order they are checked:
  // "base_id or roster_detail is required" (before any statement), "helicopter
  // is already booked", "base_id does not exist", the crew rules' refusal
  // detail or "invalid roster_detail", "crew id does not exist" (a crew row
  // naming a user who is not, or no longer, there), "helicopter_id and
  // inspection are required to create reserve data", "helicopter_id does not
  // exist", and the
  // inspection's refusals ("inspection.inspection_date must be YYYY-MM-DD",
  // "inspection.before.fuel_unit must be one of LT, KG, POUND", and those of
  // the file checklists).
  kernel::Result<TakeoverCreateResult> Create(const kernel::Context& ctx, const TakeoverCreateInput& in,
                                              const Then& then = nullptr);

  // The takeover of the live flight flight_id changed in place: "record not
  // found" without a live flight or header. The target base is the one
  // given, else the reserve aircraft's, else the header's; the booking test
  // runs only for a helicopter other than the reserve aircraft's, ignoring
  // this takeover. The header is updated on every call, the flight's day
  // when it changes (its updated_by stays), the crews as in Create. Never a
  // second reserve aircraft, flight inspection or flight; TakeoverAcID stays
  // empty.
  kernel::Result<TakeoverCreateResult> Replace(const kernel::Context& ctx, const Id& flight_id,
                                               const TakeoverCreateInput& in, const Then& then = nullptr);

 private:
  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace roster
