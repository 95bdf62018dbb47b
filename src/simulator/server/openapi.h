// The route descriptions (api_description.h) in two forms: an OpenAPI 3.1
// document, served at "/openapi.json" and installed with the
// documentation, and the API reference for people (Markdown), installed
// beside it.
//
// The texts are built once on first use and only read then: thread-safe.
// The route handler runs on the I/O thread that read the request.
#pragma once

#include <string>

#include "http/message.h"
#include "json/value.h"

namespace kelvox::sim {

struct Server;

json::Value OpenApiDocument();
// The document as indented JSON text.
const std::string& OpenApiText();
const std::string& ApiReferenceText();

// "/openapi.json": 200 with the OpenAPI document, whatever the method.
void handleOpenApi(Server& server, http::ResponseWriter& writer, const http::Request& request);

}  // namespace kelvox::sim
