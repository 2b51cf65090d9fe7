// The branding endpoints: the loaders with their fallbacks, the answers with
// their cache headers, and the route file.
#include "directory/branding/branding_handler.hpp"

#include <boost/json.hpp>

#include <cstdio>

#include "kernel/dependency.hpp"
#include "kernel/json.hpp"
#include "kernel/metrics.hpp"
#include "kernel/text.hpp"
#include "kernel/translate.hpp"

namespace directory {

using kernel::Result;
using kernel::http::Exchange;
using kernel::text::Trimmed;

namespace {

// For stored images: fresh for five minutes, then usable for a day while a cache fetches anew.
// Fallbacks and login texts get one minute and five, so a newly configured value replaces them
// sooner.
constexpr std::string_view kManagedCacheControl = "public, max-age=300, stale-while-revalidate=86400";
constexpr std::string_view kContentCacheControl = "public, max-age=60, stale-while-revalidate=300";

// A missing time and the epoch both count as "not set".
bool IsZero(const std::optional<BrandingTime>& t) { return !t || *t == BrandingTime{}; }

// RFC 3339 in UTC with "Z"; with nanos, the fraction of a second without
// trailing zeros (none when it is zero).
std::string RFC3339(BrandingTime t, bool nanos) {
  return nanos ? kernel::FormatRFC3339Fraction(t) : kernel::FormatRFC3339(t);
}

// Copies just what the fetch needs; a missing thumbnail becomes empty strings.
core::outbound::BrandingFile BrandingFileOf(const files::File& f) {
  return {.status = f.status,
          .object_key = f.object_key,
          .mime_type = f.mime_type,
          .thumbnail_object_key = f.thumbnail_object_key.value_or(""),
          .thumbnail_mime_type = f.thumbnail_mime_type.value_or("")};
}

// Called ahead of the 304 decision, so that the full answer and the 304 carry the same cache
// headers. Vary makes caches keep answers to different origins apart.
void WriteValidators(kernel::http::Headers& h, const std::string& etag, BrandingTime last_modified,
                     std::string_view cache_control) {
  h.Set("Cache-Control", std::string(cache_control));
  h.Set("ETag", etag);
  h.Set("Last-Modified", BrandingHTTPDate(last_modified));
  h.Set("Vary", "Origin");
}

void Observe(std::string_view endpoint, std::string_view source, int status, const std::optional<kernel::Error>& err,
             kernel::metrics::Clock::time_point start) {
  // The metric takes a pointer, null when nothing went wrong; a degraded answer passes its error
  // here along with a status of 200 or 304.
  kernel::metrics::ObserveBrandingRequest("api", endpoint, source, status, err ? &*err : nullptr, start);
}

// A failed read of what the answer is made of: the catalogue's answer for
// it (its cause logged with the request id, never sent), counted as an error.
Result<void> AnswerFailure(Exchange& ex, std::string_view endpoint, const kernel::Error& err,
                           kernel::metrics::Clock::time_point start) {
  auto answer = kernel::apperrors::Translate("20", err);
  // Written before Observe, which reads the status back from the response.
  auto written = kernel::apperrors::Write(ex.Res(), answer, &ex.Values());
  Observe(endpoint, "error", ex.Res().status, err, start);
  return written;
}

}  // namespace

// How one image endpoint differs from the others.
struct BrandingHandler::Endpoint {
  std::string_view label;          // metrics endpoint label
  std::string_view resource_type;  // "logo", "login_cover", "email_logo"
  // Points to the settings column that names the file. Logo and e-mail logo share logo_file_id and
  // differ in the fields around it.
  kernel::Id MasterSettings::*column;
  // Handed to the fetch; when true, the check for an "image/" type in loadManagedImage is skipped.
  bool email_safe;
  // A function, so a fresh payload is built for each request and its body can be moved into the
  // response.
  BrandingLogoPayload (*fallback)();
  // Logged when the fallback is served because of an error, not when nothing is configured.
  std::string_view warning;
};

// These three objects are also compared by address in serveImage, so an endpoint has to be passed
// on by reference and not copied.
static const BrandingHandler::Endpoint kLogo{"logo",
                                             "logo",
                                             &MasterSettings::logo_file_id,
                                             false,
                                             &defaultLogoPayload,
                                             "branding logo fetch degraded to fallback"};
static const BrandingHandler::Endpoint kLoginCover{
    "login_cover", "login_cover",        &MasterSettings::cover_file_id,
    false,         &defaultCoverPayload, "branding login cover fetch degraded to fallback"};
static const BrandingHandler::Endpoint kEmailLogo{"email_logo",
                                                  "email_logo",
                                                  &MasterSettings::logo_file_id,
                                                  true,
                                                  &defaultEmailLogoPayload,
                                                  "branding email logo fetch degraded to fallback"};

// Null services are accepted here and noticed while answering: the request then gets the fallback
// and a warning. A null http is replaced by a curl client with the branding fetch time-out.
BrandingHandler::BrandingHandler(std::shared_ptr<MasterSettingsService> master,
                                 std::shared_ptr<files::AttachmentService> files,
                                 std::shared_ptr<files::DownloadURLStorage> storage,
                                 std::shared_ptr<const core::outbound::BrandingHTTPClient> http)
    : master_(std::move(master)),
      files_(std::move(files)),
      storage_(std::move(storage)),
      http_(http ? std::move(http) : core::outbound::NewCurlBrandingHTTPClient(core::outbound::kBrandingFetchTimeout)),
      logger_(kernel::log::Default()) {}

std::shared_ptr<BrandingHandler> NewBrandingHandler(std::shared_ptr<MasterSettingsService> master,
                                                    std::shared_ptr<files::AttachmentService> files,
                                                    std::shared_ptr<files::DownloadURLStorage> storage) {
  return std::make_shared<BrandingHandler>(std::move(master), std::move(files), std::move(storage));
}

// ---- loading ----

Result<std::optional<MasterSettings>> BrandingHandler::getActiveMasterSettings(const kernel::Context& ctx) const {
  // Three results reach the callers: an error, an empty optional when no settings are in force, or
  // the row. A missing service is an error too, so callers look at master_ to tell it from a
  // failed read.
  if (!master_) return kernel::Fail("master settings service is not configured");
  auto row = master_->InForce(ctx);
  if (!row) return kernel::Fail("list master settings", row.error());
  return row;
}

BrandingHandler::Loaded BrandingHandler::loadLogo(const kernel::Context& ctx) const { return loadImage(ctx, kLogo); }
BrandingHandler::Loaded BrandingHandler::loadLoginCover(const kernel::Context& ctx) const {
  return loadImage(ctx, kLoginCover);
}
BrandingHandler::Loaded BrandingHandler::loadEmailLogo(const kernel::Context& ctx) const {
  return loadImage(ctx, kEmailLogo);
}

// Loads the image or its substitute. The result holds a payload, an error if there was one, and a
// flag saying whether that error must fail the request. Nothing configured gives the fallback with
// no error, so nothing is logged.
BrandingHandler::Loaded BrandingHandler::loadImage(const kernel::Context& ctx, const Endpoint& endpoint) const {
  auto row = getActiveMasterSettings(ctx);
  // A service that is there but could not be read fails the request, since a fallback would pass
  // for the real branding and be cached; a service that was not given only degrades it.
  if (!row) return {endpoint.fallback(), row.error(), master_ != nullptr};
  if (!row->has_value() || ((**row).*endpoint.column).Empty()) return {endpoint.fallback(), std::nullopt};
  auto fallback = endpoint.fallback();
  // The fallback is built up front, so each early return below can hand it over.
  return loadManagedImage(ctx, **row, (**row).*endpoint.column, endpoint, std::move(fallback));
}

// Turns the configured file into a payload: file record, bytes, type check, then validators. Each
// step that fails gives back the fallback with its error, and a failed read also sets the flag.
BrandingHandler::Loaded BrandingHandler::loadManagedImage(const kernel::Context& ctx, const MasterSettings& row,
                                                          const kernel::Id& file_id, const Endpoint& endpoint,
                                                          BrandingLogoPayload fallback) const {
  // Moves the fallback out, so it may be used once; each use is a return.
  auto fail = [&](kernel::Error err) { return Loaded{std::move(fallback), std::move(err)}; };
  if (!files_) return fail(kernel::Error("file manager service is not configured"));
  if (!storage_) return fail(kernel::Error("object storage is not configured"));
  auto file = files_->GetFileByID(ctx, file_id);
  // A failed lookup sets the flag, unlike the missing record on the next line, which degrades to
  // the fallback.
  if (!file) return {std::move(fallback), kernel::Fail("get managed branding file", file.error()).error(), true};
  if (!file->has_value()) return fail(kernel::Error("managed branding file not found"));
  const files::File& f = **file;

  auto image = core::outbound::FetchBrandingImage(
      ctx, BrandingFileOf(f), endpoint.email_safe,
      [this, &ctx](std::string_view key, std::chrono::nanoseconds ttl) {
        // The fetch asks for a signed address through this callback, so it needs no knowledge of
        // the storage service.
        return storage_->PresignGetObject(ctx, key, ttl);
      },
      *http_);
  // Storage that failed fails the answer; an object that is missing or
  // unusable is served as no branding.
  if (!image) return {std::move(fallback), image.error(), kernel::dependency::HoldsDependencyFailure(image.error())};
  // Served publicly from the API's own origin: only images, so that a
  // stored HTML page (or anything else) never runs there.
  if (!endpoint.email_safe &&
      !kernel::text::ToLowerASCII(kernel::text::TrimSpace(image->content_type)).starts_with("image/")) {
    return fail(kernel::Error("managed branding asset is not an image"));
  }

  // The later of the two times counts, because either a settings edit or a change to the file
  // alters what is served. With settings of 1 March and a file of 5 March, the answer is dated 5
  // March.
  BrandingTime modified = row.updated_at.value_or(BrandingTime{});
  if (IsZero(row.updated_at)) {
    modified = f.updated_at.value_or(BrandingTime{});
  } else if (!IsZero(f.updated_at) && *f.updated_at > modified) {
    modified = *f.updated_at;
  }
  // With neither time set, the present one is used, so the payload does not carry the zero time
  // that brandingNotModified leaves out of its date check.
  if (modified == BrandingTime{}) modified = kernel::NowInstant();

  const std::string resource(endpoint.resource_type);
  BrandingLogoPayload p;
  p.Body.assign(image->body.begin(), image->body.end());
  p.ContentType = std::move(image->content_type);
  // The tag is made from ids, time and stored versions, not from the bytes. The resource name
  // keeps logo and e-mail logo apart though they share a file, and the fraction of a second keeps
  // apart two edits within one second. Its input reads "branding-managed-logo|row id|file
  // id|time|etag|version".
  p.ETag = quotedSHA256("branding-managed-" + resource + "|" + row.id.ToString() + "|" + f.id.ToString() + "|" +
                        RFC3339(modified, true) + "|" + Trimmed(f.etag) + "|" + Trimmed(f.object_version));
  p.LastModified = modified;
  p.CacheControl = kManagedCacheControl;
  p.Source = "managed_" + resource;
  return {std::move(p), std::nullopt};
}

// ---- answers ----

Result<void> BrandingHandler::serveImage(Exchange& ex, const Endpoint& endpoint) const {
  const auto start = kernel::metrics::Clock::now();
  // The whole payload is loaded before the conditional check, since the validators come with it; a
  // 304 therefore saves the transfer, not the load.
  auto [payload, err, failed] = loadImage(ex.Ctx(), endpoint);
  // Returned before any cache header is set, so the failure does not carry the image's lifetime.
  // Each place that sets failed also sets err, which makes the dereference valid.
  if (failed) return AnswerFailure(ex, endpoint.label, *err, start);
  // An error without the flag: the client gets the fallback with a normal status, and this line
  // and the metric are what show it.
  if (err) logger_.Warn(endpoint.warning, {{"error", *err}});

  auto& h = ex.Res().headers;
  h.Set("Content-Type", payload.ContentType);
  WriteValidators(h, payload.ETag, payload.LastModified, payload.CacheControl);
  // Keeps browsers from guessing another type than the declared one and running the bytes as
  // something else.
  h.Set("X-Content-Type-Options", "nosniff");
  if (&endpoint == &kLoginCover) h.Set("Cross-Origin-Resource-Policy", "same-site");
  if (&endpoint == &kEmailLogo) {
    // Mail clients embed the logo from anywhere.
    h.Set("Cross-Origin-Resource-Policy", "cross-origin");
    // Taken off in case a step before the handler has set them; they concern pages and their
    // isolation, not an image embedded elsewhere.
    h.Erase("Cross-Origin-Embedder-Policy");
    h.Erase("Cross-Origin-Opener-Policy");
    h.Erase("Origin-Agent-Cluster");
  }

  if (brandingNotModified(ex.Req(), payload.ETag, payload.LastModified)) {
    // The metric gets 304 as a literal because the response's status is set only afterwards.
    Observe(endpoint.label, payload.Source, 304, err, start);
    ex.Res().status = 304;
    ex.Res().body.clear();
    return {};
  }
  Observe(endpoint.label, payload.Source, 200, err, start);
  ex.Res().status = 200;
  ex.Res().body = std::move(payload.Body);
  return {};
}

Result<void> BrandingHandler::GetLogo(Exchange& ex) const { return serveImage(ex, kLogo); }
Result<void> BrandingHandler::GetLoginCover(Exchange& ex) const { return serveImage(ex, kLoginCover); }
Result<void> BrandingHandler::GetEmailLogo(Exchange& ex) const { return serveImage(ex, kEmailLogo); }

// Answers with the title and subtitle of the login page. It starts from built-in texts and
// replaces what the settings provide, so a client gets both texts whenever it gets a full answer.
Result<void> BrandingHandler::GetLoginContent(Exchange& ex) const {
  const auto start = kernel::metrics::Clock::now();
  auto row = getActiveMasterSettings(ex.Ctx());
  std::string title = "Welcome back";
  std::string subtitle = "Sign in to continue";
  BrandingTime modified = BrandingDefaultLastModified();
  std::string source = "default_content";
  std::optional<kernel::Error> err;
  if (!row) {
    // The same rule as in loadImage: a failed read is an error answer, a missing service falls
    // back to the defaults.
    if (master_) return AnswerFailure(ex, "login_content", row.error(), start);
    err = row.error();
  } else if (row->has_value()) {
    const MasterSettings& r = **row;
    // Each text is judged alone. A row with a title and a blank subtitle gives its own title with
    // the default subtitle, and still counts as "managed_content".
    if (auto t = Trimmed(r.title); !t.empty()) title = std::move(t);
    if (auto s = Trimmed(r.subtitle); !s.empty()) subtitle = std::move(s);
    // A row without a time keeps the fixed default date, so its validators stay stable between
    // requests.
    if (!IsZero(r.updated_at)) modified = *r.updated_at;
    source = "managed_content";
  }
  // In whole seconds, and used for the tag as well as for both JSON fields.
  const std::string version = RFC3339(modified, false);
  // The texts are part of the tag, so an edit within the same second, or a changed default, still
  // gives a new one.
  const std::string etag = quotedSHA256("branding-login-content|" + title + "|" + subtitle + "|" + version);
  if (err) logger_.Warn("branding login content degraded to defaults", {{"error", *err}});

  WriteValidators(ex.Res().headers, etag, modified, kContentCacheControl);
  // Checked before the JSON is built, which a 304 would not use.
  if (brandingNotModified(ex.Req(), etag, modified)) {
    Observe("login_content", source, 304, err, start);
    ex.Res().status = 304;
    ex.Res().body.clear();
    return {};
  }
  Observe("login_content", source, 200, err, start);
  // Builds {"data": {"type": ..., "attributes": {...}}}; the inner objects are moved outwards, so
  // each must be complete before it is placed.
  boost::json::object attributes;
  attributes["title"] = title;
  attributes["subtitle"] = subtitle;
  attributes["updated_at"] = version;
  attributes["version"] = version;
  boost::json::object data;
  data["type"] = "login_branding";
  data["attributes"] = std::move(attributes);
  boost::json::object doc;
  doc["data"] = std::move(data);
  ex.Res().Send(200, "application/json", kernel::json::Encode(doc));
  return {};
}

// ---- routes ----

core::routes::RouteFile BrandingRouteFile(std::shared_ptr<const BrandingHandler> handler) {
  return [handler = std::move(handler)](kernel::http::Router& v1) {
    // Without a handler no branding route is registered, and the paths are left to the rest of the
    // router.
    if (!handler) return;
    using Op = Result<void> (BrandingHandler::*)(Exchange&) const;
    // One row per GET route; op is a pointer to a const member function, so the handlers cannot
    // change the shared BrandingHandler's own members.
    struct Route {
      const char* path;
      Op op;
      const char* summary;
      const char* produces;
    };
    static constexpr Route kRoutes[] = {
        {"/branding/logo", &BrandingHandler::GetLogo, "Company logo", "image/*"},
        {"/branding/login-cover", &BrandingHandler::GetLoginCover, "Login page cover image", "image/*"},
        {"/branding/login-content", &BrandingHandler::GetLoginContent, "Login page texts", "application/json"},
        {"/public/branding/email-logo", &BrandingHandler::GetEmailLogo, "E-mail-safe company logo", "image/*"},
    };
    for (const auto& r : kRoutes) {
      kernel::http::RouteDoc doc;
      doc.summary = r.summary;
      doc.description =
          "Public; answers 304 when the client's copy is current, and a built-in fallback when "
          "nothing is configured or the stored image cannot be served.";
      doc.tags = {"branding"};
      doc.produces = {r.produces};
      doc.responses = {{.status = 200, .description = "OK"}, {.status = 304, .description = "Not Modified"}};
      // Each route's function holds its own share of the handler, which keeps it alive as long as
      // the route exists, even after this setup function is gone.
      v1.Get(r.path, {[handler, op = r.op](Exchange& ex) { return ((*handler).*op)(ex); }}, std::move(doc));
    }
  };
}

}  // namespace directory
