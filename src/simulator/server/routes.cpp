#include "simulator/server/routes.h"

#include <string>

#include "simulator/api/associate_zol_license.h"
#include "simulator/api/client_config.h"
#include "simulator/api/disassociate_zol_license.h"
#include "simulator/api/edit_zol_user.h"
#include "simulator/api/get_zol_assets.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/api/get_zol_users.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/common/api_routes.h"
#include "simulator/common/errors.h"
#include "simulator/common/output_stream.h"
#include "simulator/server/internal_handlers.h"
#include "simulator/server/lookup_route.h"
#include "simulator/server/openapi.h"
#include "simulator/server/pipeline.h"
#include "simulator/server/server.h"
#include "simulator/server/service_config.h"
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
// their handler.
struct Route {
    std::string_view path;
    ApiOperation api = nullptr;
    const ValidResponses& (*valid_responses)() = nullptr;
    AdminOperation admin = nullptr;
    bool blocks = false;
};

constexpr Route Api(std::string_view path, ApiOperation operation,
                    const ValidResponses& (*valid_responses)() = nullptr) {
    return Route{path, operation, valid_responses, nullptr, false};
}

// A route outside the API that answers at once, without waiting on
// anything (the content lookup), runs on the I/O thread.
constexpr bool kAnswersAtOnce = false;

constexpr Route Admin(std::string_view path, AdminOperation operation, bool blocks = true) {
    return Route{path, nullptr, nullptr, operation, blocks};
}

http::HandlerKind KindOf(const Route& route) {
    return route.blocks ? http::HandlerKind::MayBlock : http::HandlerKind::NeverBlocks;
}

#define KELVOX_SCRIPTED_ROUTE(Name, name, table, operation) Api("/" #name, operation, table),

const Route kRoutes[] = {
    Api("/ZOLServiceConfigSrv", handleServiceConfig),
    KELVOX_SCRIPTED_API_ROUTES(KELVOX_SCRIPTED_ROUTE) Admin("/internal/get_stoken", handleToken),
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

#undef KELVOX_SCRIPTED_ROUTE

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
    for (const Route& route : kRoutes) paths.push_back(route.path);
    return paths;
}

void RegisterRoutes(Server& server, http::HttpServer& listener) {
    for (const Route& route : kRoutes) {
        if (route.api) {
            RequestHandler handler{std::string(route.path.substr(1)), route.api,
                                   route.valid_responses ? &route.valid_responses() : nullptr};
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
