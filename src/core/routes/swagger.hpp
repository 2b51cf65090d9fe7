#pragma once
// The API document and its viewer.
//
// The Swagger 2.0 document is generated from the route table, so it lists
// exactly the routes that are served. The viewer's static files come from the
// swagger-ui-dist package; without them the viewer answers 404 while the
// document itself is still served.
#include <string>
#include <string_view>

#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"

namespace core::routes {

// The document of every route of router (hidden ones left out) as JSON text.
std::string SwaggerDocument(const kernel::http::Router& router);

// The assets folder to serve: explicit when not empty, else the first
// existing .local/swagger-ui/node_modules/swagger-ui-dist above the running
// executable or in the source tree; empty when none exists.
std::string FindSwaggerAssets(std::string_view explicit_dir);

// The handler of GET /swagger/*: "" (the bare /swagger/) redirects to
// index.html, "index.html" is the viewer page, "doc.json" the document, any
// other name one of the viewer's files.
kernel::http::Handler SwaggerHandler(std::string document, std::string assets_dir);

// Whether rest names a file inside a folder: segments of letters, digits, ".",
// "_" and "-", none empty or starting with ".".
bool SafeAssetName(std::string_view rest);

}  // namespace core::routes
