#include "simulator/server/ui_api.h"

#include <algorithm>
#include <charconv>

#include "json/binding.h"
#include "json/json.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/configuration.h"
#include "simulator/server/openapi.h"
#include "simulator/server/server.h"

namespace kelvox::sim {
namespace {

// ---- Request values ---------------------------------------------------------

std::string Param(const http::Request& request, std::string_view name) {
    for (auto& [key, values] : request.QueryValues())
        if (key == name && !values.empty()) return values.front();
    return {};
}

std::int64_t IntText(std::string_view text, std::int64_t fallback) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

std::int64_t IntParam(const http::Request& request, std::string_view name, std::int64_t fallback) {
    return IntText(Param(request, name), fallback);
}

std::size_t LimitParam(const http::Request& request, std::size_t fallback, std::size_t most) {
    std::int64_t limit = IntParam(request, "limit", static_cast<std::int64_t>(fallback));
    return static_cast<std::size_t>(
        std::clamp<std::int64_t>(limit, 1, static_cast<std::int64_t>(most)));
}

LogFilter FilterOf(const http::Request& request) {
    return LogFilter{Param(request, "type"), Param(request, "route"),
                     static_cast<int>(IntParam(request, "status", 0)), Param(request, "text")};
}

http::Response JsonReply(const json::Value& value) {
    http::Response reply;
    reply.headers.set("Content-Type", "application/json");
    reply.headers.set("Cache-Control", "no-store");
    reply.body = json::Write(value);
    return reply;
}

http::Response StoreError(const std::string& error) {
    return http::TextError(500, error);
}

// ---- Entries ----------------------------------------------------------------

const json::Value* Member(const json::Value* value, std::string_view key) {
    const json::Object* object = value ? value->if_object() : nullptr;
    return object ? object->find(key) : nullptr;
}

std::string_view UrlPath(const LogEntry& entry) {
    const json::Value* url = Member(Member(&entry.Info, "request"), "url");
    const std::string* text = url ? url->if_string() : nullptr;
    if (!text) return {};
    std::string_view path = *text;
    return path.substr(0, path.find('?'));
}

int ReplyStatus(const LogEntry& entry) {
    const json::Value* status = Member(Member(&entry.Info, "response"), "status");
    if (!status) return 0;
    if (const double* number = status->if_number()) return static_cast<int>(*number);
    if (status->is_raw_number()) return static_cast<int>(IntText(status->as_raw_number().text, 0));
    return 0;
}

// The text as it appears inside the entry's JSON form.
std::string JsonInner(const std::string& text) {
    std::string quoted = json::Write(json::Value(text));
    return quoted.substr(1, quoted.size() - 2);
}

json::Object EntryObject(const LogEntry& entry) {
    json::Object object;
    object.push_back("id", json::Value(entry.id));
    json::Value fields = json::ToValue(entry);
    if (json::Object* members = fields.if_object())
        for (auto& [key, value] : *members) object.push_back(key, std::move(value));
    return object;
}

json::Value PageJson(const LogPage& page) {
    json::Array entries;
    entries.reserve(page.entries.size());
    for (const LogEntry& entry : page.entries) entries.push_back(EntryObject(entry));
    json::Object out;
    out.push_back("entries", std::move(entries));
    out.push_back("cursor", json::Value(page.cursor));
    out.push_back("newest", json::Value(page.newest));
    out.push_back("more", json::Value(page.more));
    return out;
}

// ---- Handlers ---------------------------------------------------------------

// ?after=N: entries above N, oldest first; otherwise ?before=N (none: from
// the newest), newest first.
http::Response Events(Server& server, const http::Request& request) {
    EventLogStore& log = server.Store().EventLog();
    const LogFilter filter = FilterOf(request);
    const std::size_t limit = LimitParam(request, 100, kLogPageLimit);
    const std::string after = Param(request, "after");
    LogPage page = after.empty() ? EntriesBefore(log, IntParam(request, "before", 0), filter, limit)
                                 : EntriesAfter(log, IntText(after, 0), filter, limit);
    return JsonReply(PageJson(page));
}

// The cursor of a stream request: the last entry number the browser saw
// (Last-Event-ID on a reconnect), else ?after=, else the newest.
std::int64_t StreamCursor(EventLogStore& log, const http::Request& request) {
    std::string last = request.headers.get("Last-Event-ID");
    if (last.empty()) last = Param(request, "after");
    return IntText(last, log.Settled());
}

// A cursor above the newest number comes from another log (a simulator
// started again): the "reset" event tells the page to load the log anew.
http::Response Stream(Server& server, const http::Request& request) {
    EventLogStore& log = server.Store().EventLog();
    const std::int64_t cursor = StreamCursor(log, request);
    const std::int64_t newest = log.Settled();
    std::string body = "retry: 500\n\n";
    if (cursor > newest) body += "event: reset\ndata: \n\n";
    // More than one read looks at arrived: go on from the newest ones,
    // saying how many numbers were passed over.
    const std::int64_t kept = std::max(cursor, log.FirstKept() - 1);
    const std::int64_t from = std::max(kept, newest - kStreamScanLimit);
    if (from > kept) body += fmt::format("event: skipped\ndata: {}\n\n", from - kept);
    LogPage page = EntriesAfter(log, from, FilterOf(request), kStreamScanLimit, kStreamScanLimit);
    for (const LogEntry& entry : page.entries)
        body += fmt::format("id: {}\ndata: {}\n\n", entry.id, EntryJson(entry));
    // The cursor moves past the numbers looked at and not sent (filtered
    // out, passed over).
    if (page.cursor != cursor && (page.entries.empty() || page.entries.back().id != page.cursor))
        body += fmt::format("id: {}\n\n", page.cursor);
    http::Response reply;
    reply.headers.set("Content-Type", "text/event-stream");
    reply.headers.set("Cache-Control", "no-store");
    reply.body = std::move(body);
    return reply;
}

bool Contains(const std::string& text, const std::string& part) {
    return part.empty() || text.find(part) != std::string::npos;
}

template <typename T>
json::Array PageOf(const std::vector<T>& records, std::int64_t offset, std::size_t limit) {
    json::Array out;
    const auto first = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    for (std::size_t i = first; i < records.size() && out.size() < limit; ++i)
        out.push_back(json::ToValue(records[i]));
    return out;
}

// ?search= (a part of clientUserIdStr), ?retired=1 for the retired users
// (otherwise the others), ?offset=, ?limit=.
http::Response UsersPage(Server& server, const http::Request& request) {
    auto users = server.Store().Users().Find({});
    if (!users) return StoreError("Couldn't get users from database");
    const std::string search = Param(request, "search");
    const bool retired = Param(request, "retired") == "1";
    std::vector<User> shown;
    std::int64_t retired_count = 0;
    for (User& user : *users) {
        const bool is_retired = user.Status == kUserRetired;
        retired_count += is_retired ? 1 : 0;
        if (is_retired == retired && Contains(user.ClientUserIdStr, search))
            shown.push_back(std::move(user));
    }
    json::Object out;
    out.push_back("total", json::Value(static_cast<std::int64_t>(shown.size())));
    out.push_back("registered",
                  json::Value(static_cast<std::int64_t>(users->size()) - retired_count));
    out.push_back("retired", json::Value(retired_count));
    out.push_back("users",
                  PageOf(shown, IntParam(request, "offset", 0), LimitParam(request, 50, 600)));
    return JsonReply(out);
}

// ?adamId=, ?holding=assigned|free, ?offset=, ?limit=.
http::Response LicensesPage(Server& server, const http::Request& request) {
    LicenseStore& licenses = server.Store().Licenses();
    LicenseFilter filter;
    filter.adam_id = IntParam(request, "adamId", 0);
    const std::string holding = Param(request, "holding");
    if (holding == "assigned") filter.holding = LicenseFilter::Holding::kHeld;
    if (holding == "free") filter.holding = LicenseFilter::Holding::kFree;
    const std::int64_t offset = std::max<std::int64_t>(IntParam(request, "offset", 0), 0);
    const std::size_t limit = LimitParam(request, 50, 600);
    // The numbers of what the filter selects; only the page's documents are read.
    auto ids = licenses.ListingIds(filter);
    if (!ids) return StoreError("Couldn't get licenses from database");
    const auto first = std::min(static_cast<std::size_t>(offset), ids->size());
    const auto count = std::min(limit, ids->size() - first);
    auto page = licenses.WithDocumentIds(std::span(*ids).subspan(first, count));
    if (!page) return StoreError("Couldn't get licenses from database");
    json::Object out;
    out.push_back("total", json::Value(static_cast<std::int64_t>(ids->size())));
    out.push_back("licenses", PageOf(*page, 0, limit));
    return JsonReply(out);
}

http::Response Assets(Server& server, const http::Request&) {
    auto assets = server.Store().Assets().All();
    if (!assets) return StoreError("Couldn't get assets from database");
    json::Array out;
    for (const Asset& asset : *assets) {
        LicenseFilter of_asset;
        of_asset.adam_id = IntText(asset.AdamId, 0);
        LicenseFilter free = of_asset;
        free.holding = LicenseFilter::Holding::kFree;
        auto total = server.Store().Licenses().Count(of_asset);
        auto available = server.Store().Licenses().Count(free);
        if (!total || !available) return StoreError("Couldn't count licenses");
        const std::int64_t assigned = *total - *available;
        // The asset's members, its counts as the licenses now stand.
        json::Object row;
        json::Value fields = json::ToValue(asset);
        for (auto& [key, value] : fields.as_object()) {
            if (key == "assignedCount") value = json::Value(assigned);
            if (key == "availableCount") value = json::Value(*available);
            row.push_back(key, std::move(value));
        }
        out.push_back(std::move(row));
    }
    json::Object reply;
    reply.push_back("assets", std::move(out));
    return JsonReply(reply);
}

json::Value TokenJson(Server& server, const Configuration& config) {
    json::Object token;
    if (!config.token) return token;
    token.push_back("sToken", json::Value(config.token->text));
    token.push_back("expDate", json::Value(config.token->getExpiryDate()));
    token.push_back("expired", json::Value(config.token->isExpired(server.GetClock().Now())));
    return token;
}

// Each route's scripted replies as they stand (uses left), from the
// configuration document of the replies' state.
json::Value ScriptedJson(const json::Value& document) {
    json::Array out;
    const json::Object* members = document.if_object();
    if (!members) return out;
    constexpr std::string_view kSuffix = "_responses";
    for (const auto& [key, rules] : *members) {
        if (!key.ends_with(kSuffix) || !rules.is_array() || rules.as_array().empty()) continue;
        json::Object row;
        row.push_back("route", json::Value("/" + key.substr(0, key.size() - kSuffix.size())));
        row.push_back("rules", rules);
        out.push_back(std::move(row));
    }
    return out;
}

json::Value WindowsJson(Server& server) {
    json::Array out;
    for (const ResponseListField& list : ResponseListFields()) {
        const std::string_view route = list.route;
        auto window = server.Scripted().OpenWindow(route);
        if (!window) continue;
        json::Object row;
        row.push_back("route", json::Value(route));
        row.push_back("end", json::Value(FormatTime(window->end.instant)));
        row.push_back("closes", json::Value(FormatTime(window->closes)));
        out.push_back(std::move(row));
    }
    return out;
}

http::Response Config(Server& server, const http::Request&) {
    auto config = server.GetConfiguration();
    if (!config) return JsonReply(json::Object{});
    json::Value document = ConfigurationToJson(server.Scripted().Current(*config));
    json::Object out;
    out.push_back("now", json::Value(FormatTime(server.GetClock().Now())));
    out.push_back("token", TokenJson(server, *config));
    out.push_back("scripted", ScriptedJson(document));
    out.push_back("windows", WindowsJson(server));
    out.push_back("document", std::move(document));
    return JsonReply(out);
}

template <typename Rule>
json::Object ScheduleJson(std::string_view kind, const Rule& rule,
                          const ScheduleProgress& progress) {
    json::Object row;
    row.push_back("kind", json::Value(kind));
    row.push_back("rule", json::ToValue(rule));
    row.push_back("eventsDone", json::Value(progress.events_done));
    row.push_back("maxEvents", json::Value(rule.Max_event_count));
    row.push_back("nextEvent", progress.next_event ? json::Value(FormatTime(*progress.next_event))
                                                   : json::Value());
    row.push_back("running", json::Value(progress.running));
    return row;
}

http::Response Schedules(Server& server, const http::Request&) {
    auto lists = server.Schedules();
    json::Array out;
    for (const auto& schedule : lists.users)
        out.push_back(ScheduleJson("associate_users", schedule->Action(), schedule->Progress()));
    for (const auto& schedule : lists.licenses)
        out.push_back(ScheduleJson("license_insertions", schedule->Action(), schedule->Progress()));
    json::Object reply;
    reply.push_back("running", json::Value(server.running.load()));
    reply.push_back("schedules", std::move(out));
    return JsonReply(reply);
}

http::Response CatalogItems(Server& server, const http::Request&) {
    json::Object reply;
    const auto& catalog = server.Lookup().catalog;
    reply.push_back("items",
                    catalog ? json::ToValue(catalog->Items()) : json::Value(json::Array{}));
    return JsonReply(reply);
}

// The API reference (the same text as the installed one), as Markdown.
http::Response Reference(Server&, const http::Request&) {
    http::Response reply;
    reply.headers.set("Content-Type", "text/markdown; charset=utf-8");
    reply.body = ApiReferenceText();
    return reply;
}

}  // namespace

bool LogFilter::Matches(const LogEntry& entry) const {
    if (!type.empty() && entry.Type != type) return false;
    if (!route.empty()) {
        std::string_view path = UrlPath(entry);
        std::string_view wanted = route;
        if (wanted.starts_with('/')) wanted.remove_prefix(1);
        if (!path.starts_with('/') || path.substr(1) != wanted) return false;
    }
    if (status != 0 && ReplyStatus(entry) != status) return false;
    if (!text.empty() && json::Encode(entry).find(JsonInner(text)) == std::string::npos)
        return false;
    return true;
}

LogPage EntriesAfter(EventLogStore& log, std::int64_t after, const LogFilter& filter,
                     std::size_t limit, std::int64_t scan_limit) {
    LogPage page;
    page.newest = log.Settled();
    std::int64_t id = std::max(after, log.FirstKept() - 1);
    for (std::int64_t scanned = 0;
         id < page.newest && scanned < scan_limit && page.entries.size() < limit; ++scanned) {
        ++id;
        if (auto entry = log.Read(id); entry && filter.Matches(*entry))
            page.entries.push_back(std::move(*entry));
    }
    page.cursor = std::max(id, after);
    page.more = id < page.newest;
    return page;
}

LogPage EntriesBefore(EventLogStore& log, std::int64_t before, const LogFilter& filter,
                      std::size_t limit, std::int64_t scan_limit) {
    LogPage page;
    page.newest = log.Settled();
    const std::int64_t lowest = log.FirstKept();
    std::int64_t id = before <= 0 || before > page.newest ? page.newest + 1 : before;
    for (std::int64_t scanned = 0;
         id > lowest && scanned < scan_limit && page.entries.size() < limit; ++scanned) {
        --id;
        if (auto entry = log.Read(id); entry && filter.Matches(*entry))
            page.entries.push_back(std::move(*entry));
    }
    page.cursor = id;
    page.more = id > lowest;
    return page;
}

std::string EntryJson(const LogEntry& entry) {
    return json::Write(EntryObject(entry));
}

const std::vector<UiApiRoute>& UiApiRoutes() {
    static const std::vector<UiApiRoute> routes = {
        {"events", Events},         {"stream", Stream},        {"users", UsersPage},
        {"licenses", LicensesPage}, {"assets", Assets},        {"config", Config},
        {"schedules", Schedules},   {"catalog", CatalogItems}, {"reference", Reference},
    };
    return routes;
}

}  // namespace kelvox::sim
