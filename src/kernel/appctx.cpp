/*
 * Carries the acting user's id in a child context and reads it back, turning to the request values
 * only when the context holds none.
 */
#include "kernel/appctx.hpp"

#include <string>

#include "kernel/text.hpp"

namespace kernel::appctx {
namespace {

const ContextKey kUserIDKey{"appctx-user-id"};

Id IDFromValue(const std::any& value) {
  if (const auto* id = std::any_cast<Id>(&value)) return *id;
  // any_cast matches the exact stored type, so text held as a const char* or a string_view gives
  // the empty id.
  if (const auto* text = std::any_cast<std::string>(&value)) {
    auto id = Id::Parse(text::TrimSpace(*text));
    if (id) return *id;
  }
  return Id();
}

}  // namespace

Context WithUserID(const Context& ctx, const Id& id) {
  if (id.Empty()) return ctx;
  return ctx.WithValue(kUserIDKey, id);
}

Id GetUserID(const Context& ctx) {
  if (const std::any* own = ctx.Value(kUserIDKey)) return IDFromValue(*own);
  if (const RequestValues* values = ctx.Values()) {
    if (const std::any* v = values->Get("user_id")) return IDFromValue(*v);
  }
  return Id();
}

}  // namespace kernel::appctx
