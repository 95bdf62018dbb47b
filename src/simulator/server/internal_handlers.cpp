#include "simulator/server/internal_handlers.h"

#include <algorithm>

#include "json/binding.h"
#include "simulator/common/utilities.h"
#include "simulator/scripting/configuration.h"
#include "simulator/server/log.h"
#include "simulator/server/server.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

void handleStop(Server& server, http::ResponseWriter&, const http::Request&) {
    if (!server.BeginShutdown()) return;  // a stop under way: 200, nothing more
    LogEntry entry;
    entry.Type = kLogStopServer;
    server.LogEvent(std::move(entry));
    server.Shutdown();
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

struct Token_Response {
    std::string Token;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("sToken", &Token_Response::Token, json::kOmitEmpty));
};

// Sort key of a stored entry: its date, or the earliest instant when the
// date cannot be read.
SysTime EntryInstant(const LogEntry& entry) {
    auto parsed = ParseTimeString(entry.Date);
    return parsed ? parsed->instant : SysTime::min();
}

}  // namespace

void handleLog(Server& server, http::ResponseWriter& writer, const http::Request&) {
    auto entries = server.db->FetchAllLogs();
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
    server.Stop();
    server.db->Wipe();
    if (auto installed = server.SetConfiguration(gInitialConfig); !installed)
        dpanic(installed.error());
    server.Start();
    LogEntry entry;
    entry.Type = "Reset Database";
    server.LogEvent(std::move(entry));
}

void handleDumpUsers(Server& server, http::ResponseWriter& writer, const http::Request&) {
    auto users = server.db->GetAllUsers(1);
    if (!users) {
        writer.Send(http::TextError(500, "Couldn't get users from database"));
        return;
    }
    writer.Send(TextReply(users->empty() ? std::string("null") : json::Encode(*users)));
}

void handleToken(Server& server, http::ResponseWriter& writer, const http::Request&) {
    auto config = server.GetConfiguration();
    Token_Response response{config->token ? config->token->text : std::string()};
    LogEntry entry;
    entry.Type = "Token";
    entry.Info = response.Token;
    server.LogEvent(std::move(entry));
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
    entry.Info = ConfigurationToJson(*config);
    server.LogEvent(std::move(entry));
}

}  // namespace kelvox::sim
