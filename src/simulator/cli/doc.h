// The program's usage and documentation texts and the commands that print
// them (usage for an unknown or missing command word, help/documentation).
//
// Called from main on the main thread; the texts are built on each call
// and share no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvox::sim {

// Description, synopsis and one entry per command (no trailing newline).
std::string UsageText();
// Options, examples, configuration format and keys, response keys per API
// and example configurations (no trailing newline).
std::string DocumentationText();

// The response keys each API's "<api>_responses" list accepts in a
// configuration ("expected_response", accepted by all, not included), by
// route name as in "registerZOLUserSrv".
struct ApiResponseKeys {
    std::string_view api;
    std::vector<std::string_view> keys;
};
std::vector<ApiResponseKeys> DocumentedResponseKeys();

// Print the usage text; the usage text then the documentation text. Each
// text is followed by one newline on standard output.
void usage();
void Documentation();
// Print "kelvox <version>" (common/version.h).
void PrintVersion();

}  // namespace kelvox::sim
