/*
 * Answers the helicopter file endpoints: a request body is parsed into a typed record, checked,
 * passed to the service and rendered as JSON text. Upload, Create and Update accept one object or
 * an array, and the shape of "data" picks the path; CancelUpload takes the array alone. The body
 * readers return a Refusal instead of writing, and an empty optional from BulkForm or Accepted
 * means that the response is already written. Update and Delete work under a row lock, while
 * Create gives the upload back when a later step fails.
 */
#include "fleet/helicopter_files/helicopter_file_handler.hpp"

#include <boost/json.hpp>
#include <map>
#include <variant>

#include "core/entity/body.hpp"
#include "core/entity/errors.hpp"
#include "core/entity/parts.hpp"
#include "files/attachments/attachment_resolver.hpp"
#include "files/error_mapping.hpp"
#include "files/shared_answers.hpp"
#include "files/storage/download_urls.hpp"
#include "kernel/catalogue.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"
#include "kernel/validator.hpp"

namespace fleet {

namespace json = boost::json;
namespace e = core::entity;
namespace body = core::entity::body;
namespace catalogue = kernel::apperrors;
using kernel::jsonapi::ErrorObject;
using kernel::text::TrimSpace;

// The rows pick an error code from the status and from words in the title or the detail. The texts
// built by Invalid and Failed are therefore part of the contract: rewording "file_name is
// required" or "Create failed" can change the code a client gets. Each status listed has an
// Otherwise row, and AnyStatus covers the remaining ones.
const e::ErrorFamily& HelicopterFileErrorFamily() {
  static const e::ErrorFamily family{
      .module = "03",
      .prefix = "HELICOPTER_FILE",
      .table = {
          {400, e::Title, {"invalid json"}, "HELICOPTER_FILE_INVALID_JSON"},
          {400, e::Title, {"create failed", "upload", "cancel upload"}, "HELICOPTER_FILE_CREATE_FAILED"},
          {400, e::Title, {"update failed"}, "HELICOPTER_FILE_UPDATE_FAILED"},
          {400, e::Title, {"delete failed"}, "HELICOPTER_FILE_DELETE_FAILED"},
          {400, e::Title, {"get failed"}, "HELICOPTER_FILE_GET_FAILED"},
          {400, e::Title, {"list failed"}, "HELICOPTER_FILE_LIST_FAILED"},
          {400, e::Detail, {"get failed"}, "HELICOPTER_FILE_GET_FAILED"},
          {400, e::Otherwise, {}, "HELICOPTER_FILE_INVALID_PAYLOAD"},
          {404, e::Otherwise, {}, "HELICOPTER_FILE_NOT_FOUND"},
          {422, e::Detail, {"invalid uuid"}, "HELICOPTER_FILE_INVALID_UUID"},
          {422, e::Detail, {"section is invalid"}, "HELICOPTER_FILE_SECTION_INVALID"},
          {422, e::Detail, {"file_name is required"}, "HELICOPTER_FILE_FILE_NAME_REQUIRED"},
          {422, e::Otherwise, {}, "HELICOPTER_FILE_INVALID_PAYLOAD"},
          {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"},
      }};
  return family;
}

namespace helicopter_file {

// The validator finds a record's rules beside the record.
const kernel::validation::Schema<UploadIntentBulkInput>& ValidationSchema(
    kernel::validation::Tag<UploadIntentBulkInput>) {
  // Built on first use and shared by later requests; C++ makes the first initialisation of a local
  // static thread-safe. Upload runs these rules on the single form and leaves bulk items to
  // RequestUploadIntentsBulk.
  static const kernel::validation::Schema<UploadIntentBulkInput> schema{
      {"type", &UploadIntentBulkInput::type, "required,eq=helicopter_file_upload"},
      {"name", &UploadIntentBulkInput::name, "required"},
      {"content_type", &UploadIntentBulkInput::content_type, "required"},
      {"size_bytes", &UploadIntentBulkInput::size_bytes, "required,gte=0"},
  };
  return schema;
}

// helicopter_id has no rule here: Create checks it by hand and gives a missing, a malformed and an
// unknown id each its own detail.
const kernel::validation::Schema<CreateBulkInput>& ValidationSchema(kernel::validation::Tag<CreateBulkInput>) {
  static const kernel::validation::Schema<CreateBulkInput> schema{
      {"type", &CreateBulkInput::type, "required,oneof=helicopter_file_create helicopter_file"},
      {"section", &CreateBulkInput::section, "required,oneof=bfi fpwb afi"},
      {"upload_intent_uuid", &CreateBulkInput::upload_intent_uuid, "required"},
      {"file_name", &CreateBulkInput::file_name, "required"},
  };
  return schema;
}

// The id only has to be present at this stage. Delete parses it afterwards and answers a malformed
// one at "/data/id".
const kernel::validation::Schema<DeleteInput>& ValidationSchema(kernel::validation::Tag<DeleteInput>) {
  static const kernel::validation::Schema<DeleteInput> schema{
      {"type", &DeleteInput::type, "required,oneof=helicopter_file_delete helicopter_file"},
      {"id", &DeleteInput::id, "required"},
  };
  return schema;
}

// Only type and id are required, as an update may give any part of the fields. helicopter_id and
// file_name have no rule here and are checked in updateLocked.
const kernel::validation::Schema<UpdateInput>& ValidationSchema(kernel::validation::Tag<UpdateInput>) {
  static const kernel::validation::Schema<UpdateInput> schema{
      {"type", &UpdateInput::type, "required,oneof=helicopter_file_update helicopter_file"},
      {"id", &UpdateInput::id, "required"},
      {"section", &UpdateInput::section, "omitempty,oneof=bfi fpwb afi"},
  };
  return schema;
}

}  // namespace helicopter_file

namespace {

// Limit of the bulk upload, create and update bodies; bulk cancel passes 0 and has none. A request
// of 20 items passes and one of 21 is refused, after all 21 have been read.
constexpr std::size_t kMaxBulkItems = 20;
constexpr std::string_view kValidation = "Validation error";
constexpr std::string_view kInvalidJSON = "Invalid JSON";

// ---- request records ----

// The single forms read the bulk records: upload and create data carry the
// same members.
using UploadData = helicopter_file::UploadIntentBulkInput;
using CreateData = helicopter_file::CreateBulkInput;
using CancelData = helicopter_file::CancelUploadInput;
using UpdateData = helicopter_file::UpdateInput;
using DeleteData = helicopter_file::DeleteInput;
template <class T>
using BodyResult = helicopter_file::BodyResult<T>;

namespace v = kernel::validation;

// ---- errors ----

using Refused = helicopter_file::Refusal;

// Builds a 422 refusal without writing it. The pointer reaches the client through Answer alone, as
// WriteBulk shows the status, codes, title and detail of an item.
Refused Invalid(std::string detail, std::string pointer = {}) {
  return {422, std::string(kValidation), std::move(detail), std::move(pointer)};
}

// Writes a document with this one error and leaves the source member out when the pointer is
// empty. Callers return straight after it, as the request is then answered.
kernel::Result<void> Answer(kernel::http::Exchange& ex, const Refused& r) {
  ErrorObject object{.title = r.title, .detail = r.detail};
  if (!r.pointer.empty()) object.source = kernel::jsonapi::ErrorSource{r.pointer};
  return e::WriteFamilyErrors(ex.Res(), HelicopterFileErrorFamily(), r.status, {std::move(object)});
}

// A failure's text behind a 400 with that title: a database failure's text
// becomes the catalogue message of the title's code (and goes to the log).
Refused Failed(const kernel::http::Exchange& ex, std::string_view title, const catalogue::Def& def,
               const kernel::Error& err) {
  return {400, std::string(title), catalogue::ClientErrorText(err, 400, def.message, ex.ValuesPtr().get())};
}
// This helper and the two after it tie a title to its catalogue message, so that the words the
// error table looks for and the fallback text stay in step.
Refused CreateFailed(const kernel::http::Exchange& ex, const kernel::Error& err) {
  return Failed(ex, "Create failed", catalogue::ErrHelicopterFileCreateFailed, err);
}
Refused UpdateFailed(const kernel::http::Exchange& ex, const kernel::Error& err) {
  return Failed(ex, "Update failed", catalogue::ErrHelicopterFileUpdateFailed, err);
}
Refused GetFailed(const kernel::http::Exchange& ex, const kernel::Error& err) {
  return Failed(ex, "Get failed", catalogue::ErrHelicopterFileGetFailed, err);
}

// ---- request bodies ----

// One data object with its attributes, read at path ("data", "data[3]").
struct Item {
  // type and id are read from data, the other members from attributes. The path is extended for
  // each member read, for example to "data[3].attributes.name".
  json::object data;
  json::object attributes;
  std::string path;
};

// data and path are moved into the item last, after the attributes have been read with them.
kernel::Result<Item> ItemOf(json::object data, std::string path) {
  auto attributes = body::Object(data, "attributes", path + ".attributes");
  if (!attributes) return std::unexpected(attributes.error());
  return Item{std::move(data), std::move(*attributes), std::move(path)};
}

// Keeps three outcomes apart: an error for a member that does not fit, an empty optional for one
// that is not there, and the text itself, which may be empty.
kernel::Result<std::optional<std::string>> OptionalText(const json::object& o, std::string_view key,
                                                        const std::string& path) {
  auto member = body::Text(o, key, path + "." + std::string(key));
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::optional<std::string>();
  return std::optional<std::string>(**member);
}

// A member that is not there reads as "", so the caller cannot tell it from an empty one. Fields
// where that difference counts, such as folder_uuid or the fields of an update, use OptionalText.
kernel::Result<std::string> TextOf(const json::object& o, std::string_view key, const std::string& path) {
  auto member = OptionalText(o, key, path);
  if (!member) return std::unexpected(member.error());
  return member->value_or("");
}

// Works as OptionalText does, so a position of 0 that was sent stays distinct from a position left
// out.
kernel::Result<std::optional<std::int64_t>> OptionalInteger(const json::object& o, std::string_view key,
                                                            const std::string& path) {
  auto member = body::Integer(o, key, path + "." + std::string(key));
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(**member);
}

// Each reader takes what its record needs and fails on a member of the
// wrong JSON type.
#define HF_TAKE(target, expr)                          \
  do {                                                 \
    auto taken = (expr);                               \
    if (!taken) return std::unexpected(taken.error()); \
    target = std::move(*taken);                        \
  } while (false)

// HF_TAKE returns from the enclosing reader, so reading stops at the first member that does not
// fit and its error is the one reported. type sits on the data object itself, the rest under
// attributes.
kernel::Result<UploadData> ReadUpload(const Item& it) {
  UploadData d;
  const std::string attributes = it.path + ".attributes";
  HF_TAKE(d.type, TextOf(it.data, "type", it.path));
  HF_TAKE(d.name, TextOf(it.attributes, "name", attributes));
  HF_TAKE(d.content_type, TextOf(it.attributes, "content_type", attributes));
  std::optional<std::int64_t> size;
  HF_TAKE(size, OptionalInteger(it.attributes, "size_bytes", attributes));
  // A size left out becomes 0, the same as a 0 sent by the client; the record cannot tell the two
  // apart.
  d.size_bytes = size.value_or(0);
  return d;
}

kernel::Result<CancelData> ReadCancel(const Item& it) {
  CancelData d;
  HF_TAKE(d.type, TextOf(it.data, "type", it.path));
  HF_TAKE(d.upload_intent_uuid, TextOf(it.attributes, "upload_intent_uuid", it.path + ".attributes"));
  return d;
}

kernel::Result<CreateData> ReadCreate(const Item& it) {
  CreateData d;
  const std::string attributes = it.path + ".attributes";
  HF_TAKE(d.type, TextOf(it.data, "type", it.path));
  HF_TAKE(d.section, TextOf(it.attributes, "section", attributes));
  // Stays empty when left out. The single form of Create turns that into 0, which the service
  // replaces by the next position of the helicopter and section.
  HF_TAKE(d.position, OptionalInteger(it.attributes, "position", attributes));
  HF_TAKE(d.helicopter_id, TextOf(it.attributes, "helicopter_id", attributes));
  HF_TAKE(d.upload_intent_uuid, TextOf(it.attributes, "upload_intent_uuid", attributes));
  HF_TAKE(d.file_name, TextOf(it.attributes, "file_name", attributes));
  // Kept optional because a folder_uuid that is given but blank means something else than one left
  // out.
  HF_TAKE(d.folder_uuid, OptionalText(it.attributes, "folder_uuid", attributes));
  return d;
}

kernel::Result<UpdateData> ReadUpdate(const Item& it) {
  UpdateData d;
  const std::string attributes = it.path + ".attributes";
  HF_TAKE(d.type, TextOf(it.data, "type", it.path));
  HF_TAKE(d.id, TextOf(it.data, "id", it.path));
  // From here on an empty optional tells updateLocked to keep the stored value.
  HF_TAKE(d.section, OptionalText(it.attributes, "section", attributes));
  HF_TAKE(d.position, OptionalInteger(it.attributes, "position", attributes));
  HF_TAKE(d.helicopter_id, OptionalText(it.attributes, "helicopter_id", attributes));
  HF_TAKE(d.file_name, OptionalText(it.attributes, "file_name", attributes));
  return d;
}

kernel::Result<DeleteData> ReadDelete(const Item& it) {
  DeleteData d;
  HF_TAKE(d.type, TextOf(it.data, "type", it.path));
  HF_TAKE(d.id, TextOf(it.data, "id", it.path));
  return d;
}

#undef HF_TAKE

// Whether the body is the bulk form; none when the refusal is written.
std::optional<bool> BulkForm(kernel::http::Exchange& ex) {
  // Looks at the body just to learn whether data is an array. The record reader chosen by the
  // caller then parses the same text from the start.
  auto bulk = files::isJSONAPIDataArrayPayload(ex.Req().body);
  if (!bulk) {
    (void)Answer(ex, {400, std::string(kInvalidJSON), bulk.error().Message()});
    return std::nullopt;
  }
  return *bulk;
}

// The body as an object (null reads as an empty one).
BodyResult<json::object> ReadDocument(std::string_view text) {
  // Text that does not parse and JSON of another type are both 400. A body of null becomes an
  // empty object, so the missing data member is dealt with by the caller: BulkRecords, for
  // instance, answers 422 "data must be an array".
  auto doc = body::ParseBody(text);
  if (!doc) return std::unexpected(Refused{400, std::string(kInvalidJSON), doc.error().Message()});
  if (doc->is_null()) return json::object();
  if (!doc->is_object()) {
    return std::unexpected(Refused{400, std::string(kInvalidJSON), "request body must be a JSON object"});
  }
  return std::move(doc->as_object());
}

// The single form's record.
template <class Read>
auto SingleRecord(std::string_view text, Read read) -> BodyResult<typename decltype(read(Item{}))::value_type> {
  auto doc = ReadDocument(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto data = body::Object(*doc, "data", "data");
  kernel::Result<Item> item = data ? ItemOf(std::move(*data), "data") : std::unexpected(data.error());
  auto record = item ? read(*item) : std::unexpected(item.error());
  if (!record) return std::unexpected(Refused{400, std::string(kInvalidJSON), record.error().Message()});
  return std::move(*record);
}

// The bulk form's records: every item read first (400 "Invalid JSON" when
// one does not fit), then an empty list and one over max (0: no limit)
// refused at "/data".
template <class Read>
auto BulkRecords(std::string_view text, std::size_t max, Read read)
    -> BodyResult<std::vector<typename decltype(read(Item{}))::value_type>> {
  using T = typename decltype(read(Item{}))::value_type;
  auto doc = ReadDocument(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::value* data = doc->if_contains("data");
  if (data == nullptr || !data->is_array()) return std::unexpected(Invalid("data must be an array", "/data"));
  std::vector<T> out;
  const auto& list = data->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The index counts from 0: a second item that is a number gives "data[1]: expected an object".
    const std::string path = "data[" + std::to_string(i) + "]";
    if (!list[i].is_object()) {
      return std::unexpected(Refused{400, std::string(kInvalidJSON), path + ": expected an object"});
    }
    // The list is const, so the item gets its own copy of the object and the parsed document stays
    // whole.
    auto item = ItemOf(list[i].as_object(), path);
    auto record = item ? read(*item) : std::unexpected(item.error());
    // One item that does not fit refuses the whole request. Results per item exist only for
    // requests whose items could all be read.
    if (!record) return std::unexpected(Refused{400, std::string(kInvalidJSON), record.error().Message()});
    out.push_back(std::move(*record));
  }
  if (out.empty()) return std::unexpected(Invalid("data must contain at least one item", "/data"));
  if (max > 0 && out.size() > max) return std::unexpected(Invalid("too many items in one request", "/data"));
  return out;
}

// The record read; none when the refusal is written.
template <class T>
std::optional<T> Accepted(kernel::http::Exchange& ex, BodyResult<T> read) {
  // The refusal carries its own status, so a 400 for unreadable JSON and a 422 for too many items
  // take the same way out.
  if (!read) {
    (void)Answer(ex, read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

// The validator's failures answered together; false when there are none.
template <class T>
bool RefusedByValidator(kernel::http::Exchange& ex, const T& record) {
  // Callers test this after Accepted in one condition: the || skips the validator when there is no
  // record, and either side has then written the answer already.
  auto failures = v::New().ValidateStruct(record);
  if (failures.empty()) return false;
  (void)e::WriteFamilyErrors(ex.Res(), HelicopterFileErrorFamily(), 422, std::move(failures));
  return true;
}

// ---- bulk answers ----

struct Outcome {
  // Zero-based place in the request. Whether the item succeeded is read from resource alone, so a
  // failed item must leave that empty.
  int index = 0;
  std::optional<std::string> resource;  // on success, JSON text
  std::optional<Refused> error;         // on failure
};

// The service's bulk results as outcomes: a success shown by render (none:
// nothing to show), a failure with its error.
template <class Result, class Render>
std::vector<Outcome> OutcomesOf(const std::vector<Result>& results, Render render) {
  std::vector<Outcome> out;
  for (const auto& result : results) {
    Outcome o{.index = result.index};
    if (result.success) o.resource = render(result);
    // Tests the resource and not the success flag, so a result marked as a success but without its
    // row or grant ends here too. If it carries no error either, it is shown as a 500 "missing
    // item".
    if (!o.resource) {
      const auto err = result.error.value_or(helicopter_file::BulkItemError{500, "Internal error", "missing item"});
      o.error = Refused{err.status, err.title, err.detail};
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The items with meta; all succeed: all_status; some: 207; none: the first
// failure's status of 400 or more, else 422.
kernel::Result<void> WriteBulk(kernel::http::Exchange& ex, const std::vector<Outcome>& items, int all_status) {
  int success = 0;
  int first_failure = 0;
  std::string data = "[";
  {
    // The writer has a scope of its own, so it is gone before the closing bracket is added to the
    // same string.
    e::ArrayWriter list(data);
    for (const auto& item : items) {
      const bool ok = item.resource.has_value();
      if (ok) ++success;
      // Remembers the first failure whose status is 400 or more. Later failures do not replace it,
      // and an item without an error does not set it.
      if (!ok && first_failure == 0 && item.error && item.error->status >= 400) first_failure = item.error->status;
      list.Object([&](e::AttributeWriter& w) {
        w.Number("index", item.index);
        w.Flag("success", ok);
        if (ok) {
          // The resource is JSON text already, so it goes in as it stands and not as a quoted
          // string.
          w.Raw("resource", *item.resource);
          return;
        }
        const Refused r = item.error.value_or(Refused{500, "Internal error", "missing item error"});
        w.Object("error", [&](e::AttributeWriter& o) {
          // The item's codes are chosen from the family table by its status, title and detail.
          // Each of the two is left out of the answer when it is empty.
          const auto code = e::ChooseErrorCode(HelicopterFileErrorFamily().table, r.status,
                                               ErrorObject{.title = r.title, .detail = r.detail});
          o.Number("status", r.status);
          if (!code.code.empty()) o.Text("code", code.code);
          if (!code.error_code.empty()) o.Text("error_code", code.error_code);
          o.Text("title", r.title);
          o.Text("detail", r.detail);
        });
      });
    }
  }
  data += "]";
  const int total = static_cast<int>(items.size());
  const int failed = total - success;
  std::string meta = "{";
  {
    e::AttributeWriter w(meta);
    w.Number("failed", failed);
    // True for a mixed result only: 2 successes of 3 give true, while 0 of 3 and 3 of 3 give
    // false.
    w.Flag("partial_success", success > 0 && failed > 0);
    w.Number("success", success);
    w.Number("total", total);
  }
  meta += "}";
  int status = all_status;
  // With all_status 201, three items of which one failed give 207. Two failures of 404 and 422
  // give 404, the first one's status. An empty list would keep all_status, as 0 equals 0, but
  // BulkRecords has refused that case before.
  if (success != total) status = success > 0 ? 207 : (first_failure != 0 ? first_failure : 422);
  e::parts::SendDocument(ex.Res(), status, data, meta);
  return {};
}

// ---- answers ----

std::string Time(const std::optional<core::db::TimePoint>& t) { return kernel::handlers::TimeStringOrEmpty(t); }

// A row whose helicopter was not loaded gives an empty name and no error.
std::string HelicopterName(const HelicopterFile& row) {
  return row.helicopter ? std::string(TrimSpace(row.helicopter->designation)) : std::string();
}

struct AttachmentView {
  std::string id;
  std::string file_name;
  std::string download_url;
};

// The id comes from the row's own column, so it is shown even when the attachment or its file is
// gone; the name and the URL are then empty.
AttachmentView AttachmentOf(const kernel::Context& ctx, files::DownloadURLStorage* storage, const HelicopterFile& row) {
  AttachmentView view{.id = row.file_attachment_id.ToString()};
  if (row.file_attachment && row.file_attachment->file) {
    const auto& file = *row.file_attachment->file;
    view.file_name = std::string(TrimSpace(file.name));
    // The URL is worked out each time a row is rendered, so an answer with many files resolves as
    // many URLs. Of the resolved set only the original's URL is shown.
    view.download_url = std::string(TrimSpace(files::ResolveFileManagerDownloadURLs(ctx, storage, &file).original_url));
  }
  return view;
}

// Takes the file manager's resource and replaces its type, so that the client sees the helicopter
// file's own name for it. This relies on the helper returning a JSON object.
std::string UploadIntentResource(const files::FileUploadIntentGrant& grant) {
  auto resource = files::fileManagerFileUploadIntentResource(grant);
  resource.as_object()["type"] = "helicopter_file_upload_intent";
  return json::serialize(resource);
}

Id Actor(const kernel::http::Exchange& ex) { return kernel::handlers::ActorUserID(ex.Values()); }

// The resource of a row, its attributes in key order.
// The authors' names a resource shows, looked up for the rows given.
using Names = kernel::handlers::UUIDStringsOrEmpty;

// Collects the creators and updaters of all given rows and looks their names up in one call.
// Rendering then takes them from the result and reads nothing per row.
kernel::Result<Names> AuthorsOf(const kernel::Context& ctx, std::span<const HelicopterFile* const> rows) {
  return Names::LookUp(ctx,
                       kernel::handlers::AuthorIDsOf(rows, &HelicopterFile::created_by, &HelicopterFile::updated_by));
}

std::string ResourceOf(const kernel::Context& ctx, files::DownloadURLStorage* storage, const HelicopterFile& row,
                       const Names& names) {
  const AttachmentView attachment = AttachmentOf(ctx, storage, row);
  std::string out;
  e::parts::OpenResource(out, "helicopter_file", row.id);
  {
    // The members are written in alphabetical order, inside attachment and helicopter as well. A
    // new member belongs at its alphabetical place.
    e::AttributeWriter w(out, e::KeyOrder::Lexical);
    w.Object("attachment", [&](e::AttributeWriter& a) {
      a.Text("download_url", attachment.download_url);
      a.Text("file_name", attachment.file_name);
      a.Text("id", attachment.id);
    });
    w.Text("created_at", Time(row.created_at));
    w.Text("created_by", names.Of(row.created_by));
    w.Object("helicopter", [&](e::AttributeWriter& h) {
      h.Text("id", row.helicopter_id.ToString());
      h.Text("name", HelicopterName(row));
    });
    w.Number("position", row.position);
    w.Text("section", TrimSpace(row.section));
    w.Text("updated_at", Time(row.updated_at));
    w.Text("updated_by", names.Of(row.updated_by));
  }
  e::parts::CloseResource(out);
  return out;
}

// One helicopter's rows grouped by section, each group in row order.
std::string CollectionOf(const kernel::Context& ctx, files::DownloadURLStorage* storage, const Id& helicopter_id,
                         std::string_view name, const std::vector<const HelicopterFile*>& rows, const Names& names) {
  std::string out = "{";
  {
    e::AttributeWriter w(out);
    w.Text("type", "helicopter_file_collection");
    w.Object("attributes", [&](e::AttributeWriter& a) {
      a.Object("helicopter", [&](e::AttributeWriter& h) {
        h.Text("id", helicopter_id.ToString());
        // The name is passed in because a helicopter without files has no row to take it from.
        h.Text("name", name);
      });
      a.Object("files", [&](e::AttributeWriter& groups) {
        // Goes over the rows once per section, which keeps their order inside a group. Rows of
        // sections afi, bfi, afi give one entry in "before", none in "prepare" and two in "after".
        // A row with some other section appears in no group.
        for (auto [group, section] :
             {std::pair{"before", kSectionBeforeFirstFlight}, std::pair{"prepare", kSectionFlightPreparation},
              std::pair{"after", kSectionAfterLastFlight}}) {
          groups.Array(group, [&](e::ArrayWriter& list) {
            for (const auto* row : rows) {
              if (TrimSpace(row->section) != section) continue;
              // Resolved after the section test, so a row's URL is worked out at most once
              // although the rows are gone over three times.
              const AttachmentView attachment = AttachmentOf(ctx, storage, *row);
              list.Object([&](e::AttributeWriter& item) {
                item.Text("helicopter_file_id", row->id.ToString());
                item.Text("section", TrimSpace(row->section));
                item.Number("position", row->position);
                item.Object("attachment", [&](e::AttributeWriter& at) {
                  at.Text("id", attachment.id);
                  at.Text("file_name", attachment.file_name);
                  at.Text("download_url", attachment.download_url);
                });
                item.Text("created_at", Time(row->created_at));
                item.Text("created_by", names.Of(row->created_by));
                item.Text("updated_at", Time(row->updated_at));
                item.Text("updated_by", names.Of(row->updated_by));
              });
            }
          });
        }
      });
    });
  }
  out += "}";
  return out;
}

// The one-item update: the row as read back, or the refusal.
// updateOne's read, change and write, in the transaction ctx carries, which
// has locked the row.
// A row as the answer shows it, with its authors' names read in the
// write's transaction.
struct Shown {
  HelicopterFile row;
  Names names;
};

// A Refused returned from here makes updateOne fail the transaction. The steps may therefore stop
// at any point, even after the file was renamed, without undoing anything themselves.
std::variant<Shown, Refused> updateLocked(kernel::http::Exchange& ex, const kernel::Context& ctx,
                                          HelicopterFileService& service, const UpdateData& data, const Id& row_id) {
  // Reads through the transaction that holds the lock, so the fields the client did not give are
  // written back with their current values.
  auto found = service.GetByID(ctx, row_id);
  if (!found) return GetFailed(ex, found.error());
  if (!*found) return Refused{404, "Not found", "helicopter file not found"};
  HelicopterFile row = std::move(**found);
  // Remembered before the row changes, as the swap after the write is given both the previous
  // attachment and the row's.
  const Id previous_attachment = row.file_attachment_id;
  if (data.section) row.section = std::string(TrimSpace(*data.section));
  // Taken as sent: the handler does not turn 0 or less into a next position here.
  if (data.position) row.position = *data.position;
  // A blank helicopter_id counts as not given and keeps the old helicopter, whereas a blank
  // file_name further down is refused.
  if (data.helicopter_id && !TrimSpace(*data.helicopter_id).empty()) {
    auto helicopter = Id::Parse(TrimSpace(*data.helicopter_id));
    if (!helicopter) return Invalid("helicopter_id is invalid UUID", "/data/attributes/helicopter_id");
    // Checked ahead of the write, so that an unknown helicopter is answered with a 422 at its own
    // field and not by the foreign key's refusal.
    auto exists = service.HelicopterExists(ctx, *helicopter);
    if (!exists) return UpdateFailed(ex, exists.error());
    if (!*exists) return Invalid("helicopter_id not found", "/data/attributes/helicopter_id");
    row.helicopter_id = *helicopter;
  }
  const Id actor = Actor(ex);
  // The name belongs to the stored file and not to this row. The rename therefore goes from the
  // row to its attachment, from there to the file id, and ends in MoveFileNode.
  if (data.file_name) {
    const std::string name(TrimSpace(*data.file_name));
    if (name.empty()) return Invalid("file_name is required", "/data/attributes/file_name");
    auto* file_manager = service.FileManager();
    // A request without file_name does not reach this test, so a change of section or position is
    // not refused here for want of a file manager.
    if (file_manager == nullptr) return Refused{400, "Update failed", std::string(kFileManagerNotConfigured)};
    auto attachment = file_manager->GetAttachmentByID(ctx, row.file_attachment_id);
    if (!attachment) return UpdateFailed(ex, attachment.error());
    // A missing attachment and one that has no file get the same 404, as neither leaves anything
    // to rename.
    if (!*attachment || (*attachment)->file_id.Empty()) {
      return Refused{404, "Not found", "file attachment not found"};
    }
    auto moved = file_manager->MoveFileNode(ctx, (*attachment)->file_id, {.name = name, .actor_id = actor});
    if (!moved) return UpdateFailed(ex, moved.error());
  }
  // Set whichever fields were given, so an update that names none of them still records its actor.
  row.updated_by = actor;
  if (auto done = service.Update(ctx, row); !done) return UpdateFailed(ex, done.error());
  if (auto swapped = files::syncAttachmentLifecycleSwap(ctx, service.FileManager(), previous_attachment,
                                                        row.file_attachment_id, actor);
      !swapped) {
    return UpdateFailed(ex, swapped.error());
  }
  // The answer shows the row as read back in the same transaction; a read
  // that fails fails the update, which then leaves nothing changed.
  auto read = service.GetByID(ctx, row.id);
  if (!read) return UpdateFailed(ex, read.error());
  // If the read finds no row, the values as written stay and are shown instead.
  if (*read) row = std::move(**read);
  const HelicopterFile* rows[] = {&row};
  // Looked up after the row was read back, so the names belong to the created_by and updated_by
  // that the answer shows.
  auto names = AuthorsOf(ctx, rows);
  if (!names) return UpdateFailed(ex, names.error());
  return Shown{std::move(row), std::move(*names)};
}

// The row is locked before it is read, and only the given fields change:
// an update of other fields committed meanwhile stays. A refusal rolls back
// whatever the update had done.
std::variant<Shown, Refused> updateOne(kernel::http::Exchange& ex, HelicopterFileService& service,
                                       const UpdateData& data) {
  // Parsed before the lock is asked for, so a malformed id starts no transaction.
  auto id = Id::Parse(TrimSpace(data.id));
  if (!id) return Invalid("id is invalid UUID", "/data/id");
  // The callback can hand back only success or an error, so the full result leaves it through this
  // variable. It stays empty when the callback did not run.
  std::optional<std::variant<Shown, Refused>> out;
  auto done = service.WithRowLocked(ex.Ctx(), *id, [&](const kernel::Context& tx) -> kernel::Result<void> {
    out = updateLocked(ex, tx, service, data, *id);
    // The word "refused" serves to roll the transaction back and does not reach the client; the
    // real refusal is in out.
    if (std::holds_alternative<Refused>(*out)) return kernel::Fail("refused");
    return {};
  });
  // Tested before done: a refusal makes done fail as well, and would otherwise be answered as a
  // general update failure with its status and pointer lost.
  if (out && std::holds_alternative<Refused>(*out)) return std::move(*out);
  // With no refusal in out, the failure comes from around the callback, such as the lock or the
  // commit. A row already prepared for the answer is then dropped, as its change did not take
  // hold.
  if (!done) return UpdateFailed(ex, done.error());
  return std::move(*out);
}

}  // namespace

namespace helicopter_file {

// These functions fix the reader and the item limit for each body. They take plain text and return
// the record or a refusal, so they need no exchange and write no response.
BodyResult<UploadIntentBulkInput> ReadUploadBody(std::string_view text) { return SingleRecord(text, ReadUpload); }
BodyResult<std::vector<UploadIntentBulkInput>> ReadUploadBulkBody(std::string_view text) {
  return BulkRecords(text, kMaxBulkItems, ReadUpload);
}
BodyResult<std::vector<CancelUploadInput>> ReadCancelUploadBulkBody(std::string_view text) {
  return BulkRecords(text, 0, ReadCancel);
}
BodyResult<CreateBulkInput> ReadCreateBody(std::string_view text) { return SingleRecord(text, ReadCreate); }
BodyResult<std::vector<CreateBulkInput>> ReadCreateBulkBody(std::string_view text) {
  return BulkRecords(text, kMaxBulkItems, ReadCreate);
}
BodyResult<UpdateInput> ReadUpdateBody(std::string_view text) { return SingleRecord(text, ReadUpdate); }
BodyResult<std::vector<UpdateInput>> ReadUpdateBulkBody(std::string_view text) {
  return BulkRecords(text, kMaxBulkItems, ReadUpdate);
}
// A delete names one row; there is no bulk form of it.
BodyResult<DeleteInput> ReadDeleteBody(std::string_view text) { return SingleRecord(text, ReadDelete); }

}  // namespace helicopter_file

// service is used without a null test and must be set. helicopters may be null: Get then shows an
// empty name for a helicopter that has no files.
HelicopterFileHandler::HelicopterFileHandler(std::shared_ptr<HelicopterFileService> service,
                                             std::shared_ptr<helicopter::Service> helicopters,
                                             std::shared_ptr<files::DownloadURLStorage> storage)
    : service_(std::move(service)), helicopters_(std::move(helicopters)), storage_(std::move(storage)) {}

kernel::Result<void> HelicopterFileHandler::Upload(kernel::http::Exchange& ex) const {
  auto* file_manager = service_->FileManager();
  // Tested before the body is looked at, so without a file manager even a malformed request gets
  // this answer.
  if (file_manager == nullptr) return Answer(ex, {400, "Upload failed", std::string(kFileManagerNotConfigured)});
  auto bulk = BulkForm(ex);
  if (!bulk) return {};
  const Id actor = Actor(ex);
  // Every row made here is the actor's: the name is read before anything is
  // written, so that a failed read leaves nothing behind.
  const Id by[] = {actor};
  auto names = Names::LookUp(ex.Ctx(), by);
  if (!names) return Answer(ex, CreateFailed(ex, names.error()));
  if (*bulk) {
    auto records = Accepted(ex, helicopter_file::ReadUploadBulkBody(ex.Req().body));
    if (!records) return {};
    for (auto& r : *records) {
      // The service receives the bulk records as they are, so their texts are trimmed here. The
      // single form trims while it fills its request below.
      for (auto* text : {&r.type, &r.name, &r.content_type}) *text = std::string(TrimSpace(*text));
    }
    auto results = service_->RequestUploadIntentsBulk(ex.Ctx(), *records, actor);
    return WriteBulk(ex,
                     OutcomesOf(results,
                                [](const helicopter_file::UploadIntentBulkItemResult& r) {
                                  return r.grant ? std::optional(UploadIntentResource(*r.grant)) : std::nullopt;
                                }),
                     201);
  }
  auto record = Accepted(ex, helicopter_file::ReadUploadBody(ex.Req().body));
  if (!record || RefusedByValidator(ex, *record)) return {};
  auto grant =
      file_manager->RequestFileUploadIntent(ex.Ctx(), {.name = std::string(TrimSpace(record->name)),
                                                       .content_type = std::string(TrimSpace(record->content_type)),
                                                       .size_bytes = record->size_bytes,
                                                       .actor_id = actor});
  // This failure is answered by the file manager's own writer, unlike those of Create, which go
  // through CreateFailed.
  if (!grant) return files::writeFileManagerActionError(ex, "Upload intent failed", grant.error());
  e::parts::SendDocument(ex.Res(), 201, UploadIntentResource(*grant));
  return {};
}

kernel::Result<void> HelicopterFileHandler::CancelUpload(kernel::http::Exchange& ex) const {
  auto* file_manager = service_->FileManager();
  if (file_manager == nullptr) {
    return Answer(ex, {400, "Cancel upload failed", std::string(kFileManagerNotConfigured)});
  }
  auto bulk = BulkForm(ex);
  if (!bulk) return {};
  // Cancelling has no single form: an object under data gets the same refusal that BulkRecords
  // gives for anything but an array.
  if (!*bulk) return Answer(ex, Invalid("data must be an array", "/data"));
  auto records = Accepted(ex, helicopter_file::ReadCancelUploadBulkBody(ex.Req().body));
  if (!records) return {};
  const Id actor = Actor(ex);
  std::vector<files::FileManagerFileCancelUploadBulkItem> items;
  // Each intent is cancelled by its own call. A failed item is noted and the loop goes on, so one
  // bad item does not stop the ones after it.
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    const int index = static_cast<int>(i);
    // Parsed first but judged second: an item with both a wrong type and a malformed id is
    // reported for its type.
    auto intent = Id::Parse(TrimSpace(r.upload_intent_uuid));
    if (TrimSpace(r.type) != "helicopter_file_cancel_upload") {
      items.push_back(files::fileManagerCancelUploadBulkSystemErrorItem(index, 422, kValidation,
                                                                        "type must be helicopter_file_cancel_upload"));
    } else if (!intent) {
      items.push_back(files::fileManagerCancelUploadBulkSystemErrorItem(index, 422, kValidation,
                                                                        "upload_intent_uuid is invalid UUID"));
    } else if (auto done =
                   file_manager->CancelFileUploadIntent(ex.Ctx(), {.upload_intent_id = *intent, .actor_id = actor});
               !done) {
      items.push_back(files::fileManagerCancelUploadBulkActionErrorItem(index, "Cancel upload failed", done.error(),
                                                                        ex.ValuesPtr().get()));
    } else {
      // The item names the parsed intent, so the client can match it by id as well as by index.
      items.push_back(files::fileManagerCancelUploadBulkSuccessItem(index, *intent));
    }
  }
  return files::writeFileManagerCancelUploadBulkResponse(ex, std::move(items));
}

kernel::Result<void> HelicopterFileHandler::Create(kernel::http::Exchange& ex) const {
  auto bulk = BulkForm(ex);
  if (!bulk) return {};
  const Id actor = Actor(ex);
  // Every row made here is the actor's: the name is read before anything is
  // written, so that a failed read leaves nothing behind.
  const Id by[] = {actor};
  auto names = Names::LookUp(ex.Ctx(), by);
  if (!names) return Answer(ex, CreateFailed(ex, names.error()));
  if (*bulk) {
    auto records = Accepted(ex, helicopter_file::ReadCreateBulkBody(ex.Req().body));
    if (!records) return {};
    for (auto& r : *records) {
      // folder_uuid is left as sent, and so is position; the service sees whether a folder was
      // given at all.
      for (auto* text : {&r.type, &r.section, &r.helicopter_id, &r.upload_intent_uuid, &r.file_name}) {
        *text = std::string(TrimSpace(*text));
      }
    }
    auto results = service_->CreateFromUploadIntentsBulk(ex.Ctx(), *records, actor);
    return WriteBulk(ex,
                     OutcomesOf(results,
                                [&](const helicopter_file::CreateBulkItemResult& r) {
                                  return r.row ? std::optional(ResourceOf(ex.Ctx(), storage_.get(), *r.row, *names))
                                               : std::nullopt;
                                }),
                     201);
  }

  auto record = Accepted(ex, helicopter_file::ReadCreateBody(ex.Req().body));
  if (!record || RefusedByValidator(ex, *record)) return {};
  // The checks down to folder_uuid come before the upload is used. A refusal among them has
  // nothing to undo, and the client can send the same intent again with corrected fields.
  const kernel::Context& ctx = ex.Ctx();
  const std::string helicopter_text(TrimSpace(record->helicopter_id));
  constexpr std::string_view kHelicopterPointer = "/data/attributes/helicopter_id";
  if (helicopter_text.empty()) return Answer(ex, Invalid("helicopter_id is required", std::string(kHelicopterPointer)));
  auto helicopter = Id::Parse(helicopter_text);
  if (!helicopter) return Answer(ex, Invalid("helicopter_id is invalid UUID", std::string(kHelicopterPointer)));
  // Three different answers follow: a failed read is a 400 "Create failed", an unknown helicopter
  // is a 422 at its field, and a known one lets the request go on.
  auto exists = service_->HelicopterExists(ctx, *helicopter);
  if (!exists) return Answer(ex, CreateFailed(ex, exists.error()));
  if (!*exists) return Answer(ex, Invalid("helicopter_id not found", std::string(kHelicopterPointer)));
  auto intent = Id::Parse(TrimSpace(record->upload_intent_uuid));
  if (!intent) {
    return Answer(ex, Invalid("upload_intent_uuid is invalid UUID", "/data/attributes/upload_intent_uuid"));
  }
  const std::string file_name(TrimSpace(record->file_name));
  // Tests the trimmed name, so one made of spaces is refused here at the latest.
  if (file_name.empty()) return Answer(ex, Invalid("file_name is required", "/data/attributes/file_name"));
  auto* file_manager = service_->FileManager();
  if (file_manager == nullptr) return Answer(ex, {400, "Create failed", std::string(kFileManagerNotConfigured)});
  // A folder_uuid left out and a blank one both pass; text that is not a UUID is refused. The
  // optional itself is handed on, so the service can still tell the two apart.
  if (record->folder_uuid && !TrimSpace(*record->folder_uuid).empty() && !Id::Parse(TrimSpace(*record->folder_uuid))) {
    return Answer(ex, Invalid("folder_uuid is invalid UUID", "/data/attributes/folder_uuid"));
  }
  // An out parameter and not part of the result, because GiveBackUpload needs it even when the
  // call that fills it returns an error.
  std::optional<files::CompletedUpload> made;
  auto file = service_->CreateFileFromUploadIntent(
      ctx, {.upload_intent_id = *intent, .folder_uuid = record->folder_uuid, .file_name = file_name, .actor = actor},
      made);
  // From here on a failure gives the upload back: the client may send it again.
  if (!file) {
    service_->GiveBackUpload(ctx, made);
    return Answer(ex, CreateFailed(ex, file.error()));
  }
  auto attachment = files::resolveAttachmentIDFromInput(ex, "Attach failed",
                                                        service_->AttachmentParams(file->id, *helicopter, actor));
  // The helper has already written its error when answered is set. What remains is to give the
  // upload back; a second answer must not follow.
  if (attachment.answered) {
    service_->GiveBackUpload(ctx, made);
    return {};
  }
  // The attachment made above is the file's reference, linked and marked
  // active under the file's lock in one step: the row only names it.
  auto row = service_->CreateAndRead(ctx, {.section = std::string(TrimSpace(record->section)),
                                           .position = record->position.value_or(0),
                                           .helicopter_id = *helicopter,
                                           .file_attachment_id = attachment.attachment_id.value_or(Id()),
                                           .created_by = actor,
                                           .updated_by = actor});
  // By now the file and its attachment have been made, so a failure to write the row or to read it
  // gives the upload back too.
  if (!row) {
    service_->GiveBackUpload(ctx, made);
    return Answer(ex, CreateFailed(ex, row.error()));
  }
  e::parts::SendDocument(ex.Res(), 201, ResourceOf(ctx, storage_.get(), *row, *names));
  return {};
}

kernel::Result<void> HelicopterFileHandler::Update(kernel::http::Exchange& ex) const {
  auto bulk = BulkForm(ex);
  if (!bulk) return {};
  if (*bulk) {
    auto records = Accepted(ex, helicopter_file::ReadUpdateBulkBody(ex.Req().body));
    if (!records) return {};
    std::vector<Outcome> out;
    // The items run one after another, each in its own transaction: a refused item leaves the
    // changes of the others in place. Two items for the same row apply in input order, so the
    // second sees what the first wrote.
    for (std::size_t i = 0; i < records->size(); ++i) {
      Outcome o{.index = static_cast<int>(i)};
      if (auto failures = v::New().ValidateStruct((*records)[i]); !failures.empty()) {
        // An item has room for one error, so the first failure stands for all of them. The single
        // form lists them all.
        o.error = Invalid(failures.front().detail);
      } else {
        auto result = updateOne(ex, *service_, (*records)[i]);
        if (auto* shown = std::get_if<Shown>(&result)) {
          // Rendered after the transaction has ended, from the row and the names that were read
          // inside it.
          o.resource = ResourceOf(ex.Ctx(), storage_.get(), shown->row, shown->names);
        } else {
          o.error = std::get<Refused>(std::move(result));
        }
      }
      out.push_back(std::move(o));
    }
    return WriteBulk(ex, out, 200);
  }
  auto record = Accepted(ex, helicopter_file::ReadUpdateBody(ex.Req().body));
  if (!record || RefusedByValidator(ex, *record)) return {};
  auto result = updateOne(ex, *service_, *record);
  // Here the refusal keeps its pointer, such as "/data/id", which fits because the request holds
  // one data object.
  if (auto* refused = std::get_if<Refused>(&result)) return Answer(ex, *refused);
  const auto& shown = std::get<Shown>(result);
  e::parts::SendDocument(ex.Res(), 200, ResourceOf(ex.Ctx(), storage_.get(), shown.row, shown.names));
  return {};
}

kernel::Result<void> HelicopterFileHandler::Get(kernel::http::Exchange& ex) const {
  const kernel::Context& ctx = ex.Ctx();
  auto helicopter = Id::Parse(TrimSpace(ex.Param("helicopter_id")));
  if (!helicopter) return Answer(ex, Invalid("helicopter_id is invalid UUID", "/path/helicopter_id"));
  auto exists = service_->HelicopterExists(ctx, *helicopter);
  if (!exists) return Answer(ex, GetFailed(ex, exists.error()));
  // An unknown helicopter is a 404, while a known one without files gets a 200 with three empty
  // groups.
  if (!*exists) return Answer(ex, {404, "Not found", "helicopter not found"});
  auto rows = service_->ListByHelicopter(ctx, *helicopter);
  if (!rows) return Answer(ex, GetFailed(ex, rows.error()));
  std::string name;
  // The rows carry their helicopter, so the first one gives the name. The helicopter service is
  // asked only when there are no rows, and if it finds nothing the name stays empty.
  if (!rows->empty()) {
    name = HelicopterName(rows->front());
  } else if (helicopters_) {
    auto found = helicopters_->GetByID(ctx, *helicopter);
    if (!found) return Answer(ex, GetFailed(ex, found.error()));
    if (*found) name = std::string(TrimSpace((*found)->designation));
  }
  // These point into rows, which must stay unchanged until the answer has been rendered.
  std::vector<const HelicopterFile*> all;
  for (const auto& r : *rows) all.push_back(&r);
  auto names = AuthorsOf(ctx, all);
  if (!names) return Answer(ex, GetFailed(ex, names.error()));
  e::parts::SendDocument(ex.Res(), 200, CollectionOf(ctx, storage_.get(), *helicopter, name, all, *names));
  return {};
}

kernel::Result<void> HelicopterFileHandler::List(kernel::http::Exchange& ex) const {
  auto query = [&](std::string_view key) { return std::string(ex.Query(key).value_or("")); };
  auto number = [&](std::string_view key) { return kernel::handlers::ParseIntDefault(query(key), 0); };
  std::string search = query("filter[search]");
  // filter[search] comes first; the plain search parameter counts when that one is missing or
  // empty.
  if (search.empty()) search = query("search");
  std::int64_t page = number("page[number]");
  if (page <= 0) page = kernel::handlers::ParseIntDefault(query("page"), 1);
  std::int64_t size = number("page[size]");
  if (size <= 0) size = kernel::handlers::ParseIntDefault(query("size"), 20);
  // The fallback parameter may itself be 0 or negative, so the result is tested again.
  // page[size]=500 gives 100, and size=-5 without page[size] gives 20. In the same way page is
  // raised to 1 at the end.
  if (size <= 0) size = 20;
  if (size > 100) size = 100;
  if (page < 1) page = 1;

  // The limit of 0 reads every matching row. A page counts helicopters and not files, so the
  // groups must be complete before a page can be cut from them.
  auto rows = service_->List(ex.Ctx(), search, query("sort"), 0, 0);
  if (!rows) {
    return Answer(ex, Failed(ex, "List failed", catalogue::ErrHelicopterFileListFailed, rows.error()));
  }
  // One collection per helicopter, in the order each first occurs.
  std::vector<std::pair<Id, std::vector<const HelicopterFile*>>> groups;
  // Maps a helicopter to its place in groups. The order of the answer comes from the vector, not
  // from the map's order by id.
  std::map<Id, std::size_t> at;
  for (const auto& row : rows->rows) {
    // emplace offers the next free place and keeps the old one for a helicopter already known.
    // Rows of helicopters A, B, A get the places 0, 1, 0, so A ends with two rows and B with one.
    auto [it, fresh] = at.emplace(row.helicopter_id, groups.size());
    if (fresh) groups.push_back({row.helicopter_id, {}});
    groups[it->second].second.push_back(&row);
  }
  // Counts helicopters and not files, before the page is cut.
  const auto total = static_cast<std::int64_t>(groups.size());
  const auto shown = kernel::handlers::RowsOfPage(kernel::handlers::PageOffset(page, size), size, groups.size());
  // Gathers the rows of this page's groups, so that one lookup covers the authors of all its
  // collections and none of the other pages'.
  std::vector<const HelicopterFile*> on_page;
  for (std::size_t i = shown.begin; i < shown.end; ++i)
    on_page.insert(on_page.end(), groups[i].second.begin(), groups[i].second.end());
  auto names = AuthorsOf(ex.Ctx(), on_page);
  if (!names) return Answer(ex, Failed(ex, "List failed", catalogue::ErrHelicopterFileListFailed, names.error()));
  std::string data = "[";
  {
    e::ArrayWriter list(data);
    for (std::size_t i = shown.begin; i < shown.end; ++i) {
      const auto& [helicopter, members] = groups[i];
      // front() is valid because a group is made together with its first row and so has at least
      // one member.
      list.Raw(CollectionOf(ex.Ctx(), storage_.get(), helicopter, HelicopterName(*members.front()), members, *names));
    }
  }
  data += "]";
  std::string meta = "{";
  {
    e::AttributeWriter w(meta);
    // Shows the page and size after defaults and limits, which may differ from what the client
    // sent.
    w.Number("page_number", page);
    w.Number("page_size", size);
    w.Number("total", total);
  }
  meta += "}";
  e::parts::SendDocument(ex.Res(), 200, data, meta);
  return {};
}

kernel::Result<void> HelicopterFileHandler::Delete(kernel::http::Exchange& ex) const {
  auto record = Accepted(ex, helicopter_file::ReadDeleteBody(ex.Req().body));
  if (!record || RefusedByValidator(ex, *record)) return {};
  const kernel::Context& ctx = ex.Ctx();
  // A malformed id is refused before the row lock is asked for.
  auto id = Id::Parse(TrimSpace(record->id));
  if (!id) return Answer(ex, Invalid("id is invalid UUID", "/data/id"));
  // The row's read, its removal and the release of its attachment commit
  // together: a failure of any of them leaves the row in place.
  auto done = service_->WithRowLocked(ctx, *id, [&](const kernel::Context& tx) -> kernel::Result<void> {
    auto found = service_->GetByID(tx, *id);
    if (!found) return std::unexpected(found.error());
    // Taken before the row is removed, since it is the row that names the attachment. A row that
    // is not found gives an empty id.
    const Id attachment = *found ? (*found)->file_attachment_id : Id();
    // A refusal by the store, for example while checklist rows still point at the file, ends the
    // callback here, before the attachment is touched.
    if (auto removed = service_->Delete(tx, *id); !removed) return removed;
    // Without an attachment there is nothing to release, and the callback ends in success. This
    // also covers the case where no row was found.
    if (attachment.Empty()) return {};
    // The empty second id says that no other attachment takes the place of the released one.
    return files::syncAttachmentLifecycleSwap(tx, service_->FileManager(), attachment, Id(), Actor(ex));
  });
  if (!done) return Answer(ex, Failed(ex, "Delete failed", catalogue::ErrHelicopterFileDeleteFailed, done.error()));
  e::parts::SendDeleted(ex.Res(), "helicopter_file");
  return {};
}

// ---- routes ----

namespace {

// Helicopter files have no permissions of their own and use the helicopter's. The update key also
// covers uploading, cancelling and creating.
constexpr std::string_view kRead = "helicopter.read";
constexpr std::string_view kUpdate = "helicopter.update";
constexpr std::string_view kDelete = "helicopter.delete";

// Turns a member function into a route handler. The lambda holds a shared_ptr, so the handler
// object lives at least as long as any route that uses it.
kernel::http::Handler Op(std::shared_ptr<HelicopterFileHandler> handler,
                         kernel::Result<void> (HelicopterFileHandler::*op)(kernel::http::Exchange&) const) {
  return [handler = std::move(handler), op](kernel::http::Exchange& ex) { return ((*handler).*op)(ex); };
}

}  // namespace

// Names the keys that guard the routes below. A route with a new key needs that key added here as
// well.
std::vector<std::string> HelicopterFilePermissionKeys() {
  return {std::string(kRead), std::string(kUpdate), std::string(kDelete)};
}

void RegisterHelicopterFileRoutes(kernel::http::Router& v1, std::shared_ptr<HelicopterFileHandler> handler,
                                  std::shared_ptr<files::FileManagerEventsHandler> events,
                                  const core::entity::Guards& guards) {
  using H = HelicopterFileHandler;
  // The sign-in guard is set once for the whole group, and each route then puts its permission
  // guard in front of its operation.
  auto group = v1.Group("/helicopter-files", {guards.auth});
  auto guard = [&](std::string_view key) { return guards.permission(std::string(key)); };
  // The event routes are mounted in either case: when no events handler is given, one built on a
  // null pointer takes its place.
  files::MountFileEvents(group, events ? events : std::make_shared<files::FileManagerEventsHandler>(nullptr),
                         guard(kRead));
  // handler is copied into each route and not moved, as the routes after it need it too.
  group.Post("/upload", {guard(kUpdate), Op(handler, &H::Upload)});
  group.Post("/cancel-upload", {guard(kUpdate), Op(handler, &H::CancelUpload)});
  group.Post("/create", {guard(kUpdate), Op(handler, &H::Create)});
  group.Get("/get-all", {guard(kRead), Op(handler, &H::List)});
  group.Get("/get/:helicopter_id", {guard(kRead), Op(handler, &H::Get)});
  group.Patch("/update", {guard(kUpdate), Op(handler, &H::Update)});
  group.Delete("/delete", {guard(kDelete), Op(handler, &H::Delete)});
}

}  // namespace fleet
