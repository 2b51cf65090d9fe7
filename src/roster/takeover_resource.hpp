#pragma once
// The "takeover" resource the takeover answers show: the header with its
// base, its flight's day, its reserve aircraft with the helicopter (its last
// daily inspection and maintenance schedules), the live crews and other
// people, the base's default shift and the inspection summary of the
// reserve aircraft's flight inspection (with download addresses).
//
//   roster::TakeoverResources resources(deps);
//   auto json = resources.buildTakeoverResponse(ctx, id, log);   // header id or flight id; none: no takeover
//   std::string one = resources.composeTakeoverResource(ctx, header, flight);
//   auto all = resources.composeTakeoverResources(ctx, page, flights);  // the page's relations read once
//
// A read that fails, of the header or of any part of the composition, fails
// the answer: no resource is shown with a part it could not read.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "fleet/status/fleet_status.hpp"
#include "flights/flight.hpp"
#include "inspections/checklist_sections.hpp"
#include "inspections/reserve_ac.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "org/bases/base_service.hpp"
#include "roster/takeover.hpp"

namespace roster {

class TakeoverResources {
 public:
  struct Dependencies {
    std::shared_ptr<core::db::Pool> pool;     // the base's default shift (and the writes of the handler)
    std::shared_ptr<org::BaseService> bases;  // a header whose base row was not loaded; optional
    std::shared_ptr<flights::flight::Service> flights;
    std::shared_ptr<takeover::Service> takeovers;
    std::shared_ptr<inspections::reserve_ac::Service> reserve;         // also the last daily inspection
    std::shared_ptr<fleet::fleetstatus::LatestProvider> fleet_status;  // optional: placeholder schedules
    inspections::ChecklistSections::Dependencies sections;             // the inspection summary; storage optional
  };
  // Where the failures of the header reads are reported (action, error).
  using FailureLog = std::function<void(std::string_view, const kernel::Error&)>;

  explicit TakeoverResources(Dependencies deps) : deps_(std::move(deps)), sections_(deps_.sections) {}

  // The resource of the live takeover with that id, else of the live flight
  // with that id and its takeover; none when neither exists. A failed read
  // is logged and returned.
  kernel::Result<std::optional<std::string>> buildTakeoverResponse(const kernel::Context& ctx, const Id& id,
                                                                   const FailureLog& log) const;

  // {"type":"takeover","attributes":{...}} of the header and its flight.
  kernel::Result<std::string> composeTakeoverResource(const kernel::Context& ctx, const TakeoverAc& header,
                                                      const std::optional<flights::Flight>& flight) const;

  // The resources of a page of headers, in order, each with its flight
  // (null for none): the same texts as composeTakeoverResource, with every
  // relation read once for the whole page; the first read that fails is the
  // error.
  kernel::Result<std::vector<std::string>> composeTakeoverResources(
      const kernel::Context& ctx, const std::vector<TakeoverAc>& headers,
      const std::vector<const flights::Flight*>& flights) const;

 private:
  class Reads;  // what a resource reads beyond its header and flight
  class OneReads;
  class PageReads;

  // The one composition of both: the resource of the header and its flight
  // (null for none) from what reads gives.
  kernel::Result<std::string> compose(const TakeoverAc& header, const flights::Flight* flight,
                                      const Reads& reads) const;

  Dependencies deps_;
  inspections::ChecklistSections sections_;
};

// The summary's attribute when there is none: id "", both sections with
// total and completed 0 and file_checklist null.
void WriteEmptyInspectionSummary(core::entity::AttributeWriter& w);

}  // namespace roster
