#pragma once
// The store of bases: every operation takes a category type, folds it
// (NormalizeCategoryType), looks the category up in base_categories on every
// call (nothing is cached) and works only on the bases of that category.
//
//   org::BaseStore store(pool);
//   auto base = store.GetBaseByID(ctx, id, "hems");   // none: not a live HEMS base
//   auto page = store.ListBases(ctx, "50%", "", 20, 0, "", std::nullopt);
//
// A create or an update is one transaction: the row, then the contact roles
// of the two base roles (the "dul" rows of the contacts module stay). Reads
// fill the photo attachment with its file and the contact roles with the
// contacts' names; a list also fills the category. Reading N bases costs a
// fixed number of statements whatever N is: the page with its total and
// authors, then one statement each for categories, attachments, files, roles
// and names (and the category lookup before). The acting user comes from the
// context (kernel::appctx).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/save.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "org/bases/base.hpp"

namespace core::entity {
template <class R>
class Frame;
}  // namespace core::entity

namespace org {

struct BasePage {
  std::vector<Base> rows;
  std::int64_t total = 0;  // every matching row, whatever the page
};

// WithRowLocked (core::db::RowLocking) locks a base row for a partial update.
class BaseRepository : public core::db::RowLocking {
 public:
  virtual ~BaseRepository() = default;

  // Inserts base under the category (a new id when it has none; created_by
  // and updated_by the acting user when there is one), writes is_active again
  // so that false is kept, and replaces its contact roles: one transaction.
  // An empty utc is stored "0".
  virtual kernel::Result<void> CreateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) = 0;
  // In one transaction: the reference guard ("bases"), then the soft delete
  // of the live row of this id and category (deleted_by and updated_by the
  // acting user); no such row is no error. The contact roles and the photo
  // stay. A refusal is a kernel::apperrors::DeleteConflictError.
  virtual kernel::Result<void> DeleteBase(const kernel::Context& ctx, const Id& id, std::string_view category_type) = 0;
  // The live base of this id and category with its photo and contact roles
  // (the category record left empty), or none.
  virtual kernel::Result<std::optional<Base>> GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                          std::string_view category_type) = 0;
  // The live bases: of the category unless the type is blank; a non-empty
  // filter matches any of base, base_abbreviation, address, email,
  // landline_number and mobile_number with LIKE %filter% (its wildcards
  // keep their meaning); dul equal when given. sort is a whole ORDER BY from
  // the service's allow-list, else the Catalog order. limit > 0 pages from
  // offset; otherwise every row is read and offset ignored.
  virtual kernel::Result<BasePage> ListBases(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                             std::int64_t limit, std::int64_t offset, std::string_view category_type,
                                             std::optional<bool> dul) = 0;
  // Writes every column of the live row base.id in the category from base
  // (updated_at now, updated_by the acting user when there is one; deleted_at
  // and deleted_by never) and replaces its contact roles: one transaction.
  // core::db::ErrNotFound() when no live row is left, with nothing written.
  virtual kernel::Result<void> UpdateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) = 0;
  // fn in one transaction that the repository's operations join (a write
  // and its read-back); a repository without a database runs fn on ctx.
  virtual kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) { return fn(ctx); }
};

// The MySQL store: Base's entity frame (BaseEntity) with the category as
// the scope of every read and write.
class BaseStore final : public BaseRepository {
 public:
  // Without a pool every operation answers core::db::ErrInvalidDB().
  explicit BaseStore(std::shared_ptr<core::db::Pool> pool);

  kernel::Result<void> CreateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) override;
  kernel::Result<void> DeleteBase(const kernel::Context& ctx, const Id& id, std::string_view category_type) override;
  kernel::Result<std::optional<Base>> GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                  std::string_view category_type) override;
  kernel::Result<BasePage> ListBases(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                     std::int64_t limit, std::int64_t offset, std::string_view category_type,
                                     std::optional<bool> dul) override;
  kernel::Result<void> UpdateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) override;
  kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) override;
  kernel::Result<void> InTransaction(const kernel::Context& ctx, const Body& fn) override;

 private:
  // The live rows under where, with what they bring along (the category
  // records only when asked).
  kernel::Result<BasePage> Read(const kernel::Context& ctx, const core::entity::Condition& where,
                                std::string_view order, std::int64_t limit, std::int64_t offset, bool ordered,
                                bool categories) const;

  std::shared_ptr<core::db::Pool> pool_;
  std::shared_ptr<const core::entity::Frame<Base>> frame_;
};

std::shared_ptr<BaseRepository> NewBaseRepository(std::shared_ptr<core::db::Pool> pool);

// The id of the category a type folds to: ErrInvalidBaseCategoryType() for
// a type that does not fold, ErrNotFound() (unchanged) for a key without a
// row.
kernel::Result<Id> BaseCategoryIDByType(const kernel::Context& ctx, core::db::Executor& db,
                                        std::string_view category_type);

// Inside the caller's transaction, after the base's own row was written
// (which locks it): "invalid base id" for an empty base id;
// "invalid contact id" for an empty contact id; the distinct contacts of
// both lists counted in users with a shared lock ("one or more contact ids
// not found" when one is missing), so that none of them is deleted before
// this write commits and a delete that came first is seen; then the base's rows of the two base roles deleted (other
// codes stay) and one row per id inserted, the responsible list first, each
// in its order, by the acting user. Repeats are not removed here.
kernel::Result<void> ReplaceBaseContactRolesTx(const kernel::Context& ctx, core::db::Executor& tx, const Id& base_id,
                                               std::span<const Id> responsible, std::span<const Id> chief);

// Fills the two id lists and the two person lists of every base from its
// role rows (in the order they were saved; codes other than the two base
// roles skipped) and the contacts' names (empty for an id without a users
// row): two statements for all bases, none when there is nothing to read.
kernel::Result<void> LoadBaseContactRoles(const kernel::Context& ctx, core::db::Executor& db, std::span<Base> bases);

}  // namespace org
