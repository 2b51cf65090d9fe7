// The file endpoints and the entity image endpoints.
#include "files/file_handler.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "core/db/db.hpp"
#include "files/error_mapping.hpp"
#include "files/errors.hpp"
#include "files/handler_support.hpp"
#include "files/shared_answers.hpp"
#include "kernel/dependency.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/log.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/translate.hpp"

namespace files {

namespace json = boost::json;
using handlers::BulkItem;
using handlers::BulkKind;
using kernel::text::TrimSpace;

namespace {

// IsCreateType accepts exactly the two names in this text, so a type added there has to be added
// here as well.
constexpr std::string_view kCreateTypeError = "type must be file_manager_file_create or file_manager_file";

// Surrounding blanks are ignored, so " file_manager_file " passes, but letter case counts.
// UpdateFile compares its own type untrimmed and is stricter in that respect.
bool IsCreateType(std::string_view type) {
  return TrimSpace(type) == "file_manager_file_create" || TrimSpace(type) == "file_manager_file";
}

// Gives the position that a decoding error reports: Path(2, "type") yields "data[2].type",
// counting from zero like the item indexes in the bulk answer.
std::string Path(std::size_t index, std::string_view member) {
  return "data[" + std::to_string(index) + "]." + std::string(member);
}

// The item's type and attributes, or the decoding failure.
struct Item {
  // A missing type is stored as "", so it passes decoding and is refused later by the item's own
  // type check with 422. A type of the wrong kind fails decoding instead.
  std::string type;
  json::object attributes;
};
kernel::Result<Item> ReadItem(const json::value& value, std::size_t index) {
  const auto& obj = value.as_object();
  auto type = handlers::Text(obj, "type", Path(index, "type"));
  if (!type) return std::unexpected(type.error());
  auto attributes = handlers::Object(obj, "attributes", Path(index, "attributes"));
  if (!attributes) return std::unexpected(attributes.error());
  return Item{type->value_or(""), std::move(*attributes)};
}

// Reads every item's members up front, as a decoder of the whole body
// would: a member of the wrong kind refuses the request with 400.
template <class Parsed, class Read>
std::optional<std::vector<Parsed>> ReadAll(kernel::http::Exchange& ex, const json::array& data, Read read) {
  std::vector<Parsed> out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto item = ReadItem(data[i], i);
    if (!item) {
      (void)writeFileManagerError(ex, 400, "Invalid JSON", item.error().Message());
      return std::nullopt;
    }
    // The reader gets the index as well as the item, because its error messages name the element's
    // position in the array.
    auto parsed = read(*item, i);
    if (!parsed) {
      (void)writeFileManagerError(ex, 400, "Invalid JSON", parsed.error().Message());
      return std::nullopt;
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

// A record lookup that failed: 400 "Create failed" with the error's text (a
// database failure's text is logged instead).
BulkItem LookupFailed(kernel::http::Exchange& ex, int index, const kernel::Error& err) {
  auto item = handlers::SystemErrorItem(
      index, 400, "Create failed",
      kernel::apperrors::ClientErrorText(err, 400, "file manager action failed", ex.ValuesPtr().get()));
  // The item keeps status 400 even when a dependency failed. The flag carries that fact
  // separately, since the status alone would not show it.
  item.dependency_failed = kernel::dependency::HoldsDependencyFailure(err);
  return item;
}

// The record a lookup found; otherwise failed holds the item's failure: the
// read's error (LookupFailed) or 404 "<what> not found".
template <class R>
std::optional<R> Found(kernel::http::Exchange& ex, int index, kernel::Result<std::optional<R>> found,
                       std::string_view what, BulkItem& failed) {
  // Two levels are told apart here: the outer Result says whether the read worked, the inner
  // optional whether a record exists. Testing the inner one first would read a value that a failed
  // Result does not hold.
  if (!found) {
    failed = LookupFailed(ex, index, found.error());
    return std::nullopt;
  }
  if (!*found) {
    failed = handlers::SystemErrorItem(index, 404, "Not found", std::string(what) + " not found");
    return std::nullopt;
  }
  return std::move(**found);
}

BulkItem Invalid(int index, std::string_view detail) {
  return handlers::SystemErrorItem(index, 422, "Validation error", detail);
}

// Missing and blank text both become "", so one empty() test in the callers covers both cases.
std::string Trimmed(const std::optional<std::string>& text) { return std::string(TrimSpace(text.value_or(""))); }

// One decoded upload request, before its content is checked. The texts stay optional until Trimmed
// folds missing into blank, and a missing size is stored as 0, which passes the range check in
// UploadIntents.
struct UploadItem {
  std::string type;
  std::optional<std::string> name, content_type;
  std::int64_t size_bytes = 0;
};

// One decoded item, shared by the create endpoints and by CancelUpload, which uses just the type
// and the intent. The ids are still plain text here; parsing them later lets a malformed id fail
// its own item rather than the whole request.
struct CreateItem {
  std::string type;
  std::optional<std::string> upload_intent, folder_id, name, record_id;
  // Kept apart from folder_id because trimming makes a missing and a blank folder look the same.
  // CreateFile passes this flag on so that the service can still tell them apart.
  bool folder_present = false;
};

// Only the image kinds need the id member; "" reads none.
kernel::Result<CreateItem> ReadCreate(const Item& item, std::size_t i, std::string_view id_member) {
  CreateItem out{.type = item.type};
  const auto& a = item.attributes;
  for (auto [key, slot] : {std::pair{"upload_intent_uuid", &out.upload_intent}, std::pair{"name", &out.name},
                           std::pair{"folder_id", &out.folder_id}}) {
    auto v = handlers::Text(a, key, Path(i, std::string("attributes.") + key));
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  out.folder_present = handlers::Present(a, "folder_id");
  // The record id is stored in record_id whatever its key is called, so CreateImage handles the
  // four kinds through one field. With no member named, record_id stays unset.
  if (!id_member.empty()) {
    auto v = handlers::Text(a, id_member, Path(i, "attributes." + std::string(id_member)));
    if (!v) return std::unexpected(v.error());
    out.record_id = std::move(*v);
  }
  return out;
}

// The body's create-shaped items (with the record id under id_member, when
// named), or none when the refusal is written.
std::optional<std::vector<CreateItem>> CreateItems(kernel::http::Exchange& ex, std::string_view id_member = "") {
  auto data = handlers::DataArray(ex);
  if (!data) return std::nullopt;
  return ReadAll<CreateItem>(ex, *data,
                             [id_member](const Item& item, std::size_t i) { return ReadCreate(item, i, id_member); });
}

// The queued create of one item after its checks.
struct QueuedCreate {
  // The item's position in the request, which is also its slot in the result list. The queue can
  // be shorter than the request, so the position in the queue cannot stand in for it.
  int index = 0;
  // For an item with a chain, folder_id is not known yet: it is filled into a copy inside the
  // transaction, once the folders exist.
  CreateFileFromUploadIntentParams params;
  // When set, the files already in the target folder are removed after the new one is created. It
  // needs a chain, because the listing uses the folder that the chain resolves to.
  bool replace = false;
  std::string permission;          // the key that allows removing earlier pictures
  Id owner;                        // a user picture's user: may replace their own
  std::vector<std::string> chain;  // the folders under the hidden root; none: the hidden root
};

}  // namespace

// Runs of characters other than a-z and 0-9 become a single dash, and none is left at either end.
// " Anna  B. " is trimmed and lowered to "anna  b.": the two spaces set dash once, 'b' writes
// "-b", and the final dot sets dash with no letter after it, giving "anna-b". Bytes of non-ASCII
// letters count as separators too. Text with no usable character, such as "--", gives "user".
std::string sanitizeFolderName(std::string_view name) {
  const std::string lower = kernel::text::ToLowerASCII(TrimSpace(name));
  std::string out;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash is written just before the next kept character, not when the separator is met.
      // That is what drops trailing separators, and the out.empty() test drops leading ones.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  return out.empty() ? "user" : out;
}

// service_ is used without a null test by the handlers, so it must be set. The members of lookups_
// may be left empty: CreateImage tests each before use and answers 503 for a missing record
// lookup, or refuses the replacement when the permission check is missing.
FileManagerFileHandler::FileManagerFileHandler(std::shared_ptr<FileManagerService> service,
                                               std::shared_ptr<DownloadURLStorage> storage, ImageRecordLookups lookups)
    : service_(std::move(service)), storage_(std::move(storage)), lookups_(std::move(lookups)) {}

kernel::Result<void> FileManagerFileHandler::UploadFile(kernel::http::Exchange& ex) const {
  return UploadIntents(ex, "");
}
kernel::Result<void> FileManagerFileHandler::UploadAircraftImage(kernel::http::Exchange& ex) const {
  return UploadIntents(ex, "aircraft");
}
kernel::Result<void> FileManagerFileHandler::UploadBaseImage(kernel::http::Exchange& ex) const {
  return UploadIntents(ex, "base");
}
kernel::Result<void> FileManagerFileHandler::UploadUserImage(kernel::http::Exchange& ex) const {
  return UploadIntents(ex, "user");
}

// Checks and grants run item by item in request order, so exactly one answer is added per item and
// the answers line up with the request. An item that fails its checks or is refused by the service
// does not stop the later ones. With several faults in one item, the first test in the chain
// decides the message.
kernel::Result<void> FileManagerFileHandler::UploadIntents(kernel::http::Exchange& ex,
                                                           std::string_view image_kind) const {
  auto data = handlers::DataArray(ex);
  if (!data) return {};
  auto items = ReadAll<UploadItem>(ex, *data, [](const Item& item, std::size_t i) -> kernel::Result<UploadItem> {
    UploadItem out{.type = item.type};
    auto name = handlers::Text(item.attributes, "name", Path(i, "attributes.name"));
    if (!name) return std::unexpected(name.error());
    auto type = handlers::Text(item.attributes, "content_type", Path(i, "attributes.content_type"));
    if (!type) return std::unexpected(type.error());
    auto size = handlers::Integer(item.attributes, "size_bytes", Path(i, "attributes.size_bytes"));
    if (!size) return std::unexpected(size.error());
    out.name = std::move(*name);
    out.content_type = std::move(*type);
    // A missing size becomes 0 here and is accepted below; a negative one is refused there.
    out.size_bytes = size->value_or(0);
    return out;
  });
  if (!items) return {};
  const Id actor = handlers::Actor(ex);
  std::vector<BulkItem> out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    const int index = static_cast<int>(i);
    const std::string name = Trimmed(item.name);
    const std::string type = Trimmed(item.content_type);
    if (TrimSpace(item.type) != "file_manager_file_upload_intent") {
      out.push_back(Invalid(index, "type must be file_manager_file_upload_intent"));
    } else if (name.empty()) {
      out.push_back(Invalid(index, "name is required"));
    } else if (type.empty()) {
      // The comparison is made on a lowered copy, so "IMAGE/PNG" passes, while the service
      // receives the type as the client wrote it, apart from trimming.
      out.push_back(Invalid(index, "content_type is required"));
    } else if (!image_kind.empty() && !kernel::text::ToLowerASCII(type).starts_with("image/")) {
      out.push_back(Invalid(index, "content_type must be image/* for " + std::string(image_kind) + " image upload"));
    } else if (item.size_bytes < 0) {
      out.push_back(Invalid(index, "size_bytes must be greater than or equal to 0"));
    } else {
      auto grant = service_->RequestFileUploadIntent(
          ex.Ctx(), {.name = name, .content_type = type, .size_bytes = item.size_bytes, .actor_id = actor});
      out.push_back(
          grant ? handlers::SuccessItem(index, fileManagerFileUploadIntentResource(*grant))
                : handlers::ActionErrorItem(index, "Upload intent failed", grant.error(), ex.ValuesPtr().get()));
    }
  }
  return handlers::WriteBulk(ex, std::move(out), BulkKind::UploadIntent);
}

// Works in two passes. The first checks items and puts refusals straight into their slots; the
// second creates the queued ones and fills the remaining slots. With items 0 and 2 valid and 1
// not, the queue holds indexes 0 and 2, and out[1] is already answered. A failed create does not
// undo the creates before it.
kernel::Result<void> FileManagerFileHandler::CreateFile(kernel::http::Exchange& ex) const {
  auto items = CreateItems(ex);
  if (!items) return {};
  const Id actor = handlers::Actor(ex);
  // Sized up front because the two passes fill the slots out of order. Every path through the loop
  // must either set out[i] or queue the item, or a default answer would be sent.
  std::vector<BulkItem> out(items->size());
  std::vector<QueuedCreate> queued;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    const int index = static_cast<int>(i);
    auto intent = Id::Parse(Trimmed(item.upload_intent));
    const std::string folder_text = Trimmed(item.folder_id);
    // A blank folder is let through as an empty id rather than parsed, so leaving it out is not
    // reported as an invalid UUID. Text that is not blank has to parse.
    auto folder = folder_text.empty() ? kernel::Result<Id>(Id()) : Id::Parse(folder_text);
    const std::string name = Trimmed(item.name);
    if (!IsCreateType(item.type)) {
      out[i] = Invalid(index, kCreateTypeError);
    } else if (!intent) {
      out[i] = Invalid(index, "upload_intent_uuid is invalid UUID");
    } else if (!folder) {
      out[i] = Invalid(index, "folder_id is invalid UUID");
    } else if (name.empty()) {
      out[i] = Invalid(index, "name is required");
    } else {
      queued.push_back({.index = index,
                        .params = {.upload_intent_id = *intent,
                                   .folder_id = *folder,
                                   .folder_provided = item.folder_present,
                                   .name = name,
                                   .actor_id = actor}});
    }
  }
  // The new files' author is the acting user: the name is read before any
  // file is written, so that a failed read leaves nothing written.
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), std::span<const Id>(&actor, 1));
  // This failure answers the whole request, including items already refused in the first pass,
  // since no per-item result has been sent yet.
  if (!names) return writeFileManagerActionError(ex, "Create failed", names.error());
  for (const auto& q : queued) {
    auto file = service_->CreateFileNodeFromUploadIntent(ex.Ctx(), q.params);
    out[q.index] = file ? handlers::SuccessItem(q.index, handlers::FileResource(*file, *names), "created")
                        : handlers::ActionErrorItem(q.index, "Create failed", file.error(), ex.ValuesPtr().get());
  }
  return handlers::WriteBulk(ex, std::move(out), BulkKind::Create);
}

// Items are decoded with the create reader, so a name or folder_id of the wrong kind still refuses
// the request with 400 although neither is used afterwards.
kernel::Result<void> FileManagerFileHandler::CancelUpload(kernel::http::Exchange& ex) const {
  auto items = CreateItems(ex);
  if (!items) return {};
  const Id actor = handlers::Actor(ex);
  std::vector<BulkItem> out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    const int index = static_cast<int>(i);
    auto intent = Id::Parse(Trimmed(item.upload_intent));
    if (TrimSpace(item.type) != "file_manager_file_cancel_upload") {
      out.push_back(Invalid(index, "type must be file_manager_file_cancel_upload"));
    } else if (!intent) {
      // The cancel runs inside the condition, so it is reached just for items whose type and id
      // passed. Moving it above the earlier tests would cancel uploads for items that are then
      // refused.
      out.push_back(Invalid(index, "upload_intent_uuid is invalid UUID"));
    } else if (auto done = service_->CancelFileUploadIntent(ex.Ctx(), {.upload_intent_id = *intent, .actor_id = actor});
               !done) {
      out.push_back(fileManagerCancelUploadBulkActionErrorItem(index, "Cancel upload failed", done.error(),
                                                               ex.ValuesPtr().get()));
    } else {
      out.push_back(fileManagerCancelUploadBulkSuccessItem(index, *intent));
    }
  }
  return writeFileManagerCancelUploadBulkResponse(ex, std::move(out));
}

// A failed read and a missing file are separate outcomes: the outer Result gives the action error,
// the empty optional gives 404.
kernel::Result<void> FileManagerFileHandler::GetFile(kernel::http::Exchange& ex) const {
  auto id = handlers::PathUUID(ex, "uuid", "/path/uuid");
  if (!id) return {};
  auto file = service_->GetFileByID(ex.Ctx(), *id);
  if (!file) return writeFileManagerActionError(ex, "Get failed", file.error());
  if (!*file) return writeFileManagerError(ex, 404, "Not found", "file not found");
  auto root = service_->FindSystemRootFolder(ex.Ctx());
  if (!root) return writeFileManagerActionError(ex, "Get failed", root.error());
  // The root is looked up, not created, so reading a file writes no folder. With no root, or one
  // with an empty id, in_root is false; the empty test keeps an unset id from counting as a match.
  const bool in_root = *root && !(*root)->id.Empty() && (*file)->folder_id == (*root)->id;
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ex.Ctx(), handlers::FileAuthors(**file));
  if (!names) return writeFileManagerActionError(ex, "Get failed", names.error());
  return kernel::jsonapi::Write(ex.Res(), 200,
                                handlers::FileDetailResource(ex.Ctx(), **file, in_root, storage_.get(), *names));
}

// Answers come in a fixed order: wrong kinds of members give 400, then missing or mismatched
// content gives 422, and just after that does the transaction start. Both parts of the change,
// name and folder, go to the service in one call.
kernel::Result<void> FileManagerFileHandler::UpdateFile(kernel::http::Exchange& ex) const {
  auto id = handlers::PathUUID(ex, "uuid", "/path/uuid");
  if (!id) return {};
  auto body = handlers::ReadBody(ex);
  if (!body) return {};
  const json::object* doc = body->if_object();
  // A body that is not an object leaves doc null, and a data member that is not an object leaves
  // data null. The next test refuses these with 400 but lets a missing or null data through, which
  // gets 422 "data is required" further down.
  const json::value* data_value = doc ? doc->if_contains("data") : nullptr;
  const json::object* data = data_value ? data_value->if_object() : nullptr;
  if (doc == nullptr || (data_value != nullptr && !data_value->is_null() && data == nullptr)) {
    return writeFileManagerError(ex, 400, "Invalid JSON", "data: expected an object");
  }
  // Stands in for a missing data object so the readers below run without a null test and find
  // nothing to read.
  const json::object empty;
  auto type = handlers::Text(data ? *data : empty, "type", "data.type");
  auto data_id = handlers::Text(data ? *data : empty, "id", "data.id");
  auto attributes = handlers::Object(data ? *data : empty, "attributes", "data.attributes");
  // These start as successful but empty reads. If attributes itself failed to decode, they stay
  // that way, and the failure is reported after the loop below.
  kernel::Result<handlers::Member<std::string>> name = handlers::Member<std::string>();
  kernel::Result<handlers::Member<std::string>> folder = handlers::Member<std::string>();
  if (attributes) {
    name = handlers::Text(*attributes, "name", "data.attributes.name");
    folder = handlers::Text(*attributes, "folder_id", "data.attributes.folder_id");
  }
  // The order of this list decides which error is reported when several members have the wrong
  // kind. A bad attributes member comes last, after type and id.
  for (const auto* r : {&type, &data_id, &name, &folder}) {
    if (!*r) return writeFileManagerError(ex, 400, "Invalid JSON", r->error().Message());
  }
  if (!attributes) return writeFileManagerError(ex, 400, "Invalid JSON", attributes.error().Message());
  // The declared rules: data and its type are required, the type is one of two.
  if (data == nullptr) return writeFileManagerError(ex, 422, "Validation error", "data is required", "/data");
  const std::string type_text = type->value_or("");
  if (type_text.empty()) return writeFileManagerError(ex, 422, "Validation error", "type is required", "/data/type");
  if (type_text != "file_manager_file_update" && type_text != "file_manager_file") {
    return writeFileManagerError(ex, 422, "Validation error", "type is oneof", "/data/type");
  }
  // The id must match the path text character for character, so the same UUID in another letter
  // case is refused. The blank test also refuses a missing id.
  if (TrimSpace(data_id->value_or("")).empty() || data_id->value_or("") != ex.Param("uuid")) {
    return writeFileManagerError(ex, 422, "Validation error", "id does not match path uuid", "/data/id");
  }
  if (!*name && !*folder) {
    return writeFileManagerError(ex, 422, "Validation error", "at least one attribute must be provided",
                                 "/data/attributes");
  }
  MoveFileParams params{.name = *name, .actor_id = handlers::Actor(ex)};
  // A blank folder moves the file to the top level, as the create and the
  // bulk move do.
  bool to_top = false;
  if (*folder) {
    const std::string folder_text(TrimSpace(**folder));
    if (folder_text.empty()) {
      to_top = true;
    } else {
      auto parsed = Id::Parse(folder_text);
      if (!parsed) {
        return writeFileManagerError(ex, 422, "Validation error", "folder_id is invalid UUID",
                                     "/data/attributes/folder_id");
      }
      params.folder_id = *parsed;
    }
    // Set for a blank folder as well, because moving to the top level is a folder change. In that
    // case folder_id is filled in later, inside the transaction.
    params.folder_provided = true;
  }
  // The hidden root, when it is made here, and the move stand or fall together.
  // The authors' names are read in the move's transaction: a failed read
  // undoes the move.
  auto moved = core::db::ValueThrough([&](const auto& body) { return service_->InTransaction(ex.Ctx(), body); },
                                      [&](const kernel::Context& tx) -> kernel::Result<json::value> {
                                        // Changes a copy, so every run of this body starts from
                                        // the values of the request.
                                        MoveFileParams move = params;
                                        if (to_top) {
                                          auto root = service_->GetOrCreateSystemRootFolder(tx);
                                          if (!root) return std::unexpected(root.error());
                                          move.folder_id = root->id;
                                        }
                                        auto file = service_->MoveFileNode(tx, *id, move);
                                        if (!file) return std::unexpected(file.error());
                                        auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(
                                            tx, handlers::FileAuthors(*file));
                                        if (!names) return std::unexpected(names.error());
                                        return handlers::FileResource(*file, *names);
                                      });
  if (!moved) return writeFileManagerActionError(ex, "Update failed", moved.error());
  return kernel::jsonapi::Write(ex.Res(), 200, *moved);
}

// ---- entity images ----

kernel::Result<void> FileManagerFileHandler::CreateAircraftImage(kernel::http::Exchange& ex) const {
  return CreateImage(ex, ImageKind::Aircraft);
}
kernel::Result<void> FileManagerFileHandler::CreateBaseImage(kernel::http::Exchange& ex) const {
  return CreateImage(ex, ImageKind::Base);
}
kernel::Result<void> FileManagerFileHandler::CreateDULImage(kernel::http::Exchange& ex) const {
  return CreateImage(ex, ImageKind::DUL);
}
kernel::Result<void> FileManagerFileHandler::CreateUserImage(kernel::http::Exchange& ex) const {
  return CreateImage(ex, ImageKind::User);
}

namespace {

// The folder of that name under parent, created when missing; a lost
// creation race reads the winner's folder.
kernel::Result<Id> ensureFolderByParentAndName(const kernel::Context& ctx, FileManagerService& service,
                                               const Id& parent, std::string_view name, const Id& actor) {
  const std::string lookup = kernel::text::ToLowerUnicode(TrimSpace(name));
  if (lookup.empty()) return std::unexpected(ErrInvalidName());
  auto found = service.GetFolderByParentAndName(ctx, parent, lookup);
  if (!found) return std::unexpected(found.error());
  if (*found && !(*found)->id.Empty()) return (*found)->id;
  auto created = service.CreateFolderNode(ctx, {.name = std::string(name), .parent_id = parent, .actor_id = actor});
  if (created && !created->id.Empty()) return created->id;
  // A duplicate name at this point means the folder appeared after the first search, so it is
  // searched once more and its id used. If it still cannot be found, the call fails instead of
  // trying again.
  if (!created && created.error().Is(ErrDuplicateName())) {
    auto again = service.GetFolderByParentAndName(ctx, parent, lookup);
    if (!again) return std::unexpected(again.error());
    if (*again && !(*again)->id.Empty()) return (*again)->id;
    return std::unexpected(ErrFolderNotFound());
  }
  if (!created) return std::unexpected(created.error());
  return std::unexpected(ErrFolderNotFound());
}

// Walks down from the hidden root, using each folder found or made as the parent of the next, and
// returns the innermost id. For {"bases", "hems", "Alpha"} that is the id of "Alpha" inside "hems"
// inside "bases". With no names it is the root itself. Folders made before a failure are left to
// the caller's transaction to undo.
kernel::Result<Id> ensureFolderChain(const kernel::Context& ctx, FileManagerService& service,
                                     const std::vector<std::string>& names, const Id& actor) {
  auto root = service.GetOrCreateSystemRootFolder(ctx);
  if (!root) return std::unexpected(root.error());
  if (root->id.Empty()) return std::unexpected(ErrFolderNotFound());
  Id parent = root->id;
  for (const auto& name : names) {
    auto next = ensureFolderByParentAndName(ctx, service, parent, name, actor);
    if (!next) return next;
    parent = *next;
  }
  return parent;
}

// Takes the username, else first and last name joined by a dash. With both names empty the join is
// just "-", which counts as no name. "J.Doe" ends as "j-doe". The result is not unique;
// CreateImage appends the user's id.
std::string UserFolderName(const UserRecord& user) {
  std::string name(TrimSpace(user.username));
  if (name.empty()) name = std::string(TrimSpace(user.first_name + "-" + user.last_name));
  if (name.empty() || name == "-") name = "user";
  return sanitizeFolderName(name);
}

}  // namespace

// First checks each item and works out its folder names and replacement rule, writing nothing;
// then carries out the queued items one transaction at a time in request order. A failure in one
// item leaves the others as they are. If two items name the same aircraft, the second finds the
// file of the first in the folder and treats it as an earlier picture.
kernel::Result<void> FileManagerFileHandler::CreateImage(kernel::http::Exchange& ex, ImageKind kind) const {
  // Indexed by the numeric value of ImageKind, so the order here must follow that type's order. A
  // mismatch would read the record id from another kind's member.
  static constexpr std::string_view kIdMembers[] = {"aircraft_uuid", "base_uuid", "user_uuid", "dul_uuid"};
  const std::string_view id_member = kIdMembers[static_cast<int>(kind)];
  auto items = CreateItems(ex, id_member);
  if (!items) return {};
  const Id actor = handlers::Actor(ex);
  const auto& ctx = ex.Ctx();
  // A missing lookup for these three kinds refuses the whole request, because every one of their
  // items needs a record. The DUL lookup is tested per item further down, as a DUL item without a
  // record id needs none.
  if (kind == ImageKind::Aircraft && !lookups_.helicopters) {
    return writeFileManagerError(ex, 503, "Aircraft service unavailable", "aircraft service is not configured");
  }
  if (kind == ImageKind::Base && !lookups_.bases) {
    return writeFileManagerError(ex, 503, "Base service unavailable", "base service is not configured");
  }
  if (kind == ImageKind::User && !lookups_.users) {
    return writeFileManagerError(ex, 503, "User service unavailable", "user service is not configured");
  }

  std::vector<BulkItem> out(items->size());
  std::vector<QueuedCreate> queued;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    const int index = static_cast<int>(i);
    auto intent = Id::Parse(Trimmed(item.upload_intent));
    const std::string name = Trimmed(item.name);
    const std::string record_text = Trimmed(item.record_id);
    if (!IsCreateType(item.type)) {
      out[i] = Invalid(index, kCreateTypeError);
      continue;
    }
    if (!intent) {
      out[i] = Invalid(index, "upload_intent_uuid is invalid UUID");
      continue;
    }
    if (name.empty()) {
      out[i] = Invalid(index, "name is required");
      continue;
    }
    QueuedCreate q{.index = index,
                   .params = {.upload_intent_id = *intent, .folder_provided = true, .name = name, .actor_id = actor}};
    // The chain stays empty and replace stays false, so the transaction for this item just creates
    // the file.
    if (kind == ImageKind::DUL && record_text.empty()) {
      q.params.folder_provided = false;  // into the hidden root, replacing nothing
      queued.push_back(std::move(q));
      continue;
    }
    auto record = Id::Parse(record_text);
    if (!record) {
      out[i] = Invalid(index, std::string(id_member) + " is invalid UUID");
      continue;
    }
    std::vector<std::string> chain;
    // Inside the switch, continue goes to the next item and is used once out[i] holds an answer,
    // while break goes on to queue the item. Using break after a refusal would queue the item and
    // overwrite its answer.
    switch (kind) {
      case ImageKind::Aircraft: {
        auto heli = Found(ex, index, lookups_.helicopters->GetByID(ctx, *record), "aircraft", out[i]);
        if (!heli) continue;
        std::string designation(TrimSpace(heli->designation));
        if (designation.empty()) {
          out[i] = Invalid(index, "aircraft designation cannot be empty");
          continue;
        }
        chain = {"aircraft", designation};
        q.replace = true;
        q.permission = "helicopter.update";
        break;
      }
      case ImageKind::Base: {
        std::optional<BaseRecord> base;
        std::string category;
        std::optional<kernel::Error> failure;
        // The lookup needs a category that the request does not name, so both are tried and the
        // first hit wins. A base found just under "regular" gets the chain {"bases", "regular",
        // its name}. A failed read stops the search at once, so that it is not reported as 404.
        for (std::string_view c : {"hems", "regular"}) {
          auto found = lookups_.bases->GetBaseByID(ctx, *record, c);
          if (!found) {
            failure = found.error();
            break;
          }
          if (*found) {
            base = std::move(**found);
            category = std::string(c);
            break;
          }
        }
        if (failure) {
          out[i] = LookupFailed(ex, index, *failure);
          continue;
        }
        if (!base) {
          out[i] = handlers::SystemErrorItem(index, 404, "Not found", "base not found");
          continue;
        }
        std::string base_name(TrimSpace(base->base_name));
        if (base_name.empty()) {
          out[i] = Invalid(index, "base name cannot be empty");
          continue;
        }
        chain = {"bases", category, base_name};
        q.replace = true;
        q.permission = "base.update";
        break;
      }
      case ImageKind::User: {
        auto user = Found(ex, index, lookups_.users->GetByID(ctx, *record), "user", out[i]);
        if (!user) continue;
        // The id at the end keeps two users with the same name in separate folders. Sharing one
        // would make each upload replace the other person's picture.
        chain = {"user", UserFolderName(*user) + "-" + record->ToString()};
        q.replace = true;
        q.permission = "user.update";
        // Set for user pictures alone. It lets users replace their own picture without holding
        // user.update.
        q.owner = *record;
        break;
      }
      // replace is left false, so a new DUL picture is added beside the earlier ones and no
      // permission is looked up here. The id in the folder name keeps DULs with equal names apart.
      case ImageKind::DUL: {
        if (!lookups_.duls) {
          out[i] = handlers::SystemErrorItem(index, 503, "DUL service unavailable", "dul service is not configured");
          continue;
        }
        auto dul = Found(ex, index, lookups_.duls->GetByID(ctx, *record), "dul", out[i]);
        if (!dul) continue;
        std::string dul_name(TrimSpace(dul->name));
        if (dul_name.empty()) dul_name = "dul";
        chain = {"duls", dul_name + "-" + record->ToString()};
        break;
      }
    }
    q.chain = std::move(chain);
    queued.push_back(std::move(q));
  }

  // The new pictures' author is the acting user: the name is read before
  // any item is written, so that a failed read leaves nothing written.
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, std::span<const Id>(&actor, 1));
  if (!names) return writeFileManagerActionError(ex, "Create failed", names.error());
  // Each item in one transaction: its folders, the new picture and the
  // removal of the earlier ones stand or fall together, so a failed item
  // keeps the current picture and leaves no folder or file behind (the
  // intent stays pending for another try).
  for (const auto& q : queued) {
    std::optional<BulkItem> refused;  // an answer of the item's own, not a failure
    // Names the step in progress, so that a failure is reported under the right heading. It is
    // updated before each stage and read after the transaction has ended.
    std::string_view title;
    auto file = core::db::ValueThrough(
        [&](const auto& body) { return service_->InTransaction(ctx, body); },
        [&](const kernel::Context& tx) -> kernel::Result<File> {
          // refused and title live outside the body, so they are reset at its start; a value from
          // an earlier run would otherwise decide the answer.
          refused.reset();
          title = "Create failed";
          CreateFileFromUploadIntentParams params = q.params;
          if (!q.chain.empty()) {
            auto folder = ensureFolderChain(tx, *service_, q.chain, actor);
            if (!folder) return std::unexpected(folder.error());
            params.folder_id = *folder;
          }
          std::vector<File> earlier;
          if (q.replace) {
            title = "Replace failed";
            auto listed = service_->ListFilesByFolder(tx, params.folder_id, "name", 0, 0);
            if (!listed) return std::unexpected(listed.error());
            earlier = std::move(listed->rows);
            // Permission matters just when something would be removed: the first picture in a
            // folder skips this test. The owner must be non-empty, because aircraft and base items
            // leave it unset and an empty actor would otherwise pass as the owner.
            if (!earlier.empty() && !(actor == q.owner && !q.owner.Empty())) {
              // Starts as false, so without a configured permission check the replacement is
              // refused. A check that fails is returned as an error and not as a 403.
              kernel::Result<bool> allowed = false;
              if (lookups_.permissions) allowed = lookups_.permissions(tx, actor, q.permission);
              if (!allowed) return std::unexpected(allowed.error());
              if (!*allowed) {
                // Two things are needed here: the failure returned next makes the transaction body
                // fail, and refused keeps the 403 that the client should see.
                refused = handlers::SystemErrorItem(q.index, 403, "Forbidden", "insufficient permission");
                return kernel::Fail("insufficient permission");
              }
            }
            // A picture still being uploaded or processed cannot give way
            // yet: nothing is created, so the folder never holds two.
            if (std::any_of(earlier.begin(), earlier.end(),
                            [](const File& f) { return !IsReplaceablePicture(f.status); })) {
              return std::unexpected(ErrFileNotFound());
            }
          }
          title = "Create failed";
          auto file = service_->CreateFileNodeFromUploadIntent(tx, params);
          if (!file) return std::unexpected(file.error());
          // An earlier picture that stays (another request changed it, or the
          // store failed) fails the item, and the new one goes with it.
          title = "Replace failed";
          for (const auto& old : earlier) {
            // Skips entries without an id and the file just created, so the new picture is never
            // removed as one of its own predecessors.
            if (old.id.Empty() || old.id == file->id) continue;
            if (auto removed = service_->RemoveEarlierPicture(tx, old, actor); !removed) {
              return std::unexpected(removed.error());
            }
          }
          return file;
        });
    // Tested before file, because a refusal also leaves file as a failure; the other order would
    // answer with the general action error instead of the 403.
    if (refused) {
      out[q.index] = std::move(*refused);
    } else if (!file) {
      out[q.index] = handlers::ActionErrorItem(q.index, title, file.error(), ex.ValuesPtr().get());
    } else {
      out[q.index] = handlers::SuccessItem(q.index, handlers::FileResource(*file, *names), "created");
    }
  }
  return handlers::WriteBulk(ex, std::move(out), BulkKind::Create);
}

}  // namespace files
