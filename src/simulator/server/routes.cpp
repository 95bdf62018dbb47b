#include "simulator/server/routes.h"

#include <string>

#include "simulator/api/endpoints.h"
#include "simulator/common/errors.h"
#include "simulator/common/output_stream.h"
#include "simulator/server/internal_handlers.h"
#include "simulator/server/lookup_route.h"
#include "simulator/server/openapi.h"
#include "simulator/server/pipeline.h"
#include "simulator/server/server.h"
#include "simulator/server/ui_routes.h"

namespace kelvox::sim {
namespace {

void handleUnknownRequest(const http::Request& request, http::ResponseWriter& writer) {
    OutputStream::StandardOutput().Write("UNKNOWN REQUEST: " + http::Describe(request),
                                         OutputStream::Text::Line);
    writer.Send(http::TextError(404, "UNKNOWN REQUEST"));
}

// Whether a route's handler may wait or runs long: such handlers run on a
// request thread, every other one on the I/O thread that read the request.
// Every administrative handler may wait (for its entries to be printed, on
// schedules stopping, on the end of the process) or walks a whole
// collection; the API operations and the content lookup never wait.
//
// One row of the route table. API rows name their operation and
// response-key table (none for the service configuration); their entry
// type is the path without the leading slash. Administrative rows name
// their handler. One row stands for every endpoint of api/endpoints.h.
struct Route {
    std::string_view path;
    ApiOperation api = nullptr;
    const ValidResponses* valid_responses = nullptr;
    AdminOperation admin = nullptr;
    bool blocks = false;
    bool endpoints = false;
};

constexpr Route Api(std::string_view path, ApiOperation operation,
                    const ValidResponses* valid_responses = nullptr) {
    return Route{path, operation, valid_responses, nullptr, false};
}

// The row of the ZOL endpoints (api/endpoints.h), in their order.
constexpr Route kEndpoints{.path = {}, .endpoints = true};

// A route outside the API that answers at once, without waiting on
// anything (the content lookup), runs on the I/O thread.
constexpr bool kAnswersAtOnce = false;

constexpr Route Admin(std::string_view path, AdminOperation operation, bool blocks = true) {
    return Route{path, nullptr, nullptr, operation, blocks};
}

http::HandlerKind KindOf(const Route& route) {
    return route.blocks ? http::HandlerKind::MayBlock : http::HandlerKind::NeverBlocks;
}

const Route kRoutes[] = {
    kEndpoints,
    Admin("/internal/get_stoken", handleToken),
    Admin("/internal/get_logs", handleLog),
    Admin("/internal/clock", handleClock),
    Admin("/internal/add_licenses", handleAddLicenses),
    Admin("/internal/associate_users", handleAssociateUsers),
    Admin("/internal/dump_licenses", handleDumpLicenses),
    Admin("/internal/dump_users", handleDumpUsers),
    Admin("/configure", handleConfiguration),
    Admin("/reset", handleReset),
    Admin("/stop", handleStop),
    Admin("/lookup", handleLookup, kAnswersAtOnce),
    Admin("/openapi.json", handleOpenApi, kAnswersAtOnce),
};

// The table with the endpoints' row spelled out.
std::vector<Route> Rows() {
    std::vector<Route> rows;
    for (const Route& route : kRoutes) {
        if (!route.endpoints) {
            rows.push_back(route);
            continue;
        }
        for (const Endpoint* endpoint : Endpoints())
            rows.push_back(Api(endpoint->path, endpoint->operation,
                               endpoint->scripted ? &endpoint->Responses() : nullptr));
    }
    return rows;
}

void HandleAPIFunc(http::HttpServer& listener, Server& server, std::string path,
                   RequestHandler handler, http::HandlerKind kind) {
    listener.Handle(
        path,
        [&server, path, handler = std::move(handler)](const http::Request& request,
                                                      http::ResponseWriter& writer) {
            ServeApiRequest(server, handler, path, request, writer);
        },
        kApiBodyLimit, kind);
}

void HandleFunc(http::HttpServer& listener, Server& server, std::string path,
                AdminOperation operation, http::HandlerKind kind) {
    listener.Handle(
        std::move(path),
        [&server, operation](const http::Request& request, http::ResponseWriter& writer) {
            operation(server, writer, request);
        },
        kAdminBodyLimit, kind);
}

}  // namespace

std::vector<std::string_view> RoutePaths() {
    std::vector<std::string_view> paths;
    for (const Route& route : Rows()) paths.push_back(route.path);
    return paths;
}

void RegisterRoutes(Server& server, http::HttpServer& listener) {
    for (const Route& route : Rows()) {
        if (route.api) {
            RequestHandler handler{std::string(route.path.substr(1)), route.api,
                                   route.valid_responses};
            HandleAPIFunc(listener, server, std::string(route.path), std::move(handler),
                          KindOf(route));
        } else {
            HandleFunc(listener, server, std::string(route.path), route.admin, KindOf(route));
        }
    }
    if (server.serve_ui) RegisterUiRoutes(server, listener);
    listener.HandleOther(handleUnknownRequest, kApiBodyLimit, http::HandlerKind::NeverBlocks);
}

}  // namespace kelvox::sim
