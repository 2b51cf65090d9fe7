#include "kernel/appctx.hpp"

#include <string>

#include "kernel/text.hpp"
#include "kernel/uuid.hpp"

namespace kernel::appctx {
namespace {

const ContextKey kUserIDKey{"appctx-user-id"};

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> IDFromValue(const std::any& value) {
  if (const auto* bytes = std::any_cast<Bytes>(&value)) {
    if (bytes->empty()) return std::nullopt;
    return *bytes;
  }
  if (const auto* text = std::any_cast<std::string>(&value)) {
    auto trimmed = text::TrimSpace(*text);
    if (trimmed.empty()) return std::nullopt;
    auto id = uuidv7::ParseString(trimmed);
    if (!id) return std::nullopt;
    return uuidv7::ToBytes(*id);
  }
  return std::nullopt;
}

}  // namespace

Context WithUserID(const Context& ctx, std::span<const std::uint8_t> id) {
  if (id.empty()) return ctx;
  return ctx.WithValue(kUserIDKey, Bytes(id.begin(), id.end()));
}

std::optional<std::vector<std::uint8_t>> GetUserID(const Context& ctx) {
  if (const std::any* own = ctx.Value(kUserIDKey)) return IDFromValue(*own);
  if (const RequestValues* values = ctx.Values()) {
    if (const std::any* v = values->Get("user_id")) return IDFromValue(*v);
  }
  return std::nullopt;
}

}  // namespace kernel::appctx
