/*
 * Turns user ids into display names read from the users table through the shared pool. The
 * single-id calls pass a batch of one to the batch method, so the name format and the answer for
 * an id without a row are decided in one place. Nothing is kept between calls, so each lookup
 * reads the names stored at that moment.
 */
#include "identity/store/user_names.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/db/id_list.hpp"

namespace identity {
namespace {

class UserNameLookup final : public kernel::userctx::UserNameGetter,
                             public kernel::userctx::UserFullNameGetter,
                             public kernel::userctx::UserNamesGetter {
 public:
  explicit UserNameLookup(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<std::string> GetLastName(const kernel::Context& ctx, const kernel::Id& id) override {
    return GetFullName(ctx, id);
  }

  kernel::Result<std::string> GetFullName(const kernel::Context& ctx, const kernel::Id& id) override {
    auto names = GetDisplayNames(ctx, std::span<const kernel::Id>(&id, 1));
    if (!names) return std::unexpected(names.error());
    // operator[] adds an empty string for an id the batch left out, so such an id gives an empty
    // name and not an error.
    return (*names)[id];
  }

  kernel::Result<std::unordered_map<kernel::Id, std::string>> GetDisplayNames(
      const kernel::Context& ctx, std::span<const kernel::Id> ids) override {
    std::unordered_map<kernel::Id, std::string> out;
    const std::vector<kernel::Id> wanted = core::db::SetIDs(ids);
    if (wanted.empty()) return out;
    auto rows = pool_->Query(ctx, "SELECT `id`, `first_name`, `last_name` FROM `users` WHERE `id` IN (?)",
                             {core::db::In(wanted)});
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows) {
      out[r.Get<kernel::Id>(0)] = kernel::userctx::DisplayName(r.Get<std::string>(1), r.Get<std::string>(2));
    }
    // try_emplace leaves the names already read as they are, so only wanted ids without a row get
    // the name made from two empty parts.
    for (const auto& id : wanted) out.try_emplace(id, kernel::userctx::DisplayName("", ""));
    return out;
  }

 private:
  std::shared_ptr<core::db::Pool> pool_;
};

}  // namespace

std::shared_ptr<kernel::userctx::UserNameGetter> NewUserNameLookup(std::shared_ptr<core::db::Pool> pool) {
  return std::make_shared<UserNameLookup>(std::move(pool));
}

}  // namespace identity
