/*
 * Answers the HTTP requests on the folder tree: reads and checks the input, calls the service, and
 * turns folders and files into JSON:API resources. Single-folder requests go through
 * ReadFolderBody or a path id to one service call, then FlatFolder or DetailFolder. The four bulk
 * requests share NodesBulk, which tries an id as a folder first and as a file only when no such
 * folder is found. Input errors are written at once and end the handler; service errors go through
 * the action mapping or, in GetFolder, straight to a 400. Author names are looked up before a
 * resource is built, since the builders only read from Names.
 */
#include "files/tree/folder_handler.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "core/db/db.hpp"
#include "files/error_mapping.hpp"
#include "files/errors.hpp"
#include "files/handler_support.hpp"
#include "files/storage/download_urls.hpp"
#include "kernel/dependency.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/jsonapi.hpp"
#include "kernel/text.hpp"
#include "kernel/text_unicode.hpp"
#include "kernel/translate.hpp"

namespace files {

namespace json = boost::json;
using handlers::BulkItem;
using kernel::text::TrimSpace;

namespace {

// Leaves the key out for an empty text, so clients see a missing member rather than "". Members
// that must be present are assigned directly instead.
void PutIf(json::object& o, std::string_view key, const std::string& text) {
  if (!text.empty()) o[key] = text;
}

// Picks the original's URL out of the resolved set. The callers pass it on through PutIf, so an
// empty URL leaves no download_url member in the node.
std::string DownloadURL(const kernel::Context& ctx, DownloadURLStorage* storage, const File& f) {
  return ResolveFileManagerDownloadURLs(ctx, storage, &f).original_url;
}

// top_level says where the listing was asked for, not what the row holds: at the top level
// parent_id is left out even if the folder has one.
json::value FolderNode(const Folder& f, bool top_level) {
  json::object a;
  a["node_type"] = "folder";
  if (!top_level) PutIf(a, "parent_id", f.parent_id.ToString());
  a["name"] = f.name;
  a["status"] = "ready";
  PutIf(a, "path_cache", f.path_cache);
  a["created_at"] = handlers::Time(f.created_at);
  a["updated_at"] = handlers::Time(f.updated_at);
  return json::object{{"type", "file_manager_node"}, {"id", f.id.ToString()}, {"attributes", std::move(a)}};
}

// Shares its resource type with FolderNode; clients tell the two apart by node_type. At the top
// level parent_id is left out, because files there sit in the hidden root folder and its id would
// otherwise show.
json::value FileNode(const kernel::Context& ctx, DownloadURLStorage* storage, const File& f, bool top_level) {
  json::object a;
  a["node_type"] = "file";
  if (!top_level) PutIf(a, "parent_id", f.folder_id.ToString());
  a["name"] = f.name;
  PutIf(a, "extension", f.extension);
  // A size of 0 is left out, so a missing size_bytes covers an empty file too.
  if (f.size_bytes > 0) a["size_bytes"] = f.size_bytes;
  PutIf(a, "mime_type", f.mime_type);
  PutIf(a, "download_url", DownloadURL(ctx, storage, f));
  a["status"] = f.status;
  a["created_at"] = handlers::Time(f.created_at);
  a["updated_at"] = handlers::Time(f.updated_at);
  return json::object{{"type", "file_manager_node"}, {"id", f.id.ToString()}, {"attributes", std::move(a)}};
}

using Names = kernel::handlers::UUIDStringsOrEmpty;

// The users a folder's resources name, for Names::LookUp.
std::vector<Id> FolderAuthors(const Folder& f) { return {f.created_by, f.updated_by, f.deleted_by}; }

// The answer to a create or an update. Unlike DetailFolder it keeps parent_id beside the other
// attributes, writes depth even when it is 0, and includes the trash columns when they have text.
json::value FlatFolder(const Folder& f, const Names& names) {
  json::object a;
  PutIf(a, "parent_id", f.parent_id.ToString());
  a["name"] = f.name;
  PutIf(a, "name_normalized", f.name_normalized);
  a["depth"] = f.depth;
  PutIf(a, "path_cache", f.path_cache);
  PutIf(a, "created_at", handlers::Time(f.created_at));
  PutIf(a, "created_by", names.Of(f.created_by));
  PutIf(a, "updated_at", handlers::Time(f.updated_at));
  PutIf(a, "updated_by", names.Of(f.updated_by));
  PutIf(a, "deleted_at", handlers::Time(f.deleted_at));
  PutIf(a, "deleted_by", names.Of(f.deleted_by));
  PutIf(a, "purge_at", handlers::Time(f.purge_at));
  return json::object{{"type", "file_manager_folder"}, {"id", f.id.ToString()}, {"attributes", std::move(a)}};
}

// The answer to a single read. The parent goes under "location" and the times and authors under
// "audit"; a top-level folder has no "location", and a depth of 0 is left out. The trash columns
// are not shown.
json::value DetailFolder(const Folder& f, const Names& names) {
  json::object a;
  a["name"] = f.name;
  PutIf(a, "name_normalized", f.name_normalized);
  if (f.depth > 0) a["depth"] = f.depth;
  PutIf(a, "path_cache", f.path_cache);
  if (!f.parent_id.Empty()) a["location"] = json::object{{"parent_id", f.parent_id.ToString()}};
  json::object audit;
  PutIf(audit, "created_at", handlers::Time(f.created_at));
  PutIf(audit, "created_by", names.Of(f.created_by));
  PutIf(audit, "updated_at", handlers::Time(f.updated_at));
  PutIf(audit, "updated_by", names.Of(f.updated_by));
  a["audit"] = std::move(audit);
  return json::object{{"type", "file_manager_folder"}, {"id", f.id.ToString()}, {"attributes", std::move(a)}};
}

// One shape for trashed folders and files, so that both can be sorted and paged as one list.
// ListTrashItems fills it with designated initialisers, which must follow the order of these
// fields: moving a field means moving it there as well. What a folder lacks stays empty or 0, and
// TrashNode then leaves it out.
struct TrashEntry {
  std::string node_type, id, name, extension, path_cache, mime_type, download_url;
  std::uint64_t size_bytes = 0;
  std::optional<TimePoint> deleted_at, created_at, updated_at;
};

json::value TrashNode(const TrashEntry& e) {
  json::object a;
  a["node_type"] = e.node_type;
  a["name"] = e.name;
  PutIf(a, "extension", e.extension);
  if (e.size_bytes > 0) a["size_bytes"] = e.size_bytes;
  PutIf(a, "mime_type", e.mime_type);
  PutIf(a, "download_url", e.download_url);
  PutIf(a, "path_cache", e.path_cache);
  a["trashed_at"] = handlers::Time(e.deleted_at);
  a["created_at"] = handlers::Time(e.created_at);
  a["updated_at"] = handlers::Time(e.updated_at);
  return json::object{{"type", "file_manager_trash_node"}, {"id", e.id}, {"attributes", std::move(a)}};
}

// -1, 0 or 1 for the key; equal keys go by the lower-cased names.
int CompareTrash(const TrashEntry& a, const TrashEntry& b, std::string_view key) {
  // Both names are lowered up front because they serve the "name" key and also break ties for the
  // other keys.
  const std::string an = kernel::text::ToLowerUnicode(a.name), bn = kernel::text::ToLowerUnicode(b.name);
  // Needs only operator< of the type, so the same lambda compares strings, sizes and times.
  auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  int c = 0;
  if (key == "name") {
    c = three(an, bn);
  } else if (key == "type") {
    // As text "file" comes before "folder", so an ascending sort by type puts the files first.
    c = three(kernel::text::ToLowerASCII(a.node_type), kernel::text::ToLowerASCII(b.node_type));
  } else if (key == "size_bytes") {
    // Folders carry size 0 here, so ascending they come before the files that have content and are
    // ordered among themselves by name.
    c = three(a.size_bytes, b.size_bytes);
  } else {
    // Takes "deleted_at" and also a key that is not known, so a mistyped sort still gives an order
    // by time instead of an error. A missing time counts as the default TimePoint.
    c = three(a.deleted_at.value_or(TimePoint{}), b.deleted_at.value_or(TimePoint{}));
  }
  return c != 0 ? c : three(an, bn);
}

// index is the item's position in the request's data array, by which a client matches the error to
// what it sent.
BulkItem NodeError(int index, int status, std::string_view title, std::string_view detail) {
  return {.index = index, .error = handlers::BulkError{status, "", "", std::string(title), std::string(detail)}};
}

// Runs the error through the same mapping as the single requests, so a failure reads alike in
// both. The dependency flag is taken from err itself, because NodeError sets only the status and
// the texts.
BulkItem NodeActionError(int index, std::string_view action, const kernel::Error& err,
                         const kernel::RequestValues* values) {
  auto mapped = mapFileManagerActionError(action, err, values);
  auto item = NodeError(index, mapped.status, mapped.title, mapped.detail);
  item.dependency_failed = kernel::dependency::HoldsDependencyFailure(err);
  return item;
}

// Marks, inside NodesBulk, an id that is neither a folder nor a file. It is compared with Is()
// after the transaction and becomes the 404 item there. Built once, on first use.
const kernel::Error& ErrNodeNotFound() {
  static const kernel::Error err("node not found");
  return err;
}

}  // namespace

// Shares ownership of both, so the raw storage pointer handed to the node builders stays valid for
// the whole call.
FileManagerFolderHandler::FileManagerFolderHandler(std::shared_ptr<FileManagerService> service,
                                                   std::shared_ptr<DownloadURLStorage> storage)
    : service_(std::move(service)), storage_(std::move(storage)) {}

// Lists the folders and then the files of one parent, without paging. A missing or blank
// parent_uuid means the top level; text that is no UUID is refused with 422 before the service is
// asked.
kernel::Result<void> FileManagerFolderHandler::ListAll(kernel::http::Exchange& ex) const {
  const std::string raw(TrimSpace(ex.Query("parent_uuid").value_or("")));
  Id parent;
  if (!raw.empty()) {
    auto parsed = Id::Parse(raw);
    if (!parsed) {
      return writeFileManagerError(ex, 422, "Validation error", "parent_uuid is invalid UUID", "/query/parent_uuid");
    }
    parent = *parsed;
  }
  auto nodes = service_->ListNodesByParent(ex.Ctx(), parent);
  if (!nodes) return writeFileManagerActionError(ex, "List failed", nodes.error());
  const bool top = parent.Empty();
  json::array data;
  for (const auto& f : nodes->folders) data.push_back(FolderNode(f, top));
  for (const auto& f : nodes->files) data.push_back(FileNode(ex.Ctx(), storage_.get(), f, top));
  json::object meta{{"is_root", top},
                    {"folders", nodes->folders.size()},
                    {"files", nodes->files.size()},
                    {"total", nodes->folders.size() + nodes->files.size()}};
  if (!top) {
    meta["parent_uuid"] = parent.ToString();
    json::array crumbs;
    // Climbs from the listed folder to the top, one service read per level. Each folder is put in
    // front of those already found: listing "2024" inside "Reports" first gives [2024], then
    // [Reports, 2024].
    for (Id current = parent; !current.Empty();) {
      auto folder = service_->GetFolderByID(ex.Ctx(), current);
      if (!folder) return writeFileManagerActionError(ex, "List failed", folder.error());
      // A folder that cannot be found ends the climb without an error, so the path then starts
      // below the gap. If the listed folder itself is not found, there is no breadcrumb member at
      // all.
      if (!*folder) break;
      crumbs.insert(crumbs.begin(), json::object{{"id", (*folder)->id.ToString()}, {"name", (*folder)->name}});
      current = (*folder)->parent_id;
    }
    if (!crumbs.empty()) meta["breadcrumb"] = std::move(crumbs);
  }
  return kernel::jsonapi::WriteWithMeta(ex.Res(), 200, data, meta);
}

// Merges trashed folders and files into one list, sorts it, and cuts the page last. Sorting has to
// come before the cut, since the order runs across both kinds and the service hands them over as
// two separate lists.
kernel::Result<void> FileManagerFolderHandler::ListTrashItems(kernel::http::Exchange& ex) const {
  auto trash = service_->ListTrashNodes(ex.Ctx());
  if (!trash) return writeFileManagerActionError(ex, "List failed", trash.error());
  std::vector<TrashEntry> entries;
  int folders = 0, files = 0;
  for (const auto& f : trash->folders) {
    // The hidden root is an internal folder and must not show up as a trash entry. It is skipped
    // before the count, so "folders" agrees with the entries.
    if (!f.deleted_at || isSystemRootFolder(&f)) continue;
    entries.push_back({.node_type = "folder",
                       .id = f.id.ToString(),
                       .name = f.name,
                       .path_cache = f.path_cache,
                       .deleted_at = f.deleted_at,
                       .created_at = f.created_at,
                       .updated_at = f.updated_at});
    ++folders;
  }
  for (const auto& f : trash->files) {
    if (!f.deleted_at) continue;
    entries.push_back({.node_type = "file",
                       .id = f.id.ToString(),
                       .name = f.name,
                       .extension = f.extension,
                       .mime_type = f.mime_type,
                       .download_url = DownloadURL(ex.Ctx(), storage_.get(), f),
                       .size_bytes = f.size_bytes,
                       .deleted_at = f.deleted_at,
                       .created_at = f.created_at,
                       .updated_at = f.updated_at});
    ++files;
  }
  std::string sort(TrimSpace(ex.Query("sort").value_or("")));
  if (sort.empty()) sort = "-deleted_at";
  // A leading "-" reverses the order and is cut off the key: "-name" becomes key "name",
  // descending. Without a sort parameter the latest deletions come first.
  const bool descending = sort.starts_with('-');
  const std::string key = descending ? sort.substr(1) : sort;
  // Descending flips the tie-break too: with "-deleted_at", entries "a" and "b" trashed at the
  // same time compare as -1, so "b" comes first. Entries equal in key and name keep the order they
  // were added in, folders before files, in both directions.
  std::stable_sort(entries.begin(), entries.end(), [&](const TrashEntry& a, const TrashEntry& b) {
    const int c = CompareTrash(a, b, key);
    return descending ? c > 0 : c < 0;
  });
  auto [page, size] = handlers::RequestedPage(ex);
  const std::size_t total = entries.size();
  // The row range is worked out against the total, and the loop below relies on its end not
  // passing the list. The counts in meta cover the whole trash, not the page: folders plus files
  // equals total.
  const auto shown = kernel::handlers::RowsOfPage(kernel::handlers::PageOffset(page, size), size, total);
  json::array data;
  for (std::size_t i = shown.begin; i < shown.end; ++i) data.push_back(TrashNode(entries[i]));
  json::object meta{
      {"page_number", page}, {"page_size", size}, {"total", total}, {"folders", folders}, {"files", files}};
  return kernel::jsonapi::WriteWithMeta(ex.Res(), 200, data, meta);
}

namespace {

// The folder document's data and attributes; 400 or 422 written otherwise.
struct FolderBody {
  std::optional<std::string> id, name, parent_id;
  // Keeps "parent_id was sent" apart from its text: sent but blank asks for the top level, while
  // not sent leaves the parent alone in an update.
  bool parent_present = false;
};

// Checks in two rounds: first the JSON shape, answered with 400, then the required content,
// answered with 422. types lists the accepted values of data.type. An empty result means that the
// answer is already written and the caller must just return.
std::optional<FolderBody> ReadFolderBody(kernel::http::Exchange& ex, std::initializer_list<std::string_view> types,
                                         bool name_required) {
  auto body = handlers::ReadBody(ex);
  if (!body) return std::nullopt;
  const json::object* doc = body->if_object();
  const json::value* data_value = doc ? doc->if_contains("data") : nullptr;
  const json::object* data = data_value ? data_value->if_object() : nullptr;
  // data that is missing or null passes here and gets the 422 below; data of another kind, such as
  // an array or a string, is malformed and gets 400.
  if (doc == nullptr || (data_value && !data_value->is_null() && data == nullptr)) {
    (void)writeFileManagerError(ex, 400, "Invalid JSON", "data: expected an object");
    return std::nullopt;
  }
  if (data == nullptr) {
    (void)writeFileManagerError(ex, 422, "Validation error", "data is required", "/data");
    return std::nullopt;
  }
  auto type = handlers::Text(*data, "type", "data.type");
  auto id = handlers::Text(*data, "id", "data.id");
  auto attributes = handlers::Object(*data, "attributes", "data.attributes");
  // Both start as successful, empty reads. When attributes cannot be read they stay that way, so
  // the loop below does not touch an error that is not there, and the attributes error is reported
  // after it.
  kernel::Result<handlers::Member<std::string>> name = handlers::Member<std::string>(),
                                                parent = handlers::Member<std::string>();
  if (attributes) {
    name = handlers::Text(*attributes, "name", "data.attributes.name");
    parent = handlers::Text(*attributes, "parent_id", "data.attributes.parent_id");
  }
  // The first failed read in this order is the one reported, as only one answer can be written.
  for (const auto* r : {&type, &id, &name, &parent}) {
    if (!*r) {
      (void)writeFileManagerError(ex, 400, "Invalid JSON", r->error().Message());
      return std::nullopt;
    }
  }
  if (!attributes) {
    (void)writeFileManagerError(ex, 400, "Invalid JSON", attributes.error().Message());
    return std::nullopt;
  }
  const std::string type_text = type->value_or("");
  if (type_text.empty() || std::find(types.begin(), types.end(), type_text) == types.end()) {
    (void)writeFileManagerError(ex, 422, "Validation error", type_text.empty() ? "type is required" : "type is oneof",
                                "/data/attributes/type");
    return std::nullopt;
  }
  if (!handlers::Present(*data, "attributes")) {
    (void)writeFileManagerError(ex, 422, "Validation error", "attributes is required", "/data/attributes/attributes");
    return std::nullopt;
  }
  // A create needs a name; an update may leave it out to change only the parent. A name made only
  // of blanks passes here, as the text is not trimmed.
  if (name_required && name->value_or("").empty()) {
    (void)writeFileManagerError(ex, 422, "Validation error", "name is required", "/data/attributes/name");
    return std::nullopt;
  }
  // The dereferences depend on the checks above: by now all five reads have succeeded.
  return FolderBody{*id, *name, *parent, handlers::Present(*attributes, "parent_id")};
}

}  // namespace

// A blank or missing parent_id creates the folder at the top level. The name can be dereferenced
// below because ReadFolderBody was told to require it.
kernel::Result<void> FileManagerFolderHandler::CreateFolder(kernel::http::Exchange& ex) const {
  auto body = ReadFolderBody(ex, {"file_manager_folder_create", "file_manager_folder"}, true);
  if (!body) return {};
  Id parent;
  if (const std::string text(TrimSpace(body->parent_id.value_or(""))); !text.empty()) {
    auto parsed = Id::Parse(text);
    if (!parsed) {
      return writeFileManagerError(ex, 422, "Validation error", "parent_id is invalid UUID",
                                   "/data/attributes/parent_id");
    }
    parent = *parsed;
  }
  // The new folder's author is the acting user: the name is read before the
  // write, so that a failed read leaves nothing written.
  const Id actor = handlers::Actor(ex);
  auto names = Names::LookUp(ex.Ctx(), std::span<const Id>(&actor, 1));
  if (!names) return writeFileManagerActionError(ex, "Create failed", names.error());
  auto created = service_->CreateFolderNode(ex.Ctx(), {.name = *body->name, .parent_id = parent, .actor_id = actor});
  if (!created) return writeFileManagerActionError(ex, "Create failed", created.error());
  return kernel::jsonapi::Write(ex.Res(), 201, FlatFolder(*created, *names));
}

// A failed read and a missing folder are kept apart: the first is answered with 400, the second, a
// successful read without a value, with 404.
kernel::Result<void> FileManagerFolderHandler::GetFolder(kernel::http::Exchange& ex) const {
  auto id = handlers::PathUUID(ex, "uuid", "/path/uuid", false);
  if (!id) return {};
  auto folder = service_->GetFolderByID(ex.Ctx(), *id);
  if (!folder) {
    return writeFileManagerError(
        ex, 400, "Get failed",
        kernel::apperrors::ClientErrorText(folder.error(), 400, "file manager action failed", ex.ValuesPtr().get()));
  }
  if (!*folder) return writeFileManagerError(ex, 404, "Not found", "folder not found");
  auto names = Names::LookUp(ex.Ctx(), FolderAuthors(**folder));
  if (!names) {
    return writeFileManagerError(
        ex, 400, "Get failed",
        kernel::apperrors::ClientErrorText(names.error(), 400, "file manager action failed", ex.ValuesPtr().get()));
  }
  return kernel::jsonapi::Write(ex.Res(), 200, DetailFolder(**folder, *names));
}

// Renames, moves, or does both in one service call, depending on which attributes were sent.
kernel::Result<void> FileManagerFolderHandler::UpdateFolder(kernel::http::Exchange& ex) const {
  auto id = handlers::PathUUID(ex, "uuid", "/path/uuid", false);
  if (!id) return {};
  auto body = ReadFolderBody(ex, {"file_manager_folder_update", "file_manager_folder"}, false);
  if (!body) return {};
  // The texts are compared as sent, not as parsed UUIDs, so the same id in another letter case or
  // with blanks around it is refused.
  if (TrimSpace(body->id.value_or("")).empty() || body->id.value_or("") != ex.Param("uuid")) {
    return writeFileManagerError(ex, 422, "Validation error", "id does not match path uuid", "/data/id");
  }
  if (!body->name && !body->parent_present) {
    return writeFileManagerError(ex, 422, "Validation error", "at least one attribute must be provided",
                                 "/data/attributes");
  }
  // parent_provided goes along with the id because an empty parent_id is ambiguous by itself: with
  // the flag set it means the top level, without it the parent was not mentioned.
  MoveFolderParams params{.name = body->name, .parent_provided = body->parent_present, .actor_id = handlers::Actor(ex)};
  if (const std::string text(TrimSpace(body->parent_id.value_or(""))); !text.empty()) {
    auto parsed = Id::Parse(text);
    if (!parsed) {
      return writeFileManagerError(ex, 422, "Validation error", "parent_id is invalid UUID",
                                   "/data/attributes/parent_id");
    }
    params.parent_id = *parsed;
  }
  // The authors' names are read in the move's transaction: a failed read
  // undoes the move.
  auto moved = core::db::ValueThrough([&](const auto& body) { return service_->InTransaction(ex.Ctx(), body); },
                                      [&](const kernel::Context& tx) -> kernel::Result<json::value> {
                                        // Both failures are returned as errors, so the transaction
                                        // is undone. The resource is built in here from the moved
                                        // row, but it is written to the response only after the
                                        // transaction has ended well.
                                        auto folder = service_->MoveFolderNode(tx, *id, params);
                                        if (!folder) return std::unexpected(folder.error());
                                        auto names = Names::LookUp(tx, FolderAuthors(*folder));
                                        if (!names) return std::unexpected(names.error());
                                        return FlatFolder(*folder, *names);
                                      });
  if (!moved) return writeFileManagerActionError(ex, "Update failed", moved.error());
  return kernel::jsonapi::Write(ex.Res(), 200, *moved);
}

kernel::Result<void> FileManagerFolderHandler::MoveNodes(kernel::http::Exchange& ex) const {
  return NodesBulk(ex, NodeAction::Move);
}
kernel::Result<void> FileManagerFolderHandler::DeleteNodesBulk(kernel::http::Exchange& ex) const {
  return NodesBulk(ex, NodeAction::Delete);
}
kernel::Result<void> FileManagerFolderHandler::RestoreNodesBulk(kernel::http::Exchange& ex) const {
  return NodesBulk(ex, NodeAction::Restore);
}
kernel::Result<void> FileManagerFolderHandler::PurgeNodesBulk(kernel::http::Exchange& ex) const {
  return NodesBulk(ex, NodeAction::Purge);
}

// Works in two passes. The first reads the whole array and refuses the request on a malformed item
// before anything is written; the second handles the items one by one, so a bad id or a failed
// action costs only its own item and the earlier ones stay done.
kernel::Result<void> FileManagerFolderHandler::NodesBulk(kernel::http::Exchange& ex, NodeAction action) const {
  auto body = handlers::ReadBody(ex);
  if (!body) return {};
  const json::object* doc = body->if_object();
  const json::value* data_value = doc ? doc->if_contains("data") : nullptr;
  if (doc == nullptr || (data_value && !data_value->is_null() && !data_value->is_array())) {
    return writeFileManagerError(ex, 400, "Invalid JSON", "data: expected an array");
  }
  if (data_value == nullptr || data_value->is_null() || data_value->as_array().empty()) {
    return writeFileManagerError(ex, 422, "Validation error", "data must contain at least one item", "/data");
  }
  // Both stay optional texts at this point: a missing or invalid UUID is an error of the item, not
  // of the request, and is judged in the second pass.
  struct NodeItem {
    std::optional<std::string> uuid, destination;
  };
  std::vector<NodeItem> items;
  for (std::size_t i = 0; i < data_value->as_array().size(); ++i) {
    const json::value& v = data_value->as_array()[i];
    const std::string path = "data[" + std::to_string(i) + "]";
    if (!v.is_object()) return writeFileManagerError(ex, 400, "Invalid JSON", path + ": expected an object");
    auto uuid = handlers::Text(v.as_object(), "uuid", path + ".uuid");
    auto destination = handlers::Text(v.as_object(), "destination_folder_uuid", path + ".destination_folder_uuid");
    if (!uuid) return writeFileManagerError(ex, 400, "Invalid JSON", uuid.error().Message());
    if (!destination) return writeFileManagerError(ex, 400, "Invalid JSON", destination.error().Message());
    items.push_back({*uuid, *destination});
  }
  // These three tables are indexed by the value of NodeAction, so their order has to follow its
  // enumerators: Move, Delete, Restore, Purge. A new action needs an entry in each.
  static constexpr std::string_view kActions[] = {"Move failed", "Delete failed", "Restore failed", "Purge failed"};
  static constexpr std::string_view kTypes[] = {"file_manager_move_result", "file_manager_delete_result",
                                                "file_manager_restore_result", "file_manager_purge_result"};
  static constexpr std::string_view kStatuses[] = {"moved", "trashed", "ready", "purged"};
  const auto which = static_cast<int>(action);
  // The purge calls of the service take no acting user, so none is read for them.
  const Id actor = action == NodeAction::Purge ? Id() : handlers::Actor(ex);
  const auto& ctx = ex.Ctx();
  const auto* values = ex.ValuesPtr().get();
  // Gets exactly one entry per input item, success or error, in the order of the request.
  std::vector<BulkItem> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int index = static_cast<int>(i);
    const std::string raw(TrimSpace(items[i].uuid.value_or("")));
    if (raw.empty()) {
      out.push_back(NodeError(index, 422, "Validation error", "uuid is required"));
      continue;
    }
    auto id = Id::Parse(raw);
    if (!id) {
      out.push_back(NodeError(index, 422, "Validation error", "uuid is invalid UUID"));
      continue;
    }
    const std::string dest_text(TrimSpace(items[i].destination.value_or("")));
    Id destination;
    // The destination counts only for a move; for the other actions it is ignored, even when it is
    // no valid UUID.
    if (action == NodeAction::Move && !dest_text.empty()) {
      auto parsed = Id::Parse(dest_text);
      if (!parsed) {
        out.push_back(NodeError(index, 422, "Validation error", "destination_folder_uuid is invalid UUID"));
        continue;
      }
      destination = *parsed;
    }
    std::string node_type;
    std::string location;
    std::optional<kernel::Error> failure;
    // Each node in one transaction: its writes and the reads of the answer
    // stand or fall together (the hidden root made for a move among them).
    auto ran = service_->InTransaction(ctx, [&](const kernel::Context& tx) -> kernel::Result<void> {
      // The outputs live outside the body, so they are cleared at its start: should the body run
      // again, nothing of the earlier run is left in the answer.
      node_type.clear();
      location.clear();
      failure.reset();
      // The hidden root's id, empty when there is none yet: the restores only
      // compare with it.
      auto root_id = [&]() -> kernel::Result<Id> {
        auto root = service_->FindSystemRootFolder(tx);
        if (!root) return std::unexpected(root.error());
        return *root ? (*root)->id : Id();
      };
      switch (action) {
        case NodeAction::Move: {
          // The request does not say what kind of node the id is. Only "folder not found" leads on
          // to the file; another error, such as a refused move, is the result for this item.
          auto folder =
              service_->MoveFolderNode(tx, *id, {.parent_id = destination, .parent_provided = true, .actor_id = actor});
          if (folder) {
            node_type = "folder";
          } else if (!folder.error().Is(ErrFolderNotFound())) {
            failure = folder.error();
          } else {
            // Folders can sit at the top level without a parent, but a file needs a folder id, so
            // an empty destination is replaced here before the file is moved.
            Id target = destination;
            if (target.Empty()) {
              // A file moved to the top level goes into the hidden root.
              auto root = service_->GetOrCreateSystemRootFolder(tx);
              if (!root) {
                failure = root.error();
              } else if (root->id.Empty()) {
                failure = ErrNodeNotFound();
              } else {
                target = root->id;
              }
            }
            // Skipped when the hidden root could not be had, as target would still be empty.
            if (!failure) {
              auto file =
                  service_->MoveFileNode(tx, *id, {.folder_id = target, .folder_provided = true, .actor_id = actor});
              if (file) {
                node_type = "file";
              } else {
                failure = file.error().Is(ErrFileNotFound()) ? ErrNodeNotFound() : file.error();
              }
            }
          }
          // Echoes the destination as the client sent it, trimmed. For the top level it is empty
          // and the answer carries no location, so the id of the hidden root is not given away.
          location = dest_text;
          break;
        }
        case NodeAction::Delete: {
          // Same order as in a move: folder first, then file, and ErrNodeNotFound when neither
          // exists.
          auto folder = service_->DeleteFolder(tx, *id, actor);
          if (folder) {
            node_type = "folder";
          } else if (!folder.error().Is(ErrFolderNotFound())) {
            failure = folder.error();
          } else if (auto file = service_->DeleteFile(tx, *id, actor); file) {
            node_type = "file";
          } else {
            failure = file.error().Is(ErrFileNotFound()) ? ErrNodeNotFound() : file.error();
          }
          break;
        }
        case NodeAction::Restore: {
          // No destination is passed, so the service decides where the node lands. The row is read
          // back in the same transaction to report that place.
          auto folder = service_->RestoreFolder(tx, *id, Id(), false, actor);
          if (folder) {
            node_type = "folder";
            auto read = service_->GetFolderByID(tx, *id);
            if (!read) {
              failure = read.error();
            } else if (!*read) {
              failure = ErrNodeNotFound();
            } else if (!(*read)->parent_id.Empty()) {
              // The root is looked up only for a folder that has a parent. A parent equal to the
              // hidden root counts as the top level and gives no location.
              auto root = root_id();
              if (!root)
                failure = root.error();
              else if ((*read)->parent_id != *root)
                location = (*read)->parent_id.ToString();
            }
          } else if (!folder.error().Is(ErrFolderNotFound())) {
            failure = folder.error();
          } else if (auto file = service_->RestoreFile(tx, *id, Id(), false, actor); !file) {
            failure = file.error().Is(ErrFileNotFound()) ? ErrNodeNotFound() : file.error();
          } else {
            node_type = "file";
            auto read = service_->GetFileByID(tx, *id);
            if (!read) {
              failure = read.error();
            } else if (!*read) {
              failure = ErrNodeNotFound();
            } else {
              // With no hidden root yet, root_id gives an empty id, which differs from the id of a
              // real folder, so that folder is still reported.
              auto root = root_id();
              if (!root)
                failure = root.error();
              else if ((*read)->folder_id != *root)
                location = (*read)->folder_id.ToString();
            }
          }
          break;
        }
        case NodeAction::Purge: {
          auto folder = service_->PurgeFolderNode(tx, *id);
          if (folder) {
            node_type = "folder";
          } else if (!folder.error().Is(ErrFolderNotFound())) {
            failure = folder.error();
          } else if (auto file = service_->PurgeFileNode(tx, *id); file) {
            node_type = "file";
          } else {
            failure = file.error();
          }
          break;
        }
      }
      // Handing the failure back is what makes the transaction roll back; setting the variable
      // alone would let the writes stand.
      if (failure) return std::unexpected(*failure);
      return {};
    });
    // Covers a transaction that fails outside the body, for example at commit: the body saw
    // success, but the item must not be reported as done. A failure set by the body is kept.
    if (!ran && !failure) failure = ran.error();
    if (failure) {
      if (failure->Is(ErrNodeNotFound())) {
        out.push_back(NodeError(index, 404, "Not found", "node not found"));
      } else {
        out.push_back(NodeActionError(index, kActions[which], *failure, values));
      }
      continue;
    }
    json::object attrs{{"node_type", node_type}, {"status", kStatuses[which]}};
    // Only a move or a restore fills location. It is missing when the node ended up at the top
    // level.
    if (action != NodeAction::Purge && !location.empty()) attrs["location"] = json::object{{"folder_id", location}};
    out.push_back(handlers::SuccessItem(
        index, json::object{{"type", kTypes[which]}, {"id", id->ToString()}, {"attributes", std::move(attrs)}}));
  }
  return handlers::WriteBulk(ex, std::move(out), handlers::BulkKind::Always200);
}

}  // namespace files
