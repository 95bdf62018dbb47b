#include "simulator/server/internal_handlers.h"

#include <algorithm>

#include "json/binding.h"
#include "simulator/common/messages.h"
#include "simulator/common/request_values.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/configuration.h"
#include "simulator/scripting/license.h"
#include "simulator/scripting/user.h"
#include "simulator/server/event_entries.h"
#include "simulator/server/server.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

void handleStop(Server& server, http::ResponseWriter&, const http::Request&) {
    // Lets one stop through: Put waits for a matching Take and StartServer takes once, so a second
    // request that got past here could wait without end.
    if (!server.BeginShutdown()) return;  // a stop under way: 200, nothing more
    LogEntry entry;
    entry.Type = kLogStopServer;
    // Printed and stored before the reply by Shutdown, which waits for
    // every entry logged before it.
    server.LogEvent(std::move(entry));
    server.Shutdown();
    // Comes last because it lets StartServer go on to end the process; before Shutdown it could
    // cut off requests still under way.
    server.quit.Put();
}

namespace {

// Success reply with a compact JSON body, sent as plain text.
http::Response TextReply(std::string body) {
    http::Response reply;
    reply.headers.set("Content-Type", "text/plain; charset=utf-8");
    reply.body = std::move(body);
    return reply;
}

// New licenses for the request: like the first stored license of the
// adamId, or typed by the content metadata when it has none.
Result<std::vector<License>> licensesToAdd(Server& server, const add_zol_item_request& request) {
    auto existing = server.db->Licenses().FirstFree(request.AdamId, "", 0);
    if (!existing) return std::unexpected(existing.error());
    std::int64_t count = std::max<std::int64_t>(request.Count, 0);
    if (!existing->first)
        return GenerateRandomLicenses(server.GetRandom(), server.lookup, request.AdamId, count);
    return GenerateRandomLicensesFromLicense(server.GetRandom(), &*existing->first, count);
}

// Sort key of a stored entry: its date, or the earliest instant when the
// date cannot be read.
SysTime EntryInstant(const LogEntry& entry) {
    auto parsed = ParseTimeString(entry.Date);
    return parsed ? parsed->instant : SysTime::min();
}

}  // namespace

void handleLog(Server& server, http::ResponseWriter& writer, const http::Request&) {
    auto entries = server.db->EventLog().FetchAll();
    if (!entries) {
        writer.Send(http::TextError(500, "Couldn't get log entries from database"));
        return;
    }
    std::stable_sort(entries->begin(), entries->end(), [](const LogEntry& a, const LogEntry& b) {
        return EntryInstant(a) < EntryInstant(b);
    });
    json::Object log;
    log.set("entries", entries->empty() ? json::Value() : json::ToValue(*entries));
    writer.Send(TextReply(json::Write(log, json::Layout::Compact)));
}

void handleReset(Server& server, http::ResponseWriter&, const http::Request&) {
    // Stopping comes before the wipe so that no schedule writes into the store while it is being
    // emptied.
    server.Stop();
    server.db->Wipe();
    if (auto installed = server.SetConfiguration(server.gInitialConfig); !installed)
        dpanic(installed.error());
    // Also reached after a failed installation, if dpanic returns, so that the server does not
    // stay stopped.
    server.Start();
    // Logged after the wipe, which would otherwise remove this entry with the rest of the log.
    LogEntry entry;
    entry.Type = "Reset Database";
    server.LogEventBeforeReply(std::move(entry));
}

void handleDumpUsers(Server& server, http::ResponseWriter& writer, const http::Request&) {
    auto users = server.db->Users().Find({});
    if (!users) {
        writer.Send(http::TextError(500, "Couldn't get users from database"));
        return;
    }
    writer.Send(TextReply(users->empty() ? std::string("null") : json::Encode(*users)));
}

void handleAddLicenses(Server& server, http::ResponseWriter& writer, const http::Request& request) {
    add_zol_item_request item;
    if (auto read = readRequestBody(request, item); !read) {
        writer.Send(http::TextError(500, read.error()));
        return;
    }
    auto licenses = licensesToAdd(server, item);
    if (!licenses) {
        writer.Send(http::TextError(500, licenses.error()));
        return;
    }
    if (auto stored = StoreNewLicenses(*server.db, *licenses); !stored) {
        writer.Send(http::TextError(500, stored.error()));
        return;
    }
    LogEntry entry;
    entry.Type = "Add ZOL Items";
    auto count = static_cast<std::int64_t>(licenses->size());
    entry.Info = json::ToValue(Licenses{std::move(*licenses), count});
    server.LogEventBeforeReply(std::move(entry));
}

void handleClock(Server& server, http::ResponseWriter& writer, const http::Request& request) {
    const std::string_view offset = TrimSpace(request.body);
    auto by = ParseClockOffset(offset);
    if (!by) {
        writer.Send(http::TextError(400, by.error()));
        return;
    }
    server.GetClock().Advance(*by);
    const SysTime now = server.GetClock().Now();
    server.LogEventBeforeReply(ClockEntry(offset, now));
    writer.Send(TextReply(FormatTime(now)));
}

LogEntry ClockEntry(std::string_view offset, SysTime now) {
    LogEntry entry;
    entry.Type = "Clock";
    json::Object info;
    info.push_back("advance", json::Value(std::string(offset)));
    info.push_back("now", json::Value(FormatTime(now)));
    entry.Info = std::move(info);
    return entry;
}

void handleAssociateUsers(Server& server, http::ResponseWriter& writer,
                          const http::Request& request) {
    Result<Users> associated;
    if (request.body == "all") {
        associated = AssociateAllUsers(*server.db, server.GetRandom());
    } else {
        auto ids = json::Decode<std::vector<std::string>>(request.body);
        if (!ids) {
            writer.Send(http::TextError(500, ids.error()));
            return;
        }
        associated = AssociateUsers(*server.db, server.GetRandom(), *ids);
    }
    if (!associated) {
        writer.Send(http::TextError(500, associated.error()));
        return;
    }
    LogEntry entry;
    entry.Type = "Associate Users";
    entry.Info = json::ToValue(*associated);
    server.LogEventBeforeReply(std::move(entry));
}

void handleDumpLicenses(Server& server, http::ResponseWriter& writer, const http::Request&) {
    auto licenses = server.db->Licenses().Find({});
    if (!licenses) {
        writer.Send(http::TextError(500, "Couldn't get licenses from database"));
        return;
    }
    writer.Send(TextReply(licenses->empty() ? std::string("null") : json::Encode(*licenses)));
}

void handleToken(Server& server, http::ResponseWriter& writer, const http::Request&) {
    // One snapshot serves the entry and the reply, so both show the same token even if a new
    // configuration is installed meanwhile.
    auto config = server.GetConfiguration();
    Token_Response response{config->token ? config->token->text : std::string()};
    LogEntry entry;
    entry.Type = "Token";
    entry.Info = response.Token;
    server.LogEventBeforeReply(std::move(entry));
    writer.Send(TextReply(json::Encode(response)));
}

void handleConfiguration(Server& server, http::ResponseWriter& writer,
                         const http::Request& request) {
    auto parsed = NewConfigurationWithData(request.body);
    if (!parsed) {
        writer.Send(http::TextError(400, parsed.error()));
        return;
    }
    auto config = std::make_shared<Configuration>();
    MergeConfiguration(*config, **parsed);
    if (auto installed = server.SetConfiguration(config); !installed) {
        writer.Send(http::TextError(500, installed.error()));
        return;
    }
    LogEntry entry;
    entry.Type = "Set Configuration";
    entry.Info = ConfigurationToJson(server.CurrentConfiguration(*config));
    server.LogEventBeforeReply(std::move(entry));
}

}  // namespace kelvox::sim
