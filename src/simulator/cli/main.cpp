// Entry point of kelvox: defines and parses the command-line options (before
// and after the command word), then runs the one command the word names.
// Option errors end the process with status 2; an unknown or missing
// command word prints the usage text and ends with status 0.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "simulator/api/endpoints.h"
#include "simulator/api/service_config.h"
#include "simulator/cli/acknowledgments.h"
#include "simulator/cli/command_handlers.h"
#include "simulator/cli/doc.h"
#include "simulator/cli/options.h"
#include "simulator/common/errors.h"
// The simulator itself; `start` is offered once its unit is part of the build.
#include "simulator/cli/sim_license.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/settings.h"
#include "simulator/server/ready_file.h"
#include "simulator/server/server.h"

namespace kelvox::sim {
namespace {

using Operation = int (*)(const Settings& settings, const CommandArgs& args);

struct Command {
    std::string_view word;
    Operation run;
};

template <void (*Print)()>
int PrintText(const Settings&, const CommandArgs&) {
    Print();
    return 0;
}

// Command words are compared exactly; case matters.
constexpr Command kCommands[] = {
    {"start", StartServer},
    {"stop", RequestStop},
    {"stoken", RequestSToken},
    {"configure", RequestConfigure},
    {"loadconfig", RequestConfigure},
    {"reset", RequestReset},
    {"log", RequestLogs},
    {"addzollicense", AddZOLItems},
    {"associateusers", RequestAssoicateZOLUsers},
    {"dumplicenses", RequestDumpLicenses},
    {"dumpusers", RequestDumpUsers},
    {"clock", RequestClock},
    {"catalog", OutputCatalog},
    {"help", PrintText<Documentation>},
    {"documentation", PrintText<Documentation>},
    {"license", PrintText<OutputLicense>},
    {"acknowledgements", PrintText<OutputAcknowledgments>},
    {"acknowledgments", PrintText<OutputAcknowledgments>},
    {"version", PrintText<PrintVersion>},
};

int RunCommand(std::string_view word, const Settings& settings, const CommandArgs& args) {
    for (const auto& command : kCommands) {
        if (command.word == word) return command.run(settings, args);
    }
    usage();
    return 0;
}

// The option error, then the listing that explains the options, on
// standard error; exit status 2.
int OptionError(const std::string& error, const std::string& listing) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n{}\n", error, listing);
    return 2;
}

// The fixed tables, built before any option is parsed.
void BuildTables() {
    BuildResponseTables();
    services();  // the service-configuration reply template
}

int Main(const std::vector<std::string>& args) {
    BuildTables();
    Settings settings;
    OptionSet options;
    DefineClientOptions(options, settings);
    DefineCommonOptions(options, settings);
    settings.gPID = static_cast<std::int64_t>(::getpid());
    DefineDatabaseOption(options, settings);
    DefineScenarioOptions(options, settings);

    auto rest = options.Parse(args);
    if (!rest) return OptionError(rest.error(), options.Listing());
    if (rest->empty()) {
        usage();
        return 0;
    }
    const std::string word = rest->front();
    auto positional = options.Parse(CommandArgs(rest->begin() + 1, rest->end()));
    if (!positional) return OptionError(positional.error(), UsageText());
    settings.gDatabasePathIsDefault = settings.gDatabasePath == DefaultDatabasePath();
    OutputStream::StandardOutput().ShowDebugLines(settings.gDebug);

    if (word != "start" && !settings.ready_file.empty()) {
        auto ready = ReadReadyFile(settings.ready_file);
        if (!ready) {
            fmt::print(stderr, "{}\n", ready.error());
            return 1;
        }
        settings.gServerPort = std::to_string(ready->Port);
    }
    settings.gServerBaseURL = ServerBaseURL(settings.gServerHost, settings.gServerPort);
    return RunCommand(word, settings, *positional);
}

}  // namespace
}  // namespace kelvox::sim

int main(int argc, char** argv) {
    int status = kelvox::sim::Main(std::vector<std::string>(argv + 1, argv + argc));
    // The simulator's threads may still be running: end the process without
    // destroying the objects they use, once what waits to be printed is out
    // (or its reader has had a second).
    kelvox::sim::OutputStream::FlushAll(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(status);
}
