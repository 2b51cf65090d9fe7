#pragma once
// The MySQL store of helicopters: rows with the names of their creator and
// last changer, lists by search, status, sort and page, the identifier probe,
// the booking over the reserve aircraft, takeover, flight and after-flight
// inspection tables, report numbers drawn under the row's lock, and the hard
// delete behind the reference guard.
//
//   auto repo = std::make_shared<fleet::HelicopterRepository>(pool);   // probes `users` once
//   auto number = repo->NextReportNumber(ctx, id);                     // "ABC-0042", 42
//
// Every statement runs in the transaction the context carries, if any.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "fleet/helicopters/helicopter.hpp"
#include "kernel/sortkey.hpp"

namespace core::entity {
template <class R>
class Frame;
}

namespace fleet {

// The helicopter on the entity frame: its fields give the table
// "helicopters", the select list with the creator's and last changer's names,
// decoding, insert and update parameters, the sort rules and the default
// order; rows are deleted for good behind the reference guard.
const core::entity::Entity<Helicopter>& HelicopterEntity();
// Its stored columns in order.
const core::db::ColumnTable<Helicopter>& HelicopterColumns();

// The sort allow-list: designation and sortkey, each "-" for descending.
const std::vector<kernel::sortkey::SortRule>& HelicopterSortRules();

// The report suffix of an identifier: the trimmed text ends in a hyphen (not
// its first character) and exactly four characters that read as a decimal
// integer above 0 (a sign allowed), after a text that is not blank. ok is
// false, with an empty base and 0, for anything else: "ABC-0001" gives
// ("ABC", 1); "ABC-12345", "ABC-0000", "-0001" and "ABC" give none.
struct IdentifierBase {
  std::string base;
  std::int64_t sequence = 0;
  bool ok = false;
};
IdentifierBase splitIdentifierBase(std::string_view identifier);

// The report number of a draw: base, a hyphen and the sequence padded with
// zeros to four digits ("ABC-0001", "ABC-10000"), where base is the
// identifier's report base, else the trimmed identifier itself.
std::string FormatReportNumber(std::string_view identifier, std::int64_t sequence);

// The default order of lists, the Catalog order over the helicopters'
// is_active, sortkey and designation, named with the table (a list joins
// `users`, which has is_active and sortkey too): active first, then active
// rows with a sort key of 0 or more by it (descending when asked), then by
// designation.
std::string HelicopterCatalogOrder(bool descending);

// The condition on `helicopters` rows of the status terms: one alternative
// per distinct known term, OR-ed and in parentheses; "" when no term is
// known. Terms are compared exactly.
std::string HelicopterStatusCondition(std::span<const std::string> statuses);

class HelicopterRepository final : public helicopter::Repository {
 public:
  // Asks once whether the table `users` exists; without it the audit names
  // are "".
  explicit HelicopterRepository(std::shared_ptr<core::db::Pool> pool);

  kernel::Result<void> Create(const kernel::Context& ctx, Helicopter& h) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<bool> ExistsByIdentifier(const kernel::Context& ctx, std::string_view identifier,
                                          const Id& exclude) override;
  kernel::Result<std::optional<Helicopter>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<BookedHelicopters> InUseByAircraftIDs(const kernel::Context& ctx, const std::vector<Id>& ids) override;
  kernel::Result<bool> IsInUse(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<HelicopterPage> List(const kernel::Context& ctx, const helicopter::ListQuery& query) override;
  // In one transaction: the row read FOR UPDATE (ErrNotFound() without
  // one), "helicopter identifier is empty" for a blank identifier, the
  // sequence raised by one with updated_at. Any error rolls back.
  kernel::Result<ReportNumber> NextReportNumber(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<void> Update(const kernel::Context& ctx, Helicopter& h) override;
  kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) override;
  kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) override;

  bool HasUsersTable() const { return has_users_table_; }

 private:
  core::db::Executor& DB(const kernel::Context& ctx) const { return core::db::DB(ctx, *pool_); }
  // The rows matching condition, with their audit names, in order, paged
  // when limit is above zero; then their photos.
  kernel::Result<std::vector<Helicopter>> Read(const kernel::Context& ctx, const std::string& condition,
                                               const core::db::Params& params, std::string_view order,
                                               std::int64_t limit, std::int64_t offset) const;

  std::shared_ptr<core::db::Pool> pool_;
  std::shared_ptr<const core::entity::Frame<Helicopter>> frame_;  // creates and deletes
  bool has_users_table_ = false;
  std::string select_;  // SELECT <columns>, <names> FROM `helicopters` [<joins>] WHERE
};

}  // namespace fleet
