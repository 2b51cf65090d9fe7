#pragma once
// The process-wide user name lookup over the users table of a test's
// database, for as long as the object lives. Answers then show user ids as a
// running server does: a user's display name, "(Unknown)" for an id without
// a users row. A record id or foreign key written through the name lookup by
// mistake reads as a name instead of as its UUID text, and the test sees it.
//
//   testenv::WiredUserNames names(pool_);   // in SetUp, after the tables exist
#include <memory>
#include <utility>

#include "core/db/db.hpp"
#include "identity/store/user_names.hpp"
#include "kernel/userctx.hpp"

namespace testenv {

class WiredUserNames {
 public:
  explicit WiredUserNames(std::shared_ptr<core::db::Pool> pool) {
    kernel::userctx::WireUserNameGetter(identity::NewUserNameLookup(std::move(pool)));
  }
  ~WiredUserNames() { kernel::userctx::WireUserNameGetter(nullptr); }
  WiredUserNames(const WiredUserNames&) = delete;
  WiredUserNames& operator=(const WiredUserNames&) = delete;
};

}  // namespace testenv
