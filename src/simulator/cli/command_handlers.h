// The control commands: each makes the process a short-lived client of a
// running simulator at gServerBaseURL, sends one request to an
// administrative route and prints or writes what comes back (addzollicense
// asks the lookup first). Beside them, the catalog command, which needs no
// simulator.
//
// The reply's HTTP status is never looked at: any reply counts as
// delivered, and a body that is not what the command expects fails at
// decoding. stoken, log, dumplicenses, dumpusers and catalog write their
// result, with no newline added, on standard output (-output empty or "-")
// or to the -output file, created or truncated.
//
// Called once by main after the options are parsed, on the main thread.
// Each takes the positional arguments left after the command's options and
// returns the process exit status: 0 on success, 1 on failure, after the
// error text and a newline have been written on standard error (preceded,
// when the request could not be sent at all, by a message on standard
// output naming gServerBaseURL).
#pragma once

#include <string>
#include <vector>

#include "simulator/common/settings.h"

namespace kelvox::sim {

using CommandArgs = std::vector<std::string>;

int RequestStop(const Settings& settings, const CommandArgs& args);
int RequestSToken(const Settings& settings, const CommandArgs& args);
int RequestConfigure(const Settings& settings, const CommandArgs& args);
int RequestReset(const Settings& settings, const CommandArgs& args);
int RequestLogs(const Settings& settings, const CommandArgs& args);
int AddZOLItems(const Settings& settings, const CommandArgs& args);
int RequestAssoicateZOLUsers(const Settings& settings, const CommandArgs& args);
int RequestDumpLicenses(const Settings& settings, const CommandArgs& args);
int RequestDumpUsers(const Settings& settings, const CommandArgs& args);
// Moves the running simulator's clock forward by the one argument, an
// offset such as +15d, and prints "Clock now <time>".
int RequestClock(const Settings& settings, const CommandArgs& args);

// Not a client: writes the built-in catalog with the items of the -catalog
// file added, in the form -catalog reads, to the output target (as
// dumplicenses does). A catalog file that cannot be used fails.
int OutputCatalog(const Settings& settings, const CommandArgs& args);

}  // namespace kelvox::sim
