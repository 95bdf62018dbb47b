/*
 * Ties command-line options to the process-wide variables by handing the option set each
 * variable's address, in separate groups so that a command can take just those it needs. Two
 * helpers build the default database path and the server's base address; they return their result
 * and store nothing.
 */
#include "simulator/settings.h"

#include <cstdlib>

#include "simulator/options.h"

namespace kelvox::sim {

void DefineClientOptions(OptionSet& options) {
    options.Int({"count"}, &item_count, "The number of zol items to add");
    options.Int({"adamId"}, &adamId, "The adamid of the zol item to add");
    options.String({"input"}, &input_path, "The path to the input file");
    options.Bool({"all"}, &all_flag, "The all flag for use with the user association command");
}

void DefineCommonOptions(OptionSet& options) {
    options.Bool({"h", "help"}, &gShowHelp,
                 "This is here so we will show the correct usage function");
    options.String({"host"}, &gServerHost, "The hostname that the server instance is running on");
    // Kept as text, so nothing here checks that it is a number or in range.
    options.String({"p", "port"}, &gServerPort, "The port of the http server");
    options.String({"output"}, &gOutputPath, "The path of the desired output file");
    options.Bool({"debug"}, &gDebug, "This should show the logs are used");
    options.String({"lookup"}, &gLookupServiceURL,
                   "The address (scheme, host and port) of the content-metadata lookup service "
                   "the simulator asks about adamIds");
}

void DefineDatabaseOption(OptionSet& options) {
    options.String({"db"}, &gDatabasePath, "The path of the database cluster");
}

std::string DefaultDatabasePath() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the path would become /zol_simulator/ at the file
    // system's root.
    std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    return dir + "/zol_simulator/";
}

std::string ServerBaseURL(std::string_view host, std::string_view port) {
    // The result has no slash at its end, so a path appended to it must bring its own.
    return "http://" + std::string(host) + ":" + std::string(port);
}

}  // namespace kelvox::sim
