#include "app/flight_readers.hpp"

#include <utility>

namespace app {

namespace {

using kernel::Context;
using kernel::Id;
using kernel::Result;

class TakeoverReader final : public flights::TakeoverReader {
 public:
  explicit TakeoverReader(std::shared_ptr<roster::takeover::Service> s) : s_(std::move(s)) {}
  Result<std::optional<flights::TakeoverAc>> GetByID(const Context& ctx, const Id& id) override {
    return s_->GetByID(ctx, id);
  }

 private:
  std::shared_ptr<roster::takeover::Service> s_;
};

class ReserveAcReader final : public flights::ReserveAcReader {
 public:
  explicit ReserveAcReader(std::shared_ptr<inspections::reserve_ac::Service> s) : s_(std::move(s)) {}
  Result<std::optional<flights::ReserveAc>> GetByID(const Context& ctx, const Id& id) override {
    return s_->GetByID(ctx, id);
  }
  Result<std::optional<flights::DailyInspection>> GetLastDailyInspectionByHelicopterID(
      const Context& ctx, const Id& helicopter_id) override {
    auto read = s_->GetLastDailyInspectionByHelicopterID(ctx, helicopter_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<flights::DailyInspection>();
    return std::optional<flights::DailyInspection>(
        flights::DailyInspection{.name = (*read)->name, .short_name = (*read)->short_name, .at = (*read)->at});
  }

 private:
  std::shared_ptr<inspections::reserve_ac::Service> s_;
};

class AfterFlightInspectionReader final : public flights::AfterFlightInspectionReader {
 public:
  explicit AfterFlightInspectionReader(std::shared_ptr<inspections::after_flight::Service> s) : s_(std::move(s)) {}
  Result<std::optional<flights::AfterFlightInspectionView>> GetByFlightInspectionID(const Context& ctx,
                                                                                   const Id& id) override {
    auto read = s_->GetByFlightInspectionID(ctx, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<flights::AfterFlightInspectionView>();
    return std::optional<flights::AfterFlightInspectionView>(flights::AfterFlightInspectionView{
        .id = (*read)->id, .updated_at = (*read)->updated_at, .updated_by = (*read)->updated_by});
  }

 private:
  std::shared_ptr<inspections::after_flight::Service> s_;
};

}  // namespace

std::shared_ptr<flights::TakeoverReader> NewTakeoverReader(std::shared_ptr<roster::takeover::Service> takeovers) {
  if (!takeovers) return nullptr;
  return std::make_shared<TakeoverReader>(std::move(takeovers));
}

std::shared_ptr<flights::ReserveAcReader> NewReserveAcReader(std::shared_ptr<inspections::reserve_ac::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<ReserveAcReader>(std::move(service));
}

std::shared_ptr<flights::AfterFlightInspectionReader> NewAfterFlightInspectionReader(
    std::shared_ptr<inspections::after_flight::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<AfterFlightInspectionReader>(std::move(service));
}

}  // namespace app
