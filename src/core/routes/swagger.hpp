#pragma once
// The API document and its viewer.
//
// The Swagger 2.0 document is generated from the route table, so it lists
// exactly the routes that are served. The viewer's static files come from the
// swagger-ui-dist package; without them the viewer page says so and names
// where they belong, while the document itself is still served.
#include <string>
#include <string_view>

#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"

namespace core::routes {

// The document of every route of router (hidden ones left out) as JSON text.
std::string SwaggerDocument(const kernel::http::Router& router);

// The assets folder to serve: explicit_dir when not empty, else the
// environment variable SWAGGER_UI_DIR when set, else the first existing of
// swagger-ui next to the running executable, ../share/oskren/swagger-ui from
// it, and .local/swagger-ui/node_modules/swagger-ui-dist in a folder above it
// (a build inside a source checkout). Empty when the folder named or none of
// those exists. exe_dir stands for the executable's folder when not empty.
std::string FindSwaggerAssets(std::string_view explicit_dir, std::string_view exe_dir = {});

// The handler of GET /swagger/*: "" (the bare /swagger/) redirects to
// index.html, "index.html" is the viewer page, "doc.json" the document, any
// other name one of the viewer's files.
kernel::http::Handler SwaggerHandler(std::string document, std::string assets_dir);

// Whether rest names a file inside a folder: segments of letters, digits, ".",
// "_" and "-", none empty or starting with ".".
bool SafeAssetName(std::string_view rest);

}  // namespace core::routes
