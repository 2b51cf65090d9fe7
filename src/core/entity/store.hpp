#pragma once
// Where the entity frame keeps its rows: the page a read gives, the store
// interface an entity may hand the frame in place of the frame's own SQL
// store (Entity::store), and the write's steps in its transaction.
//
//   class RoleStore final : public core::entity::Store<Role> {   // rows of a table another module owns
//    public:
//     kernel::Result<void> Insert(const kernel::Context& ctx, const Role& r) override { return repo_.Create(ctx, r); }
//     ...
//   };
//
// The frame runs every store call of a write inside the write's transaction,
// carried in the context it passes (kernel/txctx): a store that reaches the
// database through core::db::DB(ctx, pool) joins it, so a failed step or
// guard leaves none of its writes behind.
#include <any>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/parts.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/id.hpp"

namespace core::entity {

// Rows as a read gives them: in order, the total of the matching rows, and
// what each row's resource shows as its authors (a store that leaves them
// out gets the id texts).
template <class R>
struct Page {
  std::vector<R> rows;
  std::int64_t total = 0;
  std::vector<parts::Authors> authors;  // one per row, or none

  // ---- attributes beyond the columns ----
  std::vector<std::any> loaded;  // what each relation field loaded for the page, in field order
  std::any found;                // Hooks::page_lookup's value for the page
  // The names of the users that the page's UserName fields show, read when
  // the page is first shown (one lookup for all its rows).
  mutable std::shared_ptr<const kernel::handlers::UUIDStringsOrEmpty> user_names;
};

// The rows of an entity. A condition (scope, list filters and search) is SQL
// from code with its own placeholders, naming the table's columns; a store
// that is no SQL table may refuse one it cannot apply.
template <class R>
class Store {
 public:
  virtual ~Store() = default;
  // Inserts r as the frame stamped it (id, created and updated times and
  // authors set).
  virtual kernel::Result<void> Insert(const kernel::Context& ctx, const R& r) = 0;
  // Writes r over the live row r.id that matches scope, never its
  // deleted_at and deleted_by; core::db::ErrNotFound() when there is none.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, const R& r, const Condition& scope) = 0;
  // Soft-deletes (or, for Rules::hard_delete, removes) the live row id that
  // matches scope; whether there was one.
  virtual kernel::Result<bool> Remove(const kernel::Context& ctx, const Id& id, const Id& actor,
                                      const Condition& scope) = 0;
  // The live row id that matches scope, or none.
  virtual kernel::Result<std::optional<R>> Find(const kernel::Context& ctx, const Id& id, const Condition& scope) = 0;
  // The live rows matching where, in order (an ORDER BY text: the sort
  // rule's or the entity's default order; empty for none), limit of them
  // from offset when limit is above zero, with their total.
  virtual kernel::Result<Page<R>> List(const kernel::Context& ctx, const Condition& where, std::string_view order,
                                       std::int64_t limit, std::int64_t offset) = 0;
};

// Runs steps in order on row in the transaction db that tx carries; the
// first error stops them and is returned.
template <class R>
kernel::Result<void> RunSteps(const kernel::Context& tx, core::db::Executor& db, std::span<const Step<R>> steps,
                              Change change, const R& row) {
  for (const auto& step : steps) {
    if (auto done = step(tx, db, change, row); !done) return done;
  }
  return {};
}

}  // namespace core::entity
