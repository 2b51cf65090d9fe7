/*
 * Translates the attachment requests into calls of the file manager service and its results into
 * JSON resources. Each method checks its input first and stops at the first error, so the service
 * sees only requests that passed. Replies that show an attachment go through AttachmentResource,
 * which needs the authors' names looked up beforehand; a failed lookup fails the whole request.
 * The handler keeps no state between requests besides the shared service.
 */
#include "files/attachments/attachment_handler.hpp"

#include <boost/json.hpp>
#include <limits>

#include "files/error_mapping.hpp"
#include "files/handler_support.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"

namespace files {

namespace json = boost::json;
using kernel::text::TrimSpace;

namespace {

// The attachment's resource; its author's name is one of names.
json::value AttachmentResource(const Attachment& a, const kernel::handlers::UUIDStringsOrEmpty& names) {
  // Members without a value are left out and not written as null: this goes for category,
  // attached_by and the two times. The other attributes are present in every resource.
  json::object attrs;
  attrs["file_id"] = a.file_id.ToString();
  attrs["ref_type"] = std::string(TrimSpace(a.ref_type));
  attrs["ref_id"] = std::string(TrimSpace(a.ref_id));
  if (a.category) {
    // A category of spaces only counts as none.
    if (auto c = TrimSpace(*a.category); !c.empty()) attrs["category"] = std::string(c);
  }
  attrs["sort_order"] = a.sort_order;
  attrs["is_primary"] = a.is_primary;
  if (auto by = names.Of(a.attached_by); !by.empty()) attrs["attached_by"] = by;
  if (auto t = handlers::Time(a.created_at); !t.empty()) attrs["created_at"] = t;
  if (auto t = handlers::Time(a.updated_at); !t.empty()) attrs["updated_at"] = t;
  return json::object{{"type", "file_manager_attachment"}, {"id", a.id.ToString()}, {"attributes", std::move(attrs)}};
}

}  // namespace

FileManagerAttachmentHandler::FileManagerAttachmentHandler(std::shared_ptr<FileManagerService> service)
    : service_(std::move(service)) {}

kernel::Result<void> FileManagerAttachmentHandler::CreateAttachment(kernel::http::Exchange& ex) const {
  auto body = handlers::ReadBody(ex);
  // The method ends here without writing a reply of its own.
  if (!body) return {};
  // The general 422 reply, which points at no member; it serves several of the checks below.
  auto invalid = [&] { return writeFileManagerError(ex, 422, "Validation error", "invalid attachment payload"); };
  const json::object* doc = body->if_object();
  if (doc == nullptr) return writeFileManagerError(ex, 400, "Invalid JSON", "request body must be a JSON object");
  const json::value* data_value = doc->if_contains("data");
  // A missing or null data breaks a rule and gets 422, while data of another kind, such as a list,
  // is malformed and gets 400.
  if (data_value == nullptr || data_value->is_null()) return invalid();
  const json::object* data = data_value->if_object();
  if (data == nullptr) return writeFileManagerError(ex, 400, "Invalid JSON", "data: expected an object");
  auto type = handlers::Text(*data, "type", "data.type");
  auto attributes = handlers::Object(*data, "attributes", "data.attributes");
  if (!type) return writeFileManagerError(ex, 400, "Invalid JSON", type.error().Message());
  // Must come before the reads below, which dereference attributes.
  if (!attributes) return writeFileManagerError(ex, 400, "Invalid JSON", attributes.error().Message());
  auto file_id = handlers::Text(*attributes, "file_id", "data.attributes.file_id");
  auto ref_type = handlers::Text(*attributes, "ref_type", "data.attributes.ref_type");
  auto ref_id = handlers::Text(*attributes, "ref_id", "data.attributes.ref_id");
  auto category = handlers::Text(*attributes, "category", "data.attributes.category");
  auto sort_order = handlers::Integer(*attributes, "sort_order", "data.attributes.sort_order");
  auto is_primary = handlers::Boolean(*attributes, "is_primary", "data.attributes.is_primary");
  // Malformed members are reported one at a time, in the order file_id, ref_type, ref_id,
  // category, sort_order, is_primary. They come before the declared rules: a body with both an
  // unknown type and a number as ref_id gets 400, not 422.
  for (const auto* r : {&file_id, &ref_type, &ref_id, &category}) {
    if (!*r) return writeFileManagerError(ex, 400, "Invalid JSON", r->error().Message());
  }
  if (!sort_order) return writeFileManagerError(ex, 400, "Invalid JSON", sort_order.error().Message());
  if (!is_primary) return writeFileManagerError(ex, 400, "Invalid JSON", is_primary.error().Message());

  // The declared rules: the type, the attributes and their three required
  // members.
  const std::string type_text = type->value_or("");
  // The second name is the type AttachmentResource writes, so the type of a resource read earlier
  // is accepted too.
  const bool type_ok = type_text == "file_manager_attachment_create" || type_text == "file_manager_attachment";
  // Passing this check also proves that the three optionals hold a value, which the double
  // dereferences below rely on.
  if (!type_ok || !handlers::Present(*data, "attributes") || file_id->value_or("").empty() ||
      ref_type->value_or("").empty() || ref_id->value_or("").empty()) {
    return invalid();
  }
  auto parsed = Id::Parse(TrimSpace(**file_id));
  if (!parsed) {
    return writeFileManagerError(ex, 422, "Validation error", "file_id is invalid UUID", "/data/attributes/file_id");
  }
  // Kept in 64 bits until both ends of the range are checked. An absent sort_order becomes 0; -1
  // is refused with a pointer to the member.
  const std::int64_t order = sort_order->value_or(0);
  if (order < 0) {
    return writeFileManagerError(ex, 422, "Validation error", "sort_order must be greater than or equal to 0",
                                 "/data/attributes/sort_order");
  }
  // 2147483647 passes and 2147483648 is refused here; without this check the cast to 32 bits below
  // would change the value.
  if (order > INT32_MAX) return invalid();
  // The author is the acting user: the name is read before the write, so
  // that a failed read leaves nothing written.
  const Id actor = handlers::Actor(ex);
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), std::span<const Id>(&actor, 1));
  if (!names) return writeFileManagerActionError(ex, "Attach failed", names.error());
  // category is passed on as an optional, so an absent one stays distinct from an empty text.
  auto created = service_->CreateAttachment(ex.Ctx(), {.file_id = *parsed,
                                                       .ref_type = **ref_type,
                                                       .ref_id = **ref_id,
                                                       .category = *category,
                                                       .sort_order = static_cast<std::int32_t>(order),
                                                       .is_primary = is_primary->value_or(false),
                                                       .actor_id = actor});
  if (!created) return writeFileManagerActionError(ex, "Attach failed", created.error());
  return kernel::jsonapi::Write(ex.Res(), 201, AttachmentResource(*created, *names));
}

kernel::Result<void> FileManagerAttachmentHandler::GetAttachment(kernel::http::Exchange& ex) const {
  auto id = handlers::PathUUID(ex, "uuid", "/path/uuid");
  if (!id) return {};
  auto found = service_->GetAttachmentByID(ex.Ctx(), *id);
  // Two levels to test, in this order: the outer result is a failed read, the inner optional a
  // missing attachment, which becomes 404.
  if (!found) return writeFileManagerActionError(ex, "Get failed", found.error());
  if (!*found) return writeFileManagerError(ex, 404, "Not found", "attachment not found");
  // The span covers the one id inside found, which stays alive through the call.
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), std::span<const Id>(&(*found)->attached_by, 1));
  if (!names) return writeFileManagerActionError(ex, "Get failed", names.error());
  return kernel::jsonapi::Write(ex.Res(), 200, AttachmentResource(**found, *names));
}

kernel::Result<void> FileManagerAttachmentHandler::ListAttachments(kernel::http::Exchange& ex) const {
  const std::string ref_type(TrimSpace(ex.Query("ref_type").value_or("")));
  const std::string ref_id(TrimSpace(ex.Query("ref_id").value_or("")));
  if (ref_type.empty() || ref_id.empty()) {
    return writeFileManagerError(ex, 422, "Validation error", "ref_type and ref_id are required", "/query/ref_type");
  }
  std::optional<std::string> category;
  // A blank category parameter counts as not given. That matters because an absent category in the
  // store's filter means any category, while a given but blank one means links without a category.
  if (std::string c(TrimSpace(ex.Query("category").value_or(""))); !c.empty()) category = std::move(c);
  auto [page, size] = handlers::RequestedPage(ex);
  // The largest int goes to PageOffset as its bound because the offset is narrowed to int here.
  auto listed = service_->ListAttachmentsByReference(
      ex.Ctx(),
      {.ref_type = ref_type,
       .ref_id = ref_id,
       .category = category,
       .sort = ex.Query("sort").value_or(""),
       .limit = static_cast<int>(size),
       .offset = static_cast<int>(kernel::handlers::PageOffset(page, size, std::numeric_limits<int>::max()))});
  if (!listed) return writeFileManagerActionError(ex, "List failed", listed.error());
  // The authors are gathered first so that one lookup serves the whole page instead of one per
  // row.
  std::vector<Id> authors;
  for (const auto& a : listed->rows) authors.push_back(a.attached_by);
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), authors);
  if (!names) return writeFileManagerActionError(ex, "List failed", names.error());
  json::array data;
  // The rows keep the order in which the service listed them.
  for (const auto& a : listed->rows) data.push_back(AttachmentResource(a, *names));
  json::object meta{{"page_number", page}, {"page_size", size}, {"total", listed->total}};
  return kernel::jsonapi::WriteWithMeta(ex.Res(), 200, data, meta);
}

kernel::Result<void> FileManagerAttachmentHandler::DeleteAttachment(kernel::http::Exchange& ex) const {
  auto id = handlers::PathUUID(ex, "uuid", "/path/uuid");
  if (!id) return {};
  // A failed removal is answered through the error mapping; the success reply is written only
  // after the service has confirmed the removal.
  if (auto done = service_->DeleteAttachment(ex.Ctx(), *id); !done) {
    return writeFileManagerActionError(ex, "Detach failed", done.error());
  }
  // The reply has a body but no id, since the link no longer exists.
  return kernel::jsonapi::Write(
      ex.Res(), 200,
      json::object{{"type", "file_manager_attachment_delete"}, {"attributes", json::object{{"detached", true}}}});
}

}  // namespace files
