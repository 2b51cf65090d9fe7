/*
 * Fixes the exact bytes that Encode writes for Boost.JSON values. Strings are encoded in both
 * styles, Answer being the default and Log the one passed explicitly. Numbers, member order and
 * keys are checked in the default style only.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kernel/json.hpp"

namespace {

using kernel::json::Encode;
using kernel::json::Style;

// One input with its expected text in each style, so every row also shows whether the styles
// differ.
struct StringCase {
  const char* name;
  std::string in;
  std::string answer;  // Style::Answer
  std::string log;     // Style::Log
};

TEST(JsonEncode, EscapesTextByteExactly) {
  const StringCase cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"html", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")", R"("<b>&</b>")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"backspace formfeed", "\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
      {"del stays", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"valid multibyte", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x9a\x81", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x9a\x81\"",
       "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x9a\x81\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"above max", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(boost::json::value(c.in)), c.answer) << c.name;
    EXPECT_EQ(Encode(boost::json::value(c.in), Style::Log), c.log) << c.name;
  }
}

TEST(JsonEncode, WritesNumbersAsTheStandardEncoder) {
  // Plain decimals run from 0.000001 up to below 1e21; outside that an exponent is used, without
  // zero padding. Whole doubles lose their fraction, and negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-300, "-2.5e-300"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Encode(boost::json::value(d)), want) << d;
  EXPECT_EQ(Encode(boost::json::value(std::int64_t{-42})), "-42");
  // The largest unsigned 64-bit value fits neither int64 nor a double exactly, so it must be
  // written as unsigned.
  EXPECT_EQ(Encode(boost::json::value(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

TEST(JsonEncode, KeepsMemberOrderAndEscapesKeys) {
  // Inserted out of alphabetical order, so a sorting encoder would be noticed.
  boost::json::object o;
  o["z"] = 1;
  o["a"] = boost::json::array{true, nullptr, "x"};
  o["<k>"] = boost::json::object{};
  EXPECT_EQ(Encode(o), R"({"z":1,"a":[true,null,"x"],"\u003ck\u003e":{}})");
  EXPECT_EQ(Encode(boost::json::array{}), "[]");
}

}  // namespace
