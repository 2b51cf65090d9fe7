/*
 * Reads and writes takeover headers in MySQL, taking the connection or the context's transaction
 * from db::DB for each call. Reads fetch live headers first and then fill in their relations in a
 * second step.
 */
#include "roster/takeover.hpp"

#include "core/db/save.hpp"
#include "flights/takeover_view.hpp"

namespace roster {

namespace db = core::db;
using kernel::Result;

Result<void> TakeoverRepository::Create(const kernel::Context& ctx, TakeoverAc& ac) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::InsertRecord(ctx, db::DB(ctx, *pool_), TakeoverAcColumns(), ac);
}

Result<void> TakeoverRepository::Delete(const kernel::Context& ctx, const Id& id, const Id& actor) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto done = db::SoftDeleteByID(ctx, db::DB(ctx, *pool_), "takeover_acs", id, actor);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::optional<TakeoverAc>> TakeoverRepository::GetByID(const kernel::Context& ctx, const Id& id) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  auto found =
      inspections::FindOne(ctx, x, TakeoverAcColumns(), "`id` = ? AND `deleted_at` IS NULL ORDER BY `id`", {id});
  // Passes on both a failed read and an empty result, so the dereference below has a row.
  if (!found || !*found) return found;
  // The relation loader works on a vector, so the single header is moved into one and back out
  // afterwards.
  std::vector<TakeoverAc> one{std::move(**found)};
  auto loaded = flights::LoadTakeoverRelations(ctx, x, one, flights::PreloadSet::Full);
  if (!loaded) return std::unexpected(loaded.error());
  return std::optional<TakeoverAc>(std::move(one.front()));
}

Result<takeover::Page> TakeoverRepository::List(const kernel::Context& ctx, std::int64_t limit, std::int64_t offset) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  auto& x = db::DB(ctx, *pool_);
  // The filter must stay the same as in GetByID, or the list would show headers that cannot be
  // opened singly.
  auto page = inspections::ReadPage(ctx, x, TakeoverAcColumns(), " WHERE `deleted_at` IS NULL", {},
                                    "`created_at` DESC", limit, offset);
  if (!page) return page;
  auto loaded = flights::LoadTakeoverRelations(ctx, x, page->rows, flights::PreloadSet::Full);
  // Without its relations the page is dropped whole instead of being returned half filled.
  if (!loaded) return std::unexpected(loaded.error());
  return page;
}

Result<void> TakeoverRepository::Update(const kernel::Context& ctx, TakeoverAc& ac) {
  if (!pool_) return kernel::Fail(db::ErrInvalidDB());
  return db::SaveByID(ctx, db::DB(ctx, *pool_), TakeoverAcColumns(), ac);
}

}  // namespace roster
