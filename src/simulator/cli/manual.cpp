#include "simulator/cli/manual.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "simulator/cli/doc.h"
#include "simulator/common/settings.h"
#include "simulator/common/version.h"

namespace kelvox::sim {
namespace {

// What the value of an option names, for completion.
enum class ValueKind { kFile, kDirectory, kWords };
struct OptionValues {
    std::string_view option;
    ValueKind kind;
    std::string_view words = {};
};
constexpr OptionValues kOptionValues[] = {
    {"db", ValueKind::kDirectory},    {"output", ValueKind::kFile},
    {"input", ValueKind::kFile},      {"catalog", ValueKind::kFile},
    {"ready-file", ValueKind::kFile}, {"lookup", ValueKind::kWords, "builtin"},
};

// The commands whose positional arguments are configuration files.
constexpr std::string_view kConfigurationCommands[] = {"start", "configure", "loadconfig"};

const OptionValues* ValuesOf(const OptionSet::Description& option) {
    for (const OptionValues& values : kOptionValues)
        if (std::ranges::find(option.names, values.option) != option.names.end()) return &values;
    return nullptr;
}

bool TakesValue(const OptionSet::Description& option) {
    return option.type != "bool";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A line of text as roff shows it literally: backslashes and dashes
// escaped, a leading dot or quote made text.
std::string RoffLine(std::string_view line) {
    std::string out = line.starts_with('.') || line.starts_with('\'') ? "\\&" : "";
    for (char c : line) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

std::string Upper(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The sections of the usage and documentation texts (a heading at the left
// margin, its lines indented under it) as man(7) sections; the first line
// of the usage text, "kelvox - what it is", is the NAME section.
std::string RoffSections(const std::vector<std::string>& lines) {
    std::string out;
    bool open = false;
    for (const std::string& line : lines) {
        if (!line.empty() && line.front() != ' ') {
            out += fmt::format("{}.SH {}\n.nf\n", open ? ".fi\n" : "", RoffLine(Upper(line)));
            open = true;
        } else {
            out +=
                RoffLine(line.starts_with("    ") ? std::string_view(line).substr(4) : line) + "\n";
        }
    }
    return open ? out + ".fi\n" : out;
}

std::string OptionNames(const OptionSet::Description& option, std::string_view separator) {
    std::vector<std::string> names;
    for (const std::string& name : option.names) names.push_back("-" + name);
    return fmt::format("{}", fmt::join(names, separator));
}

// The bash words of the options, and the case patterns of those that take
// a value, by what their value names.
struct BashOptions {
    std::string all;
    std::string valued;  // every option that takes a value
    std::string directories, files, words, others;
};

void AddPattern(std::string& patterns, const std::string& names) {
    patterns += (patterns.empty() ? "" : "|") + names;
}

BashOptions BashOptionWords() {
    BashOptions out;
    for (const auto& option : ProgramOptions()) {
        out.all += (out.all.empty() ? "" : " ") + OptionNames(option, " ");
        if (!TakesValue(option)) continue;
        const std::string names = OptionNames(option, "|");
        AddPattern(out.valued, names);
        const OptionValues* values = ValuesOf(option);
        if (!values)
            AddPattern(out.others, names);
        else if (values->kind == ValueKind::kDirectory)
            AddPattern(out.directories, names);
        else if (values->kind == ValueKind::kFile)
            AddPattern(out.files, names);
        else
            out.words += fmt::format(
                "        {})\n            COMPREPLY=($(compgen -W '{}' -- \"$cur\"))\n"
                "            return ;;\n",
                names, values->words);
    }
    return out;
}

// A help text as a zsh option description: no brackets, colons or quotes.
std::string ZshDescription(std::string text) {
    for (char& c : text)
        if (c == '[' || c == ']' || c == ':' || c == '\'' || c == '\\') c = ' ';
    return text;
}

std::string ZshAction(const OptionSet::Description& option) {
    const OptionValues* values = ValuesOf(option);
    if (!values) return fmt::format(":{}: ", option.type);
    switch (values->kind) {
        case ValueKind::kDirectory:
            return ":directory:_files -/";
        case ValueKind::kFile:
            return ":file:_files";
        case ValueKind::kWords:
            return fmt::format(":value:({})", values->words);
    }
    return {};
}

std::string ZshOptionSpecs() {
    std::string specs;
    for (const auto& option : ProgramOptions()) {
        const std::string exclusive =
            option.names.size() > 1 ? "(" + OptionNames(option, " ") + ")" : "";
        for (const std::string& name : option.names) {
            const std::string spec =
                TakesValue(option) ? fmt::format("{}-{}=[{}]{}", exclusive, name,
                                                 ZshDescription(option.help), ZshAction(option))
                                   : fmt::format("{}-{}=-[{}]:boolean:(true false)", exclusive,
                                                 name, ZshDescription(option.help));
            specs += fmt::format("    '{}' \\\n", spec);
        }
    }
    return specs;
}

}  // namespace

std::vector<OptionSet::Description> ProgramOptions() {
    Settings settings;
    OptionSet options;
    DefineClientOptions(options, settings);
    DefineCommonOptions(options, settings);
    DefineDatabaseOption(options, settings);
    DefineScenarioOptions(options, settings);
    return options.Describe();
}

std::vector<std::string> CommandWords() {
    std::vector<std::string> words;
    auto add = [&words](std::string_view rest) {
        std::string word(rest.substr(0, rest.find_first_of(" )")));
        if (!word.empty() && std::ranges::find(words, word) == words.end()) words.push_back(word);
    };
    constexpr std::string_view kEntry = "    kelvox ", kAlso = "(also: kelvox ";
    bool commands = false;
    for (const std::string& line : Lines(UsageText())) {
        if (!line.empty() && line.front() != ' ') commands = line == "Commands";
        if (!commands) continue;
        if (line.starts_with(kEntry) && line[kEntry.size()] != '<') add(line.substr(kEntry.size()));
        if (auto also = line.find(kAlso); also != std::string::npos)
            add(line.substr(also + kAlso.size()));
    }
    return words;
}

std::string ManPage(std::string_view doc_dir) {
    std::vector<std::string> lines = Lines(UsageText() + "\n\n" + DocumentationText());
    const std::string name = lines.front();
    lines.erase(lines.begin());
    lines.insert(lines.end(), {"", "SEE ALSO",
                               fmt::format("    The API reference (api-reference.md), the OpenAPI "
                                           "description of the routes"),
                               fmt::format("    (openapi.json) and example configurations "
                                           "(examples/): {}",
                                           doc_dir)});
    return fmt::format(
        ".\\\" The documentation of `kelvox help`, written at build time.\n"
        ".TH KELVOX 1 \"\" \"kelvox {}\" \"User Commands\"\n"
        ".SH NAME\n{}\n{}",
        KelvoxVersion(), RoffLine(name), RoffSections(lines));
}

std::string BashCompletion() {
    const BashOptions options = BashOptionWords();
    return fmt::format(
        R"(# bash completion of kelvox: command words, options and option values,
# written at build time from the program's option table and usage text.
_kelvox()
{{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
    case $prev in
        {})
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        {})
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
{}        {})
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '{}' -- "$cur"))
        return
    fi
    local i word command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        case $word in
            {}) ((i++)) ;;
            -*) ;;
            *) command=$word; break ;;
        esac
    done
    case $command in
        '')
            COMPREPLY=($(compgen -W '{}' -- "$cur")) ;;
        {})
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -X '!*.json' -- "$cur") $(compgen -d -- "$cur")) ;;
    esac
}}
complete -F _kelvox kelvox
)",
        options.directories, options.files, options.words, options.others, options.all,
        options.valued, fmt::join(CommandWords(), " "), fmt::join(kConfigurationCommands, "|"));
}

std::string ZshCompletion() {
    return fmt::format(
        R"(#compdef kelvox
# zsh completion of kelvox: command words, options and option values,
# written at build time from the program's option table and usage text.
_kelvox() {{
    local curcontext=$curcontext state line
    typeset -A opt_args
    _arguments -C \
{}    '1:command:({})' \
    '*:argument:->argument'
    case $state in
        argument)
            case $line[1] in
                {}) _files -g '*.json' ;;
            esac ;;
    esac
}}
_kelvox "$@"
)",
        ZshOptionSpecs(), fmt::join(CommandWords(), " "), fmt::join(kConfigurationCommands, "|"));
}

}  // namespace kelvox::sim
