/*
 * Builds the default data directory, for example /var/tmp/zol_simulator/ when TMPDIR is /var/tmp,
 * and the server's base address by joining strings.
 */
#include "simulator/common/settings.h"

#include <cstdlib>

namespace kelvox::sim {

std::string DefaultDatabasePath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    return dir + "/zol_simulator/";
}

std::string ServerBaseURL(std::string_view host, std::string_view port) {
    return "http://" + std::string(host) + ":" + std::string(port);
}

}  // namespace kelvox::sim
