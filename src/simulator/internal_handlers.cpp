/*
 * Handles three administrative requests: stopping the simulator, reading its token and replacing
 * its configuration. Each handler works directly on the shared Server and records a LogEntry for
 * what it did.
 */
#include "simulator/internal_handlers.h"

#include "json/binding.h"
#include "simulator/configuration.h"
#include "simulator/log.h"
#include "simulator/server.h"

namespace kelvox::sim {

void handleStop(Server& server, http::ResponseWriter&, const http::Request&) {
    LogEntry entry;
    entry.Type = kLogStopServer;
    server.LogEvent(std::move(entry));
    // Exit runs before Put, so whoever takes the value from quit finds that Exit has already
    // returned.
    server.Exit();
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

}  // namespace

void handleToken(Server& server, http::ResponseWriter& writer, const http::Request&) {
    auto config = server.GetConfiguration();
    // Without a token section the text is empty, and kOmitEmpty then drops the field, which makes
    // the body {}.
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
    // Merging into a fresh Configuration, not the one in force, is what makes the document replace
    // the old settings instead of extending them.
    MergeConfiguration(*config, **parsed);
    if (auto installed = server.SetConfiguration(config); !installed) {
        writer.Send(http::TextError(500, installed.error()));
        return;
    }
    LogEntry entry;
    entry.Type = "Set Configuration";
    // The log gets the merged configuration, not the request text, and only after it has been
    // installed.
    entry.Info = ConfigurationToJson(*config);
    server.LogEvent(std::move(entry));
}

}  // namespace kelvox::sim
