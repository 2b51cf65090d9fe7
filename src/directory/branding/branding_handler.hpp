#pragma once
// The public branding endpoints: the company logo, the login page's cover
// image and texts, and an e-mail-safe logo for mail clients. Nobody signs in
// for them. The images of the master settings row in force are fetched from
// private object storage by the service itself and sent as bytes, so no
// storage address leaves it.
//
//   auto handler = directory::NewBrandingHandler(master_settings, file_manager, storage);  // storage may be null
//   routes[RouteSlot::Branding].push_back(directory::BrandingRouteFile(handler));
//
// The endpoints never answer an error status: when nothing is configured, or
// anything on the way fails, a built-in fallback is served (a failure is
// logged at warning level and counted with the result "error"). Each answers
// 304 when the client's copy is current (If-None-Match, If-Modified-Since).
// There is no cache inside the service; each request reads the row, the
// file and the object again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbound/branding_image.hpp"
#include "core/routes/routes.hpp"
#include "directory/master_settings/master_settings_service.hpp"
#include "files/attachments/attachment_service.hpp"
#include "files/storage/object_storage.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/instant.hpp"
#include "kernel/log.hpp"

namespace directory {

using BrandingTime = kernel::Instant;

// What an image endpoint sends.
struct BrandingLogoPayload {
  std::string Body;
  std::string ContentType;
  std::string ETag;  // a quotedSHA256
  BrandingTime LastModified;
  std::string CacheControl;
  std::string Source;  // the metrics label: "default_logo", "managed_logo", ...
};

// The last-modified time of every fallback: 2026-01-01 00:00:00 UTC.
BrandingTime BrandingDefaultLastModified();

// The fallbacks, each made afresh with its own bytes.
BrandingLogoPayload defaultLogoPayload();
BrandingLogoPayload defaultEmailLogoPayload();
BrandingLogoPayload defaultCoverPayload();

// The fallback e-mail logo, a 220x48 PNG made once when the program starts
// (a failure to encode it ends the process).
const std::string& BrandingDefaultEmailLogoPNG();

// The SHA-256 of text as 64 lower-case hex digits between double quotes.
std::string quotedSHA256(std::string_view text);
// Trimmed, without one leading "W/" and then one "w/", trimmed again.
std::string normalizeETag(std::string_view etag);
// Whether the If-None-Match header names etag: never for a blank header or
// a blank etag, always for "*", else when one of its comma-separated items
// equals etag after normalizeETag.
bool etagMatches(std::string_view header, std::string_view etag);
// Not modified when If-None-Match names etag, or else when If-Modified-Since
// (IMF-fixdate, RFC 850 or asctime) is not earlier than last_modified in
// whole seconds. An unparsable date counts as modified.
bool brandingNotModified(const kernel::http::Request& req, std::string_view etag, BrandingTime last_modified);

// The HTTP date of t in UTC ("Thu, 01 Jan 2026 00:00:00 GMT").
std::string BrandingHTTPDate(BrandingTime t);

class BrandingHandler {
 public:
  // Any dependency may be null; its absence is a reason for the fallback.
  // Without http, the libcurl client with a time-out of 10 s. The logger is
  // the process's default at this moment.
  BrandingHandler(std::shared_ptr<MasterSettingsService> master, std::shared_ptr<files::AttachmentService> files,
                  std::shared_ptr<files::DownloadURLStorage> storage,
                  std::shared_ptr<const core::outbound::BrandingHTTPClient> http = nullptr);

  // The route operations: 200 or 304; a failed read of the settings or of
  // the image's file row is answered as the failure it is (503 when the
  // database cannot be reached), never with a fallback.
  kernel::Result<void> GetLogo(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetLoginCover(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetEmailLogo(kernel::http::Exchange& ex) const;
  kernel::Result<void> GetLoginContent(kernel::http::Exchange& ex) const;

  // Always a usable payload; the error is set when it is a fallback that
  // replaced a configured image, or when a read failed. failed: the error is
  // a failed read of the settings or of the file row, which no fallback
  // answers.
  struct Loaded {
    BrandingLogoPayload payload;
    std::optional<kernel::Error> error;
    bool failed = false;
  };
  Loaded loadLogo(const kernel::Context& ctx) const;
  Loaded loadLoginCover(const kernel::Context& ctx) const;
  Loaded loadEmailLogo(const kernel::Context& ctx) const;

  // How one image endpoint differs from the others (label, settings column,
  // e-mail-safe flag, fallback, warning).
  struct Endpoint;

 private:
  Loaded loadImage(const kernel::Context& ctx, const Endpoint& endpoint) const;
  Loaded loadManagedImage(const kernel::Context& ctx, const MasterSettings& row, const kernel::Id& file_id,
                          const Endpoint& endpoint, BrandingLogoPayload fallback) const;
  kernel::Result<void> serveImage(kernel::http::Exchange& ex, const Endpoint& endpoint) const;
  kernel::Result<std::optional<MasterSettings>> getActiveMasterSettings(const kernel::Context& ctx) const;

  std::shared_ptr<MasterSettingsService> master_;
  std::shared_ptr<files::AttachmentService> files_;
  std::shared_ptr<files::DownloadURLStorage> storage_;
  std::shared_ptr<const core::outbound::BrandingHTTPClient> http_;
  kernel::log::Logger logger_;
};

std::shared_ptr<BrandingHandler> NewBrandingHandler(std::shared_ptr<MasterSettingsService> master,
                                                    std::shared_ptr<files::AttachmentService> files,
                                                    std::shared_ptr<files::DownloadURLStorage> storage);

// GET /branding/logo, /branding/login-cover, /branding/login-content and
// /public/branding/email-logo, without any guard; nothing without a handler.
core::routes::RouteFile BrandingRouteFile(std::shared_ptr<const BrandingHandler> handler);

}  // namespace directory
