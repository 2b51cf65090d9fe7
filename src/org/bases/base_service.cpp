/*
 * Checks and completes each request before handing it to the repository. Key is the common gate:
 * create, update, read, delete and list call it first, so a missing repository or an unknown
 * category stops them before any store call. Create also fills in default shift times, list turns
 * the sort value into an allow-listed ORDER BY, and delete ties the read, the removal and the
 * caller's extra step into one transaction.
 */
#include "org/bases/base_service.hpp"

#include <array>
#include <span>

#include "kernel/appctx.hpp"
#include "kernel/sortkey.hpp"
#include "kernel/text.hpp"

namespace org {

using kernel::Result;

const kernel::Error& ErrBaseServiceNotConfigured() {
  static const kernel::Error e("base service is not configured");
  return e;
}

std::string NormalizeBaseSort(std::string_view sort) {
  return kernel::sortkey::NormalizeSortByRules(sort, BaseSortRules());
}

// The repository is tested before the category, so an unconfigured service reports that even for a
// bad type.
Result<std::string> BaseService::Key(std::string_view category_type) const {
  if (!repo_) return kernel::Fail(ErrBaseServiceNotConfigured());
  auto key = NormalizeCategoryType(category_type);
  if (!key) return kernel::Fail(ErrInvalidBaseCategoryType());
  return std::move(*key);
}

std::shared_ptr<BaseService> NewBaseService(std::shared_ptr<BaseRepository> repo) {
  return std::make_shared<BaseService>(std::move(repo));
}

Result<void> BaseService::CreateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) const {
  auto key = Key(category_type);
  if (!key) return std::unexpected(key.error());
  // Defaults apply only when both ends are missing: a start without an end is passed on as given.
  if (!base.default_shift_start && !base.default_shift_end) {
    base.default_shift_start = kDefaultShiftStart;
    base.default_shift_end = kDefaultShiftEnd;
  }
  return repo_->CreateBase(ctx, base, *key);
}

Result<void> BaseService::UpdateBase(const kernel::Context& ctx, Base& base, std::string_view category_type) const {
  auto key = Key(category_type);
  if (!key) return std::unexpected(key.error());
  return repo_->UpdateBase(ctx, base, *key);
}

Result<std::optional<Base>> BaseService::GetBaseByID(const kernel::Context& ctx, const Id& id,
                                                     std::string_view category_type) const {
  auto key = Key(category_type);
  if (!key) return std::unexpected(key.error());
  return repo_->GetBaseByID(ctx, id, *key);
}

Result<std::optional<Base>> BaseService::DeleteBase(const kernel::Context& outer, const Id& id,
                                                    std::string_view category_type, const AfterDelete& then) const {
  auto key = Key(category_type);
  if (!key) return std::unexpected(key.error());
  return core::db::ValueThrough(
      [&](const core::db::RowLocking::Body& body) { return repo_->InTransaction(outer, body); },
      [&](const kernel::Context& ctx) -> Result<std::optional<Base>> {
        // The read has to come before the delete, because GetBaseByID finds live rows only. The
        // calls take the inner ctx so that they join the transaction.
        auto read = repo_->GetBaseByID(ctx, id, *key);
        if (!read) return std::unexpected(read.error());
        if (auto done = repo_->DeleteBase(ctx, id, *key); !done) return std::unexpected(done.error());
        // Runs even when no base was found, then with an empty optional, which the callback has to
        // handle.
        if (then) {
          if (auto done = then(ctx, *read); !done) return std::unexpected(done.error());
        }
        if (!*read) return std::optional<Base>();
        Base deleted = std::move(**read);
        deleted.deleted_at = kernel::NowInstant();
        deleted.deleted_by = kernel::appctx::GetUserID(ctx);
        return std::optional<Base>(std::move(deleted));
      });
}

Result<BasePage> BaseService::ListBases(const kernel::Context& ctx, std::string_view filter, std::string_view sort,
                                        std::int64_t limit, std::int64_t offset, std::string_view category_type,
                                        std::optional<bool> dul) const {
  const bool both = kernel::text::TrimSpace(category_type).empty();
  auto key = both ? Key("") : Key(category_type);
  if (!key) return std::unexpected(key.error());
  // The store takes an empty type as no category condition; a key left in place would narrow the
  // list to one category.
  if (both) key->clear();
  return repo_->ListBases(ctx, filter, NormalizeBaseSort(sort), limit, offset, *key, dul);
}

}  // namespace org
