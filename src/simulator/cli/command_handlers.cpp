#include "simulator/cli/command_handlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "http/client.h"
#include "json/binding.h"
#include "json/json.h"
#include "simulator/api/endpoints.h"
#include "simulator/common/messages.h"
#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/catalog.h"
#include "simulator/scripting/configuration.h"
#include "simulator/scripting/content_metadata.h"
#include "simulator/store/records.h"

namespace kelvox::sim {
namespace {

using Outcome = std::expected<void, std::string>;

constexpr std::string_view kConnectError =
    "Error connecting to server {}\nMake sure the ZOL simulator is running.\n";
constexpr std::string_view kStopError =
    "Error stopping the server {}\nMake sure the ZOL simulator is running.\n";

// The reply of "/internal/get_stoken".
struct Token_Response {
    std::optional<std::string> Token;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("sToken", &Token_Response::Token));
};

// A JSON value passed through exactly as received: numbers keep their
// decimal text, which a plain value field would turn into floats.
struct ExactValue {
    json::Value value;
};

json::Value ToJson(const ExactValue& exact) {
    return exact.value;
}

std::expected<void, std::string> FromJson(const json::Value& value, ExactValue& exact) {
    exact.value = value;
    return {};
}

// An event-log entry as "/internal/get_logs" sends it (the members of
// LogEntry), its info kept exactly.
struct ReceivedLogEntry {
    std::string Type;
    std::string Description;
    std::string Date;
    std::optional<ExactValue> Info;  // absent when null

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("type", &ReceivedLogEntry::Type, json::kOmitEmpty),
        json::Field("description", &ReceivedLogEntry::Description, json::kOmitEmpty),
        json::Field("date", &ReceivedLogEntry::Date, json::kOmitEmpty),
        json::Field("info", &ReceivedLogEntry::Info));
};

// The reply of "/internal/get_logs"; the entries stay absent when the
// server sends null.
struct ServerLog {
    std::optional<std::vector<ReceivedLogEntry>> Entries;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("entries", &ServerLog::Entries));
};

// The body of "/internal/add_licenses".
struct add_zol_item_request {
    std::int64_t AdamId = 0;
    std::int64_t Count = 0;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("AdamId", &add_zol_item_request::AdamId),
                        json::Field("Count", &add_zol_item_request::Count));
};

// The -input file of associateusers: lists of clientUserIdStr texts by name.
using UserIdLists = std::map<std::string, std::vector<std::string>>;

Outcome WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string(std::strerror(errno)));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The failure report of every command: the text and a newline on standard
// error, exit status 1.
int Report(const Outcome& outcome) {
    if (outcome) return 0;
    (void)WriteAll(STDERR_FILENO, outcome.error() + "\n");
    return 1;
}

// A reply other than 200 as the control commands report it: the status and
// the reply's text (without the newline it may end with).
std::string RefusalText(const http::Response& reply) {
    std::string_view text = reply.body;
    if (text.ends_with('\n')) text.remove_suffix(1);
    return fmt::format("{} {}", reply.status, text);
}

// Whether the log command was given a filter or a cursor.
bool LogSelected(const Settings& s) {
    return !s.log_type.empty() || !s.log_route.empty() || s.log_status != 0 ||
           !s.log_text.empty() || s.log_after >= 0;
}

std::string QueryEscaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The log endpoint's address for the next page after `cursor`.
std::string SelectedLogTarget(const Settings& s, std::int64_t cursor) {
    std::string target = fmt::format("/ui/api/events?limit=1000&after={}", cursor);
    if (!s.log_type.empty()) target += "&type=" + QueryEscaped(s.log_type);
    if (!s.log_route.empty()) target += "&route=" + QueryEscaped(s.log_route);
    if (s.log_status != 0) target += fmt::format("&status={}", s.log_status);
    if (!s.log_text.empty()) target += "&text=" + QueryEscaped(s.log_text);
    return target;
}

// A control client of the simulator named by the settings (-host, -port),
// writing results where -output says.
class ControlClient {
public:
    explicit ControlClient(const Settings& settings) : s_(settings) {}

    // Writes the command's result, unchanged, to standard output (-output empty
    // or "-") or to the -output file, created or truncated (0666 before umask).
    Outcome WriteOutput(std::string_view text) {
        if (s_.gOutputPath.empty() || s_.gOutputPath == "-") return WriteAll(STDOUT_FILENO, text);
        int fd = ::open(s_.gOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return std::unexpected(
                fmt::format("open {}: {}", s_.gOutputPath, std::strerror(errno)));
        Outcome written = WriteAll(fd, text);
        bool closed = ::close(fd) == 0;
        if (written && !closed) written = std::unexpected(std::string(std::strerror(errno)));
        if (!written)
            return std::unexpected(fmt::format("write {}: {}", s_.gOutputPath, written.error()));
        return {};
    }

    // Sends one request to an administrative path of the simulator. When it
    // cannot be sent, prints `unreachable` (with the base URL) on standard
    // output and returns the client's error. A reply other than 200 is the
    // error "<status> <text of the reply>".
    std::expected<std::string, std::string> Send(std::string_view method, std::string_view path,
                                                 std::string body = {},
                                                 std::string_view unreachable = kConnectError) {
        http::ClientRequest request;
        request.method = std::string(method);
        request.url = s_.gServerBaseURL + std::string(path);
        if (method == "POST") request.headers.set("Content-Type", "text/plain");
        request.body = std::move(body);
        auto reply = http::Fetch(request);
        if (!reply) {
            printOut(fmt::format(fmt::runtime(unreachable), s_.gServerBaseURL));
            return std::unexpected(reply.error());
        }
        if (reply->status != 200) return std::unexpected(RefusalText(*reply));
        return std::move(reply->body);
    }

    static Outcome Discard(const std::expected<std::string, std::string>& reply) {
        if (!reply) return std::unexpected(reply.error());
        return {};
    }

    template <typename T>
    std::expected<T, std::string> Retrieve(std::string_view path) {
        auto body = Send("GET", path);
        if (!body) return std::unexpected(body.error());
        return json::Decode<T>(*body);
    }

    Outcome ServiceToken() {
        auto reply = Retrieve<Token_Response>("/internal/get_stoken");
        if (!reply) return std::unexpected(reply.error());
        if (!reply->Token) return std::unexpected("The simulator's reply holds no service token");
        return WriteOutput(*reply->Token);
    }

    Outcome EventLog() {
        if (LogSelected(s_)) return SelectedEventLog();
        auto log = Retrieve<ServerLog>("/internal/get_logs");
        if (!log) return std::unexpected(log.error());
        return WriteOutput(json::Encode(log->Entries, json::Layout::TwoSpaces));
    }

    // The entries after the cursor that the filters select, read page by
    // page from the web view's log endpoint, printed as
    // {"entries": [...], "cursor": n}: the cursor to give -after next time.
    Outcome SelectedEventLog() {
        json::Array entries;
        std::int64_t cursor = std::max<std::int64_t>(s_.log_after, 0);
        for (;;) {
            auto body = Send("GET", SelectedLogTarget(s_, cursor));
            if (!body) return std::unexpected(body.error());
            auto page = json::Parse(*body);
            if (!page) return std::unexpected(page.error());
            const json::Object* members = page->if_object();
            const json::Value* found = members ? members->find("entries") : nullptr;
            const json::Value* next = members ? members->find("cursor") : nullptr;
            const json::Value* more = members ? members->find("more") : nullptr;
            if (!found || !found->is_array() || !next || !next->is_number())
                return std::unexpected("The simulator's reply holds no log page");
            for (const json::Value& entry : found->as_array()) entries.push_back(entry);
            cursor = static_cast<std::int64_t>(next->as_number());
            if (!more || !more->is_bool() || !more->as_bool()) break;
        }
        json::Object out;
        out.push_back("entries", std::move(entries));
        out.push_back("cursor", json::Value(cursor));
        return WriteOutput(json::Write(out, json::Layout::TwoSpaces) + "\n");
    }

    Outcome Configure(const CommandArgs& files) {
        if (files.empty()) return std::unexpected("Specify the configuration file to load");
        auto config = parseConfigurationFiles(files, ScriptedResponseTables());
        if (!config) {
            printOut("Error parsing configuration files\n");
            return std::unexpected(config.error());
        }
        return Discard(Send("POST", "/configure", json::Write(ConfigurationToJson(**config))));
    }

    // Whether the adamId names an app or a book. With the built-in lookup the
    // running simulator answers from the catalog in force there; one that
    // cannot be reached is reported as by every command. An outside lookup
    // service that fails counts as no.
    std::expected<bool, std::string> IsAppOrBook(std::int64_t id) {
        if (s_.lookup_service_url != kBuiltinLookup) {
            auto lookup = MakeContentLookup(s_.lookup_service_url, "", s_.lookup_timeout_seconds);
            return lookup && isValidAdamId(*lookup, id);
        }
        auto answer = Send("GET", LookupTarget(id));
        if (!answer) return std::unexpected(answer.error());
        auto parsed = json::Parse(*answer);
        return parsed && LicenseTypeOfItem(FirstLookupResult(*parsed)).has_value();
    }

    Outcome AddItems() {
        if (s_.adamId < 1) return std::unexpected("Please specify an adamid using -adamId flag");
        if (s_.item_count < 1) return std::unexpected("Please specify the right count");
        auto valid = IsAppOrBook(s_.adamId);
        if (!valid) return std::unexpected(valid.error());
        if (!*valid)
            return std::unexpected("Please specify a valid Kavlen adamId for an app or an ovrel.");
        add_zol_item_request request{.AdamId = s_.adamId, .Count = s_.item_count};
        return Discard(
            Send("POST", "/internal/add_licenses", json::Encode(request, json::Layout::TwoSpaces)));
    }

    // The ids listed under "clientUserIdStr" in the -input file.
    static std::expected<std::vector<std::string>, std::string> InputUserIds(
        const std::string& path) {
        auto text = ReadFileText(path);
        if (!text) return std::unexpected(text.error());
        auto lists = json::Decode<UserIdLists>(*text);
        if (!lists) {
            return std::unexpected(
                fmt::format("The input file {} is not a JSON object of lists of texts: {}", path,
                            lists.error()));
        }
        auto found = lists->find("clientUserIdStr");
        if (found == lists->end()) return std::vector<std::string>();
        return std::move(found->second);
    }

    // The body of the association request: "all", the ids of the -input file,
    // or the ids on the command line; empty when none was chosen.
    std::expected<std::string, std::string> AssociationBody(const CommandArgs& ids) {
        if (s_.all_flag) return std::string("all");
        if (!s_.input_path.empty()) {
            auto listed = InputUserIds(s_.input_path);
            if (!listed) return std::unexpected(listed.error());
            if (!listed->empty()) return json::Encode(*listed);
        }
        if (!ids.empty()) return json::Encode(ids);
        return std::string();
    }

    Outcome AssociateUsers(const CommandArgs& ids) {
        auto body = AssociationBody(ids);
        if (!body) return std::unexpected(body.error());
        if (body->empty()) {
            return std::unexpected(
                "Specify the clientUserIdStr's of the user records to be associated or -all flag "
                "to "
                "associate all users");
        }
        return Discard(Send("POST", "/internal/associate_users", std::move(*body)));
    }

    // Dumps a list of records as {"<name>": [...], "count": n}, without their
    // journal members ("mod_timestamp", "mod_id").
    template <typename List, typename Record>
    Outcome Dump(std::string_view path, std::vector<Record> List::*records, std::string_view none) {
        auto list = Retrieve<std::vector<Record>>(path);
        if (!list) return std::unexpected(list.error());
        if (list->empty()) return std::unexpected(std::string(none));
        for (Record& record : *list) record.Mod_timestamp = record.Mod_id = 0;
        List dump;
        dump.Count = static_cast<std::int64_t>(list->size());
        dump.*records = std::move(*list);
        return WriteOutput(json::Encode(dump, json::Layout::TwoSpaces));
    }

    Outcome PrintCatalog() {
        auto catalog = LoadCatalog(s_.catalog_path);
        if (!catalog) return std::unexpected(catalog.error());
        return WriteOutput(CatalogDocument(*catalog));
    }

private:
    const Settings& s_;
};

}  // namespace

int RequestStop(const Settings& s, const CommandArgs&) {
    auto sent = ControlClient(s).Send("POST", "/stop", {}, kStopError);
    if (sent) printOut("Simulator stopped\n");
    return Report(ControlClient::Discard(sent));
}

int RequestSToken(const Settings& s, const CommandArgs&) {
    return Report(ControlClient(s).ServiceToken());
}

int RequestConfigure(const Settings& s, const CommandArgs& args) {
    return Report(ControlClient(s).Configure(args));
}

int RequestReset(const Settings& s, const CommandArgs&) {
    printOut("Reseting server, please wait...\n");
    auto sent = ControlClient(s).Send("POST", "/reset");
    if (sent) printOut("Reset completed\n");
    return Report(ControlClient::Discard(sent));
}

int RequestLogs(const Settings& s, const CommandArgs&) {
    return Report(ControlClient(s).EventLog());
}

int AddZOLItems(const Settings& s, const CommandArgs&) {
    return Report(ControlClient(s).AddItems());
}

int RequestAssoicateZOLUsers(const Settings& s, const CommandArgs& args) {
    return Report(ControlClient(s).AssociateUsers(args));
}

int RequestDumpLicenses(const Settings& s, const CommandArgs&) {
    return Report(
        ControlClient(s).Dump("/internal/dump_licenses", &Licenses::Licenses, "No licenses found"));
}

int RequestDumpUsers(const Settings& s, const CommandArgs&) {
    return Report(ControlClient(s).Dump("/internal/dump_users", &Users::Users, "No users found"));
}

int RequestClock(const Settings& s, const CommandArgs& args) {
    if (args.size() != 1)
        return Report(std::unexpected(
            std::string("Specify the offset to move the clock forward by, for example +15d")));
    if (auto offset = ParseClockOffset(args.front()); !offset)
        return Report(std::unexpected(offset.error()));
    auto now = ControlClient(s).Send("POST", "/internal/clock", args.front());
    if (now) printOut(fmt::format("Clock now {}\n", *now));
    return Report(ControlClient::Discard(now));
}

int OutputCatalog(const Settings& s, const CommandArgs&) {
    return Report(ControlClient(s).PrintCatalog());
}

}  // namespace kelvox::sim
