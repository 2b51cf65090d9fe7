#pragma once
// The helicopters over HTTP under /api/v1/helicopters: create, change, show,
// list (page and datatable, with a status filter) and delete helicopters, and
// draw a helicopter's next report number. Every helicopter is answered as the
// "helicopter" resource (fleet/helicopters/helicopter_resource.hpp) with its
// booking and latest fleet status applied.
//
//   auto handler = std::make_shared<fleet::HelicopterHandler>(helicopter_service);
//   handler->WithFileManagerService(fm).WithFileStorage(storage).WithReserveAcService(reserve_ac)
//       .WithFleetStatusService(fleet_status).WithPINVerifier(fleet::NewHelicopterPINVerifier(auth));
//   route_files[RouteSlot::Helicopter].push_back(fleet::HelicopterRouteFile(handler, guards));
//
// The group carries the sign-in guard, each route its consuming permission
// guard:
//   POST   /create                    helicopter.create           Create
//   POST   /:id/reports/next-number   helicopter.report.generate  NextReportNumber
//   GET    /get-all                   helicopter.read             List
//   GET    /get-all/dt                helicopter.read             ListDatatable
//   GET    /get/:id                   helicopter.read             Get
//   PATCH  /update/:id                helicopter.update           Update
//   DELETE /delete/:id                helicopter.delete           Delete
//
// A list page costs the helicopter list (count and page), one booking
// statement (InUseByAircraftIDs) and one LatestByHelicopterIDs for the whole
// page, then one last daily inspection read per helicopter.
//
// A photo named on update by an attachment id is taken as it is only when
// that attachment is this helicopter's photo ("helicopter_photo" of its id);
// any other value is resolved as a file id, so no other record's attachment
// can become a helicopter photo.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "files/attachments/attachment_service.hpp"
#include "files/storage/object_storage.hpp"
#include "fleet/helicopters/helicopter_resource.hpp"
#include "fleet/helicopters/helicopter_service.hpp"
#include "fleet/status/fleet_status.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"

namespace fleet {

// The error family of these routes: its code table, as data.
const core::entity::ErrorFamily& HelicopterErrorFamily();
// The code and error code of an error object answered with status.
core::entity::ErrorCode inferHelicopterErrorCode(int status, std::string_view title, std::string_view detail);

// The status terms of filter[status]: trimmed, split at ",", each trimmed and
// lower-cased, empties skipped, each known term once in order. Unknown items
// fail with "unknown status value(s): " and them joined by ", ".
kernel::Result<std::vector<std::string>> parseHelicopterStatusFilter(std::string_view raw);

class HelicopterHandler {
 public:
  // svc must not be null; create and update need it to offer the detailed
  // writes.
  explicit HelicopterHandler(std::shared_ptr<helicopter::Service> svc);
  HelicopterHandler& WithFileManagerService(std::shared_ptr<files::AttachmentService> file_manager);
  HelicopterHandler& WithFileStorage(std::shared_ptr<files::DownloadURLStorage> storage);
  HelicopterHandler& WithReserveAcService(std::shared_ptr<HelicopterLastDailyInspectionProvider> reserve_ac);
  HelicopterHandler& WithFleetStatusService(std::shared_ptr<fleetstatus::LatestProvider> fleet_status);
  HelicopterHandler& WithPINVerifier(std::shared_ptr<HelicopterPINVerifier> verifier);

  kernel::Result<void> Create(kernel::http::Exchange& ex) const;
  kernel::Result<void> NextReportNumber(kernel::http::Exchange& ex) const;
  kernel::Result<void> List(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListDatatable(kernel::http::Exchange& ex) const;
  kernel::Result<void> Get(kernel::http::Exchange& ex) const;
  kernel::Result<void> Update(kernel::http::Exchange& ex) const;
  kernel::Result<void> Delete(kernel::http::Exchange& ex) const;

  // The routes above on v1 behind guards; the handler must outlive the router.
  void Mount(kernel::http::Router& v1, const core::entity::Guards& guards) const;

 private:
  // The resource of one helicopter with the booking, its last daily
  // inspection and its latest fleet status; a failed read is the error.
  kernel::Result<std::string> Resource(const kernel::Context& ctx, const Helicopter& row, bool is_in_use) const;
  kernel::Result<void> SendList(kernel::http::Exchange& ex, const helicopter::ListQuery& query,
                                const std::function<std::string(std::int64_t total)>& meta) const;

  std::shared_ptr<helicopter::Service> svc_;
  std::shared_ptr<files::AttachmentService> file_manager_;
  std::shared_ptr<files::DownloadURLStorage> storage_;
  std::shared_ptr<HelicopterLastDailyInspectionProvider> reserve_ac_;
  std::shared_ptr<fleetstatus::LatestProvider> fleet_status_;
  std::shared_ptr<HelicopterPINVerifier> pin_verifier_;
};

// The members of a create or update body that are given (absent and null
// both stay none, except a null sortkey, which clears it).
struct HelicopterBodyAttributes {
  std::optional<std::string> designation, identifier, type, engine_1, engine_2, file_uuid, aog_reason, note;
  bool sortkey_set = false;
  std::optional<std::int64_t> sortkey;
  std::optional<double> consumption;
  std::optional<bool> nr1, nr2, lh, rh, mgb, igb, tgb, dry, aog, is_active;
  std::optional<std::int64_t> utc_offset;
  bool any = false;  // one of the attributes is present (a null sortkey counts)
};

struct HelicopterBody {
  std::optional<std::string> type;
  std::optional<std::string> id;
  HelicopterBodyAttributes attributes;
};

// The body read; refused with the text of a body that is no JSON object or
// of the first member of a wrong JSON type.
kernel::Result<HelicopterBody> ReadHelicopterBody(std::string_view text);

// The /helicopters routes (slot Helicopter) and the keys they ask for.
core::routes::RouteFile HelicopterRouteFile(std::shared_ptr<HelicopterHandler> handler, core::entity::Guards guards);
std::vector<std::string> HelicopterPermissionKeys();

}  // namespace fleet
