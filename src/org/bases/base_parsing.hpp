#pragma once
// What the base routes read from query parameters and body attributes: the
// category, the DUL flag, clock times and shift ranges, contact id lists and
// single ids. Each function is pure and gives a typed value or exactly one
// 422 "Validation error" object with its detail and pointer; code and error
// code are left empty for the base error writer to fill. None writes an
// answer.
//
//   auto key = org::parseBaseCategoryTypeQuery(ex);        // "regular" when none is given
//   if (!key) return writeBaseErrors(ex, 422, {key.error()});
//   auto shift = org::parseBaseShiftRange(start, end, combined, pointers);
//   auto ids = org::parseUUIDList(list, "/data/attributes/chief_physician_in_charge_contact_ids");
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/http/exchange.hpp"
#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"
#include "org/bases/base.hpp"

namespace org {

// A parsed value or the one validation error of its input.
template <class T>
using BaseParsed = std::expected<T, kernel::jsonapi::ErrorObject>;

// ---- category ----

// The first non-blank of the query parameters category_type, base_category
// and category, trimmed; "" when all are blank or absent.
std::string baseCategoryQueryValue(const kernel::http::Exchange& ex);
// The category key of the query; none given is "regular". An invalid value
// is "category_type/base_category must be one of: regular, hems" at
// "/query/category_type", whichever parameter carried it.
BaseParsed<std::string> parseBaseCategoryTypeQuery(const kernel::http::Exchange& ex);
// The same, but none given is "" (every category).
BaseParsed<std::string> parseOptionalBaseCategoryTypeQuery(const kernel::http::Exchange& ex);
// A body base_category (absent or null: none) always wins over the query;
// blank means "regular"; an invalid one is "base_category must be one of:
// regular, hems" at pointer. Without one, parseBaseCategoryTypeQuery.
BaseParsed<std::string> resolveBaseCategoryType(const kernel::http::Exchange& ex,
                                                const std::optional<std::string>& body_category,
                                                std::string_view pointer);
// The row's loaded category key when it folds, else type folded when valid,
// else "regular"; never invalid.
std::string baseCategoryFromRowOrType(const Base* row, std::string_view type);

// ---- DUL flag ----

// The query value trimmed (empty: absent), lower-cased: "1" and "true" true,
// "0" and "false" false; anything else "<key> must be true or false" at
// "/query/<key>".
BaseParsed<std::optional<bool>> parseOptionalBoolQueryParam(const kernel::http::Exchange& ex, std::string_view key);

// ---- clock times ----

// Absent or blank: no clock. A trimmed text of five characters gets ":00";
// then H{1,2}:MM:SS (hours 0 to 23, minutes and seconds 00 to 59),
// optionally a "," or "." and digits (dropped), nothing else; otherwise
// "time must be HH:MM or HH:MM:SS" at pointer.
BaseParsed<std::optional<ClockTime>> parseOptionalClock(const std::optional<std::string>& text,
                                                        std::string_view pointer);

// At most two clock tokens of the trimmed text, in order: "HH:MM:SS" where
// eight characters fit that form, else "HH:MM" (two digits, a colon, two
// digits; a one-digit hour starts none).
std::vector<std::string> extractBaseShiftClockTokens(std::string_view text);
// Start and end token: none gives two empty ones, one serves as both.
std::pair<std::string, std::string> extractBaseShiftRangeTokens(std::string_view text);

// The pointers of the three shift attributes.
struct BaseShiftPointers {
  std::string start = "/data/attributes/default_shift_start";
  std::string end = "/data/attributes/default_shift_end";
  std::string combined = "/data/attributes/default_shift_time";
};

struct BaseShiftRange {
  std::optional<ClockTime> start;
  std::optional<ClockTime> end;
};

// The start, then the end (parseOptionalClock); then a non-blank combined
// text must hold a token ("default_shift_time must contain HH:MM or
// HH:MM:SS range" at its pointer), and its tokens fill only an absent (not a
// blank) start or end, parsed at the combined text's pointer.
BaseParsed<BaseShiftRange> parseBaseShiftRange(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end,
                                               const std::optional<std::string>& combined,
                                               const BaseShiftPointers& pointers = {});

// "HH:MM" of a clock, "" for none.
std::string clockStringOrEmpty(const std::optional<ClockTime>& clock);
// The text trimmed, cut to five characters when it begins with "DD:DD".
std::string normalizeBaseShiftDisplay(std::string_view text);

// ---- ids ----

// Each text trimmed, blanks skipped, repeats dropped (the first kept); the
// first text that is no UUID is "value is invalid UUID" at pointer (the
// whole list's).
BaseParsed<std::vector<kernel::Id>> parseUUIDList(const std::vector<std::string>& texts, std::string_view pointer);
// The canonical texts, empty ids skipped.
std::vector<std::string> uuidListToStrings(const std::vector<kernel::Id>& ids);
// Blank: the empty id (clear); otherwise the id, or "invalid UUID" at pointer.
BaseParsed<kernel::Id> parseUUIDOrClear(std::string_view text, std::string_view pointer);

}  // namespace org
