#pragma once
// The routes under /api/v1/master-settings: the public read of the row in
// force (GET /get, no sign-in), create, update and delete of the rows, whose
// logo and cover are ready image files of the file manager, and the Microsoft
// Entra sign-on settings (GET and PUT /sso/microsoft, the secret shown masked).
//
//   deps.route_files[RouteSlot::MasterSettings].push_back(directory::MasterSettingsRouteFile(
//       {.pool = pool, .guards = guards, .service = settings, .file_manager = fm, .storage = storage}));
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/errors.hpp"
#include "core/routes/routes.hpp"
#include "directory/master_settings/master_settings_service.hpp"
#include "files/attachments/attachment_service.hpp"
#include "files/storage/object_storage.hpp"
#include "kernel/context.hpp"
#include "kernel/id.hpp"
#include "kernel/jsonapi.hpp"

namespace directory {

struct MasterSettingsRouteContext {
  std::shared_ptr<core::db::Pool> pool;
  core::entity::Guards guards;
  std::shared_ptr<MasterSettingsService> service;
  // None: a file reference answers 503 and the files' lifecycle is left alone.
  std::shared_ptr<files::AttachmentService> file_manager;
  // None: the images are shown without addresses.
  std::shared_ptr<files::DownloadURLStorage> storage;
};

// The route file of the slot MasterSettings.
core::routes::RouteFile MasterSettingsRouteFile(const MasterSettingsRouteContext& context);
// The permission keys its routes ask for.
std::vector<std::string> MasterSettingsPermissionKeys();

// The code table of the master settings answers: 400 by title, 404, 422 by
// detail, any other status the internal error.
const std::vector<core::entity::ErrorRow>& MasterSettingsErrorTable();
// The symbolic code and error code of an error object of these routes.
core::entity::ErrorCode inferMasterSettingsErrorCode(int status, std::string_view title, std::string_view detail);

// A file reference's refusal: the status and its one error object.
struct ManagedFileRefusal {
  int status = 422;
  kernel::jsonapi::ErrorObject object;
};

// The file a logo or cover reference names: none for a blank text; else the
// id of a live file that is ready and holds an image. Refusals, each at
// pointer: 422 "<field> is invalid UUID", 503 "File manager unavailable"
// without file manager, 400 "Validation error" when the lookup fails, 422
// "<field> is not found", "<field> is not ready. ..." and "<field> is not an
// image".
std::variant<std::optional<kernel::Id>, ManagedFileRefusal> resolveManagedFileID(const kernel::Context& ctx,
                                                                                 files::AttachmentService* file_manager,
                                                                                 std::string_view raw,
                                                                                 std::string_view pointer,
                                                                                 std::string_view field);

// Whether a failure of the Entra upsert is the client's: its text names a
// setting ("MS_ENTRA_"), a requirement ("required") or an address check
// ("valid absolute URL").
bool isMicrosoftEntraValidationError(const kernel::Error& err);

// The Entra upsert's body read: data.type "master_settings" or
// "master_settings_microsoft_entra_upsert", every setting but the client secret given and
// not empty. Refused with status 400 (no JSON:API document) or 422 and its
// errors; status 0 with the input when read.
struct EntraUpsertBody {
  MicrosoftEntraConfigInput input;
  int status = 0;
  std::vector<kernel::jsonapi::ErrorObject> errors;
};
EntraUpsertBody ReadEntraUpsertBody(std::string_view text);

}  // namespace directory
