#pragma once
// The acting user of a request, carried in its context.
#include "kernel/context.hpp"
#include "kernel/id.hpp"

namespace kernel::appctx {

// A child context carrying a copy of id; an empty id gives ctx unchanged.
Context WithUserID(const Context& ctx, const Id& id);

// The acting user's id: the one set by WithUserID, else the request value
// "user_id" (a non-empty kernel::Id, or UUID text with blanks around it
// allowed). Never fails; the empty id when there is no usable one.
Id GetUserID(const Context& ctx);

}  // namespace kernel::appctx
