// The acknowledgements of the third-party software built into kelvox and
// the command that prints them (acknowledgements / acknowledgments).
//
// Called from main on the main thread; no shared state.
#pragma once

#include <string>

namespace kelvox::sim {

// Title, notice, each work with its copyright notices and licence terms,
// revision date and closing title (no trailing newline).
std::string AcknowledgmentsText();

// Prints the text followed by one newline on standard output.
void OutputAcknowledgments();

}  // namespace kelvox::sim
