/*
 * Converts between the ids, times and numbers of handlers and the texts of requests and answers.
 * Author names come from userctx, either one at a time or for a whole page; the page form sorts
 * its ids, looks them up once and then answers from its map, falling back to the id's text. The
 * paging functions clamp their input instead of failing, and the validation helpers turn refusals
 * into 422 error objects.
 */
#include "kernel/handler_helpers.hpp"

#include <algorithm>
#include <charconv>

#include "kernel/text.hpp"
#include "kernel/timezone.hpp"
#include "kernel/userctx.hpp"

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

}  // namespace

Id ActorUserID(const RequestValues& values) {
  const std::any* v = values.Get("user_id");
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a "user_id"
  // of another type ends as the empty id.
  const auto* id = v ? std::any_cast<Id>(v) : nullptr;
  return id ? *id : Id();
}

Result<std::string> AuthorText(const Context& ctx, const Id& id) {
  if (id.Empty()) return std::string();
  // The single id is viewed as a span of length one, which spares a vector.
  auto names = userctx::LookUpDisplayNames(ctx.WithoutCancel(), std::span<const Id>(&id, 1));
  if (!names) return std::unexpected(names.error());
  // An empty display name counts as missing and falls through to the id's text.
  if (auto it = names->find(id); it != names->end() && !it->second.empty()) return std::move(it->second);
  return IDString(id);
}

Result<UUIDStringsOrEmpty> UUIDStringsOrEmpty::LookUp(const Context& ctx, std::span<const Id> ids) {
  UUIDStringsOrEmpty out;
  out.strict_ = true;
  for (const Id& id : ids) {
    if (!id.Empty()) out.asked_.push_back(id);
  }
  // std::unique removes adjacent repeats only, so the ids must be sorted first.
  std::sort(out.asked_.begin(), out.asked_.end());
  out.asked_.erase(std::unique(out.asked_.begin(), out.asked_.end()), out.asked_.end());
  if (out.asked_.empty()) return out;
  auto names = userctx::LookUpDisplayNames(ctx.WithoutCancel(), out.asked_);
  if (!names) return std::unexpected(names.error());
  out.names_ = std::move(*names);
  return out;
}

// The sorted order matters beyond removing repeats: strict_ stays false here, so NameOf runs a
// binary search over asked_.
UUIDStringsOrEmpty::UUIDStringsOrEmpty(std::span<const Id> ids) : asked_(ids.begin(), ids.end()) {
  std::sort(asked_.begin(), asked_.end());
  asked_.erase(std::unique(asked_.begin(), asked_.end()), asked_.end());
  if (!asked_.empty()) names_ = userctx::GetDisplayNames(Context::Background(), asked_);
}

std::string UUIDStringsOrEmpty::Of(const Id& id) const {
  std::string name = NameOf(id);
  return name.empty() ? IDString(id) : name;
}

std::string UUIDStringsOrEmpty::NameOf(const Id& id) const {
  if (id.Empty()) return "";
  if (auto it = names_.find(id); it != names_.end()) return it->second;
  // An id that was asked for but has no name stops here, so it does not cost another lookup on
  // each call.
  if (strict_ || std::binary_search(asked_.begin(), asked_.end(), id)) return "";
  return userctx::GetDisplayName(Context::Background(), id);
}

std::string IDString(const Id& id) { return id.ToString(); }

std::string DottedDate(Instant t) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t)};
  // Two digits with a leading zero, for 0 to 99: 7 gives "07". The year below is not padded.
  const auto two = [](unsigned v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  };
  return two(static_cast<unsigned>(ymd.day())) + '.' + two(static_cast<unsigned>(ymd.month())) + '.' +
         std::to_string(static_cast<int>(ymd.year()));
}

std::string ClockMinutes(Instant t) {
  using namespace std::chrono;
  // Both floors round down, so the difference stays in range before the epoch too: one minute
  // before it gives -1 - (-1440) = 1439, shown as "23:59".
  const auto minutes_of_day = (floor<minutes>(t) - floor<days>(t)).count();  // 0 to 1439
  const auto h = static_cast<unsigned>(minutes_of_day / 60), m = static_cast<unsigned>(minutes_of_day % 60);
  return {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':', static_cast<char>('0' + m / 10),
          static_cast<char>('0' + m % 10)};
}

std::string TimeStringOrEmpty(const std::optional<Instant>& t) {
  if (!t || *t == Instant{}) return "";
  return FormatRFC3339(*t);
}

std::pair<Id, std::optional<jsonapi::ErrorObject>> ParseOptionalUUID(const std::optional<std::string>& text,
                                                                     std::string_view pointer) {
  if (!text) return {Id(), std::nullopt};
  std::string_view trimmed = text::TrimSpace(*text);
  if (trimmed.empty()) return {Id(), std::nullopt};
  auto id = Id::Parse(trimmed);
  // The parser's own error is dropped; the client sees this fixed detail.
  if (!id) return {Id(), ValidationError(pointer, "invalid UUID")};
  return {*id, std::nullopt};
}

Result<Id> ParseNullableUUID(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return Id();
  return Id::Parse(trimmed);
}

std::int64_t ParseIntDefault(std::string_view text, std::int64_t def) { return text::ParseInt(text).value_or(def); }

std::int64_t PageOffset(std::int64_t page, std::int64_t size, std::int64_t max) {
  if (page <= 1 || size <= 0 || max <= 0) return 0;
  std::int64_t offset = 0;
  // The overflow test comes first, so offset is compared only when the product is valid. Page 3 of
  // size 20 gives 2 × 20 = 40, or 30 when max is 30.
  if (__builtin_mul_overflow(page - 1, size, &offset) || offset > max) return max;
  return offset;
}

std::int64_t PageHolding(std::int64_t offset, std::int64_t size) {
  if (offset <= 0 || size <= 0) return 1;
  const std::int64_t before = offset / size;
  // Offset 40 with size 20 gives 2 + 1 = 3. The quotient reaches INT64_MAX only for that offset
  // with size 1, where adding one would overflow.
  return before == INT64_MAX ? INT64_MAX : before + 1;
}

PageRows RowsOfPage(std::int64_t offset, std::int64_t size, std::size_t total) {
  // Negative offsets become 0 before the cast, which would otherwise turn them into huge values.
  // Since begin is at most total, the subtraction below cannot wrap.
  const auto begin =
      std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)), static_cast<std::uint64_t>(total));
  const std::uint64_t left = total - begin;
  // Limiting size by the rows left avoids computing offset + size, which could overflow. Offset
  // 40, size 20 and total 45 leave 5 rows, giving [40, 45).
  const auto count = size <= 0 ? 0 : std::min(static_cast<std::uint64_t>(size), left);
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(begin + count)};
}

std::vector<jsonapi::ErrorObject> TimezoneValidationError(std::string_view pointer, const Error& err) {
  return {ValidationError(
      pointer, err.Is(timezone::ErrEmpty()) ? "timezone cannot be empty" : "timezone must be a valid IANA timezone")};
}

}  // namespace kernel::handlers
