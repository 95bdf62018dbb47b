// The control commands: each makes the process a short-lived client of a
// running simulator at gServerBaseURL, sends one request to an
// administrative route and prints or writes what comes back.
//
// Called once by main after the options are parsed, on the main thread.
// Each takes the positional arguments left after the command's options and
// returns the process exit status (0 on success, 1 on failure, after the
// error text has been written on standard error).
#pragma once

#include <string>
#include <vector>

namespace kelvox::sim {

using CommandArgs = std::vector<std::string>;

int RequestStop(const CommandArgs& args);
int RequestSToken(const CommandArgs& args);
int RequestConfigure(const CommandArgs& args);
int RequestReset(const CommandArgs& args);
int RequestLogs(const CommandArgs& args);
int AddZOLItems(const CommandArgs& args);
int RequestAssoicateZOLUsers(const CommandArgs& args);
int RequestDumpLicenses(const CommandArgs& args);
int RequestDumpUsers(const CommandArgs& args);

}  // namespace kelvox::sim
