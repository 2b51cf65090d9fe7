/*
 * Brings categories, photos and contact roles into a page of bases in two steps. Loading gathers
 * the ids the bases name, queries the tables for the whole page at once and files the rows in
 * maps; applying then looks each base up in those maps without touching the database. The bases
 * change only in the second step, so a failed statement leaves them as they were. Both steps
 * should get the same kinds, because applying a kind that was not loaded clears its fields.
 */
#include "org/bases/base_relations.hpp"

#include "core/entity/relations.hpp"
#include "files/columns.hpp"

namespace org {

namespace db = core::db;
using kernel::Result;

namespace {

Result<void> LoadRelatedCategories(const kernel::Context& ctx, db::Executor& x, std::span<const Base> bases,
                                   BaseRelations& found) {
  std::vector<Id> ids;
  for (const auto& b : bases) ids.push_back(b.base_category_id);
  ids = DistinctBaseIds(ids);
  // Bases that name no category cause no statement, so the IN list is never empty.
  if (ids.empty()) return {};
  auto rows =
      x.Query(ctx, "SELECT `id`, `key`, `name`, `created_at`, `updated_at` FROM `base_categories` WHERE `id` IN (?)",
              {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    BaseCategory c{.id = r.Get<Id>(0),
                   .key = r.Get<std::string>(1),
                   .name = r.Get<std::string>(2),
                   .created_at = r.Get<std::optional<TimePoint>>(3),
                   .updated_at = r.Get<std::optional<TimePoint>>(4)};
    found.categories.emplace(c.id, std::move(c));
  }
  return {};
}

// Works in two rounds, since the file ids are known only once the attachments are read; the files
// are then joined to them in memory.
Result<void> LoadRelatedPhotos(const kernel::Context& ctx, db::Executor& x, std::span<const Base> bases,
                               BaseRelations& found) {
  std::vector<Id> ids;
  for (const auto& b : bases) ids.push_back(b.foto_attachment_id);
  ids = DistinctBaseIds(ids);
  if (ids.empty()) return {};
  const auto& attachment_columns = files::store::AttachmentColumns();
  auto rows = x.Query(ctx, "SELECT " + attachment_columns.SelectList() + " FROM `attachments` WHERE `id` IN (?)",
                      {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Id> file_ids;
  for (const auto& r : *rows) {
    auto a = attachment_columns.Decode(r);
    // The file id has to be taken before a is moved into the map.
    file_ids.push_back(a.file_id);
    found.photos.emplace(a.id, std::move(a));
  }
  file_ids = DistinctBaseIds(file_ids);
  if (file_ids.empty()) return {};
  const auto& file_columns = files::store::FileColumns();
  auto file_rows =
      x.Query(ctx, "SELECT " + file_columns.SelectList() + " FROM `file_files` WHERE `id` IN (?)", {db::In(file_ids)});
  if (!file_rows) return std::unexpected(file_rows.error());
  std::map<Id, files::File> files_by_id;
  for (const auto& r : *file_rows) {
    auto f = file_columns.Decode(r);
    files_by_id.emplace(f.id, std::move(f));
  }
  for (auto& [id, a] : found.photos) {
    // Copied, not moved, as two attachments may name one file. An attachment whose file row is not
    // found stays in the map.
    if (auto it = files_by_id.find(a.file_id); it != files_by_id.end()) a.file = it->second;
  }
  return {};
}

Result<void> LoadRelatedRoles(const kernel::Context& ctx, db::Executor& x, std::span<const Base> bases,
                              BaseRelations& found) {
  std::vector<Id> ids;
  for (const auto& b : bases) ids.push_back(b.id);
  ids = DistinctBaseIds(ids);
  if (ids.empty()) return {};
  // The order of these rows becomes the order of the contact lists; the id settles it for rows of
  // one save, which share created_at.
  auto rows = x.Query(ctx,
                      "SELECT `base_id`, `contact_id`, `role_code` FROM `base_contact_roles` WHERE `base_id` IN (?) "
                      "ORDER BY `created_at` ASC, `id` ASC",
                      {db::In(ids)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Id> contacts;
  for (const auto& r : *rows) {
    const Id base = r.Get<Id>(0), contact = r.Get<Id>(1);
    const auto code = r.Get<std::string>(2);
    if (code == kRoleResponsibleFlightRescuer) {
      found.responsible[base].push_back(contact);
    } else if (code == kRoleChiefPhysicianInCharge) {
      found.chief[base].push_back(contact);
    } else {
      // Skips the contact as well, so no name is read for a role that is not collected.
      continue;
    }
    contacts.push_back(contact);
  }
  // A contact that holds both roles or serves several bases is looked up once; its name is then
  // found by id wherever it is listed.
  contacts = DistinctBaseIds(contacts);
  if (contacts.empty()) return {};
  auto names =
      x.Query(ctx, "SELECT `id`, `first_name`, `last_name` FROM `users` WHERE `id` IN (?)", {db::In(contacts)});
  if (!names) return std::unexpected(names.error());
  for (const auto& r : *names) found.names[r.Get<Id>(0)] = {r.Get<std::string>(1), r.Get<std::string>(2)};
  return {};
}

std::vector<BaseContactPerson> NamedContacts(const std::vector<Id>& ids, const BaseRelations& found) {
  std::vector<BaseContactPerson> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // An id without a name is kept, so the result has one entry per id, in the same order.
    BaseContactPerson p{.contact_id = id};
    if (auto it = found.names.find(id); it != found.names.end()) {
      p.first_name = it->second.first;
      p.last_name = it->second.second;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<Id> DistinctBaseIds(std::span<const Id> ids) { return core::entity::detail::DistinctIds(ids); }

Result<BaseRelations> LoadBaseRelations(const kernel::Context& ctx, db::Executor& db, std::span<const Base> bases,
                                        BaseRelationKinds kinds) {
  BaseRelations found;
  if (kinds.categories) {
    // The first failure ends the load and drops what was found before it.
    if (auto ok = LoadRelatedCategories(ctx, db, bases, found); !ok) return std::unexpected(ok.error());
  }
  if (kinds.photos) {
    if (auto ok = LoadRelatedPhotos(ctx, db, bases, found); !ok) return std::unexpected(ok.error());
  }
  if (kinds.roles) {
    if (auto ok = LoadRelatedRoles(ctx, db, bases, found); !ok) return std::unexpected(ok.error());
  }
  return found;
}

void ApplyBaseRelations(std::span<Base> bases, const BaseRelations& found, BaseRelationKinds kinds) {
  for (auto& b : bases) {
    if (kinds.categories) {
      auto it = found.categories.find(b.base_category_id);
      // Copied, as several bases of a page may share one category. An id that was not found resets
      // the field rather than leaving an old record in it.
      b.base_category = it == found.categories.end() ? std::nullopt : std::optional<BaseCategory>(it->second);
    }
    if (kinds.photos) {
      auto it = found.photos.find(b.foto_attachment_id);
      b.foto_attachment = it == found.photos.end() ? std::nullopt : std::optional<files::Attachment>(it->second);
    }
    if (kinds.roles) {
      auto r = found.responsible.find(b.id);
      // A base without rows of this role gets an empty list in place of whatever it held.
      b.responsible_flight_rescuer_contact_ids = r == found.responsible.end() ? std::vector<Id>() : r->second;
      auto c = found.chief.find(b.id);
      b.chief_physician_in_charge_contact_ids = c == found.chief.end() ? std::vector<Id>() : c->second;
      // Built from the two id lists just set, so these lines have to follow them.
      b.responsible_flight_rescuers = NamedContacts(b.responsible_flight_rescuer_contact_ids, found);
      b.chief_physicians_in_charge = NamedContacts(b.chief_physician_in_charge_contact_ids, found);
    }
  }
}

}  // namespace org
