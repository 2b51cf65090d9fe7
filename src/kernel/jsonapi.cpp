/*
 * Builds JSON:API documents as Boost.JSON values and places them, encoded, in a response. Each
 * public writer first sets or clears the errors mark, wraps its input in a document and passes it
 * to Send, the one place that fills in status, content type and body. Members appear in the output
 * in the order of the emplace calls.
 */
#include "kernel/jsonapi.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "kernel/json.hpp"

namespace kernel::jsonapi {
namespace {

constexpr std::string_view kContentType = "application/json";

Result<void> Send(http::Response& res, int status, const boost::json::value& document) {
  res.status = status;
  res.headers.Set("Content-Type", std::string(kContentType));
  res.body = json::Encode(document);
  return {};
}

void PutIfNotEmpty(boost::json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o.emplace(key, value);
}

}  // namespace

boost::json::value ResourceValue(std::string_view type, std::string_view id, const boost::json::object& attributes) {
  boost::json::object o;
  o.emplace("type", type);
  if (!id.empty()) o.emplace("id", id);
  if (!attributes.empty()) {
    // Sorting pointers means each value is copied once, into the sorted object. They point into
    // attributes, which must stay unchanged until then.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(attributes.size());
    for (const auto& m : attributes) members.push_back(&m);
    // Keys are compared by bytes, without regard to numbers or letter case: "B" comes before "a"
    // and "id10" before "id2". Objects nested in the values keep their own order.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    boost::json::object sorted;
    sorted.reserve(members.size());
    for (const auto* m : members) sorted.emplace(m->key(), m->value());
    o.emplace("attributes", std::move(sorted));
  }
  return o;
}

boost::json::value ResourceValue(std::string_view type, std::string_view id) {
  return ResourceValue(type, id, boost::json::object());
}

boost::json::value ErrorObjectValue(const ErrorObject& error) {
  boost::json::object o;
  o.emplace("status", error.status);
  PutIfNotEmpty(o, "code", error.code);
  PutIfNotEmpty(o, "error_code", error.error_code);
  PutIfNotEmpty(o, "title", error.title);
  PutIfNotEmpty(o, "detail", error.detail);
  // A source with an empty pointer still writes "source":{}; only an absent one leaves the member
  // out.
  if (error.source) {
    boost::json::object source;
    PutIfNotEmpty(source, "pointer", error.source->pointer);
    o.emplace("source", std::move(source));
  }
  return o;
}

boost::json::value ErrorDocumentValue(const std::optional<std::vector<ErrorObject>>& errors) {
  boost::json::object doc;
  // No list and an empty list differ: nullopt gives null, an empty vector gives [].
  if (!errors) {
    doc.emplace("errors", nullptr);
    return doc;
  }
  boost::json::array list;
  list.reserve(errors->size());
  for (const auto& e : *errors) list.push_back(ErrorObjectValue(e));
  doc.emplace("errors", std::move(list));
  return doc;
}

boost::json::value DocumentValue(const boost::json::value& data, const boost::json::value* meta) {
  boost::json::object doc;
  doc.emplace("data", data);
  if (meta) doc.emplace("meta", *meta);
  return doc;
}

Result<void> Write(http::Response& res, int status, const boost::json::value& data) {
  // Cleared explicitly, so a response that was marked as an errors document before does not keep
  // the mark.
  res.errors_document = false;
  return Send(res, status, DocumentValue(data));
}

Result<void> WriteWithMeta(http::Response& res, int status, const boost::json::value& data,
                           const boost::json::value& meta) {
  res.errors_document = false;
  return Send(res, status, DocumentValue(data, &meta));
}

Result<void> WriteErrors(http::Response& res, int status, const std::optional<std::vector<ErrorObject>>& errors) {
  res.errors_document = true;
  return Send(res, status, ErrorDocumentValue(errors));
}

}  // namespace kernel::jsonapi
