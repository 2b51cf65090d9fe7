// The parsers of the base routes: each gives its value or exactly one 422
// object with the detail and pointer the answer shows.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/http/exchange.hpp"
#include "org/bases/base_handler.hpp"
#include "org/bases/base_parsing.hpp"

namespace {

using org::ClockTime;
using namespace std::chrono_literals;

// An exchange of a request with this query text.
struct Query {
  // The request text has to be in place before the exchange is built over it. ex is declared after
  // req and res, so it is destroyed before the two objects it was made from.
  explicit Query(std::string query) {
    req.query = std::move(query);
    ex = std::make_unique<kernel::http::Exchange>(req, res, kernel::Context(),
                                                  std::make_shared<kernel::RequestValues>());
  }
  kernel::http::Request req;
  kernel::http::Response res;
  std::unique_ptr<kernel::http::Exchange> ex;
};

// Flattens a parse result into one string, so a single comparison covers both outcomes: "" for
// success, or "detail @ pointer" for a refusal. The checks inside are EXPECT because ASSERT needs
// a function that returns void.
template <class T>
std::string Refusal(const org::BaseParsed<T>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().status, "422");
  EXPECT_EQ(r.error().title, "Validation error");
  // The parsers leave both code fields empty.
  EXPECT_TRUE(r.error().code.empty() && r.error().error_code.empty());
  // A refusal without a source ends in a bare " @ ", so it cannot match a row that names a
  // pointer.
  return r.error().detail + " @ " + (r.error().source ? r.error().source->pointer : "");
}

TEST(BaseParsing, TheCategoryComesFromTheBodyThenTheFirstNonBlankQueryParameter) {
  // The pointer stays at category_type even when the bad value came in base_category, as in the
  // row "base_category=x".
  const std::string bad_query = "category_type/base_category must be one of: regular, hems @ /query/category_type";
  struct Case {
    std::string query;
    std::optional<std::string> body;
    // With no category at all, required falls back to "regular" while optional gives "". In the
    // other rows these two agree, and only resolved depends on the body.
    std::string required, optional, resolved;  // a value or the refusal
  } cases[] = {
      {"", std::nullopt, "regular", "", "regular"},
      {"category=HEMS-Base", std::nullopt, "hems", "hems", "hems"},
      {"base_category=x", std::nullopt, bad_query, bad_query, bad_query},
      {"category_type=hems&base_category=regular", std::nullopt, "hems", "hems", "hems"},
      {"category_type=%20&base_category=hems", std::nullopt, "hems", "hems", "hems"},
      {"category_type=hems", std::string(""), "hems", "hems", "regular"},
      {"category_type=x", std::string("hems_base"), bad_query, bad_query, "hems"},
      {"", std::string("boat"), "regular", "",
       "base_category must be one of: regular, hems @ /data/attributes/base_category"},
  };
  for (const auto& c : cases) {
    Query q(c.query);
    auto value = [](const org::BaseParsed<std::string>& r) { return r ? *r : Refusal(r); };
    EXPECT_EQ(value(org::parseBaseCategoryTypeQuery(*q.ex)), c.required) << c.query;
    EXPECT_EQ(value(org::parseOptionalBaseCategoryTypeQuery(*q.ex)), c.optional) << c.query;
    // A body that is present wins outright. An empty one gives "regular" although the query says
    // hems, and "hems_base" gives hems although the query value x would be refused on its own.
    // Only an absent body lets the query decide, and a bad body value is refused at the pointer
    // passed in here.
    EXPECT_EQ(value(org::resolveBaseCategoryType(*q.ex, c.body, "/data/attributes/base_category")), c.resolved)
        << c.query;
  }
}

// The order is the row's category key, then the given text, then "regular". A null row is allowed,
// and unknown text ends at "regular" instead of a refusal.
TEST(BaseParsing, TheRowsLoadedCategoryDecidesThenTheGivenText) {
  org::Base row;
  EXPECT_EQ(org::baseCategoryFromRowOrType(&row, "hems"), "hems");
  EXPECT_EQ(org::baseCategoryFromRowOrType(nullptr, "nonsense"), "regular");
  // The key is trimmed and lowercased, and the conflicting text "regular" shows that the row wins.
  row.base_category = org::BaseCategory{.key = " HEMS "};
  EXPECT_EQ(org::baseCategoryFromRowOrType(&row, "regular"), "hems");
  // An empty key counts as no category. The text is "hems" here so that falling back to it can be
  // told from the default "regular".
  row.base_category->key = "";
  EXPECT_EQ(org::baseCategoryFromRowOrType(&row, "hems"), "hems");
}

// There are three outcomes: absent or blank gives no value, a known word in either case or a digit
// gives a bool, and other text such as "yes" is refused.
TEST(BaseParsing, TheDULFlag) {
  struct Case {
    std::string query;
    std::optional<bool> value;
    bool refused;
  } cases[] = {{"", std::nullopt, false},      {"dul=%20", std::nullopt, false}, {"dul=TRUE", true, false},
               {"dul=1", true, false},         {"dul=0", false, false},          {"dul=False", false, false},
               {"dul=yes", std::nullopt, true}};
  for (const auto& c : cases) {
    Query q(c.query);
    auto got = org::parseOptionalBoolQueryParam(*q.ex, "dul");
    if (c.refused) {
      EXPECT_EQ(Refusal(got), "dul must be true or false @ /query/dul") << c.query;
    } else {
      // This tests only that parsing succeeded. The result holds an optional bool, so "dul=0"
      // passes here and is then compared as false below.
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, c.value) << c.query;
    }
  }
}

// Absent and blank text succeed without a clock. A one-digit hour is accepted with seconds
// ("6:00:00") but not without ("6:00"). A fraction after a dot or comma is dropped, so
// 23:59:59.250 becomes 23:59:59, yet a dot with no digit behind it is refused.
TEST(BaseParsing, ClockTimes) {
  const std::string bad = "time must be HH:MM or HH:MM:SS @ /p";
  struct Case {
    std::optional<std::string> text;
    std::optional<ClockTime> clock;
    std::string refusal;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"06:00", 6h, ""},
      {"6:00:00", 6h, ""},
      {" 23:59:59.250 ", 23h + 59min + 59s, ""},
      {"07:30:15,5", 7h + 30min + 15s, ""},
      {"6:00", std::nullopt, bad},
      {"24:00", std::nullopt, bad},
      {"06:00pm", std::nullopt, bad},
      {"06:60", std::nullopt, bad},
      {"06:00:00.", std::nullopt, bad},
      {"06:00:00 x", std::nullopt, bad},
  };
  for (const auto& c : cases) {
    auto got = org::parseOptionalClock(c.text, "/p");
    EXPECT_EQ(Refusal(got), c.refusal) << c.text.value_or("(absent)");
    if (got) {
      EXPECT_EQ(*got, c.clock) << c.text.value_or("(absent)");
    }
  }
  // Output is cut to hours and minutes, so the 7 seconds vanish.
  EXPECT_EQ(org::clockStringOrEmpty(6h + 5min + 7s), "06:05");
  EXPECT_EQ(org::clockStringOrEmpty(std::nullopt), "");
  EXPECT_EQ(org::normalizeBaseShiftDisplay(" 21:00:00 "), "21:00");
  // Text that is not a clock comes back unchanged, where the parser above would refuse it.
  EXPECT_EQ(org::normalizeBaseShiftDisplay("late"), "late");
}

// A token needs a two-digit hour, so "7:30" is passed over and "19:00" is the only one found. In
// the three-clock text the third, 23:00, is left out.
TEST(BaseParsing, ShiftTokensAndRanges) {
  EXPECT_EQ(org::extractBaseShiftClockTokens("06:00-21:00"), (std::vector<std::string>{"06:00", "21:00"}));
  EXPECT_EQ(org::extractBaseShiftClockTokens("06:00:00 - 21:00:00 - 23:00"),
            (std::vector<std::string>{"06:00:00", "21:00:00"}));
  EXPECT_EQ(org::extractBaseShiftClockTokens("from 7:30 to 19:00"), (std::vector<std::string>{"19:00"}));

  const std::string no_range =
      "default_shift_time must contain HH:MM or HH:MM:SS range @ /data/attributes/default_shift_time";
  // Explicit start and end take precedence, and the combined text fills an absent side. With start
  // "07:00" and "06:00-21:00" the range is 7h to 21h. A lone token serves as both ends, so "12:00"
  // gives 12h to 12h. Blank combined text is no error, but text without a clock is.
  struct Case {
    std::optional<std::string> start, end, combined;
    std::optional<ClockTime> from, to;
    std::string refusal;
  } cases[] = {
      {std::nullopt, std::nullopt, "06:00-21:00", 6h, 21h, ""},
      {std::nullopt, std::nullopt, "06:00:00 - 21:00:00", 6h, 21h, ""},
      {std::nullopt, std::nullopt, "12:00", 12h, 12h, ""},
      {std::nullopt, std::nullopt, "from 7:30 to 19:00", 19h, 19h, ""},
      {std::nullopt, std::nullopt, "morning", std::nullopt, std::nullopt, no_range},
      {"07:00", std::nullopt, "06:00-21:00", 7h, 21h, ""},
      // A start sent blank stays without a clock: the combined text fills
      // only what is absent.
      {"", std::nullopt, "06:00-21:00", std::nullopt, 21h, ""},
      {std::nullopt, "25:00", "06:00-21:00", std::nullopt, std::nullopt,
       "time must be HH:MM or HH:MM:SS @ /data/attributes/default_shift_end"},
      {std::nullopt, std::nullopt, "   ", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = org::parseBaseShiftRange(c.start, c.end, c.combined);
    const std::string label = c.start.value_or("-") + "|" + c.end.value_or("-") + "|" + c.combined.value_or("-");
    EXPECT_EQ(Refusal(got), c.refusal) << label;
    // A refused row has no range to read, so its from and to are not compared.
    if (!got) continue;
    EXPECT_EQ(got->start, c.from) << label;
    EXPECT_EQ(got->end, c.to) << label;
  }
}

// The two ids differ only in their last digit. Blank entries are skipped, padding is trimmed and
// repeats are dropped, keeping first-seen order: "", b, a, b becomes b, a.
TEST(BaseParsing, IdListsAndClearableIds) {
  const std::string a = "018f3abc-def0-7abc-9def-0123456789ab", b = "018f3abc-def0-7abc-9def-0123456789ac";
  auto ids = org::parseUUIDList({"", b, " " + a + " ", b}, "/list");
  ASSERT_TRUE(ids);
  EXPECT_EQ(org::uuidListToStrings(*ids), (std::vector<std::string>{b, a}));
  // Two bad entries still give one refusal, and its detail does not say which entry failed.
  EXPECT_EQ(Refusal(org::parseUUIDList({a, "abc", "x"}, "/list")), "value is invalid UUID @ /list");
  auto none = org::parseUUIDList({}, "/list");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Blank text succeeds with an empty id, which tells a request to clear apart from a malformed
  // id.
  auto cleared = org::parseUUIDOrClear("  ", "/p");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->Empty());
  auto parsed = org::parseUUIDOrClear(a, "/p");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ToString(), a);
  EXPECT_EQ(Refusal(org::parseUUIDOrClear("x", "/p")), "invalid UUID @ /p");
}

}  // namespace

namespace {

// Status is weighed first: "Create failed" maps to its own code under 400 but to the internal
// error under 500. Under 400 the title decides, ignoring case and padding, and an unlisted title
// falls to the payload code, whose number starts with 422. Under 422 the detail decides, and
// merely mentioning file_uuid is not enough for the UUID code.
TEST(BaseErrorCodes, TheFirstMatchingRowOverTitleAndDetail) {
  struct Case {
    int status;
    std::string title, detail, code, error_code;
  } cases[] = {
      {400, "Invalid JSON", "json: syntax error", "BASE_INVALID_JSON", "4001604"},
      {400, " CREATE FAILED ", "x", "BASE_CREATE_FAILED", "4001609"},
      {400, "Update failed", "file manager service is not configured", "BASE_UPDATE_FAILED", "4001610"},
      {400, "Delete failed", "x", "BASE_DELETE_FAILED", "4001611"},
      {400, "List failed", "x", "BASE_LIST_FAILED", "4001612"},
      {400, "Bad Request", "x", "BASE_INVALID_PAYLOAD", "4221603"},
      {404, "Anything", "x", "BASE_NOT_FOUND", "4041601"},
      {422, "Validation error", "one or more contact ids not found", "BASE_INVALID_CONTACT_IDS", "4221613"},
      {422, "Validation error", "file_uuid is invalid UUID", "BASE_INVALID_UUID", "4221605"},
      {422, "Validation error", "cannot resolve attachment from file_uuid", "BASE_INVALID_PAYLOAD", "4221603"},
      {422, "Validation error", "default_shift_time must contain HH:MM or HH:MM:SS range", "BASE_INVALID_TIME",
       "4221614"},
      {500, "Create failed", "base service is not configured", "INTERNAL_SERVER_ERROR", "5000005"},
      {409, "Conflict", "x", "INTERNAL_SERVER_ERROR", "5000005"},
  };
  for (const auto& c : cases) {
    auto got = org::inferBaseErrorCode(c.status, c.title, c.detail);
    EXPECT_EQ(got.code, c.code) << c.status << " " << c.title << " " << c.detail;
    EXPECT_EQ(got.error_code, c.error_code) << c.status << " " << c.title << " " << c.detail;
  }
}

}  // namespace
