/*
 * Turns HTTP requests on checklists and their items into service calls and JSON:API answers. A
 * handler with a body first reads it through one Reader, which keeps a wrong JSON type, while
 * Rules gathers failed field checks; the 400 for the former is answered before the 422 for the
 * latter, and only then are values parsed, trimmed and passed to the service. A helper that
 * returns none or true has already written the answer, so its caller must return at once without
 * writing another. Creates and updates read their result back inside the transaction of the write,
 * and send it after that transaction has ended.
 */
#include "inspections/air_rescuer_checklist/checklist_handler.hpp"

#include <boost/json.hpp>
#include <set>

#include "core/entity/body.hpp"
#include "core/entity/handler_routes.hpp"
#include "core/entity/parts.hpp"
#include "core/entity/routes.hpp"
#include "inspections/air_rescuer_checklist/checklist_resources.hpp"
#include "inspections/air_rescuer_checklist/scope.hpp"
#include "kernel/handler_helpers.hpp"
#include "kernel/text.hpp"

namespace inspections {

namespace json = boost::json;
namespace body = core::entity::body;
namespace parts = core::entity::parts;
using kernel::Result;
using kernel::http::Exchange;
using kernel::jsonapi::ErrorObject;
using namespace air_rescuer_checklist;

namespace {

// These texts are used both for a direct NotFound and as the not_found text of ServiceFailure, so
// one missing record reads the same on either way. The error code is inferred from status, title
// and detail, so a new wording has to be checked against the code table.
constexpr std::string_view kChecklistNotFound = "air rescuer checklist not found";
constexpr std::string_view kItemNotFound = "air rescuer checklist item not found";

// Returns an owned copy, so the result does not depend on how long the source text lives.
std::string Trimmed(std::string_view s) { return std::string(kernel::text::TrimSpace(s)); }
// Builds an indexed pointer: At("/data/attributes/items/", 2, "/name") gives
// "/data/attributes/items/2/name". The prefix must bring its own trailing slash.
std::string At(std::string_view prefix, std::size_t i, std::string_view rest) {
  return std::string(prefix) + std::to_string(i) + std::string(rest);
}

// Reads the members of a request body, keeping the first member of a wrong
// JSON type; the request then answers 400 "Invalid JSON" with its text.
class Reader {
 public:
  // A wrong type comes back as an unset member, the same as a missing one; only Error() tells the
  // two apart.
  body::Member<std::string> Text(const json::object& o, std::string_view key, std::string_view path) {
    return Keep(body::Text(o, key, path));
  }
  body::Member<std::int64_t> Integer(const json::object& o, std::string_view key, std::string_view path) {
    return Keep(body::Integer(o, key, path));
  }
  // Yields an empty object on a wrong type, so nested members can still be read from it without a
  // check in between.
  json::object Object(const json::object& o, std::string_view key, std::string_view path) {
    return Keep(body::Object(o, key, path));
  }
  json::array List(const json::object& o, std::string_view key, std::string_view path) {
    return Keep(body::List(o, key, path));
  }
  // The elements of list as objects; another element type is refused.
  std::vector<json::object> Objects(const json::array& list, std::string_view path) {
    // Skipping an element shifts the later ones: from [{}, 5, {}] the third element lands at index
    // 1. Callers number by the new index, but the wrong numbers never reach the client, because an
    // error is then set, later reader messages are dropped and the 400 goes out before the rule
    // failures.
    std::vector<json::object> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_object()) {
        out.push_back(list[i].as_object());
      } else if (!error_) {
        error_ = std::string(path) + "[" + std::to_string(i) + "]: expected an object";
      }
    }
    return out;
  }
  // For faults found outside the typed reads, such as a body that is not an object. An earlier
  // error is kept.
  void Refuse(std::string text) {
    if (!error_) error_ = std::move(text);
  }
  const std::optional<std::string>& Error() const { return error_; }

 private:
  // Unwraps a read, or records its message and hands back an empty T so that reading goes on. As
  // only the first message is kept, the order of the read calls decides which fault the client
  // sees.
  template <class T>
  T Keep(kernel::Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = r.error().Message();
    return T{};
  }
  // Set at most once and never cleared; once set, empty values from this reader may stand for
  // refused ones.
  std::optional<std::string> error_;
};

// A JSON:API request body: data and its attributes.
struct Document {
  // Handlers read their attributes through this same reader, so a fault in data or data.type found
  // earlier wins over one in an attribute.
  Reader reader;
  json::object data;
  json::object attributes;
  body::Member<std::string> type;
  // Compared with the path id by Update and UpdateItem. The other handlers with a body ignore its
  // value, though a wrong JSON type is still answered with 400.
  body::Member<std::string> id;
};

// The body of the request; none when a 400 "Invalid JSON" was answered.
std::optional<Document> ReadDocument(Exchange& ex) {
  // Text that does not parse is answered here at once. Wrong types are only noted in the reader,
  // so a returned Document may still carry an error that the caller has to answer with
  // AnsweredBadJSON.
  auto parsed = body::ParseBody(ex.Req().body);
  if (!parsed) {
    (void)writeAirRescuerChecklistErrors(ex, 400, {{.title = "Invalid JSON", .detail = parsed.error().Message()}});
    return std::nullopt;
  }
  Document doc;
  if (!parsed->is_object()) {
    // The data and attributes stay empty, so the caller's reads find nothing and this first
    // message is the one answered.
    doc.reader.Refuse("request body: expected an object");
  } else {
    doc.data = doc.reader.Object(parsed->as_object(), "data", "data");
    doc.attributes = doc.reader.Object(doc.data, "attributes", "data.attributes");
    doc.type = doc.reader.Text(doc.data, "type", "data.type");
    doc.id = doc.reader.Text(doc.data, "id", "data.id");
  }
  return doc;
}

// Answers the first member of a wrong type, when there is one.
bool AnsweredBadJSON(Exchange& ex, const Reader& reader) {
  // Has to run after the last read of the body: a fault noted later would go unanswered and its
  // empty value would be taken for a missing one.
  if (!reader.Error()) return false;
  (void)writeAirRescuerChecklistErrors(ex, 400, {{.title = "Invalid JSON", .detail = *reader.Error()}});
  return true;
}

// The request validator's failures, in field order.
struct Rules {
  // Unlike the reader, which keeps one message, this gathers all failures so that they go out
  // together in a single 422.
  std::vector<ErrorObject> failures;
  // The rule name goes into the detail as it is: field "name" with rule "required" gives "name is
  // required".
  void Fail(std::string_view field, std::string_view rule, std::string pointer) {
    failures.push_back(parts::Invalid(std::string(field) + " is " + std::string(rule), std::move(pointer)));
  }
  void Type(const Document& doc, std::string_view want) {
    // The comparison is exact and untrimmed, so a type with a space around it fails as "oneof",
    // while a missing or empty one fails as "required".
    if (!doc.type || doc.type->empty()) {
      Fail("type", "required", "/data/attributes/type");
    } else if (*doc.type != want) {
      Fail("type", "oneof", "/data/attributes/type");
    }
  }
  // A text that must not be empty.
  void Required(const body::Member<std::string>& v, std::string_view field, std::string pointer) {
    // Looks at the raw text, so "   " passes here. Handlers trim later and refuse a blank text
    // then, on its own and not in the gathered list.
    if (!v || v->empty()) Fail(field, "required", std::move(pointer));
  }
  // A list that must hold at least one entry.
  void NonEmpty(const json::object& attributes, const json::array& list, std::string_view field) {
    const std::string pointer = "/data/attributes/" + std::string(field);
    // The list alone cannot tell a missing member from [], as both read as empty. The state of the
    // member does: one without a value fails as "required", [] fails as "min".
    if (body::StateOf(attributes, field) != body::State::Value) {
      Fail(field, "required", pointer);
    } else if (list.empty()) {
      Fail(field, "min", pointer);
    }
  }
};

// An item input (name, position) as sent.
struct ItemInput {
  body::Member<std::string> name;
  body::Member<std::int64_t> position;
};

// Takes the same place in two notations: path for type errors and pointer for rule failures. For
// the second item's name these give "data.attributes.items[1].name" and
// "/data/attributes/items/1/name", so pointer must end in a slash and path must not. An empty list
// gives no inputs and no failure; whether that is allowed is up to the caller.
std::vector<ItemInput> ReadItems(Reader& reader, Rules& rules, const json::array& list, std::string_view path,
                                 std::string_view pointer) {
  std::vector<ItemInput> out;
  const auto objects = reader.Objects(list, path);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string at = std::string(path) + "[" + std::to_string(i) + "]";
    // Braces evaluate left to right, so when both members have a wrong type it is the name that is
    // reported.
    ItemInput in{reader.Text(objects[i], "name", at + ".name"), reader.Integer(objects[i], "position", at + ".position")};
    rules.Required(in.name, "name", At(pointer, i, "/name"));
    out.push_back(std::move(in));
  }
  return out;
}

// Answers the validator's failures, when there are any.
bool AnsweredRules(Exchange& ex, Rules& rules) {
  // Moves the failures out, so rules is spent once this returns true.
  if (rules.failures.empty()) return false;
  (void)writeAirRescuerChecklistErrors(ex, 422, std::move(rules.failures));
  return true;
}

// The id of path parameter param as it stands; none when refused.
std::optional<Id> PathID(Exchange& ex, std::string_view param) {
  // The parameter name serves for both lookup and answer: a bad "item_uuid" is reported as
  // "item_uuid is invalid UUID" at "/path/item_uuid".
  auto id = Id::Parse(ex.Param(param));
  if (id) return *id;
  (void)Invalid(ex, std::string(param) + " is invalid UUID", "/path/" + std::string(param));
  return std::nullopt;
}

// The items of a request turned into records of the acting user: names
// trimmed (blank refused at pointer/<n>/name), positions below 1 left to the
// numbering.
std::optional<std::vector<AirRescuerChecklistItem>> ItemRecords(Exchange& ex, const std::vector<ItemInput>& inputs,
                                                                std::string_view pointer, const Id& checklist_id,
                                                                const Id& actor) {
  // Stops at the first blank name, so one answer is written and no partial list is returned. Order
  // and count match inputs, which keeps the index in the pointer right.
  std::vector<AirRescuerChecklistItem> out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    AirRescuerChecklistItem item;
    item.name = Trimmed(inputs[i].name.value_or(""));
    if (item.name.empty()) {
      (void)Invalid(ex, "name is required", At(pointer, i, "/name"));
      return std::nullopt;
    }
    // Zero means no position was chosen: 3 stays 3, while a missing one, 0 and -2 all become 0.
    // The dereference is reached only when a value of at least 1 is present.
    item.position = inputs[i].position.value_or(0) >= 1 ? *inputs[i].position : 0;
    item.checklist_id = checklist_id;
    item.created_by = item.updated_by = actor;
    out.push_back(std::move(item));
  }
  return out;
}

// data.id, when not blank, must be the path id; none when refused.
bool AnsweredIDMismatch(Exchange& ex, const Document& doc, const Id& path_id, std::string_view param) {
  // Ids are compared after parsing, not as text. A missing or blank data.id is accepted, since the
  // path already names the record.
  const std::string text = Trimmed(doc.id.value_or(""));
  if (text.empty()) return false;
  auto id = Id::Parse(text);
  if (!id) {
    (void)Invalid(ex, "id is invalid UUID", "/data/id");
    return true;
  }
  if (*id != path_id) {
    (void)Invalid(ex, "id does not match path " + std::string(param), "/data/id");
    return true;
  }
  return false;
}

// The path checklist and a body of the type with its "items" list (at
// least one entry); none when an answer was written.
struct ItemsBody {
  Id checklist;
  Document doc;
  json::array list;
  // Already holds the type and list failures when ReadItemsBody returns; the caller adds those of
  // the entries and then answers them.
  Rules rules;
};
std::optional<ItemsBody> ReadItemsBody(Exchange& ex, std::string_view type) {
  // The path id is checked before the body is parsed, so a bad id is answered even when the body
  // is broken too.
  auto id = PathID(ex, "uuid");
  if (!id) return std::nullopt;
  auto doc = ReadDocument(ex);
  if (!doc) return std::nullopt;
  ItemsBody b{.checklist = *id, .doc = std::move(*doc)};
  b.list = b.doc.reader.List(b.doc.attributes, "items", "data.attributes.items");
  b.rules.Type(b.doc, type);
  b.rules.NonEmpty(b.doc.attributes, b.list, "items");
  // Type errors and rule failures may still be pending here. They are left to the caller so that
  // faults inside the entries go into the same answer.
  return b;
}

}  // namespace

// Has three outcomes: an error, none when the checklist is not found, or the resource as JSON
// text. The context decides what is seen: given the context of a transaction, it reads the rows
// that transaction has just written.
Result<std::optional<std::string>> AirRescuerChecklistHandler::loadChecklistResource(const kernel::Context& ctx,
                                                                                    const Id& id) const {
  auto header = svc_->GetChecklistByID(ctx, id);
  if (!header) return std::unexpected(header.error());
  if (!*header) return std::nullopt;
  auto items = svc_->ListChecklistItemsByChecklistIDs(ctx, {id});
  if (!items) return std::unexpected(items.error());
  // The authors of the header and of the items are gathered first, so one lookup serves the whole
  // resource instead of one per item.
  std::vector<Id> authors{(*header)->created_by};
  for (const auto& item : *items) authors.push_back(item.created_by);
  auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(ctx, authors);
  if (!names) return std::unexpected(names.error());
  return ChecklistResource(**header, *items, *names);
}

// Reads with the plain request context, outside a transaction of its own. The failure title is
// fixed to "Get failed", so a write should go through writeAndRespond, which takes its title from
// the caller.
Result<void> AirRescuerChecklistHandler::respondChecklistByID(Exchange& ex, const Id& id, int status) const {
  auto resource = loadChecklistResource(ex.Ctx(), id);
  if (!resource) return ServiceFailure(ex, "Get failed", resource.error());
  if (!*resource) return NotFound(ex, std::string(kChecklistNotFound));
  parts::SendDocument(ex.Res(), status, **resource);
  return {};
}

// The two missing cases have different texts: a record missed by the write is answered with
// not_found, a checklist missed by the read-back with the checklist text. ReorderItems relies on
// this, as its write looks for items.
Result<void> AirRescuerChecklistHandler::writeAndRespond(Exchange& ex, const Id& id, std::string_view failed,
                                                         std::string_view not_found, const Write& write) const {
  std::optional<std::string> resource;
  // Nothing is sent from inside the callback. The text is carried out in resource, so a 200 goes
  // out only after the transaction has succeeded.
  auto done = svc_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    if (auto written = write(tx); !written) return written;
    auto read = loadChecklistResource(tx, id);
    if (!read) return std::unexpected(read.error());
    resource = std::move(*read);
    return {};
  });
  if (!done) return ServiceFailure(ex, failed, done.error(), not_found);
  if (!resource) return NotFound(ex, std::string(kChecklistNotFound));
  parts::SendDocument(ex.Res(), 200, *resource);
  return {};
}

// Works in two passes. The first reads the whole body and gathers type and rule faults; the second
// trims and parses the values, stops at the first bad one and builds the inputs. The service
// writes only after both, so a fault in the last checklist keeps the first from being created.
Result<void> AirRescuerChecklistHandler::Create(Exchange& ex) const {
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  Reader& reader = doc->reader;
  const auto base_text = reader.Text(doc->attributes, "base_id", "data.attributes.base_id");
  const auto list = reader.List(doc->attributes, "checklists", "data.attributes.checklists");
  // Holds the values as sent, so that nothing is converted before the whole body has been read.
  struct Entry {
    body::Member<std::string> scope_code, title;
    body::Member<std::int64_t> position;
    std::vector<ItemInput> items;
  };
  std::vector<Entry> entries;
  Rules rules;
  rules.Type(*doc, "air_rescuer_checklist_create");
  rules.Required(base_text, "base_id", "/data/attributes/base_id");
  rules.NonEmpty(doc->attributes, list, "checklists");
  const auto objects = reader.Objects(list, "data.attributes.checklists");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string path = "data.attributes.checklists[" + std::to_string(i) + "]";
    const std::string pointer = At("/data/attributes/checklists/", i, "");
    Entry entry{reader.Text(objects[i], "scope_code", path + ".scope_code"),
                reader.Text(objects[i], "title", path + ".title"),
                reader.Integer(objects[i], "position", path + ".position"),
                {}};
    rules.Required(entry.scope_code, "scope_code", pointer + "/scope_code");
    rules.Required(entry.title, "title", pointer + "/title");
    // There is no NonEmpty check here, so a checklist may be created with no items; only the outer
    // list needs an entry.
    entry.items = ReadItems(reader, rules, reader.List(objects[i], "items", path + ".items"), path + ".items",
                            pointer + "/items/");
    entries.push_back(std::move(entry));
  }
  // The short circuit keeps a request to one answer. The order matters too: a base_id sent as 5
  // reads as unset and also lands in rules as "required", and answering the type error first hides
  // that misleading failure.
  if (AnsweredBadJSON(ex, reader) || AnsweredRules(ex, rules)) return {};

  // A base_id of only spaces passed the required rule, so it ends up here and is answered as an
  // invalid UUID.
  auto base_id = Id::Parse(kernel::text::TrimSpace(base_text.value_or("")));
  if (!base_id) return Invalid(ex, "base_id is invalid UUID", "/data/attributes/base_id");
  // The listing filtered to this one id serves as the existence check: an empty result means there
  // is no such base.
  auto bases = svc_->ListHEMSBases(ex.Ctx(), {.hems_base_id = *base_id});
  if (!bases) return ServiceFailure(ex, "Create failed", bases.error());
  if (bases->empty()) return NotFound(ex, "base not found");

  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  std::vector<ChecklistCreateInput> inputs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string pointer = At("/data/attributes/checklists/", i, "");
    ChecklistCreateInput in;
    auto& c = in.checklist;
    // The checks below run on the canonical form, which is also the one passed on for storing, so
    // what was checked is what is written.
    c.scope_code = CanonicalizeAirRescuerChecklistScope(entries[i].scope_code.value_or(""));
    if (c.scope_code.empty()) return Invalid(ex, "scope_code is required", pointer + "/scope_code");
    if (!IsAirRescuerChecklistPersistedScope(c.scope_code)) {
      return Invalid(ex, "scope_code is invalid", pointer + "/scope_code");
    }
    c.title = Trimmed(entries[i].title.value_or(""));
    if (c.title.empty()) return Invalid(ex, "title is required", pointer + "/title");
    // As for items, a missing position or one below 1 becomes 0, so -4 is not refused but treated
    // as not chosen.
    c.position = entries[i].position.value_or(0) >= 1 ? *entries[i].position : 0;
    c.hems_base_id = *base_id;
    c.created_by = c.updated_by = actor;
    // The checklist has no id yet, so its items are built with an empty checklist id.
    auto items = ItemRecords(ex, entries[i].items, pointer + "/items/", {}, actor);
    if (!items) return {};
    in.items = std::move(*items);
    inputs.push_back(std::move(in));
  }

  // The checklists are read back in the write's transaction: an answer that
  // cannot be read leaves nothing written.
  std::string data = "[";
  auto made = svc_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    if (auto written = svc_->CreateBulk(tx, inputs); !written) return written;
    // A flag rather than the index decides on the comma, because a checklist that is not found is
    // skipped: if the first of three is missing, the text must start with the second and no
    // leading comma.
    bool first = true;
    for (const auto& in : inputs) {
      // The id comes from inputs after the write, so this depends on CreateBulk filling it into
      // the very records it was given. A copy passed instead would leave the ids empty here.
      auto resource = loadChecklistResource(tx, in.checklist.id);
      if (!resource) return std::unexpected(resource.error());
      if (!*resource) continue;
      data += (first ? "" : ",") + **resource;
      first = false;
    }
    return {};
  });
  if (!made) return ServiceFailure(ex, "Create failed", made.error());
  data += "]";
  parts::SendDocument(ex.Res(), 201, data);
  return {};
}

Result<void> AirRescuerChecklistHandler::Get(Exchange& ex) const {
  auto id = PathID(ex, "uuid");
  if (!id) return {};
  return respondChecklistByID(ex, *id, 200);
}

// Changes the given header fields, appends new items, or does both in one write. All checks on the
// values come before the transaction, so a refused request opens none.
Result<void> AirRescuerChecklistHandler::Update(Exchange& ex) const {
  auto id = PathID(ex, "uuid");
  if (!id) return {};
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  Reader& reader = doc->reader;
  const auto scope = reader.Text(doc->attributes, "scope_code", "data.attributes.scope_code");
  const auto title = reader.Text(doc->attributes, "title", "data.attributes.title");
  const auto position = reader.Integer(doc->attributes, "position", "data.attributes.position");
  const auto new_list = reader.List(doc->attributes, "new_items", "data.attributes.new_items");
  Rules rules;
  rules.Type(*doc, "air_rescuer_checklist_update");
  const auto new_inputs =
      ReadItems(reader, rules, new_list, "data.attributes.new_items", "/data/attributes/new_items/");
  if (AnsweredBadJSON(ex, reader) || AnsweredRules(ex, rules)) return {};
  if (AnsweredIDMismatch(ex, *doc, *id, "uuid")) return {};

  // Looked up before the checks for an empty update, so an unknown id is answered as not found
  // even when no attribute was sent.
  auto existing = svc_->GetChecklistByID(ex.Ctx(), *id);
  if (!existing) return ServiceFailure(ex, "Update failed", existing.error());
  if (!*existing) return NotFound(ex, std::string(kChecklistNotFound));
  // An absent new_items and [] both read as an empty list, but only the second is an error.
  // NonEmpty is not used because the member is optional here.
  const bool items_given = body::StateOf(doc->attributes, "new_items") == body::State::Value;
  if (items_given && new_list.empty()) {
    return Invalid(ex, "new_items must contain at least 1 item", "/data/attributes/new_items");
  }
  // An empty list can only mean that new_items was not given by now, as an empty one was refused
  // just above.
  if (!scope && !title && !position && new_list.empty()) {
    return Invalid(ex, "at least one attribute must be provided", "/data/attributes");
  }

  const Id actor = kernel::handlers::ActorUserID(ex.Values());
  // Stays unset when only new items were sent, which tells the service that the header fields are
  // not being changed.
  std::optional<AirRescuerChecklist> header;
  if (scope || title || position) {
    // Only the given header fields are set; the service takes the others
    // from the row it locks, so that a change committed meanwhile stays.
    AirRescuerChecklist c;
    c.id = *id;
    // An empty text marks a field as not given. That is why a scope or title sent blank has to be
    // refused below: passed on, it would look like one that was never sent.
    c.scope_code = scope ? CanonicalizeAirRescuerChecklistScope(*scope) : std::string();
    if (scope && c.scope_code.empty()) return Invalid(ex, "scope_code is required", "/data/attributes/scope_code");
    if (scope && !IsAirRescuerChecklistPersistedScope(c.scope_code)) {
      return Invalid(ex, "scope_code is invalid", "/data/attributes/scope_code");
    }
    c.title = title ? Trimmed(*title) : std::string();
    if (title && c.title.empty()) return Invalid(ex, "title is required", "/data/attributes/title");
    // Zero is taken as the mark for not given, so a sent position is raised to at least 1: 5 stays
    // 5, 0 and -3 become 1, and a missing one gives 0. Create differs, where anything below 1
    // becomes 0.
    c.position = position ? (*position > 0 ? *position : 1) : 0;
    c.updated_by = actor;
    header = std::move(c);
  }
  auto items = ItemRecords(ex, new_inputs, "/data/attributes/new_items/", *id, actor);
  if (!items) return {};
  // The callback refers to locals of this method. That holds because writeAndRespond runs it
  // before returning; it must not be stored for later.
  return writeAndRespond(ex, *id, "Update failed", kChecklistNotFound, [&](const kernel::Context& tx) {
    return svc_->UpdateChecklistWithNewItems(tx, header, *items);
  });
}

// Does not look the checklist up first: the service reports a missing one, and ServiceFailure
// answers it with the checklist text.
Result<void> AirRescuerChecklistHandler::Delete(Exchange& ex) const {
  auto id = PathID(ex, "uuid");
  if (!id) return {};
  if (auto done = svc_->DeleteChecklist(ex.Ctx(), *id, kernel::handlers::ActorUserID(ex.Values())); !done) {
    return ServiceFailure(ex, "Delete failed", done.error(), kChecklistNotFound);
  }
  parts::SendDeleted(ex.Res(), "air_rescuer_checklist");
  return {};
}

// The new records take the path checklist as their parent, and its existence is not checked here
// but left to the write, whose failure is answered with the checklist text.
Result<void> AirRescuerChecklistHandler::CreateItem(Exchange& ex) const {
  auto b = ReadItemsBody(ex, "air_rescuer_checklist_item_create");
  if (!b) return {};
  const Id& id = b->checklist;
  Reader& reader = b->doc.reader;
  Rules& rules = b->rules;
  const auto inputs = ReadItems(reader, rules, b->list, "data.attributes.items", "/data/attributes/items/");
  if (AnsweredBadJSON(ex, reader) || AnsweredRules(ex, rules)) return {};

  auto items = ItemRecords(ex, inputs, "/data/attributes/items/", id, kernel::handlers::ActorUserID(ex.Values()));
  if (!items) return {};
  std::string data;
  auto made = svc_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    // The ids of the new items are read from this same vector below, so the service has to fill
    // them in place.
    if (auto written = svc_->CreateChecklistItems(tx, id, *items); !written) return written;
    std::vector<ChecklistItemView> views;
    std::vector<Id> authors;
    for (const auto& item : *items) {
      auto read = svc_->GetChecklistItemByID(tx, item.id);
      if (!read) return std::unexpected(read.error());
      // When an item is not found on reading back, a view is made from the record just written, so
      // the answer keeps one entry per item in request order. Its created_by is left at the
      // default, and that value goes into the author lookup.
      views.push_back(*read ? **read
                            : ChecklistItemView{.id = item.id,
                                                .checklist_id = item.checklist_id,
                                                .name = item.name,
                                                .position = item.position});
      authors.push_back(views.back().created_by);
    }
    auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(tx, authors);
    if (!names) return std::unexpected(names.error());
    // Assigned and not appended, so a run of the callback starts from a fresh text.
    data = "[";
    for (std::size_t i = 0; i < views.size(); ++i) data += (i ? "," : "") + ItemResource(views[i], *names);
    data += "]";
    return {};
  });
  if (!made) return ServiceFailure(ex, "Create failed", made.error(), kChecklistNotFound);
  parts::SendDocument(ex.Res(), 201, data);
  return {};
}

// Sets positions of items in the path checklist and answers with the whole checklist, not just the
// items that were sent.
Result<void> AirRescuerChecklistHandler::ReorderItems(Exchange& ex) const {
  auto b = ReadItemsBody(ex, "air_rescuer_checklist_item_reorder");
  if (!b) return {};
  const Id& id = b->checklist;
  Reader& reader = b->doc.reader;
  Rules& rules = b->rules;
  struct Entry {
    body::Member<std::string> item_uuid;
    body::Member<std::int64_t> position;
  };
  std::vector<Entry> sent;
  const auto objects = reader.Objects(b->list, "data.attributes.items");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string path = "data.attributes.items[" + std::to_string(i) + "]";
    const std::string pointer = At("/data/attributes/items/", i, "");
    Entry entry{reader.Text(objects[i], "item_uuid", path + ".item_uuid"),
                reader.Integer(objects[i], "position", path + ".position")};
    rules.Required(entry.item_uuid, "item_uuid", pointer + "/item_uuid");
    // The position is mandatory here, unlike in the other requests. The later dereference relies
    // on this check, because a missing one never gets past AnsweredRules. A sent 0 counts as
    // present.
    if (!entry.position) rules.Fail("position", "required", pointer + "/position");
    sent.push_back(std::move(entry));
  }
  if (AnsweredBadJSON(ex, reader) || AnsweredRules(ex, rules)) return {};

  std::vector<ChecklistItemReorderInput> entries;
  // Holds parsed ids, so spaces around a repeated id do not hide it. For the ids A, B, A the
  // request is refused at "/data/attributes/items/2/item_uuid", the second use of A.
  std::set<Id> seen;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string pointer = At("/data/attributes/items/", i, "/item_uuid");
    auto item = Id::Parse(kernel::text::TrimSpace(sent[i].item_uuid.value_or("")));
    if (!item) return Invalid(ex, "item_uuid is invalid UUID", pointer);
    if (!seen.insert(*item).second) return Invalid(ex, "item_uuid must be unique", pointer);
    // A position below 1 is raised to 1 and not refused. Equal positions are passed on as they
    // are: 0 and 1 for two items both reach the service as 1.
    entries.push_back({.id = *item, .position = *sent[i].position >= 1 ? *sent[i].position : 1});
  }
  return writeAndRespond(ex, id, "Reorder failed", kItemNotFound, [&](const kernel::Context& tx) {
    return svc_->ReorderChecklistItems(tx, id, entries, kernel::handlers::ActorUserID(ex.Values()));
  });
}

// The item is found by its own id alone, as the path names no checklist. The answer is the item
// resource, so this method has its own read-back instead of using writeAndRespond.
Result<void> AirRescuerChecklistHandler::UpdateItem(Exchange& ex) const {
  auto id = PathID(ex, "item_uuid");
  if (!id) return {};
  auto doc = ReadDocument(ex);
  if (!doc) return {};
  Reader& reader = doc->reader;
  const auto name = reader.Text(doc->attributes, "name", "data.attributes.name");
  const auto position = reader.Integer(doc->attributes, "position", "data.attributes.position");
  Rules rules;
  rules.Type(*doc, "air_rescuer_checklist_item_update");
  if (AnsweredBadJSON(ex, reader) || AnsweredRules(ex, rules)) return {};
  if (AnsweredIDMismatch(ex, *doc, *id, "item_uuid")) return {};
  // Needs no stored row, so it comes before the lookup: an empty update of an unknown item is
  // refused for its attributes, not answered as not found.
  if (!name && !position) return Invalid(ex, "at least one attribute must be provided", "/data/attributes");

  // Serves two ends: an unknown item is answered before a transaction is opened, and the stored
  // row gives the checklist id that the request does not carry.
  auto existing = svc_->GetChecklistItemByID(ex.Ctx(), *id);
  if (!existing) return ServiceFailure(ex, "Update failed", existing.error());
  if (!*existing) return NotFound(ex, std::string(kItemNotFound));
  AirRescuerChecklistItem item;
  item.id = *id;
  item.checklist_id = (*existing)->checklist_id;
  // Only the given fields are set; the service takes the others from the
  // row it locks.
  item.name = name ? Trimmed(*name) : std::string();
  // A blank name must stop here, since an empty one passed on means that the name was not given.
  if (name && item.name.empty()) return Invalid(ex, "name is required", "/data/attributes/name");
  // Same rule as for the header: 0 is kept for not given, so a sent 0 or -3 becomes 1.
  item.position = position ? (*position > 0 ? *position : 1) : 0;
  item.updated_by = kernel::handlers::ActorUserID(ex.Values());
  std::optional<std::string> read;
  auto done = svc_->InTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> Result<void> {
    // Clears the text at the start of a run, so the early return for a missing item cannot leave
    // an older one to be sent.
    read.reset();
    if (auto written = svc_->UpdateChecklistItem(tx, item); !written) return written;
    auto back = svc_->GetChecklistItemByID(tx, *id);
    if (!back) return std::unexpected(back.error());
    if (!*back) return {};
    // The span points at the author id inside back without copying it, so back has to stay alive
    // until the lookup returns.
    auto names = kernel::handlers::UUIDStringsOrEmpty::LookUp(tx, std::span<const Id>(&(*back)->created_by, 1));
    if (!names) return std::unexpected(names.error());
    read = ItemResource(**back, *names);
    return {};
  });
  if (!done) return ServiceFailure(ex, "Update failed", done.error(), kItemNotFound);
  if (!read) return NotFound(ex, std::string(kItemNotFound));
  parts::SendDocument(ex.Res(), 200, *read);
  return {};
}

// Like Delete, leaves finding the item to the service, and a missing one is answered with the item
// text.
Result<void> AirRescuerChecklistHandler::DeleteItem(Exchange& ex) const {
  auto id = PathID(ex, "item_uuid");
  if (!id) return {};
  if (auto done = svc_->DeleteChecklistItem(ex.Ctx(), *id, kernel::handlers::ActorUserID(ex.Values())); !done) {
    return ServiceFailure(ex, "Delete failed", done.error(), kItemNotFound);
  }
  parts::SendDeleted(ex.Res(), "air_rescuer_checklist_item");
  return {};
}

// ---- routes ----

namespace {

constexpr std::string_view kPermission = "air_rescuer_checklist";

// Key("read") gives "air_rescuer_checklist.read".
std::string Key(std::string_view action) { return std::string(kPermission) + "." + std::string(action); }

}  // namespace

// The returned function holds a share of the handler, but the mounted routes get only the raw
// pointer. Some owner must therefore keep the handler alive for as long as the router can call it.
core::routes::RouteFile AirRescuerChecklistRouteFile(std::shared_ptr<AirRescuerChecklistHandler> handler,
                                                     core::entity::Guards guards) {
  return [handler = std::move(handler), guards = std::move(guards)](kernel::http::Router& v1) {
    using R = core::entity::HandlerRoute<AirRescuerChecklistHandler>;
    // The routes take these keys as C strings, so they are named locals that live through both
    // mount calls; a temporary would be gone too early. Item routes use the same keys: adding,
    // reordering and changing items need the update key, since they change a checklist, while
    // removing one needs the delete key.
    const auto create = Key("create"), read = Key("read"), update = Key("update"), remove = Key("delete");
    const std::vector<std::string> list_query = {"base_category", "category_type", "base_id", "base_name",
                                                 "base_abbreviation", "scope_code"};
    // The paged listing takes the filters of the plain one plus its paging values. Starting from a
    // copy means that a filter added above applies to both.
    std::vector<std::string> dt_query = list_query;
    dt_query.insert(dt_query.end(), {"page", "limit", "size", "draw"});
    core::entity::MountHandlerRoutes<AirRescuerChecklistHandler>(
        handler.get(), v1, "/air-rescuer-checklist", "air_rescuer_checklist", guards,
        {R{"POST", "/create", create.c_str(), &AirRescuerChecklistHandler::Create, "Create", 201, "CreateRequest", "ListDocument", "", {}},
         R{"GET", "/get-all", read.c_str(), &AirRescuerChecklistHandler::List, "List", 200, "", "ListDocument", "", list_query},
         R{"GET", "/get-all/dt", read.c_str(), &AirRescuerChecklistHandler::ListDatatable, "Datatable", 200, "", "ListDocument", "",
           dt_query},
         R{"GET", "/get/:uuid", read.c_str(), &AirRescuerChecklistHandler::Get, "Get", 200, "", "Resource", "uuid", {}},
         R{"PATCH", "/update/:uuid", update.c_str(), &AirRescuerChecklistHandler::Update, "Update", 200, "UpdateRequest", "Resource", "uuid",
           {}},
         R{"DELETE", "/delete/:uuid", remove.c_str(), &AirRescuerChecklistHandler::Delete, "Delete", 200, "", "Resource", "uuid", {}}});
    // The items, under the same prefix, with their own document type.
    core::entity::MountHandlerRoutes<AirRescuerChecklistHandler>(
        handler.get(), v1, "/air-rescuer-checklist", "air_rescuer_checklist_item", guards,
        {R{"POST", "/:uuid/items/create", update.c_str(), &AirRescuerChecklistHandler::CreateItem, "Create", 201, "CreateRequest",
           "ListDocument", "uuid", {}},
         R{"PATCH", "/:uuid/items/reorder", update.c_str(), &AirRescuerChecklistHandler::ReorderItems, "Reorder", 200, "ReorderRequest",
           "Resource", "uuid", {}},
         R{"PATCH", "/items/update/:item_uuid", update.c_str(), &AirRescuerChecklistHandler::UpdateItem, "Update", 200, "UpdateRequest",
           "Resource", "item_uuid", {}},
         R{"DELETE", "/items/delete/:item_uuid", remove.c_str(), &AirRescuerChecklistHandler::DeleteItem, "Delete", 200, "", "Resource",
           "item_uuid", {}}});
  };
}

// Built with the same Key as the route guards, so a changed prefix reaches both. A route with a
// new action needs its key added here as well.
std::vector<std::string> AirRescuerChecklistPermissionKeys() {
  return {Key("create"), Key("read"), Key("update"), Key("delete")};
}

}  // namespace inspections
