/*
 * Stores the master settings in MySQL. The rows go through the entity frame, which does the
 * create, read, update and delete work, while the key/value settings use statements written here
 * over their column table. Those statements take their connection from the context and the pool,
 * so calls made with the context of WithTransaction join its transaction. Errors are returned
 * unchanged for the layers above to interpret.
 */
#include "directory/master_settings/master_settings_repository.hpp"

#include <utility>

#include "core/entity/frame.hpp"
#include "kernel/text.hpp"

namespace directory {

namespace db = core::db;

namespace {

class MySQLMasterSettingsRepository final : public MasterSettingsRepository {
 public:
  explicit MySQLMasterSettingsRepository(std::shared_ptr<db::Pool> pool)
      : pool_(pool), frame_(MasterSettingsEntity(), std::move(pool)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, MasterSettings& row) override {
    return frame_.Create(ctx, row);
  }

  kernel::Result<void> Delete(const kernel::Context& ctx, const kernel::Id& id, const kernel::Id& deleted_by) override {
    return frame_.Delete(ctx, id, deleted_by);
  }

  kernel::Result<std::optional<MasterSettings>> GetByID(const kernel::Context& ctx, const kernel::Id& id) override {
    return frame_.Get(ctx, id);
  }

  kernel::Result<std::vector<MasterSettingValue>> GetSettingValuesByKeys(const kernel::Context& ctx,
                                                                         const std::vector<std::string>& keys) override {
    // Duplicate keys are not removed, which does no harm, since a row matches an IN list once
    // however often its key is named.
    std::vector<std::string> wanted;
    for (const auto& k : keys) {
      if (auto t = kernel::text::TrimSpace(k); !t.empty()) wanted.emplace_back(t);
    }
    std::vector<MasterSettingValue> out;
    // MySQL does not accept an empty IN list, so no statement is sent when every key was blank.
    if (wanted.empty()) return out;
    const auto& t = MasterSettingValueColumns();
    auto rows = db::DB(ctx, *pool_).Query(
        ctx, "SELECT " + t.SelectList() + " FROM `master_setting_values` WHERE `setting_key` IN (?)", {db::In(wanted)});
    if (!rows) return std::unexpected(rows.error());
    out.reserve(rows->size());
    // A key without a row yields nothing and the statement sets no order, so a caller has to match
    // the results by setting_key and not by position.
    for (const auto& r : *rows) out.push_back(t.Decode(r));
    return out;
  }

  kernel::Result<MasterSettingsPage> List(const kernel::Context& ctx, std::string_view filter, std::string_view order,
                                          std::int64_t limit, std::int64_t offset) override {
    core::entity::Condition where;
    if (!filter.empty()) {
      // The filter's own % and _ keep their LIKE meaning: "a_c" also finds "abc".
      const std::string like = "%" + std::string(filter) + "%";
      where.And(
          "`master_settings`.`company_name` LIKE ? OR `master_settings`.`logo_url` LIKE ? OR "
          "`master_settings`.`title` LIKE ? OR `master_settings`.`subtitle` LIKE ?",
          {like, like, like, like});
    }
    auto page = frame_.List(ctx, where, order, limit, offset, !order.empty());
    if (!page) return std::unexpected(page.error());
    return MasterSettingsPage{.rows = std::move(page->rows), .total = page->total};
  }

  kernel::Result<void> Update(const kernel::Context& ctx, MasterSettings& row) override {
    return frame_.Update(ctx, row);
  }

  kernel::Result<void> UpsertSettingValues(const kernel::Context& ctx, std::vector<MasterSettingValue> rows) override {
    // One time is taken for the whole call, so rows saved together carry the same updated_at.
    const auto now = db::NowUTC();
    const auto& t = MasterSettingValueColumns();
    std::vector<db::Params> values;
    for (auto& r : rows) {
      r.setting_key = std::string(kernel::text::TrimSpace(r.setting_key));
      if (r.setting_key.empty()) continue;
      r.updated_at = now;
      // Matters for a new key only, because the update clause below leaves created_at out and an
      // existing row keeps its own.
      if (!r.created_at) r.created_at = now;
      values.push_back(t.Values(r));
    }
    // Reached when no row had a usable key; that is success without a statement.
    if (values.empty()) return {};
    // The rows were stamped in the loop above, so the insert is told not to do it. If one key
    // comes twice in a call, MySQL applies the rows in order and the later value stays.
    auto done = db::Insert(ctx, db::DB(ctx, *pool_), t.Table(), t.Names(), std::move(values),
                           {.timestamps = false,
                            .tail = "ON DUPLICATE KEY UPDATE `value` = VALUES(`value`), `is_encrypted` = "
                                    "VALUES(`is_encrypted`), `updated_at` = VALUES(`updated_at`), `updated_by` = "
                                    "VALUES(`updated_by`)"});
    if (!done) return std::unexpected(done.error());
    return {};
  }

  kernel::Result<void> WithTransaction(const kernel::Context& ctx,
                                       const std::function<kernel::Result<void>(const kernel::Context&)>& fn) override {
    return db::WithTransaction(ctx, *pool_, fn);
  }

 private:
  // Must stay declared before frame_. Members are initialised in this order, and the constructor
  // copies the pool here before moving it into the frame; swapped, this pointer would be left
  // null.
  std::shared_ptr<db::Pool> pool_;
  core::entity::Frame<MasterSettings> frame_;
};

}  // namespace

std::shared_ptr<MasterSettingsRepository> NewMasterSettingsRepository(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<MySQLMasterSettingsRepository>(std::move(pool));
}

}  // namespace directory
