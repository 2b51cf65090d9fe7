#include "kernel/handler_helpers.hpp"

#include <charconv>
#include <cstdio>

#include "kernel/text.hpp"
#include "kernel/timezone.hpp"
#include "kernel/userctx.hpp"
#include "kernel/uuid.hpp"

namespace kernel::handlers {
namespace {

jsonapi::ErrorObject ValidationError(std::string_view pointer, std::string detail) {
  jsonapi::ErrorObject e;
  e.status = "422";
  e.title = "Validation error";
  e.detail = std::move(detail);
  e.source = jsonapi::ErrorSource{std::string(pointer)};
  return e;
}

Result<Bytes> ParseTrimmed(std::string_view trimmed) {
  auto id = uuidv7::ParseString(trimmed);
  if (!id) return Fail(id.error());
  return uuidv7::ToBytes(*id);
}

}  // namespace

std::optional<Bytes> ActorUserID(const RequestValues& values) {
  const std::any* v = values.Get("user_id");
  if (!v) return std::nullopt;
  const auto* bytes = std::any_cast<Bytes>(v);
  if (!bytes || bytes->empty()) return std::nullopt;
  return *bytes;
}

std::string UUIDStringOrEmpty(std::span<const std::uint8_t> id) {
  if (id.empty()) return "";
  // Names are looked up outside the request: the lookup must not end with it.
  if (std::string name = userctx::GetDisplayName(Context::Background(), id); !name.empty()) return name;
  return IDString(id);
}

std::string BytesUUIDToString(std::span<const std::uint8_t> id) { return UUIDStringOrEmpty(id); }

std::string IDString(std::span<const std::uint8_t> id) {
  auto text = uuidv7::BytesToString(id);
  return text ? *text : "";
}

std::string TimeStringOrEmpty(const std::optional<std::chrono::system_clock::time_point>& t) {
  using namespace std::chrono;
  if (!t || *t == system_clock::time_point{}) return "";
  const auto secs = floor<seconds>(*t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::pair<std::optional<Bytes>, std::optional<jsonapi::ErrorObject>> ParseOptionalUUID(
    const std::optional<std::string>& text, std::string_view pointer) {
  if (!text) return {std::nullopt, std::nullopt};
  std::string_view trimmed = text::TrimSpace(*text);
  if (trimmed.empty()) return {std::nullopt, std::nullopt};
  auto id = ParseTrimmed(trimmed);
  if (!id) return {std::nullopt, ValidationError(pointer, "invalid UUID")};
  return {std::move(*id), std::nullopt};
}

Result<std::optional<Bytes>> ParseNullableUUID(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return std::optional<Bytes>{};
  auto id = ParseTrimmed(trimmed);
  if (!id) return Fail(id.error());
  return std::optional<Bytes>{std::move(*id)};
}

std::int64_t ParseIntDefault(std::string_view text, std::int64_t def) { return text::ParseInt(text).value_or(def); }

std::vector<jsonapi::ErrorObject> TimezoneValidationError(std::string_view pointer, const Error& err) {
  return {ValidationError(
      pointer, err.Is(timezone::ErrEmpty()) ? "timezone cannot be empty" : "timezone must be a valid IANA timezone")};
}

}  // namespace kernel::handlers
