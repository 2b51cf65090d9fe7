#pragma once
// DUL notices: numbered, dated notices of the bases whose DUL flag is set,
// with images that are file manager files tied to the notice by attachment
// rows (ref_type "dul", ref_id the notice's id text). The number comes from
// one AUTO_INCREMENT sequence for the whole table, never from a request.
//
// The lists answer the notices grouped by base and narrowed to the caller's
// base scope: the DUL bases, and for a pilot who is no administrator only
// the bases of the pilot's DUL base roles. A create or update that names
// images replaces the notice's image attachments inside the notice's own
// transaction, so a failed write leaves the images as they were.
//
// The module reaches the bases, the contacts and the file manager through
// the small interfaces below; start-up plugs in the services.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/table.hpp"
#include "core/entity/entity.hpp"
#include "core/routes/routes.hpp"
#include "files/attachments/attachment_service.hpp"
#include "files/events/events_handler.hpp"
#include "files/file_manager_service.hpp"
#include "files/record_lookups.hpp"
#include "files/storage/object_storage.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "kernel/id.hpp"

namespace catalogs {

struct DUL : core::entity::Record {
  std::int64_t no = 0;  // assigned by the database; 0 until read back
  std::string name;
  std::optional<std::chrono::year_month_day> date;
  std::string info;
  kernel::Id base_id;
  // Read with the row (also for a deleted base); empty without a base row.
  std::string base_name;
  std::string base_category;
  // The image entries of a create or update body: file ids or ids of DUL
  // image attachments.
  core::entity::body::Member<std::vector<std::string>> file_uuid;
  core::entity::body::Member<std::vector<std::string>> image_attachment_ids;
  // Set by the write's checks: whether the images are replaced, and by
  // which files, in order.
  bool replace_images = false;
  std::vector<kernel::Id> image_files;
};

// One base whose DUL flag is set, as the base list gives it.
struct DULBase {
  kernel::Id id;
  std::string name;
  std::string category;  // the base category's name, or empty
};

// The DUL bases the scope and the grouping start from.
class DULBaseLister {
 public:
  virtual ~DULBaseLister() = default;
  // Every live base whose DUL flag is set, of every category, in the base
  // list's default order.
  virtual kernel::Result<std::vector<DULBase>> ListDULBases(const kernel::Context& ctx) = 0;
};

// What the scope reads of a contact.
struct DULContact {
  std::string role_code;  // the primary role's code, else its name
  // "<role id hex>|<role name hex>|<code>" entries joined by ",".
  std::optional<std::string> roles_raw;
  // "<base id hex>|<base name hex>|<role code>|<category hex>" entries joined by ",".
  std::optional<std::string> base_roles_raw;
};

class DULContactReader {
 public:
  virtual ~DULContactReader() = default;
  // Whether the acting user of ctx holds the role "admin"; false without one.
  virtual kernel::Result<bool> IsActorAdmin(const kernel::Context& ctx) = 0;
  // The contact of a user, or none.
  virtual kernel::Result<std::optional<DULContact>> GetContactByID(const kernel::Context& ctx,
                                                                   const kernel::Id& user_id) = 0;
};

// The file manager operations the notices' images use. Called with the
// write's transaction context, so their statements join it.
class DULFileManager {
 public:
  virtual ~DULFileManager() = default;
  virtual kernel::Result<std::optional<files::Attachment>> GetAttachmentByID(const kernel::Context& ctx,
                                                                             const kernel::Id& id) = 0;
  virtual kernel::Result<std::optional<files::File>> GetFileByID(const kernel::Context& ctx, const kernel::Id& id) = 0;
  virtual kernel::Result<files::Page<files::Attachment>> ListAttachmentsByReference(
      const kernel::Context& ctx, const files::ListAttachmentsParams& params) = 0;
  virtual kernel::Result<void> DeleteAttachment(const kernel::Context& ctx, const kernel::Id& id) = 0;
  virtual kernel::Result<files::Attachment> CreateAttachment(const kernel::Context& ctx,
                                                             const files::CreateAttachmentParams& params) = 0;
};

// The file manager service behind DULFileManager; null without one.
std::shared_ptr<DULFileManager> NewDULFileManager(std::shared_ptr<files::FileManagerService> service);

// What the DUL routes are made over; every collaborator but the pool may be
// null: no lister gives no DUL bases, no contact reader the DUL bases as the
// scope of everyone, no file manager no images at all, no storage images
// without download addresses, no event stream a 503 on /dul/events.
struct DULRouteContext {
  std::shared_ptr<core::db::Pool> pool;
  core::entity::Guards guards;
  std::shared_ptr<DULBaseLister> bases;
  std::shared_ptr<DULContactReader> contacts;
  std::shared_ptr<DULFileManager> file_manager;
  std::shared_ptr<files::DownloadURLStorage> storage;
  std::shared_ptr<files::FileManagerEventsHandler> events;
};

// Table "duls" (base_id with a foreign key to bases.id without actions),
// routes under /dul: GET /events (the file status stream), POST /create,
// GET /get-all, /get-all/dt, /get/:id, PATCH /update/:id, DELETE
// /delete/:id, keys "dul.*". Create, get and update answer data.data;
// authors are shown as ids; the DUL codes of module 29 on every answer but
// the validator's, which carry the general ones.
core::entity::Entity<DUL> DULEntity(const DULRouteContext& context);

// The table of the notices, for the migration.
core::db::Table DULTable();

// The DUL routes (slot DUL) and their permission keys.
core::routes::RouteFile DULRouteFile(const DULRouteContext& context);
std::vector<std::string> DULPermissionKeys();

// The live notice's name for the file manager's DUL image folders; null
// without a pool.
std::shared_ptr<files::DULLookup> NewDULLookup(std::shared_ptr<core::db::Pool> pool);

// The DUL base ids of a packed base-role text: entries whose third part is
// "dul" (trimmed, any case) and whose first part decodes from hex to 16
// bytes, each base once, in order.
std::vector<kernel::Id> ParseDULBaseIDsFromRaw(const std::optional<std::string>& raw);

// Whether the contact is a pilot: its role code, or the code of one of its
// assigned roles, is "pilot" (trimmed, any case).
bool IsPilotRoleContact(const DULContact* contact);

}  // namespace catalogs
