/*
 * Checks the three states a nullable request field can have: key absent, key null, and key with a
 * value. A helper parses a JSON body and calls UnmarshalJSON only when the key is present, so an
 * absent key shows up as a default object. The tests compare Set, Valid and Value after good
 * decodes, after a failed one, and after two decodes into one object.
 */
#include "kernel/nullable.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace {

using kernel::dto::NullInt;
using kernel::dto::NullInt64;
using kernel::dto::NullString;

// Decodes the member of a body the way a handler does: only a present key.
template <class T>
kernel::Result<T> DecodeMember(const std::string& body, const char* key) {
  auto doc = boost::json::parse(body).as_object();
  T out;
  if (const auto* v = doc.if_contains(key)) {
    if (auto r = out.UnmarshalJSON(*v); !r) return std::unexpected(r.error());
  }
  return out;
}

TEST(Nullable, IntegerTriStates) {
  struct Case {
    std::string body;
    bool ok;
    bool set;
    bool valid;
    std::int64_t value;
  };
  const Case cases[] = {
      {R"({})", true, false, false, 0},               // keep the stored value
      {R"({"sortkey":null})", true, true, false, 0},  // clear it
      {R"({"sortkey":5})", true, true, true, 5},
      {R"({"sortkey":-12})", true, true, true, -12},
      {R"({"sortkey":9223372036854775807})", true, true, true, INT64_MAX},
      {R"({"sortkey":"5"})", false, true, false, 0},
      {R"({"sortkey":5.5})", false, true, false, 0},
      {R"({"sortkey":5.0})", false, true, false, 0},
      {R"({"sortkey":1e2})", false, true, false, 0},
      {R"({"sortkey":9223372036854775808})", false, true, false, 0},
      {R"({"sortkey":true})", false, true, false, 0},
      {R"({"sortkey":[1]})", false, true, false, 0},
  };
  for (const auto& c : cases) {
    auto got = DecodeMember<NullInt>(c.body, "sortkey");
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    // A failed result holds no object to read. The set column of the failing rows is therefore not
    // compared here; FailedDecodeLeavesSetTrue looks at that state directly.
    if (!c.ok) continue;
    EXPECT_EQ(got->Set, c.set) << c.body;
    EXPECT_EQ(got->Valid, c.valid) << c.body;
    EXPECT_EQ(got->Value, c.value) << c.body;
  }
}

TEST(Nullable, FailedDecodeLeavesSetTrue) {
  // Decoded without DecodeMember, which returns just the error on failure and drops the object.
  NullInt64 score;
  auto r = score.UnmarshalJSON(boost::json::value("5"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(score.Set);
  EXPECT_FALSE(score.Valid);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal string into an integer");
  // rfind from position 0 can match at index 0 alone, so this tests a prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(score.UnmarshalJSON(boost::json::parse("5.5")).error().Message().rfind("json: cannot unmarshal number ", 0),
            0u);
}

TEST(Nullable, StringTriStates) {
  NullString absent = DecodeMember<NullString>(R"({})", "image_uuid").value();
  EXPECT_EQ(absent, NullString{});

  NullString cleared = DecodeMember<NullString>(R"({"image_uuid":null})", "image_uuid").value();
  EXPECT_EQ(cleared, (NullString{true, false, ""}));

  NullString value = DecodeMember<NullString>(R"({"image_uuid":" abc "})", "image_uuid").value();
  EXPECT_EQ(value, (NullString{true, true, " abc "}));

  // An empty string is a value: it differs from null by Valid alone.
  NullString empty = DecodeMember<NullString>(R"({"image_uuid":""})", "image_uuid").value();
  EXPECT_EQ(empty, (NullString{true, true, ""}));

  for (const char* body : {R"({"image_uuid":5})", R"({"image_uuid":false})", R"({"image_uuid":{}})"}) {
    EXPECT_FALSE(DecodeMember<NullString>(body, "image_uuid").has_value()) << body;
  }
}

TEST(Nullable, NullAfterValueClearsIt) {
  // One object is decoded twice, so null has to reset Valid and also drop the old "x".
  NullString s;
  ASSERT_TRUE(s.UnmarshalJSON(boost::json::value("x")).has_value());
  ASSERT_TRUE(s.UnmarshalJSON(boost::json::value(nullptr)).has_value());
  EXPECT_EQ(s, (NullString{true, false, ""}));
}

}  // namespace
