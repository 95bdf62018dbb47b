// The web view's static files (src/simulator/server/ui/), compiled into the
// program by the build (cmake/EmbedFiles.cmake writes their bytes into a
// generated source), each with its path under /ui/ and its media type.
//
// Read by the web view's routes (ui_routes.h); constant data, thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace kelvox::sim {

struct UiAsset {
    std::string_view path;          // "/ui/app.js"
    std::string_view content_type;  // "text/javascript; charset=utf-8"
    std::string_view body;
};

std::span<const UiAsset> UiAssets();

}  // namespace kelvox::sim
