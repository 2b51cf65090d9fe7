#pragma once
// Helpers that every HTTP handler family shares: audit fields, id and time
// texts, optional ids from bodies, integers from the query, the time-zone
// error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"
#include "kernel/instant.hpp"
#include "kernel/jsonapi.hpp"

namespace kernel::handlers {

// The request value "user_id" when it holds a kernel::Id; a text value is not
// accepted. The empty id when there is none.
Id ActorUserID(const RequestValues& values);

// The text an answer shows for an author (created_by, updated_by,
// deleted_by, attached_by): "" for the empty id, else the user's display
// name, else the canonical text of the id. The name is looked up on
// ctx.WithoutCancel(): with the request's values (its transaction, its
// failure record), so a failed lookup is noted for the request, but not cut
// short by a client that hangs up. A failure of the user store
// (userctx::LookUpDisplayNames) is the error.
Result<std::string> AuthorText(const Context& ctx, const Id& id);

// AuthorText of many ids with one lookup of their display names: a list
// shows each row's author with one read for the page instead of one a row.
class UUIDStringsOrEmpty {
 public:
  // The names of ids, looked up as AuthorText looks them up; a failure of
  // the user store is the error. Every id the answer shows must be among
  // ids: Of shows an id not asked for by its text, never looking it up.
  static Result<UUIDStringsOrEmpty> LookUp(const Context& ctx, std::span<const Id> ids);

  // Kept only for the entity frame's user-name fields until it moves to
  // LookUp: the names looked up outside the request, a failed lookup giving
  // no names, and an id not given looked up alone.
  explicit UUIDStringsOrEmpty(std::span<const Id> ids);

  // What AuthorText gives for id.
  std::string Of(const Id& id) const;
  // The display name alone: "" for an empty id or one without a name.
  std::string NameOf(const Id& id) const;

 private:
  UUIDStringsOrEmpty() = default;

  std::unordered_map<Id, std::string> names_;
  std::vector<Id> asked_;
  // Made by LookUp: an id not asked for is never looked up.
  bool strict_ = false;
};

// The authors every row names in the given members, for one names lookup
// of a page (empty ids left out, repeats kept):
//   auto names = UUIDStringsOrEmpty::LookUp(ctx, AuthorIDsOf(rows, &Base::created_by, &Base::updated_by));
// rows is any range of rows or of pointers to rows.
template <class Rows, class... Members>
std::vector<Id> AuthorIDsOf(const Rows& rows, Members... members) {
  std::vector<Id> out;
  const auto add = [&out](const Id& id) {
    if (!id.Empty()) out.push_back(id);
  };
  for (const auto& item : rows) {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(item)>>) {
      (add((*item).*members), ...);
    } else {
      (add(item.*members), ...);
    }
  }
  return out;
}

// Other ids and foreign keys: the canonical text, "" for the empty id.
std::string IDString(const Id& id);

// YYYY-MM-DDTHH:MM:SSZ in UTC (whole seconds); "" when absent or the zero
// time point (the epoch, what an unset time point holds).
std::string TimeStringOrEmpty(const std::optional<Instant>& t);

// "dd.mm.yyyy" of t's day in UTC.
std::string DottedDate(Instant t);
// "HH:MM" of t in UTC.
std::string ClockMinutes(Instant t);

// Absent or blank text: the empty id and no error. Else the id of the
// trimmed text, or a 422 "invalid UUID" error object at pointer.
std::pair<Id, std::optional<jsonapi::ErrorObject>> ParseOptionalUUID(const std::optional<std::string>& text,
                                                                     std::string_view pointer);

// Blank text: the empty id (clear the reference). Else the id of the trimmed
// text or the parse error.
Result<Id> ParseNullableUUID(std::string_view text);

// A decimal integer with an optional sign, not trimmed; def for an empty text
// or one that does not parse.
std::int64_t ParseIntDefault(std::string_view text, std::int64_t def);

// Where page number page (1 for the first) of size rows starts: (page - 1) ×
// size, never overflowing. Every listing that turns a requested page into an
// offset takes it from here. An offset over max (a number of 0 or less counts
// as page 1) gives max: a page that far out lies past the end of any table,
// so it reads no rows and the listing still counts them all.
std::int64_t PageOffset(std::int64_t page, std::int64_t size, std::int64_t max = INT64_MAX);

// The page of size rows that holds row offset (0 for the first row): offset /
// size + 1, never overflowing (at most INT64_MAX). 1 for an offset below 0 or
// a size of 0 or less.
std::int64_t PageHolding(std::int64_t offset, std::int64_t size);

// The rows [begin, end) of a listing of total rows held in memory that a
// page of size rows starting at offset (PageOffset) shows, never
// overflowing: an offset below 0 counts as 0; an offset at or past the end,
// or a size of 0 or less, shows no rows (begin == end).
struct PageRows {
  std::size_t begin = 0;
  std::size_t end = 0;
};
PageRows RowsOfPage(std::int64_t offset, std::int64_t size, std::size_t total);

// One 422 error object at pointer: "timezone cannot be empty" when err is or
// wraps timezone::ErrEmpty, else "timezone must be a valid IANA timezone".
std::vector<jsonapi::ErrorObject> TimezoneValidationError(std::string_view pointer, const Error& err);

}  // namespace kernel::handlers
