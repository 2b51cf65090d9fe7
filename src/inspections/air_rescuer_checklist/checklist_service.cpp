/*
 * Runs the checklist writes as transactions on repo_ and passes the reads straight through.
 * Updates, deletions and item additions first lock the rows they depend on, then fill in what the
 * caller left unset, then write, all through the tx context and repository that InTx hands in.
 * CreateBulk takes no lock because its checklists are new. A position of 0 or less counts as
 * unset. Inputs taken by non-const reference are changed in place, so the caller sees the
 * positions that were assigned.
 */
#include <set>

#include "core/db/db.hpp"
#include "inspections/air_rescuer_checklist/checklist.hpp"

namespace inspections {

using kernel::Result;
using namespace air_rescuer_checklist;

namespace {

// Lower bound for the positions an update stores: -2 and 0 become 1, while 7 stays 7.
std::int64_t AtLeastOne(std::int64_t position) { return position > 0 ? position : 1; }

// Numbers the positionless rows of one group: the first asks next for its
// position, each further one takes the number before it plus 1. Rows with a
// position keep it and do not move the counter.
class PositionCounter {
 public:
  // Calls next only while last_ is empty, so a group costs one read, or none when every row brings
  // a position. If that read gives 4, rows with positions 0, 9, 0 become 4, 9, 5. Each checklist
  // needs its own counter; a shared one would carry on with the previous checklist's numbers.
  template <class Row, class Next>
  Result<void> Place(Row& row, Next&& next) {
    if (row.position > 0) return {};
    if (!last_) {
      auto first = next();
      // A failed read leaves last_ empty and the row as it was.
      if (!first) return std::unexpected(first.error());
      last_ = *first;
    } else {
      ++*last_;
    }
    row.position = *last_;
    return {};
  }

 private:
  std::optional<std::int64_t> last_;
};

// The items of one checklist numbered with one read, then inserted together.
Result<void> AppendItems(const kernel::Context& tx, TxRepository& repo, const Id& checklist_id,
                         std::vector<AirRescuerChecklistItem>& items) {
  PositionCounter counter;
  for (auto& item : items) {
    // Overwrites whatever checklist the item named, so all of them land under the one the caller
    // has locked.
    item.checklist_id = checklist_id;
    // The read runs before any of these items is inserted and so cannot count them; the counter
    // has to supply the numbers after the first.
    auto placed = counter.Place(item, [&] { return repo.NextChecklistItemPosition(tx, checklist_id); });
    if (!placed) return placed;
  }
  return repo.CreateChecklistItems(tx, items);
}

}  // namespace

// Lets a caller join several steps in one transaction. fn receives only the tx context and must
// pass it to every call that is to take part.
Result<void> AirRescuerChecklistService::InTransaction(
    const kernel::Context& ctx, const std::function<Result<void>(const kernel::Context&)>& fn) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository&) { return fn(tx); });
}

Result<void> AirRescuerChecklistService::CreateBulk(const kernel::Context& ctx,
                                                    std::vector<ChecklistCreateInput>& inputs) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    for (auto& in : inputs) {
      auto& c = in.checklist;
      // Asked inside the loop, after the earlier inputs were inserted, so a second checklist for
      // the same base and scope is numbered with the first already written.
      if (c.position <= 0) {
        auto next = repo.NextChecklistPosition(tx, c.hems_base_id, c.scope_code);
        if (!next) return std::unexpected(next.error());
        c.position = *next;
      }
      // Has to precede the items: c.id is read only after this call, so an id assigned here
      // reaches them.
      if (auto made = repo.CreateChecklist(tx, c); !made) return made;
      // Items are inserted one at a time, so each positionless one counts
      // those before it.
      PositionCounter counter;
      for (auto& item : in.items) {
        item.checklist_id = c.id;
        auto placed = counter.Place(item, [&] { return repo.NextChecklistItemPosition(tx, c.id); });
        if (!placed) return placed;
        if (auto made_item = repo.CreateChecklistItem(tx, item); !made_item) return made_item;
      }
    }
    return {};
  });
}

Result<void> AirRescuerChecklistService::CreateChecklistItems(const kernel::Context& ctx, const Id& checklist_id,
                                                              std::vector<AirRescuerChecklistItem>& items) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    // Locked before the position is read, so that concurrent additions to one checklist take turns
    // instead of numbering from the same state.
    if (auto locked = repo.LockChecklistByID(tx, checklist_id); !locked) return std::unexpected(locked.error());
    return AppendItems(tx, repo, checklist_id, items);
  });
}

Result<void> AirRescuerChecklistService::DeleteChecklist(const kernel::Context& ctx, const Id& id, const Id& user) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    if (auto locked = repo.LockChecklistByID(tx, id); !locked) return std::unexpected(locked.error());
    // Header and items are deleted in the same transaction and under the same user, so the items
    // do not outlive their checklist.
    if (auto done = repo.SoftDeleteChecklist(tx, id, user); !done) return done;
    return repo.SoftDeleteItemsByChecklistID(tx, id, user);
  });
}

Result<void> AirRescuerChecklistService::DeleteChecklistItem(const kernel::Context& ctx, const Id& id,
                                                             const Id& user) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    if (auto locked = repo.LockChecklistItemByID(tx, id); !locked) return std::unexpected(locked.error());
    return repo.SoftDeleteChecklistItem(tx, id, user);
  });
}

Result<std::optional<ChecklistHeaderView>> AirRescuerChecklistService::GetChecklistByID(const kernel::Context& ctx,
                                                                                      const Id& id) {
  return repo_->GetChecklistByID(ctx, id);
}

Result<std::optional<ChecklistItemView>> AirRescuerChecklistService::GetChecklistItemByID(const kernel::Context& ctx,
                                                                                        const Id& id) {
  return repo_->GetChecklistItemByID(ctx, id);
}

Result<std::vector<ChecklistHeaderView>> AirRescuerChecklistService::ListChecklistHeaders(
    const kernel::Context& ctx, const ChecklistHeaderFilter& filter) {
  return repo_->ListChecklistHeaders(ctx, filter);
}

Result<std::vector<ChecklistItemView>> AirRescuerChecklistService::ListChecklistItemsByChecklistIDs(
    const kernel::Context& ctx, const std::vector<Id>& ids) {
  return repo_->ListChecklistItemsByChecklistIDs(ctx, ids);
}

Result<std::vector<HEMSBaseView>> AirRescuerChecklistService::ListHEMSBases(const kernel::Context& ctx,
                                                                          const HEMSBaseFilter& filter) {
  return repo_->ListHEMSBases(ctx, filter);
}

Result<void> AirRescuerChecklistService::ReorderChecklistItems(const kernel::Context& ctx, const Id& checklist_id,
                                                               const std::vector<ChecklistItemReorderInput>& entries,
                                                               const Id& user) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    if (auto locked = repo.LockChecklistByID(tx, checklist_id); !locked) return std::unexpected(locked.error());
    // An empty list still requires the checklist to be locked, then changes nothing. An id listed
    // twice is written twice, and the later position stays.
    for (const auto& entry : entries) {
      auto item = repo.LockChecklistItemByID(tx, entry.id);
      if (!item) return std::unexpected(item.error());
      // An item of another checklist is answered as not found and ends the loop before it is
      // changed.
      if (item->checklist_id != checklist_id) return kernel::Fail(core::db::ErrNotFound());
      // The position comes from the entry alone: 0 gives 1, not the stored number as in
      // UpdateChecklistItem. Name and the other members go back as locked.
      item->position = AtLeastOne(entry.position);
      item->updated_by = user;
      if (auto done = repo.UpdateChecklistItem(tx, *item); !done) return done;
    }
    return {};
  });
}

Result<void> AirRescuerChecklistService::UpdateChecklistItem(const kernel::Context& ctx,
                                                             AirRescuerChecklistItem& item) {
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    auto locked = repo.LockChecklistItemByID(tx, item.id);
    if (!locked) return std::unexpected(locked.error());
    // A field left unset keeps the value of the row as locked.
    if (item.name.empty()) item.name = locked->name;
    // A sent 6 is kept, a sent 0 takes the stored 4, and a sent 0 over a stored 0 ends as 1.
    item.position = AtLeastOne(item.position > 0 ? item.position : locked->position);
    return repo.UpdateChecklistItem(tx, item);
  });
}

Result<void> AirRescuerChecklistService::UpdateChecklistWithNewItems(const kernel::Context& ctx,
                                                                     std::optional<AirRescuerChecklist>& checklist,
                                                                     std::vector<AirRescuerChecklistItem>& new_items) {
  Id checklist_id;
  // The header decides which checklist is meant; without one the first new item does, and
  // AppendItems moves the others to it. With neither, the id stays empty and the lock call decides
  // the outcome.
  if (checklist) {
    checklist_id = checklist->id;
  } else if (!new_items.empty()) {
    checklist_id = new_items.front().checklist_id;
  }
  return repo_->InTx(ctx, [&](const kernel::Context& tx, TxRepository& repo) -> Result<void> {
    auto locked = repo.LockChecklistByID(tx, checklist_id);
    if (!locked) return std::unexpected(locked.error());
    if (checklist) {
      // A header field left unset keeps the value of the row as locked.
      if (checklist->scope_code.empty()) checklist->scope_code = locked->scope_code;
      if (checklist->title.empty()) checklist->title = locked->title;
      checklist->position = AtLeastOne(checklist->position > 0 ? checklist->position : locked->position);
      if (auto done = repo.UpdateChecklist(tx, *checklist); !done) return done;
    }
    if (new_items.empty()) return {};
    return AppendItems(tx, repo, checklist_id, new_items);
  });
}

}  // namespace inspections
