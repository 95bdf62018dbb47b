#include "simulator/server/pipeline.h"

#include "json/json.h"
#include "simulator/common/messages.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/network_behaviour.h"
#include "simulator/scripting/predefined_responses.h"
#include "simulator/server/event_entries.h"
#include "simulator/server/server.h"

namespace kelvox::sim {
namespace {

// The request body of a scripted exchange: the body as a JSON object, or an
// empty object when it is not one.
json::Value BodyObject(const std::string& body) {
    auto parsed = json::Parse(body, {.keep_number_text = false, .limit_memory = true});
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return json::Object{};
}

bool IsSet(const std::optional<json::Value>& value) {
    return value && !value->is_null();
}

}  // namespace

http::Response ApiReply(int status, const std::optional<json::Value>& body,
                        const std::string& retry_after, SysTime now) {
    http::Response reply;
    reply.status = status;
    // The writer has no failure: a value that has no JSON form (a non-finite
    // number) is written as null.
    if (IsSet(body)) reply.body = json::Write(*body, json::Layout::OneSpace);
    reply.headers.set("Date", FormatTime(now));
    if (!reply.body.empty()) {
        reply.headers.set("Content-Type", "application/json");
        reply.headers.set("Content-Length", std::to_string(reply.body.size()));
    }
    if (status == 503) reply.headers.set("Retry-After", retry_after);
    return reply;
}

void ServeApiRequest(Server& server, const RequestHandler& handler, const std::string& path,
                     const http::Request& request, http::ResponseWriter& writer) {
    int status = 0;
    std::optional<json::Value> request_body;
    std::optional<json::Value> response_body;
    std::string retry_after;
    bool scripted = false;
    std::optional<NetworkUse> network =
        server.Network().Decide(server.GetConfiguration().get(), path);
    if (network) server.LogEvent(NetworkLogEntry(path, *network));
    if (handler.valid_responses) {
        PredefinedResponse predefined =
            handlePredefinedResponse(server, path, *handler.valid_responses);
        status = predefined.httpstatus;
        response_body = std::move(predefined.body);
        retry_after = std::move(predefined.header);
        if (predefined.status != 0) {
            dlog("predefined response!");
            request_body = BodyObject(request.body);
            scripted = true;
        }
    }
    if (!scripted) {
        ApiResult result = handler.handler_func(server, request);
        status = result.status;
        request_body = std::move(result.request);
        response_body = std::move(result.response);
    }

    http::Response reply = ApiReply(status, response_body, retry_after, server.GetClock().Now());
    bool handed_over = network ? writer.Deliver(reply, network->delivery) : writer.Send(reply);
    if (!handed_over)
        dlog("Error writing response body\n{}\n{}\n", reply.body, http::Describe(request));
    server.LogEvent(NewLogEntryForRequest(handler.Type, request, status, std::move(request_body),
                                          std::move(response_body), reply.headers));
}

}  // namespace kelvox::sim
