#pragma once
// The acting user of a request, carried in its context.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/context.hpp"

namespace kernel::appctx {

// A child context carrying a copy of id; an empty id gives ctx unchanged.
Context WithUserID(const Context& ctx, std::span<const std::uint8_t> id);

// The acting user's id: the one set by WithUserID, else the request value
// "user_id" (non-empty bytes, or UUID text with blanks around it allowed).
// Never fails; nullopt when there is no usable id.
std::optional<std::vector<std::uint8_t>> GetUserID(const Context& ctx);

}  // namespace kernel::appctx
