#pragma once
// Missions: the tasks flown under a flight, each of a mission type (HEMS,
// CAT, SPO, NCO or one added later) and, for HEMS, of a subtype, each with
// one flight data form whose completeness gives the mission its status. This
// header holds the form status rule, the mission errors and the two
// interfaces the rest of the system reaches missions through:
// mission::Repository (MissionRepository is the MySQL one) and
// mission::Service (MissionService implements it).
//
//   auto forms = flights::mission::BuildForms({{"flight_data", m.has_flight_data}});
//   auto status = flights::mission::ComputeStatus(forms);       // "complete" or "draft"
//
// The records (Mission, MissionCategory, MissionSubCategory) are declared
// with the module's other records in flights/records.hpp.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flights/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace flights::mission {

// ---- form status ----

// Whether each form of a mission is complete, by form key.
using FormFacts = std::map<std::string, bool>;

// One form's state: status "complete" or "draft".
struct FormStatus {
  std::string Key;
  std::string Status;
};

// One form per key, in ascending byte order of the keys, "complete" when
// its flag is set, else "draft"; no facts give no forms.
std::vector<FormStatus> BuildForms(const FormFacts& facts);

// "draft" when there is no form or none is complete, "complete" when every
// form is, "on_progress" when some but not all are.
std::string ComputeStatus(const std::vector<FormStatus>& forms);

// The status of one mission: its only form is "flight_data", complete when
// the mission's has_flight_data is set.
std::string StatusOf(const Mission& m);

// ---- errors, compared by identity (Is) ----

const kernel::Error& ErrRequired();           // "mission required"
const kernel::Error& ErrMissionIDRequired();  // "mission id required"
const kernel::Error& ErrFlightIDRequired();   // "mission flight_id required"
const kernel::Error& ErrTypeInvalid();        // "mission type invalid"
const kernel::Error& ErrSubtypeInvalid();     // "mission subtype invalid"
const kernel::Error& ErrSubtypeRequired();    // "mission subtype required"
const kernel::Error& ErrSubtypeForbidden();   // "mission subtype forbidden"

// The type code as the missions store it: trimmed, in upper case.
std::string NormalizeTypeCode(std::string_view code);

// The empty flight data form a new mission carries: its mission, the
// creator as pilot and as both authors, everything else empty.
FlightData PlaceholderFor(const Mission& m);

// ---- interfaces ----

// One page of missions and the number of matching missions before paging.
struct MissionPage {
  std::vector<Mission> missions;
  std::int64_t total = 0;
};

// The mission store. Every mission read gives missions.* with the subtype
// and the flight preloaded (the flight whether or not it is soft-deleted);
// "live" means deleted_at NULL. A write that finds no live row answers
// core::db::ErrNotFound(); database errors are returned unchanged.
class Repository {
 public:
  virtual ~Repository() = default;

  // Inserts m with its note trimmed (a new id when it has none; m.id is
  // filled). Joins the transaction the context carries, if any. A flight_id
  // naming no flight fails on the foreign key.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, Mission& m) = 0;
  // Inserts the type after its hook; a code that exists fails on
  // uidx_mission_categories_code.
  virtual kernel::Result<void> CreateCategory(const kernel::Context& ctx, MissionCategory& c) = 0;
  // Links the live mission to its flight data row, updated_by the actor
  // when there is one. Joins the carried transaction.
  virtual kernel::Result<void> UpdateFlightDataIDByID(const kernel::Context& ctx, const Id& id,
                                                      const Id& flight_data_id, const Id& actor) = 0;
  // Every live mission of the flight gets type, mission_category_id, the
  // note trimmed, the subtype (NULL when empty) and, with an actor,
  // updated_by.
  virtual kernel::Result<void> UpdateByFlightID(const kernel::Context& ctx, const Id& flight_id, std::string_view type,
                                                const Id& type_id, const Id& subtype_id, std::string_view note,
                                                const Id& actor) = 0;
  // In one transaction with one timestamp: soft-deletes the live mission,
  // then its live flight data rows; neither or both.
  virtual kernel::Result<void> DeleteByID(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;
  // Soft-deletes every live mission of the flight in one statement; their
  // flight data stays.
  virtual kernel::Result<void> DeleteByFlightID(const kernel::Context& ctx, const Id& flight_id, const Id& actor) = 0;
  // Every read of missions below brings each mission's subtype, its newest
  // live form and, unless told otherwise, its flight along, all in the one
  // statement that reads the missions.
  // The live missions of the flight in creation order.
  virtual kernel::Result<std::vector<Mission>> ListByFlightID(const kernel::Context& ctx, const Id& flight_id) = 0;
  // The live missions of all the flights, each flight's in creation order,
  // without their flights (the caller has them): one statement, none for no
  // ids.
  virtual kernel::Result<std::vector<Mission>> ListByFlightIDs(const kernel::Context& ctx,
                                                               const std::vector<Id>& flight_ids) = 0;
  // The earliest live mission of the flight, or none.
  virtual kernel::Result<std::optional<Mission>> GetByFlightID(const kernel::Context& ctx, const Id& flight_id) = 0;
  // Live missions (of soft-deleted flights too) whose type, flight mission
  // code or flight date ("YYYY-MM-DD") contains search, of the flight when
  // one is given; counted first, then read in order (an ORDER BY text from
  // code; none when empty), one page when limit is above 0.
  virtual kernel::Result<MissionPage> List(const kernel::Context& ctx, std::string_view search, std::string_view order,
                                           const Id& flight_id, std::int64_t limit, std::int64_t offset) = 0;
  // Every type by code, each with its subtypes by code; texts trimmed.
  virtual kernel::Result<std::vector<MissionCategory>> ListCategoriesWithSubCategories(const kernel::Context& ctx) = 0;
  // The type of the code (given trimmed and in upper case), or none.
  virtual kernel::Result<std::optional<MissionCategory>> FindCategoryByCode(const kernel::Context& ctx,
                                                                            std::string_view code) = 0;
  // Whether the subtype belongs to the type; false without a statement when
  // either id is empty.
  virtual kernel::Result<bool> SubCategoryBelongsToCategory(const kernel::Context& ctx, const Id& subtype_id,
                                                            const Id& type_id) = 0;
};

// The mission rules (MissionService). The type check of Create and
// UpdateByFlightID: the code trimmed and in upper case must name a mission
// type (else ErrTypeInvalid); "HEMS" needs a subtype of its own
// (ErrSubtypeRequired, ErrSubtypeInvalid), every other type refuses one
// (ErrSubtypeForbidden). Every read sets each mission's has_flight_data from
// its newest live flight data row (and an empty flight_data_id to that
// row's id): the row the store brought along, else one read of the flight
// data service for all the missions without it; a failing read ends the
// call.
class Service {
 public:
  virtual ~Service() = default;

  // No record: ErrRequired; no flight: ErrFlightIDRequired; then the type
  // check. In one transaction: the mission, its placeholder form when it has
  // a creator, and the link between them; any failure leaves neither. On
  // success m carries id, mission_category_id, the normalised type and
  // flight_data_id.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, Mission* m) = 0;
  // No record: ErrRequired; the code trimmed and in upper case and the name
  // trimmed (written back); either empty: ErrTypeInvalid.
  virtual kernel::Result<void> CreateType(const kernel::Context& ctx, MissionCategory* c) = 0;
  virtual kernel::Result<void> UpdateByFlightID(const kernel::Context& ctx, const Id& flight_id, std::string_view type,
                                                const Id& subtype_id, std::string_view note, const Id& actor) = 0;
  // The mission and its flight data.
  virtual kernel::Result<void> DeleteByID(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;
  // The missions only.
  virtual kernel::Result<void> DeleteByFlightID(const kernel::Context& ctx, const Id& flight_id, const Id& actor) = 0;
  virtual kernel::Result<std::vector<Mission>> ListByFlightID(const kernel::Context& ctx, const Id& flight_id) = 0;
  // The repository's ListByFlightIDs with every mission's completion.
  virtual kernel::Result<std::vector<Mission>> ListByFlightIDs(const kernel::Context& ctx,
                                                               const std::vector<Id>& flight_ids) = 0;
  virtual kernel::Result<std::optional<Mission>> GetByFlightID(const kernel::Context& ctx, const Id& flight_id) = 0;
  // sort is a sort key (NormalizeMissionSort).
  virtual kernel::Result<MissionPage> List(const kernel::Context& ctx, std::string_view search, std::string_view sort,
                                           const Id& flight_id, std::int64_t limit, std::int64_t offset) = 0;
  virtual kernel::Result<std::vector<MissionCategory>> ListTypes(const kernel::Context& ctx) = 0;
  // Runs fn in one transaction carried by the context it is given (joining
  // one ctx carries): a write and the reads its answer needs commit together
  // or not at all. A service without a database runs fn on ctx as it is.
  virtual kernel::Result<void> InTransaction(const kernel::Context& ctx,
                                             const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
    return fn(ctx);
  }
};

}  // namespace flights::mission
