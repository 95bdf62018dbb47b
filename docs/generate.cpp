// The documentation generator, run at build time: writes one of the
// installed texts that are made from the program's own texts and tables,
// so that none of them can disagree with the program.
//   kelvox_docs man <file> <doc dir>   the manual page kelvox(1)
//   kelvox_docs bash <file>            bash completion
//   kelvox_docs zsh <file>             zsh completion
//   kelvox_docs copyright <file>       the licence agreement and the
//                                      acknowledgements of third-party software
//   kelvox_docs openapi <file>         the OpenAPI description of the routes
//   kelvox_docs reference <file>       the API reference (Markdown)
// Exit status 0, or 2 for a wrong command line, 1 when the file cannot be
// written.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "simulator/api/endpoints.h"
#include "simulator/cli/acknowledgments.h"
#include "simulator/cli/manual.h"
#include "simulator/cli/sim_license.h"
#include "simulator/common/errors.h"
#include "simulator/server/openapi.h"

namespace {

using kelvox::sim::AcknowledgmentsText;
using kelvox::sim::LicenseText;

std::string Copyright() {
    return "kelvox\n\n" + LicenseText() + "\n\n\n" + AcknowledgmentsText() + "\n";
}

std::string Text(const std::string& what, const std::vector<std::string>& args) {
    using namespace kelvox::sim;
    if (what == "man" && args.size() == 1) return ManPage(args[0]);
    if (args.empty() && what == "bash") return BashCompletion();
    if (args.empty() && what == "zsh") return ZshCompletion();
    if (args.empty() && what == "copyright") return Copyright();
    if (args.empty() && what == "openapi") return OpenApiText();
    if (args.empty() && what == "reference") return ApiReferenceText();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(
            "usage: kelvox_docs man|bash|zsh|copyright|openapi|reference <file> [<doc dir>]\n",
            stderr);
        return 2;
    }
    kelvox::sim::BuildResponseTables();
    const std::string text = Text(argv[1], std::vector<std::string>(argv + 3, argv + argc));
    if (text.empty()) {
        std::fprintf(stderr, "kelvox_docs: nothing to write for \"%s\"\n", argv[1]);
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "kelvox_docs: cannot write %s\n", argv[2]);
    // Like kelvox itself: the program's tables are not torn down.
    std::fflush(nullptr);
    std::_Exit(out ? 0 : 1);
}
