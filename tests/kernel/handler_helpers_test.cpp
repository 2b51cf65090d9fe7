/*
 * Checks the helpers that turn stored values into answer text and request text into values: ids to
 * user names, instants to dates, text to ids and integers, page numbers to row ranges. The name
 * tests wire a fake getter into a slot shared by the whole process, then ask for names through
 * contexts that carry a failure record. A failed lookup has to show up both in the returned error
 * and in that record. The other tests are mostly tables that lean on the ends of the integer and
 * calendar ranges.
 */
#include "kernel/handler_helpers.hpp"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "kernel/database_error.hpp"
#include "kernel/dependency.hpp"
#include "kernel/id.hpp"
#include "kernel/timezone.hpp"
#include "kernel/userctx.hpp"

namespace {

namespace handlers = kernel::handlers;
using kernel::Id;
using kernel::jsonapi::ErrorObject;
using kernel::jsonapi::ErrorSource;

// The members of an error object as one text, for comparisons and messages.
std::string Show(const std::optional<ErrorObject>& e) {
  // An absent error must differ from one with empty members, which would print as "|||||<no
  // source>".
  if (!e) return "<none>";
  return e->status + "|" + e->code + "|" + e->error_code + "|" + e->title + "|" + e->detail + "|" +
         (e->source ? e->source->pointer : "<no source>");
}

std::string Show(const std::vector<ErrorObject>& errors) {
  std::string out;
  // Each element converts to an optional and so takes the overload above. The closing semicolon
  // keeps the number of errors visible.
  for (const auto& e : errors) out += Show(e) + ";";
  return out;
}

const char* const kText = "018f3abc-def0-7abc-9def-0123456789ab";
// Parsed during start-up, where value() would throw on a malformed text before a test could run.
const Id kID = Id::Parse(kText).value();

TEST(HandlerHelpers, ActorUserIDTakesOnlyAnId) {
  kernel::RequestValues values;
  EXPECT_TRUE(handlers::ActorUserID(values).Empty());
  values.Set("user_id", kID);
  EXPECT_EQ(handlers::ActorUserID(values), kID);
  // These are the id's own bytes under another type, so an empty answer shows that the stored type
  // decides, not the content.
  values.Set("user_id", std::vector<std::uint8_t>(kID.Data().begin(), kID.Data().end()));
  EXPECT_TRUE(handlers::ActorUserID(values).Empty());
  values.Set("user_id", std::string(kText));
  EXPECT_TRUE(handlers::ActorUserID(values).Empty());
}

// Answers "(Unknown)" for every id, as the user name cache does for ids
// without a user row.
class UnknownNames : public kernel::userctx::UserNameGetter {
 public:
  kernel::Result<std::string> GetLastName(const kernel::Context&, const Id&) override {
    return std::string("(Unknown)");
  }
};

class HandlerHelpersNames : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a getter wired by one test cannot leak into the next,
  // such as the one that expects none.
  void TearDown() override { kernel::userctx::WireUserNameGetter(nullptr); }
};

TEST_F(HandlerHelpersNames, IDTextsWithoutLookup) {
  const auto ctx = kernel::Context::Background();
  EXPECT_EQ(handlers::AuthorText(ctx, Id()).value(), "");
  EXPECT_EQ(handlers::AuthorText(ctx, kID).value(), kText) << "no getter: the id's text";
  EXPECT_EQ(handlers::IDString(Id()), "");
  EXPECT_EQ(handlers::IDString(kID), kText);
}

TEST_F(HandlerHelpersNames, IDTextsWithLookup) {
  kernel::userctx::WireUserNameGetter(std::make_shared<UnknownNames>());
  const auto ctx = kernel::Context::Background();
  // The wired getter would say "(Unknown)" for this id too, so the empty text shows that its
  // answer is not used for an empty id.
  EXPECT_EQ(handlers::AuthorText(ctx, Id()).value(), "");
  EXPECT_EQ(handlers::AuthorText(ctx, kID).value(), "(Unknown)");
  EXPECT_EQ(handlers::IDString(kID), kText) << "idString never looks names up";
}

// A user store that can fail: names from a map, or, when failing, the
// failure the data layer gives for a lost connection, noted in the asking
// context's record as the data layer notes it. It keeps what it was asked
// and whether the asking context was done.
class StoreNames : public kernel::userctx::UserNameGetter, public kernel::userctx::UserNamesGetter {
 public:
  explicit StoreNames(std::map<Id, std::string> names) : names_(std::move(names)) {}

  kernel::Result<std::string> GetLastName(const kernel::Context& ctx, const Id& id) override {
    // Goes through the batch method with a one-element view, so single lookups share its counting
    // and its failure switch. An id without a name gives an empty string, not an error.
    auto names = GetDisplayNames(ctx, std::span<const Id>(&id, 1));
    if (!names) return std::unexpected(names.error());
    return names->contains(id) ? names->at(id) : std::string();
  }
  kernel::Result<std::unordered_map<Id, std::string>> GetDisplayNames(const kernel::Context& ctx,
                                                                      std::span<const Id> ids) override {
    // Counts calls, not ids. The list below keeps repeats as they come, so a test can see whether
    // the caller removed duplicates.
    ++lookups;
    asked.insert(asked.end(), ids.begin(), ids.end());
    // Once set it stays set, so one call made under a finished context is enough to show.
    asked_done = asked_done || ctx.Done();
    if (failing) {
      kernel::Error err(std::make_shared<kernel::DatabaseError>(2013, "HY000", "Lost connection to server"));
      // The failure travels two ways: the caller gets the error, and the context's record keeps it
      // for whoever inspects the request later.
      kernel::dependency::NoteError(ctx, err);
      return std::unexpected(err);
    }
    std::unordered_map<Id, std::string> out;
    for (const Id& id : ids) {
      // Ids without a name are left out of the result, so the caller has to cope with missing
      // keys.
      if (auto it = names_.find(id); it != names_.end()) out.emplace(id, it->second);
    }
    return out;
  }

  bool failing = false;
  int lookups = 0;
  std::vector<Id> asked;
  bool asked_done = false;

 private:
  std::map<Id, std::string> names_;
};

// A request's context as the server makes it: its failure record, and
// cancelled, as when the client has hung up.
kernel::Context HungUpRequest() {
  auto source = std::make_shared<kernel::CancelSource>();
  source->Cancel();
  // The record is attached first and the cancellable context is derived from it. The tests read
  // the record through the derived context, so it must stay reachable there.
  return kernel::dependency::WithRecord(kernel::Context::Background()).WithCancel(source);
}

TEST_F(HandlerHelpersNames, AFailedLookupFailsTheAnswerAndIsNotedForTheRequest) {
  const Id other = Id::Parse("018f3abc-def0-7abc-9def-0123456789ac").value();
  auto store = std::make_shared<StoreNames>(std::map<Id, std::string>{{kID, "Ann Lee"}});
  kernel::userctx::WireUserNameGetter(store);
  // Switched on through the test's own pointer after wiring; the wired getter is the same object.
  store->failing = true;

  const auto one = HungUpRequest();
  auto text = handlers::AuthorText(one, kID);
  ASSERT_FALSE(text.has_value()) << "a failed lookup must not show the id's text: " << *text;
  EXPECT_TRUE(kernel::dependency::HoldsDependencyFailure(text.error()));
  EXPECT_EQ(kernel::dependency::RecordOf(one)->Worst(), kernel::dependency::Failure::kUnavailable);

  // A fresh request, so the failure noted by the single lookup above cannot satisfy the check on
  // this one.
  const auto many = HungUpRequest();
  const std::vector<Id> ids = {kID, other, Id(), kID};
  auto names = handlers::UUIDStringsOrEmpty::LookUp(many, ids);
  ASSERT_FALSE(names.has_value()) << "a failed lookup must not give a page of id texts";
  EXPECT_EQ(kernel::dependency::RecordOf(many)->Worst(), kernel::dependency::Failure::kUnavailable);
  // The request's context was cancelled from the start, so the store must have been asked under a
  // context without that cancellation. The checks on the record show that this context still leads
  // to the same record.
  EXPECT_FALSE(store->asked_done) << "a client that hung up must not cut the lookup short";

  // The empty id needs no lookup, so nothing can fail.
  EXPECT_EQ(handlers::AuthorText(one, Id()).value(), "");
  // The store is still failing, so a list holding just the empty id succeeds only if no lookup is
  // made.
  EXPECT_TRUE(handlers::UUIDStringsOrEmpty::LookUp(one, std::vector<Id>{Id()}).has_value());
}

TEST_F(HandlerHelpersNames, OneLookupForEveryIdAsked) {
  const Id other = Id::Parse("018f3abc-def0-7abc-9def-0123456789ac").value();
  // A well-formed id that the store does not know, unlike not_asked, which is never passed to
  // LookUp.
  const Id nameless = Id::Parse("018f3abc-def0-7abc-9def-0123456789ad").value();
  const Id not_asked = Id::Parse("018f3abc-def0-7abc-9def-0123456789ae").value();
  auto store = std::make_shared<StoreNames>(std::map<Id, std::string>{{kID, "Ann Lee"}, {other, "Bo"}});
  kernel::userctx::WireUserNameGetter(store);

  // Five entries but three distinct non-empty ids: kID occurs twice and the last entry is empty.
  const std::vector<Id> ids = {kID, other, nameless, kID, Id()};
  auto names = handlers::UUIDStringsOrEmpty::LookUp(HungUpRequest(), ids);
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(store->lookups, 1);
  EXPECT_EQ(store->asked.size(), 3u) << "each id once, the empty id not at all";
  EXPECT_EQ(names->Of(kID), "Ann Lee");
  EXPECT_EQ(names->Of(other), "Bo");
  EXPECT_EQ(names->Of(nameless), nameless.ToString()) << "a user without a name shows the id";
  // Of falls back to the id's text, while NameOf reports the missing name as empty, so a caller
  // can tell the two cases apart.
  EXPECT_EQ(names->NameOf(nameless), "");
  EXPECT_EQ(names->Of(Id()), "");
  // An id the answer did not ask for is never looked up behind its back.
  EXPECT_EQ(names->Of(not_asked), not_asked.ToString());
  EXPECT_EQ(store->lookups, 1);
}

TEST(HandlerHelpers, TimeStringOrEmpty) {
  using namespace std::chrono;
  EXPECT_EQ(handlers::TimeStringOrEmpty(std::nullopt), "");
  // A default-made instant counts as not set, just like nullopt, and does not print as a date.
  EXPECT_EQ(handlers::TimeStringOrEmpty(kernel::Instant{}), "");
  // 2024-03-09 03:04:05.789 at +02:00 is 01:04:05.789 UTC.
  auto local = sys_days{2024y / March / 9} + 3h + 4min + 5s + 789ms;
  EXPECT_EQ(handlers::TimeStringOrEmpty(local - 2h), "2024-03-09T01:04:05Z");
  auto before_epoch = sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms;
  // This instant is half a second before the epoch. Cutting toward zero would give
  // 1970-01-01T00:00:00Z, so seconds have to be floored.
  EXPECT_EQ(handlers::TimeStringOrEmpty(before_epoch), "1969-12-31T23:59:59Z");
  // The years a nanosecond clock cannot count are written as they are.
  EXPECT_EQ(handlers::TimeStringOrEmpty(sys_days{1000y / January / 1}), "1000-01-01T00:00:00Z");
  // The fraction is dropped, not rounded: rounding .999 up would carry into the year 10000.
  EXPECT_EQ(handlers::TimeStringOrEmpty(sys_days{9999y / December / 31} + 23h + 59min + 59s + 999ms),
            "9999-12-31T23:59:59Z");
}

TEST(HandlerHelpers, DottedDateAndClockMinutes) {
  using namespace std::chrono;
  struct Case {
    kernel::Instant at;
    std::string date, clock;
  };
  // Seconds are floored away, never rounded, so 03:04:59.999 stays 03:04. The 1969 row lies 1799
  // seconds before the epoch: dividing by 60 toward zero gives -29 minutes and 23:31, flooring
  // gives -30 and the expected 23:30.
  const Case cases[] = {
      {sys_days{2024y / March / 9} + 3h + 4min + 59s + 999ms, "09.03.2024", "03:04"},
      {sys_days{2024y / December / 31} + 23h + 59min + 59s, "31.12.2024", "23:59"},
      {sys_days{2025y / January / 1}, "01.01.2025", "00:00"},
      // Before the epoch the day and the minute still count down from midnight.
      {sys_days{1969y / December / 31} + 23h + 30min + 1s, "31.12.1969", "23:30"},
      {sys_days{1500y / January / 1} + 12h + 7min, "01.01.1500", "12:07"},
      {sys_days{9999y / December / 31} + 23h + 59min, "31.12.9999", "23:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::DottedDate(c.at), c.date);
    EXPECT_EQ(handlers::ClockMinutes(c.at), c.clock);
  }
}

TEST(HandlerHelpers, ParseOptionalUUID) {
  const ErrorObject invalid{"422", "", "", "Validation error", "invalid UUID", ErrorSource{"/data/attributes/base_id"}};
  struct Case {
    std::optional<std::string> text;
    Id id;
    std::optional<ErrorObject> error;
  };
  // Absent, empty and blank text all mean that no id was given, which is not an error. Surrounding
  // blanks are trimmed before parsing. The last row has the right length but holds a "g", so a
  // length check alone would let it through.
  const Case cases[] = {
      {std::nullopt, Id(), std::nullopt},
      {"", Id(), std::nullopt},
      {"  \t", Id(), std::nullopt},
      {kText, kID, std::nullopt},
      {std::string(" ") + kText + "\n", kID, std::nullopt},
      {"not-a-uuid", Id(), invalid},
      {"018g3abc-def0-7abc-9def-0123456789ab", Id(), invalid},
  };
  for (const auto& c : cases) {
    // Both halves are checked because a refusal must also leave the id empty. The pointer is the
    // caller's and comes back as the error's source.
    auto [id, error] = handlers::ParseOptionalUUID(c.text, "/data/attributes/base_id");
    EXPECT_EQ(id, c.id) << c.text.value_or("<absent>");
    EXPECT_EQ(Show(error), Show(c.error)) << c.text.value_or("<absent>");
  }
}

TEST(HandlerHelpers, ParseNullableUUID) {
  EXPECT_TRUE(handlers::ParseNullableUUID("").value().Empty());
  EXPECT_TRUE(handlers::ParseNullableUUID("  ").value().Empty());
  EXPECT_EQ(handlers::ParseNullableUUID(std::string(" ") + kText).value(), kID);
  auto bad = handlers::ParseNullableUUID("abc");
  ASSERT_FALSE(bad.has_value());
  // Here the failure is a plain error with the parser's text, not an error object with a pointer.
  EXPECT_EQ(bad.error().Message(), "invalid uuid string length");
}

TEST(HandlerHelpers, ParseIntDefault) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // No row parses to 10, so a 10 always means the default was used. The whole text has to be a
  // number: blanks are not trimmed, unlike in the id helpers. A value past the 64-bit range also
  // falls back to the default instead of being clamped to the nearest limit.
  const Case cases[] = {
      {"", 10},
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {" 7", 10},
      {"7 ", 10},
      {"+", 10},
      {"-", 10},
      {"+-3", 10},
      {"--3", 10},
      {"0x10", 10},
      {"1.5", 10},
      {"abc", 10},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 10},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::ParseIntDefault(c.text, 10), c.want) << '"' << c.text << '"';
  }
}

TEST(HandlerHelpers, PageOffsetNeverOverflows) {
  struct Case {
    std::int64_t page, size, max, want;
  };
  // The offset is (page - 1) * size, with pages below 1 taken as the first and results above max
  // replaced by max. With the INT32_MAX limit, page 21474838 would start at 2147483700, which is
  // too large, while page 21474837 starts at 2147483600 and fits.
  const Case cases[] = {
      {1, 20, INT64_MAX, 0},
      {3, 20, INT64_MAX, 40},
      {0, 20, INT64_MAX, 0},
      {-5, 20, INT64_MAX, 0},
      {INT64_MAX, 1, INT64_MAX, INT64_MAX - 1},
      {INT64_MAX, 100, INT64_MAX, INT64_MAX},           // past every row
      {1152921504606846977, 16, INT64_MAX, INT64_MAX},  // exactly 2^64: wraps to 0 when unchecked
      {INT64_MAX / 100 + 1, 100, INT64_MAX, INT64_MAX / 100 * 100},
      {21474838, 100, INT32_MAX, INT32_MAX},  // an int offset
      {21474837, 100, INT32_MAX, 2147483600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::PageOffset(c.page, c.size, c.max), c.want) << c.page << " x " << c.size;
  }
}

TEST(HandlerHelpers, PageHoldingAndRowsOfPageNeverOverflow) {
  struct Holding {
    std::int64_t offset, size, want;
  };
  // The page is offset / size + 1, so row 19 is still on page 1 and row 20 opens page 2. A
  // negative offset or a zero size gives page 1, which also avoids dividing by zero.
  const Holding holding[] = {
      {0, 20, 1},
      {19, 20, 1},
      {20, 20, 2},
      {-1, 20, 1},
      {5, 0, 1},
      {INT64_MAX, 1, INT64_MAX},  // one past INT64_MAX / 1 would wrap
      {INT64_MAX, 100, INT64_MAX / 100 + 1},
  };
  for (const auto& c : holding) {
    EXPECT_EQ(handlers::PageHolding(c.offset, c.size), c.want) << c.offset << " / " << c.size;
  }

  struct Rows {
    std::int64_t offset, size;
    std::size_t total, begin, end;
  };
  // The range is half-open and clipped to the total: offset 40 with size 20 of 45 rows gives 40 to
  // 45. An offset at or past the end gives an empty range at the total. With both inputs at
  // INT64_MAX, offset + size would overflow, so the end cannot come from a plain sum. The last row
  // feeds in a capped page offset, which must give no rows instead of wrapping to the first ones.
  const Rows rows[] = {
      {0, 20, 5, 0, 5},
      {20, 20, 45, 20, 40},
      {40, 20, 45, 40, 45},
      {45, 20, 45, 45, 45},
      {-3, 2, 5, 0, 2},
      {0, 0, 5, 0, 0},
      {0, INT64_MAX, 5, 0, 5},
      {INT64_MAX, INT64_MAX, 5, 5, 5},
      {handlers::PageOffset(INT64_MAX, 100), 100, 7, 7, 7},
  };
  for (const auto& c : rows) {
    const auto got = handlers::RowsOfPage(c.offset, c.size, c.total);
    EXPECT_EQ(got.begin, c.begin) << c.offset << " + " << c.size << " of " << c.total;
    EXPECT_EQ(got.end, c.end) << c.offset << " + " << c.size << " of " << c.total;
  }
}

TEST(HandlerHelpers, TimezoneValidationError) {
  auto object = [](const char* detail) {
    return Show(std::vector<ErrorObject>{
        {"422", "", "", "Validation error", detail, ErrorSource{"/data/attributes/timezone"}}});
  };
  auto ShowTz = [](std::string_view pointer, const kernel::Error& err) {
    return Show(handlers::TimezoneValidationError(pointer, err));
  };
  // Real errors from Normalize are used because the helper recognises the empty case by identity,
  // through wrapping too, as the "update user" check shows. An error it does not recognise gets
  // the IANA text.
  auto empty = kernel::timezone::Normalize(" ").error();
  auto invalid = kernel::timezone::Normalize("Nowhere/City").error();
  EXPECT_EQ(ShowTz("/data/attributes/timezone", empty), object("timezone cannot be empty"));
  EXPECT_EQ(ShowTz("/data/attributes/timezone", kernel::Error::Wrap("update user", empty)),
            object("timezone cannot be empty"));
  EXPECT_EQ(ShowTz("/data/attributes/timezone", invalid), object("timezone must be a valid IANA timezone"));
  EXPECT_EQ(ShowTz("/data/attributes/timezone", kernel::Error("timezone is required")),
            object("timezone must be a valid IANA timezone"))
      << "a lookalike text is not the sentinel";
}

}  // namespace
