#include "app/flight_readers.hpp"

#include <utility>

namespace app {

namespace {

using kernel::Context;
using kernel::Id;
using kernel::Result;

template <class T>
flights::Loaded<T> Found(T value) {
  return {.loaded = true, .value = std::move(value)};
}

void CopyAudit(core::schema::AuditFields& to, const core::schema::AuditFields& from) { to = from; }

flights::TakeoverInspection ToView(const inspections::FlightInspection& fi) {
  flights::TakeoverInspection out;
  CopyAudit(out, fi);
  out.id = fi.id;
  out.inspection_date = fi.inspection_date;
  out.status = fi.status;
  return out;
}

flights::TakeoverCrew ToView(const roster::TakeoverRosterCrew& c) {
  flights::TakeoverCrew out;
  CopyAudit(out, c);
  out.id = c.id;
  out.takeover_id = c.takeover_id;
  out.confirm_at = c.confirm_at;
  out.role_code = c.role_code;
  out.crew_type = c.crew_type;
  out.user_id = c.user_id;
  out.name_label = c.name_label;
  out.mobile_phone = c.mobile_phone;
  out.email = c.email;
  out.date_start = c.date_start;
  out.date_end = c.date_end;
  out.shift_start = c.shift_start;
  out.shift_end = c.shift_end;
  out.flight_instructor = c.flight_instructor;
  out.line_checker = c.line_checker;
  out.supervisor = c.supervisor;
  out.examiner = c.examiner;
  out.co_pilot = c.co_pilot;
  out.deleted_at = c.deleted_at;
  out.deleted_by = c.deleted_by;
  return out;
}

flights::TakeoverPerson ToView(const roster::TakeoverOtherPerson& p) {
  flights::TakeoverPerson out;
  CopyAudit(out, p);
  out.id = p.id;
  out.takeover_id = p.takeover_id;
  out.name = p.name;
  out.mobile_phone = p.mobile_phone;
  out.email = p.email;
  out.deleted_at = p.deleted_at;
  out.deleted_by = p.deleted_by;
  return out;
}

class TakeoverReader final : public flights::TakeoverReader {
 public:
  explicit TakeoverReader(std::shared_ptr<roster::takeover::Service> s) : s_(std::move(s)) {}
  Result<std::optional<flights::Takeover>> GetByID(const Context& ctx, const Id& id) override {
    auto read = s_->GetByID(ctx, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<flights::Takeover>();
    return std::optional<flights::Takeover>(ToFlightView(**read));
  }

 private:
  std::shared_ptr<roster::takeover::Service> s_;
};

class ReserveAcReader final : public flights::ReserveAcReader {
 public:
  explicit ReserveAcReader(std::shared_ptr<inspections::reserve_ac::Service> s) : s_(std::move(s)) {}
  Result<std::optional<flights::TakeoverReserveAc>> GetByID(const Context& ctx, const Id& id) override {
    auto read = s_->GetByID(ctx, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<flights::TakeoverReserveAc>();
    return std::optional<flights::TakeoverReserveAc>(ToFlightView(**read));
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

flights::TakeoverReserveAc ToFlightView(const inspections::ReserveAc& ra) {
  flights::TakeoverReserveAc out;
  CopyAudit(out, ra);
  out.id = ra.id;
  out.status = ra.status;
  out.base_id = ra.base_id;
  out.aircraft_id = ra.aircraft_id;
  out.inspection_id = ra.inspection_id;
  out.notes = ra.notes;
  out.deleted_at = ra.deleted_at;
  out.deleted_by = ra.deleted_by;
  // The store's reads leave a relation empty both when they did not ask for
  // it and when it found nothing; only a found one counts as loaded.
  if (ra.aircraft) out.aircraft = Found(std::optional<fleet::Helicopter>(ra.aircraft));
  if (ra.inspection) out.inspection = Found(std::optional<flights::TakeoverInspection>(ToView(*ra.inspection)));
  return out;
}

flights::Takeover ToFlightView(const roster::TakeoverAc& t) {
  flights::Takeover out;
  CopyAudit(out, t);
  out.id = t.id;
  out.base_id = t.base_id;
  out.reserve_ac_id = t.reserve_ac_id;
  out.deleted_at = t.deleted_at;
  out.deleted_by = t.deleted_by;
  out.base = Found(t.base);
  out.reserve_ac =
      Found(t.reserve_ac ? std::optional<flights::TakeoverReserveAc>(ToFlightView(*t.reserve_ac)) : std::nullopt);
  std::vector<flights::TakeoverCrew> crews;
  for (const auto& c : t.roster_crews) crews.push_back(ToView(c));
  out.roster_crews = Found(std::move(crews));
  std::vector<flights::TakeoverPerson> people;
  for (const auto& p : t.other_people) people.push_back(ToView(p));
  out.other_people = Found(std::move(people));
  return out;
}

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
