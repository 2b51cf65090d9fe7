#pragma once
// The duty roster endpoints under /api/v1/duty-roster. One set of routes
// serves HEMS bases and regular bases; the handler picks the variant from the
// base or the roster a request names. Ids travel in the body (no path
// parameters). The group carries the sign-in guard, each route its own
// permission guard:
//   POST   /create      duty_roster.create  CreateAny (a regular-base roster opens its flight)
//   GET    /get-all     duty_roster.read    GetAllRosters (HEMS and regular groups)
//   GET    /get-all/dt  duty_roster.read    ListAnyDatatable (base_type "base": regular groups)
//   PATCH  /update      duty_roster.update  UpdateAny
//   DELETE /delete      duty_roster.delete  DeleteAny
//   DELETE /crew        duty_roster.delete  DeleteAnyCrew
//
// data.id may name the roster or the roster's flight. Every answered roster
// carries its flight id and the helicopter reference of the flight's
// takeover. Every error answer goes through writeDutyRosterErrors, whose
// codes come from DutyRosterErrorTable; service failures are answered by
// kernel::apperrors::BuildServiceErrorObject.
//
//   auto handler = std::make_shared<roster::DutyRosterHandler>(rosters, flights, audit);
//   route_files[RouteSlot::DutyRoster].push_back(roster::DutyRosterRouteFile(handler, guards));
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "core/audit/audit_log.hpp"
#include "core/entity/body.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "flights/flight.hpp"
#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/jsonapi.hpp"
#include "roster/duty_roster_presenter.hpp"
#include "roster/duty_roster_service.hpp"

namespace roster {

// The flight reference of one roster: the flight's id text and the
// helicopter (only its id, the reserve aircraft of the flight's takeover).
struct rosterFlightMeta {
  std::string FlightID;
  DutyRosterHelicopterSummary Helicopter;
};
bool isEmptyRosterHelicopter(const DutyRosterHelicopterSummary& h);
// Whether next replaces the reference stored first for a roster.
bool shouldReplaceRosterFlightMeta(const rosterFlightMeta& prev, const rosterFlightMeta& next);

class DutyRosterHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // audit may be null (no entries written); now gives the default month of
  // the lists.
  DutyRosterHandler(std::shared_ptr<duty_roster::Service> svc, std::shared_ptr<flights::flight::Service> flight,
                    std::shared_ptr<core::audit::AuditLogService> audit, Clock now = std::chrono::system_clock::now)
      : svc_(std::move(svc)), flight_(std::move(flight)), audit_(std::move(audit)), now_(std::move(now)) {}

  kernel::Result<void> CreateAny(kernel::http::Exchange& ex) const;
  kernel::Result<void> UpdateAny(kernel::http::Exchange& ex) const;
  kernel::Result<void> DeleteAny(kernel::http::Exchange& ex) const;
  kernel::Result<void> DeleteAnyCrew(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetAllRosters(kernel::http::Exchange& ex) const;
  kernel::Result<void> ListAnyDatatable(kernel::http::Exchange& ex) const;

 private:
  kernel::Result<void> create(kernel::http::Exchange& ex, std::string_view base_type) const;
  kernel::Result<void> update(kernel::http::Exchange& ex, std::string_view base_type) const;
  kernel::Result<void> listDatatable(kernel::http::Exchange& ex, std::string_view base_type) const;
  // The base type of an active base; core::db::ErrNotFound() for none.
  kernel::Result<std::string> resolveBaseTypeByBaseID(const kernel::Context& ctx, const Id& base_id) const;
  // Explains a base of the wrong type when err is a not-found error; false
  // when nothing was answered.
  bool writeBaseTypeValidationError(kernel::http::Exchange& ex, const kernel::Error& err, const Id& base_id,
                                    std::string_view expected, std::string_view pointer) const;
  // The roster id of an id text that names a roster or its flight.
  kernel::Result<Id> resolveDutyRosterIDFromInput(const kernel::Context& ctx, std::string_view text) const;
  // The same, a refusal answered 422 at /data/id; none when answered.
  std::optional<Id> rosterIDOrAnswer(kernel::http::Exchange& ex, std::string_view text) const;
  kernel::Result<rosterFlightMeta> findFlightMetaByRosterID(const kernel::Context& ctx, const Id& roster_id) const;
  // A failed read of the flights is the error of both.
  kernel::Result<std::unordered_map<std::string, rosterFlightMeta>> buildFlightMetaByRosterMap(
      const kernel::Context& ctx, const std::vector<Id>& ids) const;
  // The flight references of every roster of the lists, with one read of
  // the flights for all of them.
  kernel::Result<void> attachFlightIDsToGroups(const kernel::Context& ctx,
                                               std::span<std::vector<DutyRosterBaseGroupResource>* const> lists) const;
  // Answers one roster of the base type with status; a 16-byte flight_id is
  // taken as the roster's flight without a lookup.
  kernel::Result<void> respondByIDBaseTypeWithFlight(kernel::http::Exchange& ex, const Id& id, int status,
                                                     std::string_view base_type, const Id& flight_id) const;
  // The answer document of that roster read with ctx (in a write's
  // transaction, so that a failed read undoes the write); none for no roster.
  kernel::Result<std::optional<std::string>> loadRosterDocument(const kernel::Context& ctx, const Id& id,
                                                                std::string_view base_type,
                                                                const Id& flight_id) const;
  // The document with status, or the not-found answer of the base type.
  kernel::Result<void> sendRosterDocument(kernel::http::Exchange& ex, int status, std::string_view base_type,
                                          const std::optional<std::string>& document) const;
  void logCrewAudit(kernel::http::Exchange& ex, std::string_view action, const Id& roster_id,
                    std::string_view base_type, const std::vector<DutyRosterCrew>& crews,
                    std::string_view message) const;

  std::shared_ptr<duty_roster::Service> svc_;
  std::shared_ptr<flights::flight::Service> flight_;
  std::shared_ptr<core::audit::AuditLogService> audit_;
  Clock now_;
};

// The codes of the duty roster answers, by status and the words of title
// and detail (first matching row wins).
const std::vector<core::entity::ErrorRow>& DutyRosterErrorTable();
core::entity::ErrorCode inferDutyRosterErrorCode(int status, std::string_view title, std::string_view detail);
// Every object's status set to status, a blank code or error code filled by
// the table, then written as one JSON:API error document.
kernel::Result<void> writeDutyRosterErrors(kernel::http::Exchange& ex, int status,
                                           std::vector<kernel::jsonapi::ErrorObject> objects);

// The request id: the request value "requestid", else the header
// X-Request-ID, trimmed.
std::string requestIDFromCtx(const kernel::http::Exchange& ex);

// The members of a request body, keeping the text of the first member of a
// wrong JSON type in bad (the request then answers 400 "Invalid JSON").
struct DutyRosterDocument {
  std::optional<std::string> bad;
  boost::json::object data;
  boost::json::object attributes;
  core::entity::body::Member<std::string> type;
  core::entity::body::Member<std::string> id;

  template <class T>
  T Keep(kernel::Result<T> r) {
    if (r) return std::move(*r);
    if (!bad) bad = r.error().Message();
    return T{};
  }
  core::entity::body::Member<std::string> Text(const boost::json::object& o, std::string_view key,
                                               std::string_view path) {
    return Keep(core::entity::body::Text(o, key, path));
  }
  boost::json::object Object(const boost::json::object& o, std::string_view key, std::string_view path) {
    return Keep(core::entity::body::Object(o, key, path));
  }
};

// The body read: data, its attributes, type and id. Refused with the text of
// a body that is no JSON object or of the first member of a wrong type.
kernel::Result<DutyRosterDocument> ReadDutyRosterDocument(std::string_view text);

// The routes above (slot DutyRoster); the handler outlives the router.
core::routes::RouteFile DutyRosterRouteFile(std::shared_ptr<DutyRosterHandler> handler, core::entity::Guards guards);
std::vector<std::string> DutyRosterPermissionKeys();

}  // namespace roster
