// The end-user licence agreement of kelvox and the command that prints it
// (license).
//
// Called from main on the main thread; no shared state.
#pragma once

#include <string>

namespace kelvox::sim {

// The licence agreement (no trailing newline).
std::string LicenseText();

// Prints the text followed by one newline on standard output.
void OutputLicense();

}  // namespace kelvox::sim
