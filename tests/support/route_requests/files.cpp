// The files routes: one valid request each (see support/route_requests.hpp).
//
// The upload roads need the object store: requesting an upload presigns its
// address, completing one (the file and picture creates) reads the uploaded
// object's metadata, cancelling one removes the object. Without a store they
// answer 503; their entries are what a client sends when there is one.
#include "support/route_requests.hpp"

namespace testenv {

namespace {

// The binary(16) form of an id placeholder.
std::string Bin(const std::string& id) { return "UNHEX(REPLACE('" + id + "', '-', ''))"; }

// A top-level folder of its own for this send, row id {new}; trashed, it
// waits in the trash with a purge time.
std::string NewFolder(const std::string& name, bool trashed) {
  const std::string slot = trashed ? "'{new}'" : "'live'";
  return "INSERT INTO `file_folders` (`id`, `parent_id`, `name`, `name_normalized`, `depth`, `path_cache`, "
         "`name_slot`, `created_at`, `updated_at`, `deleted_at`, `purge_at`) VALUES (" +
         Bin("{new}") + ", NULL, '" + name + " {n}', '" + name + " {n}', 0, '/" + name + " {n}', " + slot +
         ", NOW(3), NOW(3), " + (trashed ? "NOW(3), NOW(3) + INTERVAL 30 DAY" : "NULL, NULL") + ")";
}

// A pending upload intent of the administrator's, row id {new}: what the
// upload request stored before the client put the object.
std::string NewIntent(const std::string& type, const std::string& extension) {
  return "INSERT INTO `file_upload_intents` (`id`, `name`, `name_normalized`, `extension`, `size_bytes`, "
         "`mime_type`, `bucket`, `object_key`, `status`, `expires_at`, `created_at`, `created_by`, `updated_at`, "
         "`updated_by`) VALUES (" +
         Bin("{new}") + ", 'upload {n}." + extension + "', 'upload {n}." + extension + "', '" + extension +
         "', 4, '" + type + "', 'oskren-files', 'files/route-requests/{new}." + extension + "', 'pending', " +
         "NOW(3) + INTERVAL 1 HOUR, NOW(3), " + Bin("{admin}") + ", NOW(3), " + Bin("{admin}") + ")";
}

std::string Items(const std::string& type, const std::string& attributes) {
  return R"({"data":[{"type":")" + type + R"(","attributes":{)" + attributes + "}}]}";
}

std::string One(const std::string& type, const std::string& id, const std::string& attributes) {
  return R"({"data":{"type":")" + type + R"(",)" + (id.empty() ? "" : R"("id":")" + id + R"(",)") +
         R"("attributes":{)" + attributes + "}}}";
}

std::string Nodes(const std::string& uuid, const std::string& destination = "") {
  return R"({"data":[{"uuid":")" + uuid + "\"" +
         (destination.empty() ? "" : R"(,"destination_folder_uuid":")" + destination + "\"") + "}]}";
}

std::string UploadIntent(const std::string& name, const std::string& type) {
  return Items("file_manager_file_upload_intent",
               R"("name":")" + name + R"(","content_type":")" + type + R"(","size_bytes":1024)");
}

// The create of the upload intent {new}, with the picture's record member when given.
std::string CreateFromIntent(const std::string& name, const std::string& members) {
  return Items("file_manager_file_create",
               R"("upload_intent_uuid":"{new}","name":")" + name + "\"" + (members.empty() ? "" : "," + members));
}

// The object the upload of intent {new} left in the store.
RouteRequest::StoredObject Uploaded(const std::string& type, const std::string& extension) {
  return {"files/route-requests/{new}." + extension, 4, type};
}

// The pictures earlier sends made, processed as the worker would: a picture
// still being processed cannot be replaced.
const std::string kProcessedPictures =
    "UPDATE `file_files` SET `status` = 'ready' WHERE `object_key` LIKE 'files/route-requests/%' AND "
    "`status` = 'uploaded'";

RouteRequest Picture(const std::string& pattern, const std::string& member) {
  RouteRequest r{"POST", pattern, pattern, CreateFromIntent("picture {n}.png", member),
                 {kProcessedPictures, NewIntent("image/png", "png")}};
  r.objects = {Uploaded("image/png", "png")};
  return r;
}

// A request of an upload intent {new} with its uploaded object.
RouteRequest WithUpload(RouteRequest r, const std::string& type, const std::string& extension) {
  r.setup.push_back(NewIntent(type, extension));
  r.objects = {Uploaded(type, extension)};
  return r;
}

}  // namespace

std::vector<RouteRequest> FilesRouteRequests() {
  const std::string fm = "/api/v1/file-manager";
  return {
      {"GET", fm + "/get-all", fm + "/get-all"},
      {"GET", fm + "/trash/get-all", fm + "/trash/get-all"},
      {"PATCH", fm + "/move", fm + "/move", Nodes("{file_files}", "{file_folders.1}")},
      {"DELETE", fm + "/delete", fm + "/delete", Nodes("{new}"), {NewFolder("trash me", false)}},
      {"PATCH", fm + "/restore", fm + "/restore", Nodes("{new}"), {NewFolder("restore me", true)}},
      {"DELETE", fm + "/purge-delete", fm + "/purge-delete", Nodes("{new}"), {NewFolder("purge me", true)}},
      {"POST", fm + "/folders/create", fm + "/folders/create",
       One("file_manager_folder_create", "", R"("name":"folder {n}","parent_id":"{file_folders}")")},
      {"GET", fm + "/folders/get/:uuid", fm + "/folders/get/{file_folders}"},
      // The seeded folders' parents name no folder: they are made top-level
      // folders, where a rename keeps them.
      {"PATCH", fm + "/folders/update/:uuid", fm + "/folders/update/{file_folders}",
       One("file_manager_folder_update", "{file_folders}", R"("name":"renamed {n}")"),
       {"UPDATE `file_folders` f LEFT JOIN `file_folders` p ON p.`id` = f.`parent_id` SET f.`parent_id` = NULL, "
        "f.`depth` = 0 WHERE f.`parent_id` IS NOT NULL AND p.`id` IS NULL"}},
      WithUpload({"POST", fm + "/files/create", fm + "/files/create",
                  CreateFromIntent("scan {n}.pdf", R"("folder_id":"{file_folders}")")},
                 "application/pdf", "pdf"),
      Picture(fm + "/files/create-aircraft-image", R"("aircraft_uuid":"{helicopters}")"),
      Picture(fm + "/files/create-base-image", R"("base_uuid":"{bases}")"),
      Picture(fm + "/files/create-dul-image", R"("dul_uuid":"{duls}")"),
      Picture(fm + "/files/create-user-image", R"("user_uuid":"{users}")"),
      {"POST", fm + "/files/upload", fm + "/files/upload", UploadIntent("scan {n}.pdf", "application/pdf")},
      {"POST", fm + "/files/upload-aircraft-image", fm + "/files/upload-aircraft-image",
       UploadIntent("aircraft {n}.png", "image/png")},
      {"POST", fm + "/files/upload-base-image", fm + "/files/upload-base-image",
       UploadIntent("base {n}.png", "image/png")},
      {"POST", fm + "/files/upload-dul-image", fm + "/files/upload-dul-image",
       UploadIntent("dul {n}.png", "image/png")},
      {"POST", fm + "/files/upload-user-image", fm + "/files/upload-user-image",
       UploadIntent("user {n}.png", "image/png")},
      WithUpload({"DELETE", fm + "/files/cancel-upload", fm + "/files/cancel-upload",
                  Items("file_manager_file_cancel_upload", R"("upload_intent_uuid":"{new}")")},
                 "application/pdf", "pdf"),
      {"GET", fm + "/files/get/:uuid", fm + "/files/get/{file_files}"},
      {"PATCH", fm + "/files/update/:uuid", fm + "/files/update/{file_files}",
       One("file_manager_file_update", "{file_files}", R"("name":"renamed {n}")")},
      {"POST", fm + "/attachments/create", fm + "/attachments/create",
       One("file_manager_attachment_create", "",
           R"("file_id":"{file_files.2}","ref_type":"flight","ref_id":"flight-{n}","category":"photos")"),
       {"UPDATE `file_files` SET `status` = 'ready', `lifecycle_deleted_at` = NULL WHERE `id` = " +
        Bin("{file_files.2}")}},
      {"GET", fm + "/attachments/get-all",
       fm + "/attachments/get-all?ref_type=ref_type%200%20attachments&ref_id=ref_id%200%20attachments"},
      {"GET", fm + "/attachments/get/:uuid", fm + "/attachments/get/{attachments}"},
      {"DELETE", fm + "/attachments/delete/:uuid", fm + "/attachments/delete/{new}",
       "",
       {"INSERT INTO `attachments` (`id`, `file_id`, `ref_type`, `ref_id`, `sort_order`, `is_primary`, "
        "`created_at`, `updated_at`) VALUES (" +
        Bin("{new}") + ", " + Bin("{file_files.3}") + ", 'flight', 'detach-{n}', 0, 0, NOW(3), NOW(3))"}},
  };
}

}  // namespace testenv
