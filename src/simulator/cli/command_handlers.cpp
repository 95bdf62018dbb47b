#include "simulator/cli/command_handlers.h"

#include <cstdio>
#include <string_view>

namespace kelvox::sim {
namespace {

int NotAvailable(std::string_view command) {
    std::fprintf(stderr, "The %.*s command is not available yet\n",
                 static_cast<int>(command.size()), command.data());
    return 1;
}

}  // namespace

int RequestStop(const CommandArgs&) { return NotAvailable("stop"); }
int RequestSToken(const CommandArgs&) { return NotAvailable("stoken"); }
int RequestConfigure(const CommandArgs&) { return NotAvailable("configure"); }
int RequestReset(const CommandArgs&) { return NotAvailable("reset"); }
int RequestLogs(const CommandArgs&) { return NotAvailable("log"); }
int AddZOLItems(const CommandArgs&) { return NotAvailable("addzollicense"); }
int RequestAssoicateZOLUsers(const CommandArgs&) { return NotAvailable("associateusers"); }
int RequestDumpLicenses(const CommandArgs&) { return NotAvailable("dumplicenses"); }
int RequestDumpUsers(const CommandArgs&) { return NotAvailable("dumpusers"); }

}  // namespace kelvox::sim
