#pragma once
// The store of the master settings rows and of the key/value settings.
//
//   auto repo = directory::NewMasterSettingsRepository(pool);
//   auto page = repo->List(ctx, "", "`master_settings`.`updated_at` DESC", 1, 0);  // the row in force
//   auto values = repo->GetSettingValuesByKeys(ctx, {"MS_ENTRA_SCOPES"});
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "directory/master_settings/master_settings.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace directory {

struct MasterSettingsPage {
  std::vector<MasterSettings> rows;
  std::int64_t total = 0;  // every matching live row, whatever the limit
};

class MasterSettingsRepository {
 public:
  virtual ~MasterSettingsRepository() = default;
  // Inserts the row (a new id when it has none; created_at and updated_at now).
  virtual kernel::Result<void> Create(const kernel::Context& ctx, MasterSettings& row) = 0;
  // The reference guard, then the soft delete of the live row; an unknown or
  // already deleted id changes nothing and is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const kernel::Id& id,
                                      const kernel::Id& deleted_by) = 0;
  // The live row, or none.
  virtual kernel::Result<std::optional<MasterSettings>> GetByID(const kernel::Context& ctx, const kernel::Id& id) = 0;
  // The rows of the keys, trimmed, blank ones dropped; no key left asks nothing.
  virtual kernel::Result<std::vector<MasterSettingValue>> GetSettingValuesByKeys(
      const kernel::Context& ctx, const std::vector<std::string>& keys) = 0;
  // The live rows whose company name, logo address, title or subtitle is
  // LIKE %filter% (the filter as given; none for an empty one), in order
  // (an ORDER BY text from code, none when empty), limited when limit is
  // above 0 (else every row, the offset ignored).
  virtual kernel::Result<MasterSettingsPage> List(const kernel::Context& ctx, std::string_view filter,
                                                  std::string_view order, std::int64_t limit,
                                                  std::int64_t offset) = 0;
  // Writes every column of the live row (updated_at now); ErrNotFound() when
  // there is none.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, MasterSettings& row) = 0;
  // One statement for all rows with a non-blank key (trimmed): a new key is
  // inserted, an existing one gets value, is_encrypted, updated_at and
  // updated_by replaced, its created_at and created_by kept.
  virtual kernel::Result<void> UpsertSettingValues(const kernel::Context& ctx,
                                                   std::vector<MasterSettingValue> rows) = 0;
  // Runs fn in one transaction that the calls given its context join; a
  // repository without transactions runs fn on ctx.
  virtual kernel::Result<void> WithTransaction(const kernel::Context& ctx,
                                               const std::function<kernel::Result<void>(const kernel::Context&)>& fn) {
    return fn(ctx);
  }
};

std::shared_ptr<MasterSettingsRepository> NewMasterSettingsRepository(std::shared_ptr<core::db::Pool> pool);

}  // namespace directory
