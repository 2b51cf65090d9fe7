#pragma once
// Takeovers: a crew took over a base's shift with one reserve aircraft. The
// header (takeover_acs) points at its base and its reserve aircraft; its
// crew members with a role (takeover_roster_crews) and the persons without an
// account (takeover_other_people) point at the header. The store and the
// module service the takeover API reads through.
//
//   roster::TakeoverModuleService takeovers(std::make_shared<roster::TakeoverRepository>(pool));
//   auto one = takeovers.GetByID(ctx, id);       // none: missing or soft-deleted header
//   auto page = takeovers.List(ctx, 20, 0);      // live headers, newest first, with the total
//   auto gone = takeovers.Delete(ctx, id, actor);  // the header only; again: no error
//
// Whole takeovers (header, crews and other people together) are written by
// the takeover transaction directly, inside its own database transaction;
// the store serves the reads and the header's own writes. Every statement
// runs in the transaction the context carries, if any; store errors pass
// unchanged, error numbers included.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "inspections/records.hpp"
#include "inspections/stage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "org/bases/base.hpp"
#include "roster/records.hpp"

namespace roster {

// The records (TakeoverAc with its relations, TakeoverRosterCrew and
// TakeoverOtherPerson) are declared in flights/takeover_records.hpp and named
// in this namespace by roster/records.hpp.

namespace takeover {

// One page of live headers; total counts every live header, whatever the
// page.
using Page = inspections::Page<TakeoverAc>;

// The takeover store. Only the header's columns are written; the relations
// of a record given to Create or Update are ignored.
class Repository {
 public:
  virtual ~Repository() = default;
  // Inserts the header; an empty id gets a new UUIDv7, written back into ac.
  virtual kernel::Result<void> Create(const kernel::Context& ctx, TakeoverAc& ac) = 0;
  // Soft delete of the live header: deleted_at now (UTC), deleted_by and
  // updated_by the actor. Crews and other people stay as they are. A missing
  // or already deleted header changes nothing and is no error.
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;
  // The live header with its relations; none, without error, when no live
  // header has the id.
  virtual kernel::Result<std::optional<TakeoverAc>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  // The live headers with their relations, newest (created_at) first; one
  // page of limit rows from offset when limit is positive, else all. A
  // failure returns no rows.
  virtual kernel::Result<Page> List(const kernel::Context& ctx, std::int64_t limit, std::int64_t offset) = 0;
  // Saves every column of the header by id (updated_at now); inserts it
  // when no row has the id.
  virtual kernel::Result<void> Update(const kernel::Context& ctx, TakeoverAc& ac) = 0;
};

// What the takeover handlers call: the operations of
// Repository, with the same promises.
class Service {
 public:
  virtual ~Service() = default;
  virtual kernel::Result<void> Create(const kernel::Context& ctx, TakeoverAc& ac) = 0;
  virtual kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) = 0;
  virtual kernel::Result<std::optional<TakeoverAc>> GetByID(const kernel::Context& ctx, const Id& id) = 0;
  virtual kernel::Result<Page> List(const kernel::Context& ctx, std::int64_t limit, std::int64_t offset) = 0;
  virtual kernel::Result<void> Update(const kernel::Context& ctx, TakeoverAc& ac) = 0;
};

}  // namespace takeover

// The MySQL store. GetByID and List load the relations of all the headers
// they read with one statement per relation, whatever the number of headers.
class TakeoverRepository final : public takeover::Repository {
 public:
  // Without a pool every operation answers core::db::ErrInvalidDB().
  explicit TakeoverRepository(std::shared_ptr<core::db::Pool> pool) : pool_(std::move(pool)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, TakeoverAc& ac) override;
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) override;
  kernel::Result<std::optional<TakeoverAc>> GetByID(const kernel::Context& ctx, const Id& id) override;
  kernel::Result<takeover::Page> List(const kernel::Context& ctx, std::int64_t limit, std::int64_t offset) override;
  kernel::Result<void> Update(const kernel::Context& ctx, TakeoverAc& ac) override;

 private:
  std::shared_ptr<core::db::Pool> pool_;
};

// The module service: every call goes to the repository operation of the
// same name with the same arguments, and its result comes back unchanged.
class TakeoverModuleService final : public takeover::Service {
 public:
  explicit TakeoverModuleService(std::shared_ptr<takeover::Repository> repo) : repo_(std::move(repo)) {}

  kernel::Result<void> Create(const kernel::Context& ctx, TakeoverAc& ac) override { return repo_->Create(ctx, ac); }
  kernel::Result<void> Delete(const kernel::Context& ctx, const Id& id, const Id& actor) override {
    return repo_->Delete(ctx, id, actor);
  }
  kernel::Result<std::optional<TakeoverAc>> GetByID(const kernel::Context& ctx, const Id& id) override {
    return repo_->GetByID(ctx, id);
  }
  kernel::Result<takeover::Page> List(const kernel::Context& ctx, std::int64_t limit, std::int64_t offset) override {
    return repo_->List(ctx, limit, offset);
  }
  kernel::Result<void> Update(const kernel::Context& ctx, TakeoverAc& ac) override { return repo_->Update(ctx, ac); }

 private:
  std::shared_ptr<takeover::Repository> repo_;
};

}  // namespace roster
