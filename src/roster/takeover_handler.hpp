#pragma once
// The shift takeover endpoints under /api/v1/takeovers. A takeover is
// addressed by its flight: update and delete take the flight's id, the read
// takes the takeover's own id or its flight's. The group carries the sign-in
// guard, each route its own permission guard:
//   POST   /create       reserve_ac.create  CreateTakeover (also POST /reserve-acs/takeovers/create)
//   GET    /get-all      reserve_ac.read    ListTakeovers (the newest 100)
//   GET    /get/:id      reserve_ac.read    GetTakeover
//   PATCH  /update/:id   reserve_ac.update  UpdateTakeover
//   DELETE /delete/:id   reserve_ac.delete  DeleteTakeover
//
// Writes go through the takeover transaction (TakeoverService); the delete
// soft-deletes the flight, the reserve aircraft, the crews, the other people
// and the header in one transaction. Reads compose the "takeover" resource
// (roster/takeover_resource.hpp). Refusals of the transaction are answered
// by the entries of takeoverAppErrorFromServiceErr with the entry's own
// message; texts of failures go only to the log ("takeover handler error").
//
//   auto handler = std::make_shared<roster::TakeoverHandler>(deps);
//   route_files[RouteSlot::Takeover].push_back(roster::TakeoverRouteFile(handler, guards));
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "inspections/reserve_ac_handler.hpp"
#include "kernel/apperror.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "roster/crew_rules.hpp"
#include "roster/takeover_resource.hpp"
#include "roster/takeover_service.hpp"

namespace roster {

class TakeoverHandler {
 public:
  // deps.pool, flights and takeovers are needed by every operation; the rest
  // as TakeoverResources says.
  explicit TakeoverHandler(TakeoverResources::Dependencies deps);

  kernel::Result<void> CreateTakeover(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListTakeovers(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetTakeover(kernel::http::Exchange& ex) const;
  kernel::Result<void> UpdateTakeover(kernel::http::Exchange& ex) const;
  kernel::Result<void> DeleteTakeover(kernel::http::Exchange& ex) const;

 private:
  TakeoverResources::Dependencies deps_;
  TakeoverResources resources_;
  std::shared_ptr<TakeoverService> service_;
};

// The catalogue entry of a failed takeover write by its text, trimmed and
// lower-cased: a checklist item of another helicopter or section, an
// incomplete or invalid payload, a booked helicopter, a missing record, a
// "create failed" / "update failed" text; else fallback.
const kernel::apperrors::Def& takeoverAppErrorFromServiceErr(const kernel::Error& err,
                                                             const kernel::apperrors::Def& fallback);

// One error record "takeover handler error" with action, method, path,
// request_id (header X-Request-Id) and the error's text.
void logTakeoverError(const kernel::http::Exchange& ex, std::string_view action, const kernel::Error& err);

// The members of a create or update body; absent ones stay none.
struct TakeoverBody {
  std::optional<std::string> type;
  std::optional<std::string> base_id, duty_date, notes, helicopter_id;
  std::optional<DutyRosterDetailsInput> roster_detail;
  std::optional<inspections::ReserveAcInspectionUpdateAttributes> inspection;
};

// A create or update body read; refused with the text of the first member
// of a wrong JSON type (or of a body that is no JSON object).
kernel::Result<TakeoverBody> ReadTakeoverBody(std::string_view text);

// The routes above (slot Takeover); the handler outlives the router.
core::routes::RouteFile TakeoverRouteFile(std::shared_ptr<TakeoverHandler> handler, core::entity::Guards guards);
std::vector<std::string> TakeoverPermissionKeys();

}  // namespace roster
