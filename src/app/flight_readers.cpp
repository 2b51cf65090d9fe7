/*
 * Turns the answers of two inspection services into maps the flights view can look up by id. Each
 * reader passes the whole list of ids to its service in one call, then keeps only the fields the
 * view needs. An id for which the service gave nothing has no entry in the map, so a caller must
 * look it up with find rather than expect a value. Service errors are handed back unchanged.
 */
#include "app/flight_readers.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace app {

namespace {

using kernel::Context;
using kernel::Id;
using kernel::Result;

class ReserveAcReader final : public flights::ReserveAcReader {
 public:
  explicit ReserveAcReader(std::shared_ptr<inspections::reserve_ac::Service> s) : s_(std::move(s)) {}
  Result<std::unordered_map<Id, flights::DailyInspection>> GetLastDailyInspectionsByHelicopterIDs(
      const Context& ctx, const std::vector<Id>& helicopter_ids) override {
    auto read = s_->GetLastDailyInspectionsByHelicopterIDs(ctx, helicopter_ids);
    if (!read) return std::unexpected(read.error());
    std::unordered_map<Id, flights::DailyInspection> out;
    for (auto& [helicopter, last] : *read) {
      // The texts can be moved because the read result is local and dropped on return.
      out.emplace(helicopter,
                  flights::DailyInspection{
                      .name = std::move(last.name), .short_name = std::move(last.short_name), .at = last.at});
    }
    return out;
  }

 private:
  std::shared_ptr<inspections::reserve_ac::Service> s_;
};

class AfterFlightInspectionReader final : public flights::AfterFlightInspectionReader {
 public:
  explicit AfterFlightInspectionReader(std::shared_ptr<inspections::after_flight::Service> s) : s_(std::move(s)) {}
  Result<std::unordered_map<Id, flights::AfterFlightInspectionView>> ListByFlightInspectionIDs(
      const Context& ctx, const std::vector<Id>& ids) override {
    auto read = s_->ListByFlightInspectionIDs(ctx, ids);
    if (!read) return std::unexpected(read.error());
    std::unordered_map<Id, flights::AfterFlightInspectionView> out;
    for (const auto& row : *read) {
      // The map is keyed by the flight inspection's id, not the row's own id. emplace leaves an
      // existing key alone, so if two rows name the same flight inspection, the first in the
      // service's order is kept.
      out.emplace(
          row.flight_inspection_id,
          flights::AfterFlightInspectionView{.id = row.id, .updated_at = row.updated_at, .updated_by = row.updated_by});
    }
    return out;
  }

 private:
  std::shared_ptr<inspections::after_flight::Service> s_;
};

}  // namespace

std::shared_ptr<flights::ReserveAcReader> NewReserveAcReader(std::shared_ptr<inspections::reserve_ac::Service> service) {
  // No adapter is built around a null service, since its methods call through the pointer without
  // a check.
  if (!service) return nullptr;
  return std::make_shared<ReserveAcReader>(std::move(service));
}

std::shared_ptr<flights::AfterFlightInspectionReader> NewAfterFlightInspectionReader(
    std::shared_ptr<inspections::after_flight::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<AfterFlightInspectionReader>(std::move(service));
}

}  // namespace app
