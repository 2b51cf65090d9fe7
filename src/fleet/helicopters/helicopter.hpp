#pragma once
// The helicopter of the fleet registry: its record (table "helicopters"),
// the two rules every reader and writer applies (the operational status, and
// an AOG helicopter is never active), and the store and service interfaces
// that the rest of the system reads helicopters through.
//
//   auto row = service.GetByID(ctx, id);                      // none without an error
//   auto booked = service.InUseByAircraftIDs(ctx, page_ids);  // one statement for a page
//   std::string status = row->DeriveStatus({.IsBook = booked.contains(row->id), .IsMCF = mcf});
//
// A helicopter is booked from the moment a flight exists for a takeover of
// one of its reserve aircraft until the after-flight inspection of that
// reserve aircraft is recorded: a live reserve aircraft, a live takeover of
// it, a live flight of that takeover, and no after-flight inspection for the
// reserve aircraft's flight inspection.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/save.hpp"
#include "core/entity/entity.hpp"
#include "files/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace fleet {

using kernel::Id;

// What the derived status needs besides the row.
struct StatusInput {
  bool IsBook = false;  // the helicopter is booked
  bool IsMCF = false;   // its latest fleet status reports MCF
};

// A sort key attribute of an update: Set when the attribute was present; an
// empty Value clears the sort key.
struct SortKeyPatch {
  bool Set = false;
  std::optional<std::int64_t> Value;
};

// One helicopter. Designation, type, engines, AOG reason and note are stored
// trimmed, the identifier trimmed and upper-case (the write rules of the
// service see to it). Rows are deleted for good; deleted_at and deleted_by
// of the frame's record are never stored.
struct Helicopter : core::entity::Record {
  std::string designation;
  std::string identifier;            // unique; the base of the report numbers
  std::int64_t report_sequence = 0;  // the last report sequence drawn
  std::string type;
  std::optional<std::int64_t> sortkey;
  std::string engine_1;
  std::string engine_2;
  double consumption_lt_min = 0;  // litres per minute, two decimals stored
  bool nr1 = false, nr2 = false, lh = false, rh = false, mgb = false, igb = false, tgb = false;
  std::int64_t utc_offset = 0;
  Id foto_attachment_id;
  bool dry = false;
  bool air_on_ground = false;  // AOG
  std::string aog_reason;
  std::string note;
  bool is_active = true;

  // Read only: the names of the users in created_by and updated_by ("" when
  // there is none, or no users table).
  std::string created_by_name;
  std::string updated_by_name;
  // The photo attachment with its file, loaded by GetByID and List.
  std::optional<files::Attachment> foto_attachment;

  static constexpr std::string_view TableName() { return "helicopters"; }

  // "aog" when AOG; else "mcf" when the fleet status reports MCF; else
  // "booked" when booked; else "available".
  std::string DeriveStatus(const StatusInput& in) const;
  // AOG makes the helicopter inactive; clearing AOG never activates it.
  void EnforceAOGInactive();
};

// The booked helicopters among a list of ids.
using BookedHelicopters = std::set<Id>;

struct HelicopterPage {
  std::vector<Helicopter> rows;
  std::int64_t total = 0;  // every matching row, before paging
};

struct ReportNumber {
  std::string number;         // "<base>-0001"
  std::int64_t sequence = 0;  // the sequence drawn
};

namespace helicopter {

// The booking's FROM and WHERE: a live reserve aircraft, taken over by a
// live takeover that has a live flight, whose flight inspection has no
// after-flight inspection yet. The fleet's "booked" and the takeover's
// refusal of a booked helicopter both read it; append
// " AND `ra`.`helicopter_id` = ..." for one helicopter.
inline constexpr std::string_view kBookingJoin =
    " FROM `reserve_acs` `ra`"
    " JOIN `takeover_acs` `ta` ON `ta`.`reserve_ac_id` = `ra`.`id` AND `ta`.`deleted_at` IS NULL"
    " JOIN `flights` `f` ON `f`.`takeover_ac_id` = `ta`.`id` AND `f`.`deleted_at` IS NULL"
    " LEFT JOIN `after_flight_inspections` `afi` ON `afi`.`flight_inspection_id` = `ra`.`inspection_id`"
    " WHERE `ra`.`deleted_at` IS NULL AND `afi`.`id` IS NULL";

// What a list is asked for; statuses are the terms "aog", "mcf", "booked"
// and "available" (others add nothing), limit 0 or less reads every row.
struct ListQuery {
  std::string search;  // LIKE on designation, identifier or type, as given
  std::vector<std::string> statuses;
  std::string sort;  // the store takes an ORDER BY text; the service a sort key
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

// The store of helicopters (HelicopterRepository is the MySQL one);
// WithRowLocked (core::db::RowLocking) locks a helicopter for a partial
// update.
class Repository : public core::db::RowLocking {
 public:
  virtual ~Repository() = default;
  // Inserts the row (a new id when it has none) and stores is_active as
  // given, in one transaction.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, Helicopter& h) = 0;
  // Refused by the reference guard while other rows name the helicopter;
  // then deleted for good. An unknown id is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) = 0;
  // Whether another row has the identifier (both trimmed and upper-cased);
  // an empty exclude leaves no row out.
  virtual kernel::Result<bool> ExistsByIdentifier(const kernel::Context& ctx, std::string_view identifier,
                                                  const Id& exclude) = 0;
  // With the audit names and the photo; none without an error.
  virtual kernel::Result<std::optional<Helicopter>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The booked ones of ids; empty ids are dropped, and none left asks nothing.
  virtual kernel::Result<BookedHelicopters> InUseByAircraftIDs(const kernel::Context& ctx,
                                                               const std::vector<Id>& ids) = 0;
  // Whether the helicopter is booked; false without a query for an empty id.
  virtual kernel::Result<bool> IsInUse(const kernel::Context& ctx, const Id& id) = 0;
  // The page with the audit names and photos, and the total before paging;
  // query.sort is an ORDER BY text from code, empty for the default order.
  virtual kernel::Result<HelicopterPage> List(const kernel::Context& ctx, const ListQuery& query) = 0;
  // Draws the next report number under the row's lock.
  virtual kernel::Result<ReportNumber> NextReportNumber(const kernel::Context& ctx, const Id& id) = 0;
  // Writes the stored columns of h.id but report_sequence; updated_at now.
  // ErrNotFound() when there is no such row.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, Helicopter& h) = 0;
  // Runs fn in one transaction carried by the context it is given (joining
  // one ctx carries): a write and the reads its answer needs commit together
  // or not at all. A store without a database runs fn on ctx as it is.
  virtual kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) { return fn(ctx); }
};

// What the rest of the system reads and writes helicopters through
// (HelicopterService is the implementation): the store's operations, except
// that Create and Update apply EnforceAOGInactive first and List takes a
// sort key ("designation", "-sortkey", ...; anything else gives the default
// order). With the empty query, List gives every helicopter in the default
// order with its photo.
class Service : public Repository {
 public:
  // Sets h's sort key from the patch when it was sent; nothing without h.
  virtual void ApplySortKeyPatch(Helicopter* h, const SortKeyPatch& patch) const = 0;
};

}  // namespace helicopter

}  // namespace fleet
