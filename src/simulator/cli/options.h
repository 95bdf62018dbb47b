// Command-line options: the program's option table, and the parser of a
// set of named options, each bound to a
// variable of the program (boolean, text or 64-bit integer), parsed from an
// argument list up to the first argument that is not an option.
//
// Syntax: one or two leading dashes; -name value or -name=value for texts
// and integers; -name, -name=true or -name=false for booleans (1, 0, t, f,
// T, F, TRUE, FALSE, True, False are accepted too); integers in decimal,
// 0x hexadecimal or leading-0 octal, optionally signed; a lone "--" ends the
// options and is consumed; "-" alone is not an option. Several names may be
// bound to one variable; when an option is given twice the later value wins.
//
// Used by main at start-up (single thread). An OptionSet is not thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "simulator/common/settings.h"

namespace kelvox::sim {

class OptionSet {
public:
    // Each definition takes the variable's current value as the default
    // shown in the listing. Names are given without dashes.
    void Bool(std::vector<std::string> names, bool* target, std::string help);
    void String(std::vector<std::string> names, std::string* target, std::string help);
    void Int(std::vector<std::string> names, std::int64_t* target, std::string help);
    // An integer that may be left out (the listing's default: "none").
    void OptionalInt(std::vector<std::string> names, std::optional<std::int64_t>* target,
                     std::string help);

    // Parses options from the front of args, writing each value into its
    // variable as it is read. Returns the arguments left after the options
    // (the first non-option argument onward), or the error message for an
    // undefined option or a malformed value.
    std::expected<std::vector<std::string>, std::string> Parse(
        const std::vector<std::string>& args) const;

    // Every option, sorted by name, with its type, default and help text
    // (no trailing newline).
    std::string Listing() const;

    // One option as the listing shows it: its names (without dashes), its
    // type ("bool", "string" or "int"), help text and default.
    struct Description {
        std::vector<std::string> names;
        std::string type;
        std::string help;
        std::string default_text;
    };
    // Every option, in the order of definition.
    std::vector<Description> Describe() const;

private:
    using Target = std::variant<bool*, std::string*, std::int64_t*, std::optional<std::int64_t>*>;
    struct Option {
        std::vector<std::string> names;
        Target target;
        std::string help;
        std::string default_text;
    };

    void Define(std::vector<std::string> names, Target target, std::string help,
                std::string default_text);
    const Option* Find(std::string_view name) const;

    std::vector<Option> options_;
};

// Reads a boolean option value (true, false, 1, 0, t, f and their
// capitalised spellings).
std::expected<bool, std::string> ParseBoolValue(std::string_view text);

// The command-line options, bound to the members of `s` and defined in the
// start-up order: the control commands' options (-count, -adamId, -input,
// -all), then the common ones (-h/-help, -host, -p/-port, -output, -debug,
// -lookup, -lookupTimeout, -catalog), then -db, -log-limit, -page-size and -ui,
// then the scenario options.
void DefineClientOptions(OptionSet& options, Settings& s);
void DefineCommonOptions(OptionSet& options, Settings& s);
void DefineDatabaseOption(OptionSet& options, Settings& s);
// The options of scenario control: -seed, -ready-file, -bind, -clock.
void DefineScenarioOptions(OptionSet& options, Settings& s);

}  // namespace kelvox::sim
