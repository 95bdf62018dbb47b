// The command line of the real binary: dispatch, option errors and the
// printed texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/process.h"
#include "simulator/cli/acknowledgments.h"
#include "simulator/cli/doc.h"
#include "simulator/cli/sim_license.h"

namespace kelvox::test {
namespace {

ProcessResult Kelvox(const std::vector<std::string>& args) {
    return RunProcess(KELVOX_BINARY, args);
}

// Built during static initialization, before main, so UsageText() must not depend on globals of
// another source file that may not be constructed yet.
const std::string kUsage = sim::UsageText() + "\n";

TEST(CommandLineTest, PrintsUsageWithoutOrWithAnUnknownCommandWord) {
    const std::vector<std::string> cases[] = {
        {},         {"Start"},         {"STOP"}, {"frobnicate", "a", "b"},          {"-h"},
        {"--help"}, {"-port", "9000"}, {"--"},   {"-debug=false", "--", "nothing"},
    };
    for (const auto& args : cases) {
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, kUsage) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    }
}

TEST(CommandLineTest, OptionErrorBeforeTheCommandWordPrintsTheOptionListing) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-x", "start"}, "undefined option: -x\n"},
        {{"-count=abc", "addzollicense"},
         "invalid value \"abc\" for option -count: not an integer\n"},
        {{"-debug=maybe", "start"}, "invalid value \"maybe\" for option -debug: "},
        {{"-port"}, "option needs a value: -port\n"},
    };
    for (const auto& [args, message] : cases) {
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_TRUE(r.err.starts_with(message)) << r.err;
        EXPECT_NE(r.err.find("Options ("), std::string::npos) << r.err;
        for (const char* option : {"-adamId int", "-p, -port string", "-h, -help bool",
                                   "-db string", "-lookup string", "-debug bool"}) {
            EXPECT_NE(r.err.find(option), std::string::npos) << option;
        }
        EXPECT_EQ(r.err.find("Synopsis"), std::string::npos);
    }
}

TEST(CommandLineTest, OptionErrorAfterTheCommandWordPrintsTheUsage) {
    // In the second case the leading -port 9000 parses well and the failure is the --port after
    // "stop", so the usage is expected. The message names the option with one dash although two
    // were typed.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"start", "-x"}, "undefined option: -x"},
        {{"-port", "9000", "stop", "--port"}, "option needs a value: -port"},
        {{"addzollicense", "-adamId", "12x"},
         "invalid value \"12x\" for option -adamId: not an integer"},
        {{"help", "-nope"}, "undefined option: -nope"},
    };
    for (const auto& [args, message] : cases) {
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.out, "") << message;
        EXPECT_EQ(r.err, message + "\n" + kUsage);
    }
}

TEST(CommandLineTest, HelpAndDocumentationPrintUsageThenDocumentation) {
    const std::string expected = sim::UsageText() + "\n\n" + sim::DocumentationText() + "\n";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"help"},
                                               {"documentation"},
                                               {"-h", "help"},
                                               {"--", "help", "ignored"},
                                               {"documentation", "-debug=false", "extra"}}) {
        ProcessResult r = Kelvox(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLineTest, AcknowledgementsInBothSpellings) {
    ProcessResult british = Kelvox({"acknowledgements"});
    ProcessResult american = Kelvox({"acknowledgments"});
    EXPECT_EQ(british.status, 0);
    EXPECT_EQ(american.status, 0);
    EXPECT_EQ(british.out, sim::AcknowledgmentsText() + "\n");
    EXPECT_EQ(american.out, british.out);
}

TEST(CommandLineTest, LicensePrintsTheAgreement) {
    ProcessResult r = Kelvox({"license"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sim::LicenseText() + "\n");
    // A literal first line is checked too, since comparing with LicenseText() alone would still
    // pass if that text were emptied.
    EXPECT_TRUE(r.out.starts_with("KELVOX END-USER LICENSE AGREEMENT\n"));
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kelvox::test
