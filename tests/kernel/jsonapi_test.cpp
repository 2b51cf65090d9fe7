/*
 * Checks the JSON:API layer that fills an HTTP response with a status, a content type and a data
 * or errors document. ResourceValue builds the value, and Write, WriteWithMeta and WriteErrors
 * wrap and encode it. Bodies are compared as whole strings, so member order, omitted members and
 * escaping all count.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kernel/json.hpp"
#include "kernel/jsonapi.hpp"

namespace {

using kernel::jsonapi::ErrorObject;
using kernel::jsonapi::ErrorSource;

TEST(JsonApiWrite, SendsDataDocuments) {
  kernel::http::Response res;
  // A null value still produces the data member; it is not left out.
  ASSERT_TRUE(kernel::jsonapi::Write(res, 200, nullptr));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(res.body, R"({"data":null})");

  kernel::http::Response withMeta;
  // Empty containers are written as they are: an empty meta object still appears.
  ASSERT_TRUE(kernel::jsonapi::WriteWithMeta(withMeta, 201, boost::json::array{}, boost::json::object{}));
  EXPECT_EQ(withMeta.status, 201);
  EXPECT_EQ(withMeta.body, R"({"data":[],"meta":{}})");
}

TEST(JsonApiWrite, EscapesHtmlInAttributes) {
  kernel::http::Response res;
  boost::json::object attrs;
  attrs["note"] = "<b>";
  ASSERT_TRUE(kernel::jsonapi::Write(res, 200, kernel::jsonapi::ResourceValue("notes", "n1", attrs)));
  EXPECT_EQ(res.body, R"({"data":{"type":"notes","id":"n1","attributes":{"note":"\u003cb\u003e"}}})");
}

TEST(JsonApiResource, OmitsEmptyMembersAndSortsAttributes) {
  // Top-level attributes are sorted by byte value, so upper-case Alpha (0x41) comes before alpha
  // (0x61), whatever the insertion order.
  boost::json::object attrs;
  attrs["zeta"] = 1;
  attrs["Alpha"] = 2;
  attrs["alpha"] = boost::json::object{{"y", 1}, {"b", 2}};  // nested values keep their order
  EXPECT_EQ(kernel::json::Encode(kernel::jsonapi::ResourceValue("bases", "", attrs)),
            R"({"type":"bases","attributes":{"Alpha":2,"alpha":{"y":1,"b":2},"zeta":1}})");
  // With neither an id nor attributes only the type is left, without empty placeholders.
  EXPECT_EQ(kernel::json::Encode(kernel::jsonapi::ResourceValue("auth_logout", "")), R"({"type":"auth_logout"})");
}

TEST(JsonApiWriteErrors, SendsObjectsExactlyAsGiven) {
  struct Case {
    const char* name;
    // A missing list and an empty list are different inputs: the first is written as null, the
    // second as [].
    std::optional<std::vector<ErrorObject>> errors;
    std::string body;
  };
  // Members left unset in an error are omitted, but a source that is set and has no pointer is
  // still written as {}. The last row fixes the order in which members appear.
  const Case cases[] = {
      {"absent list", std::nullopt, R"({"errors":null})"},
      {"empty list", std::vector<ErrorObject>{}, R"({"errors":[]})"},
      {"status only", std::vector<ErrorObject>{{.status = "500"}}, R"({"errors":[{"status":"500"}]})"},
      {"empty source", std::vector<ErrorObject>{{.status = "400", .source = ErrorSource{}}},
       R"({"errors":[{"status":"400","source":{}}]})"},
      {"all members",
       std::vector<ErrorObject>{{"422", "VALIDATION_ERROR", "4220003", "Validation error", "name is required",
                                 ErrorSource{"/data/attributes/name"}},
                                {.status = "404", .detail = "a <b> & c"}},
       R"({"errors":[{"status":"422","code":"VALIDATION_ERROR","error_code":"4220003","title":"Validation error",)"
       R"("detail":"name is required","source":{"pointer":"/data/attributes/name"}},)"
       R"({"status":"404","detail":"a \u003cb\u003e \u0026 c"}]})"},
  };
  for (const auto& c : cases) {
    kernel::http::Response res;
    // The response status is the argument alone. It stays 422 although the objects carry 500, 400
    // or 404.
    ASSERT_TRUE(kernel::jsonapi::WriteErrors(res, 422, c.errors)) << c.name;
    EXPECT_EQ(res.status, 422) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "application/json") << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }
}

}  // namespace
