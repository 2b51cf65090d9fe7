// The shared body member readers: every JSON kind of member (and an absent
// one) against every reader, with the answer each gives.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "core/entity/body.hpp"
#include "core/entity/parts.hpp"

namespace {

namespace body = core::entity::body;
namespace json = boost::json;

// Turns a reader's result into one string, so a table column can hold a value, "null", "absent" or
// an error alike. The checks run from the outside in: the error first, because r-> needs a result
// that holds a member, then null and absent, because the last dereference needs a member that
// holds a value.
template <class T>
std::string Say(const kernel::Result<body::Member<T>>& r) {
  // The prefix comes from the error's identity, not its text. A refusal of some other kind would
  // read "other ..." and so match no row of the table below.
  if (!r) return (r.error().Is(body::ErrInvalidJSON()) ? "400 " : "other ") + r.error().Message();
  if (r->IsNull()) return "null";
  if (r->IsAbsent()) return "absent";
  std::ostringstream out;
  // The first star opens the result, the second the member. boolalpha prints booleans as true and
  // false, and the stream's default six significant digits turn 18446744073709551615 into
  // 1.84467e+19.
  out << std::boolalpha << **r;
  return out.str();
}

// Has no branch for null or absent: the object and list readers hand back a plain container, and
// the table expects an empty one, "{}" or "[]", in both cases.
template <class T>
std::string SayContainer(const kernel::Result<T>& r) {
  if (!r) return (r.error().Is(body::ErrInvalidJSON()) ? "400 " : "other ") + r.error().Message();
  return json::serialize(*r);
}

TEST(BodyReaders, EveryMemberKindAgainstEveryReader) {
  // The number members sit on the edges: huge is 2^64 - 1, which fits an unsigned 64-bit integer
  // but not a signed one, and 1e400 is correct JSON syntax though a double ends near 1.8e308.
  const json::object obj = json::parse(R"({"text": "x", "blank": "", "int": 5, "negative": -3,
      "huge": 18446744073709551615, "real": 1.5, "beyond": 1e400, "below": -1e400, "yes": true, "no": false, "object": {"a": 1},
      "array": [1], "nothing": null})")
                               .as_object();
  // One row per member: the string expected from each reader, then whether Present counts the
  // member as there.
  struct Case {
    const char* member;
    const char* text;
    const char* integer;
    const char* number;
    const char* boolean;
    const char* object;
    const char* list;
    bool present;
  };
  // "missing" is the one name that obj lacks. "blank" shows that an empty string is a value,
  // neither null nor absent, so its text is "" and present is true.
  const Case cases[] = {
      {"missing", "absent", "absent", "absent", "absent", "{}", "[]", false},
      {"nothing", "null", "null", "null", "null", "{}", "[]", false},
      {"text", "x", "400 p: expected an integer", "400 p: expected a number", "400 p: expected a boolean",
       "400 p: expected an object", "400 p: expected an array", true},
      {"blank", "", "400 p: expected an integer", "400 p: expected a number", "400 p: expected a boolean",
       "400 p: expected an object", "400 p: expected an array", true},
      {"int", "400 p: expected a string", "5", "5", "400 p: expected a boolean", "400 p: expected an object",
       "400 p: expected an array", true},
      {"negative", "400 p: expected a string", "-3", "-3", "400 p: expected a boolean", "400 p: expected an object",
       "400 p: expected an array", true},
      {"huge", "400 p: expected a string", "400 p: expected an integer", "1.84467e+19", "400 p: expected a boolean",
       "400 p: expected an object", "400 p: expected an array", true},
      {"real", "400 p: expected a string", "400 p: expected an integer", "1.5", "400 p: expected a boolean",
       "400 p: expected an object", "400 p: expected an array", true},
      // Beyond a double's range: no infinity for the number reader.
      {"beyond", "400 p: expected a string", "400 p: expected an integer", "400 p: expected a number",
       "400 p: expected a boolean", "400 p: expected an object", "400 p: expected an array", true},
      {"below", "400 p: expected a string", "400 p: expected an integer", "400 p: expected a number",
       "400 p: expected a boolean", "400 p: expected an object", "400 p: expected an array", true},
      {"yes", "400 p: expected a string", "400 p: expected an integer", "400 p: expected a number", "true",
       "400 p: expected an object", "400 p: expected an array", true},
      {"no", "400 p: expected a string", "400 p: expected an integer", "400 p: expected a number", "false",
       "400 p: expected an object", "400 p: expected an array", true},
      {"object", "400 p: expected a string", "400 p: expected an integer", "400 p: expected a number",
       "400 p: expected a boolean", R"({"a":1})", "400 p: expected an array", true},
      {"array", "400 p: expected a string", "400 p: expected an integer", "400 p: expected a number",
       "400 p: expected a boolean", "400 p: expected an object", "[1]", true},
  };
  for (const auto& c : cases) {
    // The rows share the same expectations, so a failure would not say which member it was about
    // without this trace.
    SCOPED_TRACE(c.member);
    // The third argument is the name the reader puts in front of its message, hence "p: expected a
    // string".
    EXPECT_EQ(Say(body::Text(obj, c.member, "p")), c.text);
    EXPECT_EQ(Say(body::Integer(obj, c.member, "p")), c.integer);
    EXPECT_EQ(Say(body::Number(obj, c.member, "p")), c.number);
    EXPECT_EQ(Say(body::Boolean(obj, c.member, "p")), c.boolean);
    EXPECT_EQ(SayContainer(body::Object(obj, c.member, "p")), c.object);
    EXPECT_EQ(SayContainer(body::List(obj, c.member, "p")), c.list);
    EXPECT_EQ(body::Present(obj, c.member), c.present);
    // Present answers false for both a missing and a null member; StateOf is what tells the two
    // apart.
    const auto state = body::StateOf(obj, c.member);
    EXPECT_EQ(state, std::string_view(c.member) == "missing"   ? body::State::Absent
                     : std::string_view(c.member) == "nothing" ? body::State::Null
                                                               : body::State::Value);
  }
}

TEST(BodyReaders, ABodyThatIsNotJSONIsRefusedAsInvalidJSON) {
  // In turn: empty input, an object left open, a key without a value, a cut-off literal, and a
  // whole object followed by stray text. The last one shows that parsing must reach the end of the
  // input.
  for (const char* text : {"", "{", "{\"a\": }", "nul", "{\"a\":1} x"}) {
    SCOPED_TRACE(text);
    auto parsed = body::ParseBody(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().Is(body::ErrInvalidJSON()));
    EXPECT_FALSE(parsed.error().Message().empty());
  }
  // Null data is still well-formed JSON, so it passes here; ParseBody refuses this body for
  // nothing it contains.
  auto parsed = body::ParseBody(R"({"data": null})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->is_object());
}

// The frame's decoder reads a real attribute as the member reader does: a
// number beyond a double's range is refused, not stored as infinity.
TEST(BodyReaders, FrameDecoderRefusesARealBeyondADoublesRange) {
  namespace parts = core::entity::parts;
  // With a single spec, the decoded value is looked for at inputs[0].
  const parts::AttributeSpec specs[] = {{.json = "r", .kind = core::entity::Kind::Real}};
  struct Case {
    const char* value;
    bool read;
  };
  // The accepted cases reach close to both ends of a double: -1e308 is within its range and 5e-324
  // is the smallest value above zero.
  for (const auto& c :
       {Case{"1.5", true}, Case{"-1e308", true}, Case{"5e-324", true}, Case{"1e400", false}, Case{"-1e400", false}}) {
    SCOPED_TRACE(c.value);
    // The number is spliced in as text, giving {"data":{"attributes":{"r":1.5}}}. Passing it
    // through a double first would lose 1e400 before the decoder saw it.
    auto b = parts::DecodeBody(std::string(R"({"data":{"attributes":{"r":)") + c.value + "}}}", specs);
    // Must be an ASSERT, as both branches below open b on the strength of it.
    ASSERT_EQ(b.has_value(), c.read);
    if (c.read) {
      // Exact comparison works because the expected double is parsed from the same digits.
      EXPECT_EQ(b->inputs[0].real, json::parse(c.value).to_number<double>());
    } else {
      EXPECT_NE(b.error().Message().find("data.attributes.r"), std::string::npos) << b.error().Message();
    }
  }
}

}  // namespace
