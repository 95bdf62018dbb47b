#include "simulator/cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "simulator/common/integers.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

using Args = std::vector<std::string>;

// A small option set bound to local values, with one setting under two names.
struct Values {
    bool flag = false;
    // Starts out true, so that switching an option off can be seen as a change.
    bool on = true;
    std::string name = "def";
    std::int64_t number = 1;
};

// The set writes through the pointers it is given, so v must live as long as the returned set is
// used.
OptionSet MakeOptions(Values& v) {
    OptionSet options;
    options.Bool({"flag"}, &v.flag, "a flag");
    options.Bool({"on"}, &v.on, "on by default");
    options.String({"n", "name"}, &v.name, "a name");
    options.Int({"number"}, &v.number, "a number");
    return options;
}

// One command line with the values expected afterwards. Options that are not given must keep the
// defaults of Values, and rest holds the arguments that Parse hands back.
struct ParseCase {
    Args args;
    bool flag;
    bool on;
    std::string name;
    std::int64_t number;
    Args rest;
};

TEST(OptionSetTest, ParsesValuesAndStopsAtFirstNonOption) {
    // In the third row -flag is set, "start" ends the options, and so number stays 1 and
    // "-number", "5" are handed back with "start". A "--" also ends the options but is dropped
    // itself, and only once: "--", "--" leaves one "--".
    const ParseCase cases[] = {
        {{}, false, true, "def", 1, {}},
        {{"start"}, false, true, "def", 1, {"start"}},
        {{"-flag", "start", "-number", "5"}, true, true, "def", 1, {"start", "-number", "5"}},
        {{"--flag", "--name=x"}, true, true, "x", 1, {}},
        {{"-name", "a b", "cmd"}, false, true, "a b", 1, {"cmd"}},
        {{"-name=", "cmd"}, false, true, "", 1, {"cmd"}},
        {{"-name=a=b"}, false, true, "a=b", 1, {}},
        {{"-name", "-flag"}, false, true, "-flag", 1, {}},  // a value may start with a dash
        {{"-n", "short", "-name", "long"}, false, true, "long", 1, {}},  // later value wins
        {{"-name", "long", "-n", "short"}, false, true, "short", 1, {}},
        {{"-on=false"}, false, false, "def", 1, {}},
        {{"-on=0", "-on"}, false, true, "def", 1, {}},
        {{"-on", "false"}, false, true, "def", 1, {"false"}},  // booleans take no separate value
        {{"-number", "42"}, false, true, "def", 42, {}},
        {{"-number=0x1f"}, false, true, "def", 31, {}},
        {{"-number", "017"}, false, true, "def", 15, {}},
        {{"-number", "-3"}, false, true, "def", -3, {}},
        {{"-flag", "--", "-number", "7"}, true, true, "def", 1, {"-number", "7"}},
        {{"--", "--"}, false, true, "def", 1, {"--"}},
        {{"-", "-flag"}, false, true, "def", 1, {"-", "-flag"}},  // "-" alone is not an option
    };
    for (const auto& c : cases) {
        // Fresh values for each case, so nothing set by one row can satisfy the next.
        Values v;
        auto rest = MakeOptions(v).Parse(c.args);
        std::string context = ::testing::PrintToString(c.args);
        // Stops the test before *rest is read without a value. GoogleTest evaluates the message
        // only on failure, so error() is not called on a successful result.
        ASSERT_TRUE(rest.has_value()) << context << ": " << rest.error();
        EXPECT_EQ(*rest, c.rest) << context;
        EXPECT_EQ(v.flag, c.flag) << context;
        EXPECT_EQ(v.on, c.on) << context;
        EXPECT_EQ(v.name, c.name) << context;
        EXPECT_EQ(v.number, c.number) << context;
    }
}

TEST(OptionSetTest, ReportsUndefinedOptionsAndMalformedValues) {
    const std::pair<Args, std::string> cases[] = {
        {{"-x"}, "undefined option: -x"},
        {{"--x=1", "start"}, "undefined option: -x"},
        {{"-Flag"}, "undefined option: -Flag"},  // names are case-sensitive
        {{"-flag", "-nope"}, "undefined option: -nope"},
        {{"---flag"}, "bad option syntax: ---flag"},
        {{"-=1"}, "bad option syntax: -=1"},
        {{"-name"}, "option needs a value: -name"},
        {{"-number"}, "option needs a value: -number"},
        {{"-flag=yes"},
         "invalid value \"yes\" for option -flag: not a boolean (true, false, 1, 0, t, f)"},
        {{"-flag="},
         "invalid value \"\" for option -flag: not a boolean (true, false, 1, 0, t, f)"},
        {{"-number", "ten"}, "invalid value \"ten\" for option -number: not an integer"},
        {{"-number=1.5"}, "invalid value \"1.5\" for option -number: not an integer"},
        {{"-number=08"}, "invalid value \"08\" for option -number: not an integer"},
        {{"-number=9223372036854775808"},
         "invalid value \"9223372036854775808\" for option -number: value out of range"},
    };
    for (const auto& [args, message] : cases) {
        Values v;
        auto rest = MakeOptions(v).Parse(args);
        ASSERT_FALSE(rest.has_value()) << ::testing::PrintToString(args);
        EXPECT_EQ(rest.error(), message);
    }
}

TEST(OptionValueTest, BooleanSpellings) {
    for (const char* text : {"1", "t", "T", "true", "TRUE", "True"}) {
        EXPECT_EQ(ParseBoolValue(text), true) << text;
    }
    for (const char* text : {"0", "f", "F", "false", "FALSE", "False"}) {
        EXPECT_EQ(ParseBoolValue(text), false) << text;
    }
    // Only all lower case, all upper case or a capital first letter is accepted, so "TrUe" fails.
    // Surrounding spaces are not trimmed.
    for (const char* text : {"", "yes", "no", "TrUe", "on", "2", " true"}) {
        EXPECT_FALSE(ParseBoolValue(text).has_value()) << text;
    }
}

TEST(OptionValueTest, Integers) {
    const std::pair<const char*, std::int64_t> good[] = {
        {"0", 0},
        {"00", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"0x7fffffffffffffff", INT64_MAX},
        {"0X1A", 26},
        {"-0x10", -16},
        {"0777", 511},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-01000000000000000000000", INT64_MIN},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(ParsePrefixedInt64(text), value) << text;

    const std::pair<const char*, const char*> bad[] = {
        {"", "not an integer"},
        {"-", "not an integer"},
        {"0x", "not an integer"},
        {"0x1g", "not an integer"},
        {"089", "not an integer"},
        {"1_000", "not an integer"},
        {" 1", "not an integer"},
        {"1e3", "not an integer"},
        {"9223372036854775808", "value out of range"},
        {"-9223372036854775809", "value out of range"},
        {"0x10000000000000000", "value out of range"},
    };
    for (const auto& [text, error] : bad) {
        auto parsed = ParsePrefixedInt64(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(OptionSetTest, ListingShowsEveryOptionSortedWithTypeDefaultAndHelp) {
    Values v;
    // The order is flag, n, number, on, although "on" was defined second. Names bound together
    // share one entry, and string defaults are quoted.
    EXPECT_EQ(MakeOptions(v).Listing(),
              "Options (one or two leading dashes; -name value or -name=value; "
              "-- ends the options):\n"
              "  -flag bool\n        a flag (default false)\n"
              "  -n, -name string\n        a name (default \"def\")\n"
              "  -number int\n        a number (default 1)\n"
              "  -on bool\n        on by default (default true)");
}

// The program's own options, bound to the members of one Settings object.
class ProgramOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DefineClientOptions(options_, settings_);
        DefineCommonOptions(options_, settings_);
        DefineDatabaseOption(options_, settings_);
        DefineScenarioOptions(options_, settings_);
    }

    Args Parse(const Args& args) {
        auto rest = options_.Parse(args);
        EXPECT_TRUE(rest.has_value()) << rest.error();
        // After a failed parse the caller gets an empty list and carries on, as ASSERT cannot be
        // used in a function that returns a value.
        return rest.value_or(Args{});
    }

    // Declared before options_ and so destroyed after it, which keeps the bound variables alive
    // for as long as the set.
    Settings settings_;
    OptionSet options_;
};

TEST_F(ProgramOptionsTest, ScenarioOptionsReachTheirSettings) {
    EXPECT_FALSE(settings_.seed.has_value());
    Args rest = Parse(
        {"-seed", "-42", "-ready-file", "r.json", "-bind", "127.0.0.1", "-clock", "+15d", "start"});
    EXPECT_EQ(rest, Args{"start"});
    EXPECT_EQ(settings_.seed, -42);
    EXPECT_EQ(settings_.ready_file, "r.json");
    EXPECT_EQ(settings_.bind_address, "127.0.0.1");
    EXPECT_EQ(settings_.clock_offset, "+15d");
    EXPECT_FALSE(options_.Parse({"-seed", "soon"}).has_value());
    EXPECT_NE(options_.Listing().find("  -seed int\n"), std::string::npos);
    EXPECT_NE(options_.Listing().find("(default none)"), std::string::npos);
}

TEST_F(ProgramOptionsTest, EveryOptionReachesItsSetting) {
    Args rest = Parse({"-h",
                       "-host",
                       "example.test",
                       "-p",
                       "8000",
                       "-output=out.json",
                       "-debug=false",
                       "-count",
                       "0x10",
                       "-adamId",
                       "0x7fffffffffffffff",
                       "-input",
                       "ids.json",
                       "-all",
                       "-db",
                       "/var/tmp/db/",
                       "-lookup",
                       "http://127.0.0.1:9100",
                       "-lookupTimeout",
                       "3",
                       "-catalog",
                       "items.json",
                       "--",
                       "start"});
    EXPECT_EQ(rest, Args{"start"});
    EXPECT_TRUE(settings_.gShowHelp);
    EXPECT_EQ(settings_.gServerHost, "example.test");
    EXPECT_EQ(settings_.gServerPort, "8000");
    EXPECT_EQ(settings_.gOutputPath, "out.json");
    EXPECT_FALSE(settings_.gDebug);
    EXPECT_EQ(settings_.item_count, 16);
    EXPECT_EQ(settings_.adamId, INT64_MAX);
    EXPECT_EQ(settings_.input_path, "ids.json");
    EXPECT_TRUE(settings_.all_flag);
    EXPECT_EQ(settings_.gDatabasePath, "/var/tmp/db/");
    EXPECT_EQ(settings_.lookup_service_url, "http://127.0.0.1:9100");
    EXPECT_EQ(settings_.lookup_timeout_seconds, 3);
    EXPECT_EQ(settings_.catalog_path, "items.json");
}

TEST_F(ProgramOptionsTest, SharedSettingsTakeTheLaterValue) {
    Parse({"-p", "8000", "-port", "9000"});
    EXPECT_EQ(settings_.gServerPort, "9000");
    // The settings keep their values between calls, so this one starts from 9000 and must end with
    // the value of -p, the later of the two names.
    Parse({"-port", "9000", "--p=7000"});
    EXPECT_EQ(settings_.gServerPort, "7000");
    Parse({"-help=true", "-h=false"});
    EXPECT_FALSE(settings_.gShowHelp);
}

TEST_F(ProgramOptionsTest, ListingNamesEveryOption) {
    const std::string listing = options_.Listing();
    for (const char* entry :
         {"-adamId int", "-all bool", "-count int", "-db string", "-debug bool", "-h, -help bool",
          "-host string", "-input string", "-lookup string", "-log-limit int", "-lookupTimeout int",
          "-catalog string", "-output string", "-p, -port string"}) {
        EXPECT_NE(listing.find(entry), std::string::npos) << entry;
    }
    EXPECT_NE(listing.find("The port of the http server (default \"8080\")"), std::string::npos);
    EXPECT_NE(listing.find("This should show the logs are used (default true)"), std::string::npos);
    EXPECT_NE(listing.find("(default \"builtin\")"), std::string::npos) << "-lookup";
}

TEST(SettingsTest, DefaultDatabasePathFollowsTheTemporaryDirectory) {
    const char* saved = std::getenv("TMPDIR");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::unsetenv("TMPDIR");
    EXPECT_EQ(DefaultDatabasePath(), "/tmp/zol_simulator/");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(DefaultDatabasePath(), "/tmp/zol_simulator/");
    ::setenv("TMPDIR", "/var/scratch/", 1);  // appended unchanged
    EXPECT_EQ(DefaultDatabasePath(), "/var/scratch//zol_simulator/");

    if (previous)
        ::setenv("TMPDIR", previous->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(SettingsTest, BaseURLAndOutsideAddresses) {
    EXPECT_EQ(ServerBaseURL("localhost", "8080"), "http://localhost:8080");
    // Ties the two constants together, so the host cannot be changed without the URL.
    EXPECT_EQ(kAccountPortalURL, "https://" + std::string(kAccountPortalHost) + "/");
    EXPECT_TRUE(kContentMetadataLookupURL.starts_with("https://"));
    EXPECT_EQ(Settings{}.lookup_service_url, kBuiltinLookup) << "the built-in catalog by default";
    EXPECT_NE(kPlaceholderEmail.find('@'), std::string_view::npos);
}

}  // namespace
}  // namespace kelvox::sim
