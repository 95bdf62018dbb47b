#include "simulator/cli/options.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "simulator/common/integers.h"
#include "simulator/common/settings.h"

namespace kelvox::sim {
namespace {

constexpr std::array<std::string_view, 6> kTrueWords = {"1", "t", "T", "true", "TRUE", "True"};
constexpr std::array<std::string_view, 6> kFalseWords = {"0", "f", "F", "false", "FALSE", "False"};

const char* TypeName(const auto& target) {
    return std::visit(
        [](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, bool>)
                return "bool";
            else if constexpr (std::is_same_v<T, std::string>)
                return "string";
            else
                return "int";
        },
        target);
}

}  // namespace

// The match is exact: "tRUE", " true" and an empty text are all errors. The message holds only the
// reason, and Parse puts the value and the option name in front of it.
std::expected<bool, std::string> ParseBoolValue(std::string_view text) {
    if (std::ranges::find(kTrueWords, text) != kTrueWords.end()) return true;
    if (std::ranges::find(kFalseWords, text) != kFalseWords.end()) return false;
    return std::unexpected("not a boolean (true, false, 1, 0, t, f)");
}

// The variable is read here to make the default text, so it must already hold its default when the
// option is defined. The listing keeps that text and does not follow later changes made by Parse.
void OptionSet::Bool(std::vector<std::string> names, bool* target, std::string help) {
    Define(std::move(names), target, std::move(help), *target ? "true" : "false");
}

// The default is shown in double quotes so that an empty text remains visible in the listing as
// "".
void OptionSet::String(std::vector<std::string> names, std::string* target, std::string help) {
    Define(std::move(names), target, std::move(help), fmt::format("\"{}\"", *target));
}

// The default is shown in decimal, whichever base the user may later write the value in.
void OptionSet::Int(std::vector<std::string> names, std::int64_t* target, std::string help) {
    Define(std::move(names), target, std::move(help), std::to_string(*target));
}

void OptionSet::OptionalInt(std::vector<std::string> names, std::optional<std::int64_t>* target,
                            std::string help) {
    Define(std::move(names), target, std::move(help),
           *target ? std::to_string(**target) : std::string("none"));
}

// The common end of Bool, String and Int. The pointer type given by the caller selects the variant
// alternative, and that alternative alone decides how Parse reads the value and what type Listing
// shows. The name list needs at least one entry, because Listing sorts by the first.
void OptionSet::Define(std::vector<std::string> names, Target target, std::string help,
                       std::string default_text) {
    // The name rules follow from Parse: it strips the dashes and cuts at "=" before looking a name
    // up, so a name containing these could not be reached. The checks are assertions and vanish in
    // builds with NDEBUG, which is why the loop variable is marked as possibly unused. Without
    // them, a name defined twice would go to the option defined first.
    for ([[maybe_unused]] const auto& name : names) {
        assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
        assert(Find(name) == nullptr);
    }
    options_.push_back({std::move(names), target, std::move(help), std::move(default_text)});
}

// Searches in definition order and compares every name of an option exactly, including case. The
// returned pointer leads into options_, so it is valid only until the next Define, which may move
// the elements.
const OptionSet::Option* OptionSet::Find(std::string_view name) const {
    for (const auto& option : options_) {
        if (std::ranges::find(option.names, name) != option.names.end()) return &option;
    }
    return nullptr;
}

std::expected<std::vector<std::string>, std::string> OptionSet::Parse(
    const std::vector<std::string>& args) const {
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg.size() == 2 && dashes == 2) {  // "--" ends the options
            ++i;
            break;
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return std::unexpected(fmt::format("bad option syntax: {}", arg));
        }
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option* option = Find(name);
        if (option == nullptr) return std::unexpected(fmt::format("undefined option: -{}", name));

        if (auto* flag = std::get_if<bool*>(&option->target)) {
            if (!value) {
                **flag = true;
                continue;
            }
            auto parsed = ParseBoolValue(*value);
            if (!parsed) {
                return std::unexpected(fmt::format("invalid value \"{}\" for option -{}: {}",
                                                   *value, name, parsed.error()));
            }
            **flag = *parsed;
            continue;
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return std::unexpected(fmt::format("option needs a value: -{}", name));
            }
            value = args[++i];
        }
        if (auto* text = std::get_if<std::string*>(&option->target)) {
            **text = std::string(*value);
            continue;
        }
        auto parsed = ParsePrefixedInt64(*value);
        if (!parsed) {
            return std::unexpected(fmt::format("invalid value \"{}\" for option -{}: {}", *value,
                                               name, parsed.error()));
        }
        if (auto* number = std::get_if<std::int64_t*>(&option->target))
            **number = *parsed;
        else
            *std::get<std::optional<std::int64_t>*>(option->target) = *parsed;
    }
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// Main prints this after an option error that comes before the command word. It reads only the
// stored texts, so the defaults shown are the original ones even if Parse had already changed some
// variables.
std::string OptionSet::Listing() const {
    // Sorts pointers instead of the options, which leaves options_ untouched in this const method
    // and avoids copying the texts. The pointers are used only within this call.
    std::vector<const Option*> sorted;
    for (const auto& option : options_) sorted.push_back(&option);
    // Only the first name of each option counts for the order, so the port option is placed under
    // "p". Names compare by character code: "log-limit" comes before "lookup", and a capital
    // letter would come before all small ones.
    std::ranges::sort(sorted, {}, [](const Option* o) { return o->names.front(); });

    std::string out =
        "Options (one or two leading dashes; -name value or -name=value; "
        "-- ends the options):\n";
    // Each option takes two lines. The help option, for example, starts with "-h, -help bool", and
    // the line below it carries the help text and "(default false)".
    for (const Option* option : sorted) {
        std::string names;
        for (const auto& name : option->names) {
            names += (names.empty() ? "-" : ", -") + name;
        }
        out += fmt::format("  {} {}\n        {} (default {})\n", names, TypeName(option->target),
                           option->help, option->default_text);
    }
    // The heading and each entry end in a newline, so the last character is a newline even with no
    // options defined, and the string is never empty here.
    out.pop_back();  // no trailing newline
    return out;
}

std::vector<OptionSet::Description> OptionSet::Describe() const {
    std::vector<Description> described;
    for (const Option& option : options_)
        described.push_back(
            {option.names, TypeName(option.target), option.help, option.default_text});
    return described;
}

void DefineClientOptions(OptionSet& options, Settings& s) {
    options.Int({"count"}, &s.item_count, "The number of zol items to add");
    options.Int({"adamId"}, &s.adamId, "The adamid of the zol item to add");
    options.String({"input"}, &s.input_path, "The path to the input file");
    options.Bool({"all"}, &s.all_flag, "The all flag for use with the user association command");
    options.String({"type"}, &s.log_type, "The log command prints only entries of this type");
    options.String({"route"}, &s.log_route,
                   "The log command prints only API exchanges on this route");
    options.Int({"status"}, &s.log_status,
                "The log command prints only API exchanges answered with this HTTP status");
    options.String({"text"}, &s.log_text,
                   "The log command prints only entries whose JSON holds this text");
    options.Int({"after"}, &s.log_after,
                "The log command prints only entries numbered after this cursor");
}

// The first name in each list sets the option's place in the listing, and the others are equal
// alternatives bound to the same variable. The port is a text option, so the parser does not check
// that it is a number. Main builds the server's base address from host and port only after both
// Parse calls, so the two options work on either side of the command word.
void DefineCommonOptions(OptionSet& options, Settings& s) {
    options.Bool({"h", "help"}, &s.gShowHelp,
                 "This is here so we will show the correct usage function");
    options.String({"host"}, &s.gServerHost, "The hostname that the server instance is running on");
    options.String({"p", "port"}, &s.gServerPort, "The port of the http server");
    options.String({"output"}, &s.gOutputPath, "The path of the desired output file");
    options.Bool({"debug"}, &s.gDebug, "This should show the logs are used");
    options.String({"lookup"}, &s.lookup_service_url,
                   "The content-metadata lookup asked about adamIds: builtin (the built-in "
                   "catalog) or the address (scheme, host and port) of a lookup service");
    options.Int({"lookupTimeout"}, &s.lookup_timeout_seconds,
                "Seconds a content-metadata lookup may take before it fails");
    options.String({"catalog"}, &s.catalog_path,
                   "A JSON file of catalog items added to the built-in catalog");
}

void DefineDatabaseOption(OptionSet& options, Settings& s) {
    options.String({"db"}, &s.gDatabasePath, "The path of the database cluster");
    options.Int({"log-limit"}, &s.log_limit,
                "The number of newest entries the stored event log keeps (0: every entry)");
    options.Int({"page-size"}, &s.page_size,
                "The number of records per page of the user and license listings");
    options.Bool({"ui"}, &s.serve_ui, "Serve the web view at /ui");
}

void DefineScenarioOptions(OptionSet& options, Settings& s) {
    options.OptionalInt({"seed"}, &s.seed,
                        "The seed of every random choice of the simulator (none: the "
                        "operating system's randomness)");
    options.String({"ready-file"}, &s.ready_file,
                   "A file the simulator writes {\"port\", \"pid\", \"db\"} to once it listens; "
                   "the control commands read the port from it");
    options.String({"bind"}, &s.bind_address,
                   "The address the simulator listens on (empty: every interface)");
    options.String({"clock"}, &s.clock_offset,
                   "How far the simulator's clock starts ahead of the system's, as +15d");
}

}  // namespace kelvox::sim
