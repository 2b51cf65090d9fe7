/*
 * Turns the query texts and body attributes of a base request into typed values, and clocks and
 * ids back into the text an answer shows. The category readers share one lookup of the query and
 * differ in what a missing value means. Clocks in free text pass two layers: a loose scan picks
 * out clock-shaped tokens, then a strict reader checks form and range. No state is kept, and a
 * refusal goes back to the caller as an error object.
 */
#include "org/bases/base_parsing.hpp"

#include <cstdio>

#include "core/entity/parts.hpp"
#include "kernel/text.hpp"
#include "org/bases/base_relations.hpp"

namespace org {

namespace {

using kernel::text::TrimSpace;

std::unexpected<kernel::jsonapi::ErrorObject> Refuse(std::string detail, std::string_view pointer) {
  return std::unexpected(core::entity::parts::Invalid(std::move(detail), std::string(pointer)));
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Two digits, a colon, two digits at s[at..at+4].
bool ClockAt(std::string_view s, std::size_t at) {
  // The length test comes first and guards the five reads after it. Only the shape counts here, so
  // "99:99" passes.
  return at + 5 <= s.size() && Digit(s[at]) && Digit(s[at + 1]) && s[at + 2] == ':' && Digit(s[at + 3]) &&
         Digit(s[at + 4]);
}

int TwoDigits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// H{1,2}:MM:SS, then optionally [,.] and digits, and nothing else.
std::optional<ClockTime> ReadClock(std::string_view s) {
  std::size_t i = 0;
  int hours = 0;
  while (i < s.size() && i < 2 && Digit(s[i])) hours = hours * 10 + (s[i++] - '0');
  // At most two digits are taken as hours: "24:00:00" fails here, and "123:00:00" fails below at
  // its third digit.
  if (i == 0 || hours > 23) return std::nullopt;
  // i is 1 or 2 here and ":MM:SS" takes six characters from there; the length test has to stay
  // first, as the reads go up to i + 5.
  if (i + 6 > s.size() || s[i] != ':' || !Digit(s[i + 1]) || !Digit(s[i + 2]) || s[i + 3] != ':' || !Digit(s[i + 4]) ||
      !Digit(s[i + 5])) {
    return std::nullopt;
  }
  const int minutes = TwoDigits(s, i + 1), seconds = TwoDigits(s, i + 4);
  if (minutes > 59 || seconds > 59) return std::nullopt;
  i += 6;
  if (i < s.size()) {
    if (s[i] != ',' && s[i] != '.') return std::nullopt;
    // A separator needs at least one digit after it: "08:30:00.5" is read as 08:30:00, while
    // "08:30:00." is refused.
    if (++i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!Digit(s[i])) return std::nullopt;
    }
  }
  return std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
}

constexpr std::string_view kCategoryQueryRefusal = "category_type/base_category must be one of: regular, hems";

}  // namespace

std::string baseCategoryQueryValue(const kernel::http::Exchange& ex) {
  for (const char* key : {"category_type", "base_category", "category"}) {
    if (auto v = ex.Query(key)) {
      if (auto trimmed = TrimSpace(*v); !trimmed.empty()) return std::string(trimmed);
    }
  }
  return {};
}

BaseParsed<std::string> parseBaseCategoryTypeQuery(const kernel::http::Exchange& ex) {
  auto key = NormalizeCategoryType(baseCategoryQueryValue(ex));
  if (!key) return Refuse(std::string(kCategoryQueryRefusal), "/query/category_type");
  return std::move(*key);
}

BaseParsed<std::string> parseOptionalBaseCategoryTypeQuery(const kernel::http::Exchange& ex) {
  // Blank has to be caught here, since parseBaseCategoryTypeQuery would turn it into "regular" and
  // narrow a list meant for every category.
  if (baseCategoryQueryValue(ex).empty()) return std::string();
  return parseBaseCategoryTypeQuery(ex);
}

BaseParsed<std::string> resolveBaseCategoryType(const kernel::http::Exchange& ex,
                                                const std::optional<std::string>& body_category,
                                                std::string_view pointer) {
  if (!body_category) return parseBaseCategoryTypeQuery(ex);
  auto key = NormalizeCategoryType(*body_category);
  if (!key) return Refuse("base_category must be one of: regular, hems", pointer);
  return std::move(*key);
}

std::string baseCategoryFromRowOrType(const Base* row, std::string_view type) {
  // A base read by GetBaseByID has no base_category loaded, and then type decides.
  if (row && row->base_category) {
    const std::string_view loaded = TrimSpace(row->base_category->key);
    if (!loaded.empty()) {
      // A loaded key that does not fold is passed over rather than refused, so such a row still
      // gets a category from type or the last default.
      if (auto key = NormalizeCategoryType(loaded)) return std::move(*key);
    }
  }
  if (auto key = NormalizeCategoryType(type)) return std::move(*key);
  return "regular";
}

BaseParsed<std::optional<bool>> parseOptionalBoolQueryParam(const kernel::http::Exchange& ex, std::string_view key) {
  auto v = ex.Query(key);
  if (!v) return std::optional<bool>();
  const std::string folded = kernel::text::ToLowerASCII(TrimSpace(*v));
  if (folded.empty()) return std::optional<bool>();
  if (folded == "1" || folded == "true") return std::optional<bool>(true);
  if (folded == "0" || folded == "false") return std::optional<bool>(false);
  return Refuse(std::string(key) + " must be true or false", "/query/" + std::string(key));
}

BaseParsed<std::optional<ClockTime>> parseOptionalClock(const std::optional<std::string>& text,
                                                        std::string_view pointer) {
  if (!text) return std::optional<ClockTime>();
  std::string s(TrimSpace(*text));
  if (s.empty()) return std::optional<ClockTime>();
  // Five characters are taken for HH:MM without a check: "08:30" becomes "08:30:00", while "8:3:0"
  // becomes "8:3:0:00" and fails in ReadClock. "8:30" has four, gets no seconds and is refused,
  // though "8:30:00" is read.
  if (s.size() == 5) s += ":00";
  auto clock = ReadClock(s);
  if (!clock) return Refuse("time must be HH:MM or HH:MM:SS", pointer);
  return clock;
}

std::vector<std::string> extractBaseShiftClockTokens(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  std::vector<std::string> tokens;
  // Goes by shape alone: "08:00 - 16:30:15" gives "08:00" and "16:30:15", and in "8:00-16:00" only
  // "16:00" fits. A token such as "25:00" is taken too; parseOptionalClock refuses it later.
  for (std::size_t i = 0; i < s.size() && tokens.size() < 2;) {
    if (!ClockAt(s, i)) {
      ++i;
      continue;
    }
    const bool seconds = i + 8 <= s.size() && s[i + 5] == ':' && Digit(s[i + 6]) && Digit(s[i + 7]);
    const std::size_t n = seconds ? 8 : 5;
    tokens.emplace_back(s.substr(i, n));
    // Jumping past the whole token keeps its tail from starting another one: "08:30:15" would
    // otherwise also give "30:15".
    i += n;
  }
  return tokens;
}

std::pair<std::string, std::string> extractBaseShiftRangeTokens(std::string_view text) {
  auto tokens = extractBaseShiftClockTokens(text);
  if (tokens.empty()) return {};
  if (tokens.size() == 1) return {tokens[0], tokens[0]};
  return {tokens[0], tokens[1]};
}

BaseParsed<BaseShiftRange> parseBaseShiftRange(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end,
                                               const std::optional<std::string>& combined,
                                               const BaseShiftPointers& pointers) {
  BaseShiftRange range;
  auto first = parseOptionalClock(start, pointers.start);
  if (!first) return std::unexpected(first.error());
  range.start = *first;
  auto last = parseOptionalClock(end, pointers.end);
  if (!last) return std::unexpected(last.error());
  range.end = *last;
  // The combined text is examined even when start and end are both given, so a non-blank one
  // without a clock is refused then too.
  if (!combined || TrimSpace(*combined).empty()) return range;
  auto [from, to] = extractBaseShiftRangeTokens(*combined);
  if (from.empty() && to.empty()) {
    return Refuse("default_shift_time must contain HH:MM or HH:MM:SS range", pointers.combined);
  }
  // Tests the given text, not range.start, so a blank start stays without a clock. With start "",
  // no end and combined "08:00-16:00", only the end is filled.
  if (!start && !from.empty()) {
    auto clock = parseOptionalClock(from, pointers.combined);
    if (!clock) return std::unexpected(clock.error());
    range.start = *clock;
  }
  if (!end && !to.empty()) {
    auto clock = parseOptionalClock(to, pointers.combined);
    if (!clock) return std::unexpected(clock.error());
    range.end = *clock;
  }
  return range;
}

std::string clockStringOrEmpty(const std::optional<ClockTime>& clock) {
  if (!clock) return {};
  // The count is in seconds: 30600 gives "08:30:00", which is then cut to "08:30".
  const long long total = clock->count();
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return normalizeBaseShiftDisplay(text);
}

std::string normalizeBaseShiftDisplay(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (ClockAt(s, 0)) return std::string(s.substr(0, 5));
  return std::string(s);
}

BaseParsed<std::vector<kernel::Id>> parseUUIDList(const std::vector<std::string>& texts, std::string_view pointer) {
  std::vector<kernel::Id> ids;
  for (const auto& text : texts) {
    const std::string_view trimmed = TrimSpace(text);
    if (trimmed.empty()) continue;
    auto id = kernel::Id::Parse(trimmed);
    if (!id) return Refuse("value is invalid UUID", pointer);
    ids.push_back(*id);
  }
  return DistinctBaseIds(ids);
}

std::vector<std::string> uuidListToStrings(const std::vector<kernel::Id>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!id.Empty()) out.push_back(id.ToString());
  }
  return out;
}

BaseParsed<kernel::Id> parseUUIDOrClear(std::string_view text, std::string_view pointer) {
  const std::string_view trimmed = TrimSpace(text);
  // The empty id stands for clearing the value, so a caller has to tell an absent attribute apart
  // before it calls.
  if (trimmed.empty()) return kernel::Id();
  auto id = kernel::Id::Parse(trimmed);
  if (!id) return Refuse("invalid UUID", pointer);
  return *id;
}

}  // namespace org
