// The link routes of the roles: one permission assigned or removed, and the
// bulk forms that walk a list of permission ids in order.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.hpp"
#include "core/entity/parts.hpp"
#include "kernel/handler_helpers.hpp"

namespace access_admin::links {

namespace e = core::entity;
using kernel::jsonapi::ErrorObject;

namespace {

// The cast is unchecked and holds because RoleEntity's store factory makes a RoleService. Another
// store type there would make the link handlers undefined behaviour.
RoleService& ServiceOf(const e::Frame<Role>& f) { return static_cast<RoleService&>(*f.store()); }

// Answers 422 for a path parameter that does not parse. For "uuid" the detail is "uuid is invalid
// UUID" and the pointer "/path/uuid". RoleErrorTable lists phrases of these details, so a new
// wording here needs its row there.
kernel::Result<void> InvalidPath(const e::Frame<Role>& f, kernel::http::Exchange& ex, const std::string& param) {
  return f.Errors(ex, 422, {e::parts::Invalid(param + " is invalid UUID", "/path/" + param)});
}

// {"type":"role_permission","id":<id, "" when none>,"attributes":{"role_id":...,"permission_id":...}}
void AppendLink(std::string& out, const kernel::Id& id, const kernel::Id& role_id, const kernel::Id& permission_id) {
  out += R"({"type":"role_permission","id":")";
  out += id.Empty() ? std::string() : id.ToString();
  out += R"(","attributes":{)";
  {
    // The inner block ends the writer's life before the closing braces are added, so nothing it
    // may still write can land behind them.
    e::AttributeWriter w(out);
    w.Text("role_id", role_id.ToString());
    w.Text("permission_id", permission_id.ToString());
  }
  out += "}}";
}

// data.type equal to type exactly.
std::optional<ErrorObject> CheckLinkType(const std::optional<std::string>& given, std::string_view type) {
  // Nothing is trimmed or case-folded: an absent or empty type fails as "required", any other
  // mismatch, even one extra space, as "oneof".
  if (!given || given->empty()) return e::parts::RuleFailure("type", "required");
  if (*given != type) return e::parts::RuleFailure("type", "oneof");
  return std::nullopt;
}

}  // namespace

// Type and member failures are gathered into one 422, so a client sees both at once. A body that
// does not decode stops with 400, since nothing is left to check.
LinkRequest ReadLinkRequest(std::string_view body, std::string_view type, std::string_view member, e::Kind kind) {
  LinkRequest out;
  // The text is left as sent; the handlers trim before they parse. The span below points to this
  // local, so it must live through the decode.
  const e::parts::AttributeSpec spec{.json = member, .kind = kind, .trim = false};
  auto decoded = e::parts::DecodeBody(body, std::span<const e::parts::AttributeSpec>(&spec, 1));
  if (!decoded) {
    out.status = 400;
    out.errors.push_back(ErrorObject{.title = "Invalid JSON", .detail = decoded.error().Message()});
    return out;
  }
  if (auto bad = CheckLinkType(decoded->type, type)) out.errors.push_back(std::move(*bad));
  const e::Decoded& in = decoded->inputs.front();
  // An empty list is not caught here; Bulk refuses it with its own message.
  if (!in.Given() || (kind == e::Kind::Text && in.text.empty())) {
    out.errors.push_back(e::parts::RuleFailure(member, "required"));
  }
  if (!out.errors.empty()) {
    out.status = 422;
    return out;
  }
  out.member = in;
  return out;
}

namespace {

// The body of a link request: data.type exactly type and the one member
// (required: absent or null fails), else the answer already sent.
struct LinkBody {
  e::Decoded member;
  // While false, nothing has been sent and member may be used. Once true, the handler must return
  // answer and not write to the exchange again.
  bool answered = false;
  kernel::Result<void> answer;
};

LinkBody ReadLinkBody(const e::Frame<Role>& f, kernel::http::Exchange& ex, std::string_view type,
                      std::string_view member, e::Kind kind) {
  LinkBody out;
  auto read = ReadLinkRequest(ex.Req().body, type, member, kind);
  if (read.status != 0) {
    out.answered = true;
    out.answer = f.Errors(ex, read.status, std::move(read.errors));
    return out;
  }
  out.member = std::move(read.member);
  return out;
}

kernel::Result<void> RoleNotFound(const e::Frame<Role>& f, kernel::http::Exchange& ex) {
  return f.Errors(ex, 404, {ErrorObject{.title = "Not found", .detail = "role not found"}});
}

// Assign passes an empty pointer, which leaves source unset. Bulk builds its own 404 with the
// item's pointer, because it has to leave the transaction before it answers.
kernel::Result<void> PermissionNotFound(const e::Frame<Role>& f, kernel::http::Exchange& ex, std::string pointer) {
  ErrorObject o{.title = "Not found", .detail = "permission not found"};
  if (!pointer.empty()) o.source = kernel::jsonapi::ErrorSource{std::move(pointer)};
  return f.Errors(ex, 404, {std::move(o)});
}

kernel::Result<void> LinkFailed(const e::Frame<Role>& f, kernel::http::Exchange& ex, bool assign,
                                const kernel::Error& cause) {
  return e::parts::WriteStoreFailure(ex, f.entity().errors, {}, assign ? "Assign failed" : "Remove failed",
                                     assign ? "ASSIGN_FAILED" : "REMOVE_FAILED", cause);
}

// The role of the path, or the answer already sent: 404 without a row, the
// lookup's failure otherwise.
struct RoleFound {
  bool answered = false;
  kernel::Result<void> answer;
};
RoleFound FindRole(const e::Frame<Role>& f, kernel::http::Exchange& ex, RoleService& service, const kernel::Id& id,
                   bool assign) {
  auto role = service.GetByID(ex.Ctx(), id);
  // Two levels are tested: the outer result is a failed lookup, the inner optional a missing row.
  // The order matters, as the optional exists only when the lookup succeeded.
  if (!role) return {true, LinkFailed(f, ex, assign, role.error())};
  if (!*role) return {true, RoleNotFound(f, ex)};
  return {};
}

// The bulk walk, in one transaction: each item trimmed, blank refused,
// repeats skipped, parsed, then assigned (after its permission is found) or
// removed. The first refused item answers alone, the items before it stay
// done; a failed statement undoes the whole walk.
kernel::Result<void> Bulk(const e::Frame<Role>& f, kernel::http::Exchange& ex, bool assign) {
  // Path, body and empty list are checked before the first lookup, so a malformed request is
  // refused without asking the store.
  auto role_id = kernel::Id::Parse(ex.Param("uuid"));
  if (!role_id) return InvalidPath(f, ex, "uuid");
  // The type names the direction, so an assign body sent to the remove route is refused with 422
  // instead of removing links.
  auto body = ReadLinkBody(f, ex, assign ? "role_assign_permission_bulk" : "role_remove_permission_bulk",
                           "permission_ids", e::Kind::TextList);
  if (body.answered) return body.answer;
  const auto& items = body.member.list;
  if (items.empty()) {
    return f.Errors(ex, 422,
                    {e::parts::Invalid("permission_ids must not be empty", "/data/attributes/permission_ids")});
  }
  RoleService& service = ServiceOf(f);
  if (auto found = FindRole(f, ex, service, *role_id, assign); found.answered) return found.answer;

  // What the walk ends with: the links, or the refusal of one item.
  std::string data;
  // Status and error of the item that stopped the walk, kept here so that they are sent after the
  // transaction has ended.
  std::optional<std::pair<int, ErrorObject>> refused;
  // The returned value decides the transaction: {} is success even with refused set, so earlier
  // links are kept, while an error undoes them. Assigning A, B, C with B unknown leaves A linked,
  // does not reach C, and answers 404 with a pointer ending in "permission_ids/1".
  auto walked = service.WithTransaction(ex.Ctx(), [&](const kernel::Context& tx) -> kernel::Result<void> {
    data = "[";
    refused.reset();
    std::set<std::string> seen;
    bool first = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The index is that of the list as sent, skipped repeats included: for A, A, bad the pointer
      // ends in 2.
      const std::string pointer = "/data/attributes/permission_ids/" + std::to_string(i);
      const std::string text = e::parts::Trim(items[i]);
      if (text.empty()) {
        refused.emplace(422, e::parts::Invalid("permission_id cannot be empty", pointer));
        return {};
      }
      // Compares the trimmed text, not the parsed id: " A" after "A" is skipped and adds no second
      // entry to the answer, but another letter case counts as a new item.
      if (!seen.insert(text).second) continue;
      auto permission_id = kernel::Id::Parse(text);
      if (!permission_id) {
        refused.emplace(422, e::parts::Invalid("permission_id is invalid UUID", pointer));
        return {};
      }
      // Stays empty on removal, so the entry is written with id "".
      kernel::Id link_id;
      if (assign) {
        auto permission = service.GetPermissionByID(tx, *permission_id);
        if (!permission) return std::unexpected(permission.error());
        if (!*permission) {
          refused.emplace(404, ErrorObject{.title = "Not found",
                                           .detail = "permission not found",
                                           .source = kernel::jsonapi::ErrorSource{pointer}});
          return {};
        }
        auto link = service.AssignPermission(tx, *role_id, *permission_id);
        if (!link) return std::unexpected(link.error());
        link_id = link->id;
      } else if (auto removed = service.RemovePermission(tx, *role_id, *permission_id); !removed) {
        return std::unexpected(removed.error());
      }
      if (!first) data += ',';
      first = false;
      AppendLink(data, link_id, *role_id, *permission_id);
    }
    data += ']';
    return {};
  });
  // The failure goes first: after an undone walk the links in data do not exist, and a refusal
  // would suggest that the earlier items were kept.
  if (!walked) return LinkFailed(f, ex, assign, walked.error());
  if (refused) return f.Errors(ex, refused->first, {std::move(refused->second)});
  e::parts::SendDocument(ex.Res(), 200, data);
  return {};
}

}  // namespace

kernel::Result<void> Assign(const e::Frame<Role>& f, kernel::http::Exchange& ex) {
  auto role_id = kernel::Id::Parse(ex.Param("uuid"));
  if (!role_id) return InvalidPath(f, ex, "uuid");
  auto body = ReadLinkBody(f, ex, "role_permission", "permission_id", e::Kind::Text);
  if (body.answered) return body.answer;
  auto permission_id = kernel::Id::Parse(e::parts::Trim(body.member.text));
  if (!permission_id) {
    return f.Errors(ex, 422, {e::parts::Invalid("permission_id is invalid UUID", "/data/attributes/permission_id")});
  }
  RoleService& service = ServiceOf(f);
  if (auto found = FindRole(f, ex, service, *role_id, true); found.answered) return found.answer;
  auto permission = service.GetPermissionByID(ex.Ctx(), *permission_id);
  if (!permission) return LinkFailed(f, ex, true, permission.error());
  if (!*permission) return PermissionNotFound(f, ex, {});
  auto link = service.AssignPermission(ex.Ctx(), *role_id, *permission_id);
  if (!link) return LinkFailed(f, ex, true, link.error());
  std::string data;
  // Shows the link as the store returned it, while Bulk writes the ids it was asked for beside the
  // returned link id.
  AppendLink(data, link->id, link->role_id, link->permission_id);
  e::parts::SendDocument(ex.Res(), 200, data);
  return {};
}

// No body is read, as both ids are in the path. The permission is not looked up, so there is no
// 404 for an unknown one; the result of RemovePermission decides.
kernel::Result<void> Remove(const e::Frame<Role>& f, kernel::http::Exchange& ex) {
  auto role_id = kernel::Id::Parse(ex.Param("uuid"));
  if (!role_id) return InvalidPath(f, ex, "uuid");
  auto permission_id = kernel::Id::Parse(ex.Param("permission_uuid"));
  if (!permission_id) {
    return InvalidPath(f, ex, "permission_uuid");
  }
  RoleService& service = ServiceOf(f);
  if (auto found = FindRole(f, ex, service, *role_id, false); found.answered) return found.answer;
  if (auto removed = service.RemovePermission(ex.Ctx(), *role_id, *permission_id); !removed) {
    return LinkFailed(f, ex, false, removed.error());
  }
  std::string data;
  AppendLink(data, kernel::Id(), *role_id, *permission_id);
  e::parts::SendDocument(ex.Res(), 200, data);
  return {};
}

kernel::Result<void> AssignBulk(const e::Frame<Role>& f, kernel::http::Exchange& ex) { return Bulk(f, ex, true); }
kernel::Result<void> RemoveBulk(const e::Frame<Role>& f, kernel::http::Exchange& ex) { return Bulk(f, ex, false); }

}  // namespace access_admin::links
