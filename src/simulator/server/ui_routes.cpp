#include "simulator/server/ui_routes.h"

#include <string>

#include "simulator/server/routes.h"
#include "simulator/server/ui_api.h"
#include "simulator/server/ui_assets.h"

namespace kelvox::sim {
namespace {

// The page loads nothing from elsewhere and runs no inline script: what a
// request put in the log can only ever be text.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

http::Response AssetReply(const UiAsset& asset) {
    http::Response reply;
    reply.headers.set("Content-Type", std::string(asset.content_type));
    reply.headers.set("Cache-Control", "no-cache");
    reply.headers.set("X-Content-Type-Options", "nosniff");
    reply.headers.set("Content-Security-Policy", kPolicy);
    reply.body = std::string(asset.body);
    return reply;
}

void ServeAsset(http::HttpServer& listener, std::string path, const UiAsset& asset) {
    listener.Handle(
        std::move(path),
        [&asset](const http::Request&, http::ResponseWriter& writer) {
            writer.Send(AssetReply(asset));
        },
        kApiBodyLimit, http::HandlerKind::NeverBlocks);
}

}  // namespace

void RegisterUiRoutes(Server& server, http::HttpServer& listener) {
    for (const UiAsset& asset : UiAssets()) {
        ServeAsset(listener, std::string(asset.path), asset);
        if (asset.path == "/ui/index.html") {
            ServeAsset(listener, "/ui", asset);
            ServeAsset(listener, "/ui/", asset);
        }
    }
    for (const UiApiRoute& route : UiApiRoutes()) {
        listener.Handle(
            std::string("/ui/api/") + route.name,
            [&server, handler = route.handler](const http::Request& request,
                                               http::ResponseWriter& writer) {
                http::Response reply = handler(server, request);
                reply.headers.set("X-Content-Type-Options", "nosniff");
                writer.Send(reply);
            },
            kApiBodyLimit, http::HandlerKind::MayBlock);
    }
}

}  // namespace kelvox::sim
