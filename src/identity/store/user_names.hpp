#pragma once
// The process-wide user name lookup behind the created_by, updated_by and
// deleted_by texts: a user's first and last name joined by one blank (or the
// one of them that is set), "(Unknown)" for an id without a users row or a
// user without any name. Many ids are answered with one query.
#include <memory>

#include "core/db/db.hpp"
#include "kernel/userctx.hpp"

namespace identity {

std::shared_ptr<kernel::userctx::UserNameGetter> NewUserNameLookup(std::shared_ptr<core::db::Pool> pool);

}  // namespace identity
