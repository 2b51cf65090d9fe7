/*
 * Takes the acting user's id from the request's context.
 */
#include "identity/store/rows.hpp"

#include "kernel/appctx.hpp"

namespace identity::rows {

Id ActingUser(const kernel::Context& ctx) { return kernel::appctx::GetUserID(ctx); }

}  // namespace identity::rows
