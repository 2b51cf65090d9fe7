#pragma once
// Air rescuer checklists: titled lists of items that the air rescuers of one
// base work through on a scope (scope.hpp). The records, the read views, the
// store (Repository, whose writes all run inside InTx on a TxRepository) and
// the service, which numbers positions and runs every write as one
// transaction that first locks the checklist or item concerned.
//
//   air_rescuer_checklists ◀──checklist_id── air_rescuer_checklist_items
//   (hems_base_id: bases.id)
//
// Neither table has a foreign key or an index beyond its primary key; rows
// are soft-deleted and every statement names `deleted_at IS NULL` itself.
//
//   AirRescuerChecklistService svc(std::make_shared<AirRescuerChecklistRepository>(pool));
//   std::vector<ChecklistCreateInput> in{{.checklist = c, .items = {i1, i2}}};
//   auto done = svc.CreateBulk(ctx, in);   // in[0].checklist.id and positions filled in
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "core/schema/record.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace inspections {

using core::schema::Id;
using core::schema::TimePoint;

// One checklist header of a base and scope.
struct AirRescuerChecklist : core::schema::AuditFields {
  Id id;
  Id hems_base_id;
  std::string scope_code;  // a stored scope code
  std::string title;
  std::int64_t position = 1;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  static constexpr std::string_view TableName() { return "air_rescuer_checklists"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

// One line of a checklist.
struct AirRescuerChecklistItem : core::schema::AuditFields {
  Id id;
  Id checklist_id;
  std::string name;
  std::int64_t position = 1;
  std::optional<TimePoint> deleted_at;
  Id deleted_by;

  static constexpr std::string_view TableName() { return "air_rescuer_checklist_items"; }
  void BeforeCreate() { core::schema::AssignIdIfEmpty(id); }
};

const core::db::ColumnTable<AirRescuerChecklist>& AirRescuerChecklistColumns();
const core::db::ColumnTable<AirRescuerChecklistItem>& AirRescuerChecklistItemColumns();

namespace air_rescuer_checklist {

// A checklist with its base, as the reads give it.
struct ChecklistHeaderView {
  Id id;
  Id hems_base_id;
  std::string base_name;
  std::string base_abbreviation;
  std::string base_category;  // "regular" or "hems"
  std::string scope_code;
  std::string title;
  std::int64_t position = 0;
  std::optional<TimePoint> created_at;
  Id created_by;
  std::optional<TimePoint> updated_at;
};

struct ChecklistItemView {
  Id id;
  Id checklist_id;
  std::string name;
  std::int64_t position = 0;
  std::optional<TimePoint> created_at;
  Id created_by;
  std::optional<TimePoint> updated_at;
};

// A base that keeps checklists; position is its sort key (0 without one).
struct HEMSBaseView {
  Id id;
  std::string base_name;
  std::string base_abbreviation;
  std::string base_category;
  std::int64_t position = 0;
};

// Each condition applies only when set: a 16-byte base id, a scope that
// folds to a text, a category that normalises, a name or abbreviation part
// (matched in any case; % and _ are wildcards).
struct ChecklistHeaderFilter {
  Id hems_base_id;
  std::string base_name;
  std::string base_abbreviation;
  std::string scope_code;
  std::string category_type;
};

struct HEMSBaseFilter {
  Id hems_base_id;
  std::string base_name;
  std::string base_abbreviation;
  std::string category_type;
};

struct ChecklistCreateInput {
  AirRescuerChecklist checklist;
  std::vector<AirRescuerChecklistItem> items;
};

struct ChecklistItemReorderInput {
  Id id;
  std::int64_t position = 0;
};

// The writes, each inside the transaction of Repository::InTx. Not found is
// the data layer's record-not-found error.
class TxRepository {
 public:
  virtual ~TxRepository() = default;
  virtual kernel::Result<void> CreateChecklist(const kernel::Context& ctx, AirRescuerChecklist& c) = 0;
  virtual kernel::Result<void> CreateChecklistItem(const kernel::Context& ctx, AirRescuerChecklistItem& item) = 0;
  // One insert of every item.
  virtual kernel::Result<void> CreateChecklistItems(const kernel::Context& ctx,
                                                    std::vector<AirRescuerChecklistItem>& items) = 0;
  // The live row, locked until the transaction ends; not found otherwise.
  virtual kernel::Result<AirRescuerChecklist> LockChecklistByID(const kernel::Context& ctx, const Id& id) = 0;
  virtual kernel::Result<AirRescuerChecklistItem> LockChecklistItemByID(const kernel::Context& ctx, const Id& id) = 0;
  // MAX(position) + 1 over the live rows of the group (1 for none).
  virtual kernel::Result<std::int64_t> NextChecklistItemPosition(const kernel::Context& ctx,
                                                                 const Id& checklist_id) = 0;
  virtual kernel::Result<std::int64_t> NextChecklistPosition(const kernel::Context& ctx, const Id& base_id,
                                                             std::string_view scope_code) = 0;
  // Not found when no live row has the id.
  virtual kernel::Result<void> SoftDeleteChecklist(const kernel::Context& ctx, const Id& id, const Id& user) = 0;
  virtual kernel::Result<void> SoftDeleteChecklistItem(const kernel::Context& ctx, const Id& id, const Id& user) = 0;
  // Any number of live items, none included.
  virtual kernel::Result<void> SoftDeleteItemsByChecklistID(const kernel::Context& ctx, const Id& checklist_id,
                                                            const Id& user) = 0;
  // scope_code, title, position and updated_by of the live row (never its
  // base); not found when there is none.
  virtual kernel::Result<void> UpdateChecklist(const kernel::Context& ctx, const AirRescuerChecklist& c) = 0;
  // name, position and updated_by (never its checklist).
  virtual kernel::Result<void> UpdateChecklistItem(const kernel::Context& ctx, const AirRescuerChecklistItem& item) = 0;
};

// The function of a transaction: its context and the writes inside it.
using TxFunction = std::function<kernel::Result<void>(const kernel::Context& tx, TxRepository& repo)>;

class Repository {
 public:
  virtual ~Repository() = default;
  // The live checklist whose base row exists; none without an error.
  virtual kernel::Result<std::optional<ChecklistHeaderView>> GetChecklistByID(const kernel::Context& ctx,
                                                                              const Id& id) = 0;
  // The live item of a live checklist; none without an error.
  virtual kernel::Result<std::optional<ChecklistItemView>> GetChecklistItemByID(const kernel::Context& ctx,
                                                                                const Id& id) = 0;
  // fn in one transaction: committed when it succeeds, rolled back (and its
  // error returned unchanged) when it fails.
  virtual kernel::Result<void> InTx(const kernel::Context& ctx, const TxFunction& fn) = 0;
  // By base (sort key, bases without one last, then name), position, title.
  virtual kernel::Result<std::vector<ChecklistHeaderView>> ListChecklistHeaders(
      const kernel::Context& ctx, const ChecklistHeaderFilter& filter) = 0;
  // By checklist id, position, name; no statement for no ids.
  virtual kernel::Result<std::vector<ChecklistItemView>> ListChecklistItemsByChecklistIDs(
      const kernel::Context& ctx, const std::vector<Id>& ids) = 0;
  // The active bases with the checklist flag and a category, by sort key
  // (bases without one last), then name.
  virtual kernel::Result<std::vector<HEMSBaseView>> ListHEMSBases(const kernel::Context& ctx,
                                                                  const HEMSBaseFilter& filter) = 0;
};

// Store errors pass unchanged; every write is one transaction.
class Service {
 public:
  virtual ~Service() = default;
  // Positionless checklists are numbered after the earlier inserts of the
  // call; each checklist's items are inserted one at a time.
  virtual kernel::Result<void> CreateBulk(const kernel::Context& ctx, std::vector<ChecklistCreateInput>& inputs) = 0;
  // Locks the checklist, numbers the positionless items (one read), one insert.
  virtual kernel::Result<void> CreateChecklistItems(const kernel::Context& ctx, const Id& checklist_id,
                                                    std::vector<AirRescuerChecklistItem>& items) = 0;
  // The checklist and its live items together.
  virtual kernel::Result<void> DeleteChecklist(const kernel::Context& ctx, const Id& id, const Id& user) = 0;
  virtual kernel::Result<void> DeleteChecklistItem(const kernel::Context& ctx, const Id& id, const Id& user) = 0;
  virtual kernel::Result<std::optional<ChecklistHeaderView>> GetChecklistByID(const kernel::Context& ctx,
                                                                              const Id& id) = 0;
  virtual kernel::Result<std::optional<ChecklistItemView>> GetChecklistItemByID(const kernel::Context& ctx,
                                                                                const Id& id) = 0;
  virtual kernel::Result<std::vector<ChecklistHeaderView>> ListChecklistHeaders(
      const kernel::Context& ctx, const ChecklistHeaderFilter& filter) = 0;
  virtual kernel::Result<std::vector<ChecklistItemView>> ListChecklistItemsByChecklistIDs(
      const kernel::Context& ctx, const std::vector<Id>& ids) = 0;
  virtual kernel::Result<std::vector<HEMSBaseView>> ListHEMSBases(const kernel::Context& ctx,
                                                                  const HEMSBaseFilter& filter) = 0;
  // Each entry's item must be a live item of the checklist (else not found,
  // and nothing changes); positions below 1 become 1.
  virtual kernel::Result<void> ReorderChecklistItems(const kernel::Context& ctx, const Id& checklist_id,
                                                     const std::vector<ChecklistItemReorderInput>& entries,
                                                     const Id& user) = 0;
  // Written over the row as locked: an empty name or a position below 1
  // keeps the row's.
  virtual kernel::Result<void> UpdateChecklistItem(const kernel::Context& ctx, AirRescuerChecklistItem& item) = 0;
  // The header (when given) and the new items of one checklist: the
  // checklist is the record's, else the first item's. The header is written
  // over the row as locked: an empty scope_code or title, or a position
  // below 1, keeps the row's.
  virtual kernel::Result<void> UpdateChecklistWithNewItems(const kernel::Context& ctx,
                                                           std::optional<AirRescuerChecklist>& checklist,
                                                           std::vector<AirRescuerChecklistItem>& new_items) = 0;
  // Runs fn in one transaction, which the writes and reads above join when
  // given its context: a write and the read of its answer together.
  virtual kernel::Result<void> InTransaction(const kernel::Context& ctx,
                                             const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
    return fn(ctx);
  }
};

}  // namespace air_rescuer_checklist

class AirRescuerChecklistRepository final : public air_rescuer_checklist::Repository {
 public:
  explicit AirRescuerChecklistRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<std::optional<air_rescuer_checklist::ChecklistHeaderView>> GetChecklistByID(
      const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<air_rescuer_checklist::ChecklistItemView>> GetChecklistItemByID(
      const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> InTx(const kernel::Context& ctx, const air_rescuer_checklist::TxFunction& fn) override;
  kernel::Result<std::vector<air_rescuer_checklist::ChecklistHeaderView>> ListChecklistHeaders(
      const kernel::Context& ctx, const air_rescuer_checklist::ChecklistHeaderFilter& filter) override;
  kernel::Result<std::vector<air_rescuer_checklist::ChecklistItemView>> ListChecklistItemsByChecklistIDs(
      const kernel::Context& ctx, const std::vector<Id>& ids) override;
  kernel::Result<std::vector<air_rescuer_checklist::HEMSBaseView>> ListHEMSBases(
      const kernel::Context& ctx, const air_rescuer_checklist::HEMSBaseFilter& filter) override;

 private:
  std::shared_ptr<core::db::Pool> pool_;
};

class AirRescuerChecklistService final : public air_rescuer_checklist::Service {
 public:
  explicit AirRescuerChecklistService(std::shared_ptr<air_rescuer_checklist::Repository> repo)
      : repo_(std::move(repo)) {}

  kernel::Result<void> CreateBulk(const kernel::Context& ctx,
                                  std::vector<air_rescuer_checklist::ChecklistCreateInput>& inputs) override;
  kernel::Result<void> CreateChecklistItems(const kernel::Context& ctx, const Id& checklist_id,
                                            std::vector<AirRescuerChecklistItem>& items) override;
  kernel::Result<void> DeleteChecklist(const kernel::Context& ctx, const Id& id, const Id& user) override;
  kernel::Result<void> DeleteChecklistItem(const kernel::Context& ctx, const Id& id, const Id& user) override;
  kernel::Result<std::optional<air_rescuer_checklist::ChecklistHeaderView>> GetChecklistByID(
      const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<air_rescuer_checklist::ChecklistItemView>> GetChecklistItemByID(
      const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::vector<air_rescuer_checklist::ChecklistHeaderView>> ListChecklistHeaders(
      const kernel::Context& ctx, const air_rescuer_checklist::ChecklistHeaderFilter& filter) override;
  kernel::Result<std::vector<air_rescuer_checklist::ChecklistItemView>> ListChecklistItemsByChecklistIDs(
      const kernel::Context& ctx, const std::vector<Id>& ids) override;
  kernel::Result<std::vector<air_rescuer_checklist::HEMSBaseView>> ListHEMSBases(
      const kernel::Context& ctx, const air_rescuer_checklist::HEMSBaseFilter& filter) override;
  kernel::Result<void> ReorderChecklistItems(const kernel::Context& ctx, const Id& checklist_id,
                                             const std::vector<air_rescuer_checklist::ChecklistItemReorderInput>& entries,
                                             const Id& user) override;
  kernel::Result<void> UpdateChecklistItem(const kernel::Context& ctx, AirRescuerChecklistItem& item) override;
  kernel::Result<void> UpdateChecklistWithNewItems(const kernel::Context& ctx,
                                                   std::optional<AirRescuerChecklist>& checklist,
                                                   std::vector<AirRescuerChecklistItem>& new_items) override;
  kernel::Result<void> InTransaction(const kernel::Context& ctx,
                                     const std::function<kernel::Result<void>(const kernel::Context&)>& fn) override;

 private:
  std::shared_ptr<air_rescuer_checklist::Repository> repo_;
};

}  // namespace inspections
