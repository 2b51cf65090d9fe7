/*
 * Checks the logger from its textual settings down to the bytes of each record. New takes a level,
 * a format and a sink; the tests pass a CaptureSink and then inspect its lines. SplitTime takes
 * the changing timestamp off the front so that the rest of a line can be compared exactly. The
 * last test swaps the process-wide default logger and has to set it back.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "kernel/log.hpp"
#include "support/log_capture.hpp"

namespace {

using kernel::log::Attr;
using kernel::log::Format;
using kernel::log::Level;

using testenv::CaptureSink;

// Splits "time=<t> rest" or {"time":"<t>",rest} into the time text and the rest.
std::pair<std::string, std::string> SplitTime(const std::string& line, bool json) {
  std::string prefix = json ? "{\"time\":\"" : "time=";
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // does not search the line.
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  auto end = line.find(json ? '"' : ' ', prefix.size());
  // Skips the delimiter as well: the rest of a JSON line then starts with a comma, and the rest of
  // a text line with level=.
  return {line.substr(prefix.size(), end - prefix.size()), line.substr(end + 1)};
}

TEST(Logger, ParsesLevelsAndFormats) {
  // Case and surrounding spaces are ignored. Unknown or empty text is no error but falls back to
  // Info, as formats below fall back to JSON.
  const std::pair<const char*, Level> levels[] = {
      {"debug", Level::Debug}, {" WARNING ", Level::Warn}, {"warn", Level::Warn}, {"Error", Level::Error},
      {"info", Level::Info},   {"verbose", Level::Info},   {"", Level::Info},
  };
  for (const auto& [text, want] : levels) EXPECT_EQ(kernel::log::ParseLevel(text), want) << text;
  EXPECT_EQ(kernel::log::ParseFormat("TEXT"), Format::Text);
  EXPECT_EQ(kernel::log::ParseFormat(" text\n"), Format::Text);
  EXPECT_EQ(kernel::log::ParseFormat(""), Format::JSON);
  EXPECT_EQ(kernel::log::ParseFormat("logfmt"), Format::JSON);
}

TEST(Logger, DropsRecordsBelowTheLevel) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = kernel::log::New(" WARNING ", "TEXT", sink);
  EXPECT_EQ(logger.format(), Format::Text);
  logger.Info("dropped");
  logger.Debug("dropped");
  logger.Warn("kept");
  logger.Error("kept too");
  // Has to stop the test on a mismatch, because the next lines index into the vector.
  ASSERT_EQ(sink->lines.size(), 2u);
  // The newline in the searched text shows that nothing follows the message when no attributes are
  // given.
  EXPECT_NE(sink->lines[0].find(" level=WARN msg=kept\n"), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[1].find(" level=ERROR msg=\"kept too\"\n"), std::string::npos) << sink->lines[1];
}

TEST(Logger, WritesJSONRecords) {
  auto sink = std::make_shared<CaptureSink>();
  // With returns a logger that carries the attribute, and the carried ones are written before
  // those of the call.
  auto logger = kernel::log::New("debug", "json", sink).With({{"component", "api"}});
  // The key n is given twice and both are written in order, not merged. Durations come out as
  // nanoseconds, so 1500 ms is 1500000000, and an error as its message.
  logger.Debug("a <b> & \"c\"", {{"n", 3},
                                 {"u", 7u},
                                 {"d", std::chrono::milliseconds(1500)},
                                 {"err", kernel::Error("boom")},
                                 {"ok", true},
                                 {"none", nullptr},
                                 {"f", 1.5},
                                 {"n", "again"}});
  ASSERT_EQ(sink->lines.size(), 1u);
  auto [time, rest] = SplitTime(sink->lines[0], true);
  // The fraction is optional here, with up to nine digits, while text records below must have
  // exactly three.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << time;
  EXPECT_EQ(rest, R"(,"level":"DEBUG","msg":"a <b> & \"c\"","component":"api","n":3,"u":7,"d":1500000000,"err":"boom",)"
                  R"("ok":true,"none":null,"f":1.5,"n":"again"})"
                  "\n");
}

TEST(Logger, WritesTextRecordsWithQuoting) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = kernel::log::New("info", "text", sink).With({{"component", "api"}});
  // A value is quoted when it is empty or contains a space, =, a quote, a tab, a non-breaking
  // space or invalid UTF-8. A backslash alone or ordinary non-ASCII letters do not cause quoting.
  // The nbsp literal is split because \xa0b would otherwise be read as one hex escape.
  logger.Info("request done", {{"path", "/a"},
                               {"query", "x=1"},
                               {"empty", ""},
                               {"quote", "say \"hi\""},
                               {"backslash", "a\\b"},
                               {"tab", "a\tb"},
                               {"bad", "\xff"},
                               {"umlaut", "gr\xc3\xbc\xc3\x9f"},
                               {"nbsp",
                                "a\xc2\xa0"
                                "b"},
                               {"took", std::chrono::milliseconds(1500)},
                               {"short", std::chrono::microseconds(250)},
                               {"err", kernel::Error("dial failed")},
                               {"f", 2.5},
                               {"big", 1e7},
                               {"none", nullptr}});
  ASSERT_EQ(sink->lines.size(), 1u);
  auto [time, rest] = SplitTime(sink->lines[0], false);
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))"))) << time;
  // Text durations use units, 1.5s and 250µs, unlike the nanosecond numbers in JSON.
  EXPECT_EQ(rest,
            "level=INFO msg=\"request done\" component=api path=/a query=\"x=1\" empty=\"\" "
            "quote=\"say \\\"hi\\\"\" backslash=a\\b tab=\"a\\tb\" bad=\"\\xff\" umlaut=gr\xc3\xbc\xc3\x9f "
            "nbsp=\"a\xc2\xa0"
            "b\" took=1.5s short=250\xc2\xb5s err=\"dial failed\" f=2.5 big=1e+07 none=<nil>\n");
}

TEST(Logger, ConcurrentRecordsStayWholeLines) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = kernel::log::New("info", "json", sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied, since the loop variable changes while the thread runs; the
    // logger is shared on purpose.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 100; ++i) logger.Info("tick", {{"t", t}, {"i", i}});
    });
  }
  // The captured lines are read without a lock below, so every writer must be done first.
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink->lines.size(), 400u);
  for (const auto& l : sink->lines) {
    // A newline at the end and no other one means that no two records were mixed or joined.
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  }
}

TEST(Logger, DefaultCanBeReplaced) {
  auto sink = std::make_shared<CaptureSink>();
  // Taken before the swap, to show that a reference handed out earlier outlives the replacement.
  const auto& before = kernel::log::Default();
  kernel::log::SetDefault(kernel::log::New("error", "json", sink));
  before.level();  // still a valid reference
  kernel::log::Default().Warn("dropped");
  kernel::log::Default().Error("kept");
  EXPECT_EQ(sink->lines.size(), 1u);
  // Puts a default-constructed logger back, so that later tests do not write into this sink.
  kernel::log::SetDefault(kernel::log::Logger());
}

}  // namespace
