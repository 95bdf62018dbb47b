// The version of this build: the project's release number and the commit
// it was built from, e.g. "0.1.0+git512.g266d84f" (cmake/Version.cmake
// writes its definition when the build is configured). Printed by
// `kelvox version`, named by the man page, the package and the API
// description.
//
// A constant: safe on any thread.
#pragma once

#include <string_view>

namespace kelvox::sim {

std::string_view KelvoxVersion();

}  // namespace kelvox::sim
