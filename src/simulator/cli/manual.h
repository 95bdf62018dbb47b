// The installed forms of the program's own texts and option table: the
// manual page kelvox(1), made from the usage and documentation texts (so it
// says what `kelvox help` says), and the bash and zsh completion scripts,
// made from the option table and the command words of the usage text.
//
// Called by the documentation generator at build time (docs/) and by tests;
// each function builds its result on every call and shares no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "simulator/cli/options.h"

namespace kelvox::sim {

// Every command-line option of the program, in the order main defines them.
std::vector<OptionSet::Description> ProgramOptions();

// The command words the usage text names ("kelvox <word>" at the head of
// an entry, and the "(also: kelvox <word>)" spellings), in its order.
std::vector<std::string> CommandWords();

// The manual page in man(7) form. `doc_dir` is where the API reference and
// the example configurations are installed, named under SEE ALSO.
std::string ManPage(std::string_view doc_dir);

// Completion of command words, options and option values: directories for
// -db, files for -output, -input and -catalog, "builtin" for -lookup, and
// JSON files as the configuration files of start, configure and loadconfig.
std::string BashCompletion();
std::string ZshCompletion();

}  // namespace kelvox::sim
