/*
 * Joins the fleet module to its neighbours: it gathers the module's table definitions and wraps
 * the helicopter service in an adapter that the file manager can query through its own interface.
 */
#include "fleet/fleet.hpp"

#include "core/entity/frame.hpp"
#include "fleet/helicopter_files/helicopter_file.hpp"
#include "fleet/helicopters/helicopter_repository.hpp"

namespace fleet {

std::vector<core::db::Table> Tables() {
  auto tables = core::entity::TablesOf(HelicopterEntity());
  tables.push_back(HelicopterFileColumns().Schema());
  return tables;
}

namespace {

class HelicopterFileLookup final : public files::HelicopterLookup {
 public:
  explicit HelicopterFileLookup(std::shared_ptr<helicopter::Service> service) : service_(std::move(service)) {}

  kernel::Result<std::optional<files::HelicopterRecord>> GetByID(const kernel::Context& ctx, const Id& id) override {
    auto found = service_->GetByID(ctx, id);
    if (!found) return std::unexpected(found.error());
    // No row is passed on as an empty optional, distinct from the error above; of a found
    // helicopter the designation alone is copied.
    if (!*found) return std::optional<files::HelicopterRecord>();
    return files::HelicopterRecord{.designation = (*found)->designation};
  }

 private:
  std::shared_ptr<helicopter::Service> service_;
};

}  // namespace

std::shared_ptr<files::HelicopterLookup> NewHelicopterFileLookup(std::shared_ptr<helicopter::Service> service) {
  return std::make_shared<HelicopterFileLookup>(std::move(service));
}

}  // namespace fleet
