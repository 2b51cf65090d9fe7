#pragma once
// The MySQL store of helicopter master files (table "helicopter_files"):
// rows read with their helicopter, attachment and file loaded in three more
// statements for any number of rows, the lists by helicopter and section,
// the two existence probes and the hard delete behind the reference guard.
//
//   fleet::HelicopterFileRepository repo(pool);
//   auto rows = repo.ListByHelicopterAndSection(ctx, helicopter_id, " fpwb ");  // the "fpwb" rows
//
// Every statement runs in the transaction the context carries, if any; no
// operation opens one of its own.
#include <memory>

#include "core/db/db.hpp"
#include "fleet/helicopter_files/helicopter_file.hpp"

namespace fleet {

class HelicopterFileRepository final : public helicopter_file::Repository {
 public:
  explicit HelicopterFileRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, HelicopterFile& row) override;
  kernel::Result<void> Update(const kernel::Context& ctx, HelicopterFile& row) override;
  kernel::Result<void> WithRowLocked(const kernel::Context& ctx, const Id& id, const Body& fn) override {
    return core::db::WithRowLocked(ctx, *pool_, "helicopter_files", id, fn);
  }
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<std::optional<HelicopterFile>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<helicopter_file::Page> List(const kernel::Context& ctx, std::string_view filter,
                                             std::string_view sort, std::int64_t limit,
                                             std::int64_t offset) override;
  kernel::Result<std::vector<HelicopterFile>> ListByHelicopter(const kernel::Context& ctx,
                                                               const Id& helicopter_id) override;
  kernel::Result<std::vector<HelicopterFile>> ListByHelicopterAndSection(const kernel::Context& ctx,
                                                                         const Id& helicopter_id,
                                                                         std::string_view section) override;
  kernel::Result<std::vector<HelicopterFile>> ListByHelicopters(const kernel::Context& ctx,
                                                                const std::vector<Id>& helicopter_ids) override;
  kernel::Result<bool> HelicopterExists(const kernel::Context& ctx, const Id& helicopter_id) override;
  kernel::Result<bool> AttachmentExists(const kernel::Context& ctx, const Id& attachment_id) override;

 private:
  core::db::Executor& DB(const kernel::Context& ctx) const { return core::db::DB(ctx, *pool_); }
  // The rows matching condition in order (paged when limit is above 0),
  // then their helicopters and attachments with files.
  kernel::Result<std::vector<HelicopterFile>> Read(const kernel::Context& ctx, const std::string& condition,
                                                   core::db::Params params, std::string_view order,
                                                   std::int64_t limit = 0, std::int64_t offset = 0) const;
  kernel::Result<bool> Exists(const kernel::Context& ctx, std::string_view table, const Id& id) const;

  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace fleet
