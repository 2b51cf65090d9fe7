/*
 * Builds a Swagger 2.0 document from the router's route table and serves it with the files of the
 * viewer. SwaggerDocument turns the routes into JSON text once, FindSwaggerAssets picks the folder
 * of static files, and SwaggerHandler keeps both for the requests. The document is a snapshot, so
 * routes registered after SwaggerDocument runs do not appear in it. Without a usable folder the
 * handler still answers for the document and shows a help page in place of the viewer.
 */
#include "core/routes/swagger.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "kernel/json.hpp"
#include "kernel/text.hpp"

namespace core::routes {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Where the viewer's files are looked for, relative to the executable's
// folder: next to it (the build puts them there), in an installed tree, and
// in the npm folder of a source checkout the executable was built in.
constexpr std::string_view kAssetsNextToBinary = "swagger-ui";
constexpr std::string_view kAssetsInstalled = "../share/oskren/swagger-ui";
constexpr std::string_view kAssetsInCheckout = ".local/swagger-ui/node_modules/swagger-ui-dist";

constexpr std::string_view kMissingViewerPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Oskren API</title>
</head>
<body>
<h1>Oskren API</h1>
<p>The API viewer's files are not installed on this server. Put the swagger-ui-dist package in a folder
<code>swagger-ui</code> next to the server's executable (scripts/setup and the build do this), or name its
folder in the environment variable <code>SWAGGER_UI_DIR</code>.</p>
<p>The API document itself is served: <a href="doc.json">doc.json</a>.</p>
</body>
</html>
)";

constexpr std::string_view kDescription =
    "Oskren backend API (JSON:API).\n\n"
    "Sign-in by e-mail and password: POST /api/v1/auth/login sets the access and refresh cookies, or asks for a "
    "second factor (TOTP code or e-mailed code) first; POST /api/v1/auth/refresh renews the access cookie; "
    "GET /api/v1/auth/me returns the signed-in user.\n\n"
    "TOTP set-up: POST /api/v1/auth/totp/setup returns the secret and its otpauth address, "
    "POST /api/v1/auth/totp/confirm enables it with a first code, POST /api/v1/auth/totp/verify completes a "
    "sign-in that asked for a code, POST /api/v1/auth/totp/disable turns it off and "
    "POST /api/v1/auth/totp/reset-setup deletes it.\n\n"
    "Microsoft Entra sign-in: GET /api/v1/auth/microsoft/login redirects to Microsoft, which returns to "
    "GET /api/v1/auth/microsoft/callback; the callback sets the same cookies as the password sign-in. "
    "POST /api/v1/auth/microsoft/logout ends the session.";

// The links are relative, so they resolve under /swagger/ only when the page is opened as
// /swagger/index.html; the handler's redirect sees to that.
constexpr std::string_view kIndexPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Oskren API</title>
<link rel="stylesheet" type="text/css" href="./swagger-ui.css">
<link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)";

// "/api/v1/land/get/:uuid" as the document writes it: "/api/v1/land/get/{uuid}".
std::string DocPath(std::string_view pattern, std::vector<std::string>* path_params) {
  // Copies the pattern segment by segment. For "/land/:uuid" the first segment is empty and adds
  // just "/", then "land/" follows, then ":uuid" becomes "{uuid}" and "uuid" goes to path_params.
  // A wildcard "*" or "+" is named "path", and a lone ":" stays literal. A trailing slash is kept.
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    auto slash = pattern.find('/', i);
    std::string_view seg = pattern.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg.size() > 1 && seg.front() == ':') {
      out += "{" + std::string(seg.substr(1)) + "}";
      path_params->emplace_back(seg.substr(1));
    } else if (seg == "*" || seg == "+") {
      out += "{path}";
      path_params->emplace_back("path");
    } else {
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    i = slash + 1;
  }
  return out;
}

// Recording the name here is what makes SwaggerDocument write a definition for it; without that
// the reference would point at nothing.
json::value Ref(const std::string& name, std::set<std::string>& definitions) {
  definitions.insert(name);
  return json::object{{"$ref", "#/definitions/" + name}};
}

json::array Texts(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// path_params are the names DocPath found in the pattern. They fill in path parameters the route's
// own documentation leaves out, since Swagger 2.0 wants each placeholder in a path described.
json::object Operation(const kernel::http::RouteInfo& r, const std::vector<std::string>& path_params,
                       std::set<std::string>& definitions) {
  const auto& doc = *r.doc;
  json::object op;
  if (!doc.summary.empty()) op["summary"] = doc.summary;
  if (!doc.description.empty()) op["description"] = doc.description;
  if (!doc.tags.empty()) op["tags"] = Texts(doc.tags);
  if (!doc.consumes.empty()) op["consumes"] = Texts(doc.consumes);
  if (!doc.produces.empty()) op["produces"] = Texts(doc.produces);

  json::array params;
  std::set<std::string> listed;
  for (const auto& p : doc.params) {
    json::object o{{"type", p.type}, {"description", p.description}, {"name", p.name}, {"in", p.in}};
    // Swagger 2.0 demands required = true for path parameters, so it is set even when the route's
    // documentation does not say so.
    if (p.required || p.in == "path") o["required"] = true;
    params.push_back(std::move(o));
    if (p.in == "path") listed.insert(p.name);
  }
  for (const auto& name : path_params) {
    if (listed.count(name)) continue;
    params.push_back(json::object{{"type", "string"}, {"name", name}, {"in", "path"}, {"required", true}});
  }
  if (!doc.body.empty()) {
    params.push_back(json::object{{"description", "request body"},
                                  {"name", "body"},
                                  {"in", "body"},
                                  {"required", true},
                                  {"schema", Ref(doc.body, definitions)}});
  }
  if (!params.empty()) op["parameters"] = std::move(params);

  json::object responses;
  for (const auto& resp : doc.responses) {
    json::object o{{"description", resp.description.empty() ? std::string("OK") : resp.description}};
    if (!resp.schema.empty()) o["schema"] = Ref(resp.schema, definitions);
    // Keyed by status, so a second entry for the same status replaces the first.
    responses[std::to_string(resp.status)] = std::move(o);
  }
  // Swagger 2.0 requires at least one response per operation.
  if (responses.empty()) responses["200"] = json::object{{"description", "OK"}};
  op["responses"] = std::move(responses);
  return op;
}

// Only the last extension counts, in any letter case: "a.min.JS" is served as JavaScript. Unknown
// extensions fall back to plain bytes.
std::string ContentTypeFor(const fs::path& file) {
  const std::string ext = kernel::text::ToLowerASCII(file.extension().string());
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Gives nullopt only when the file cannot be opened. An empty file gives an empty string:
// inserting nothing sets the stream's fail bit, but str() still works.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error_code overload makes a missing or unreadable path count as "not a directory" instead of
// throwing.
bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Returns the 404 as an error instead of writing the response. The path is client text, so it is
// escaped before going into the message.
kernel::Result<void> NotFound(const kernel::http::Exchange& ex) {
  return kernel::Fail(
      kernel::http::MakeStatusError(404, "Cannot " + ex.Req().method + " " + kernel::http::HTMLEscape(ex.Req().path)));
}

}  // namespace

// Routes whose patterns give the same document path share one entry, with one operation per
// method: GET and POST on "/a/:id" both land under "/a/{id}". The set of definitions fills up
// across all operations, so it is written out only after the loop.
std::string SwaggerDocument(const kernel::http::Router& router) {
  json::object paths;
  std::set<std::string> definitions;
  for (const auto& r : router.Routes()) {
    if (r.doc->hidden) continue;
    std::vector<std::string> path_params;
    const std::string path = DocPath(r.pattern, &path_params);
    auto it = paths.find(path);
    if (it == paths.end()) it = paths.emplace(path, json::object()).first;
    it->value().as_object()[kernel::text::ToLowerASCII(r.method)] = Operation(r, path_params, definitions);
  }
  json::object defs;
  // The schemas are bare objects without fields; they exist so that the references resolve.
  for (const auto& d : definitions) defs[d] = json::object{{"type", "object"}};

  json::object doc;
  doc["swagger"] = "2.0";
  doc["info"] = json::object{
      {"description", kDescription}, {"title", "Oskren API"}, {"contact", json::object()}, {"version", "1.0"}};
  doc["basePath"] = "/";
  doc["paths"] = std::move(paths);
  if (!defs.empty()) doc["definitions"] = std::move(defs);
  return kernel::json::Encode(doc);
}

std::string FindSwaggerAssets(std::string_view explicit_dir, std::string_view exe_dir_text) {
  if (explicit_dir.empty()) {
    if (const char* env = std::getenv("SWAGGER_UI_DIR"); env && *env) explicit_dir = env;
  }
  // A folder named by the caller or the environment is final: if it does not exist the result is
  // empty, with no search of the default places.
  if (!explicit_dir.empty()) return IsDir(fs::path(explicit_dir)) ? std::string(explicit_dir) : std::string();
  fs::path exe_dir(exe_dir_text);
  if (exe_dir.empty()) {
    std::error_code ec;
    exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return {};
  }
  for (std::string_view rel : {kAssetsNextToBinary, kAssetsInstalled}) {
    if (IsDir(exe_dir / rel)) return (exe_dir / rel).lexically_normal().string();
  }
  // Climbs from the executable's folder, so /src/build/bin tries itself, /src/build, /src and then
  // /. The root's parent is the root itself, so the break is needed to end the loop; a relative
  // path ends by becoming empty.
  for (fs::path dir = exe_dir; !dir.empty(); dir = dir.parent_path()) {
    if (IsDir(dir / kAssetsInCheckout)) return (dir / kAssetsInCheckout).string();
    if (dir == dir.root_path()) break;
  }
  return {};
}

// Checks each segment between slashes. The loop runs while i <= size so that a trailing slash is
// seen: for "a/" the second pass starts at 2, finds an empty segment and refuses it. Refusing a
// leading dot rules out "..", "." and hidden files.
bool SafeAssetName(std::string_view rest) {
  if (rest.empty() || rest.size() > 255) return false;
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto slash = rest.find('/', i);
    std::string_view seg = rest.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg.empty() || seg.front() == '.') return false;
    for (char c : seg) {
      // isalnum is undefined for negative values, hence the cast to unsigned char.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return true;
}

kernel::http::Handler SwaggerHandler(std::string document, std::string assets_dir) {
  struct State {
    std::string document;
    fs::path root;  // canonical; empty without assets
  };
  // Shared, so copies of the handler refer to one document text; nothing changes it once the
  // handler is returned.
  auto state = std::make_shared<State>();
  state->document = std::move(document);
  if (!assets_dir.empty()) {
    std::error_code ec;
    auto root = fs::canonical(assets_dir, ec);
    // A folder that cannot be resolved leaves root empty, which the handler treats like having no
    // assets.
    if (!ec) state->root = root;
  }
  return [state](kernel::http::Exchange& ex) -> kernel::Result<void> {
    const std::string_view rest = ex.Param("*");
    auto& res = ex.Res();
    if (rest.empty()) {
      res.status = 301;
      res.headers.Set("Location", "/swagger/index.html");
      return {};
    }
    // This and index.html are answered before the check for assets, so both work without them, and
    // the package's own index.html is never sent.
    if (rest == "doc.json") {
      res.Send(200, "application/json", state->document);
      return {};
    }
    if (rest == "index.html") {
      res.Send(200, "text/html; charset=utf-8", std::string(state->root.empty() ? kMissingViewerPage : kIndexPage));
      return {};
    }
    if (state->root.empty()) return NotFound(ex);
    if (!SafeAssetName(rest)) return NotFound(ex);
    std::error_code ec;
    // Resolves symbolic links and fails for a missing file, so the prefix check below compares
    // real locations.
    const fs::path file = fs::canonical(state->root / fs::path(rest), ec);
    if (ec || !fs::is_regular_file(file, ec)) return NotFound(ex);
    // Symbolic links inside the package must not lead out of it either.
    const std::string root_text = state->root.string() + "/";
    // The slash at the end of root_text matters: with root /srv/ui, a file under /srv/ui-old would
    // otherwise match the prefix.
    if (file.string().compare(0, root_text.size(), root_text) != 0) return NotFound(ex);
    auto body = ReadFile(file);
    if (!body) return NotFound(ex);
    res.Send(200, ContentTypeFor(file), std::move(*body));
    return {};
  };
}

}  // namespace core::routes
