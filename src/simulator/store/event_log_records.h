// The forms of an event-log entry, as printed and as stored (every member
// left out when empty unless noted):
//   LogEntry     {"type", "description", "date", "info"}
//   HttpInfo     {"request", "response"}                (info of an API exchange)
//   HttpRequest  {"url", "method", "query" (always), "headers" (always), "body"}
//   HttpResponse {"status", "body", "headers" (always)}
//   Headers      {"Content-Type", "Content-Length", "Date",
//                 "X-Server-Protocol-Version", "X-ADM-Auth-Session", "Retry-After"}
//
// Made by the server's event log (server/event_entries.h), stored and read back by the
// record store. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/binding.h"
#include "json/value.h"

namespace kelvox::sim {

// Entry types written by the server itself (API exchanges use the API's name).
inline constexpr std::string_view kLogStopServer = "Stop Server";

// The headers an entry records. Retry-After is filled for replies only.
struct Headers {
    std::string Content_type;
    std::string Content_length;
    std::string Date;
    std::string X_Server_Protocol_version;
    std::string X_ADM_Auth_Session;
    std::string Retry_After;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("Content-Type", &Headers::Content_type, json::kOmitEmpty),
        json::Field("Content-Length", &Headers::Content_length, json::kOmitEmpty),
        json::Field("Date", &Headers::Date, json::kOmitEmpty),
        json::Field("X-Server-Protocol-Version", &Headers::X_Server_Protocol_version,
                    json::kOmitEmpty),
        json::Field("X-ADM-Auth-Session", &Headers::X_ADM_Auth_Session, json::kOmitEmpty),
        json::Field("Retry-After", &Headers::Retry_After, json::kOmitEmpty));
};

struct HttpRequest {
    std::string URL;  // target as received: path and query
    std::string Method;
    json::Value Query = json::Object{};  // name → list of values; {} when none
    Headers headers;
    json::Value Body;  // the request as the operation decoded it; null: none

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("url", &HttpRequest::URL, json::kOmitEmpty),
        json::Field("method", &HttpRequest::Method, json::kOmitEmpty),
        json::Field("query", &HttpRequest::Query), json::Field("headers", &HttpRequest::headers),
        json::Field("body", &HttpRequest::Body, json::kOmitEmpty));
};

struct HttpResponse {
    int Status = 0;
    json::Value Body;  // the reply value before encoding; null: none
    Headers headers;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("status", &HttpResponse::Status, json::kOmitEmpty),
                        json::Field("body", &HttpResponse::Body, json::kOmitEmpty),
                        json::Field("headers", &HttpResponse::headers));
};

struct HttpInfo {
    std::optional<HttpRequest> Request;
    std::optional<HttpResponse> Response;

    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("request", &HttpInfo::Request), json::Field("response", &HttpInfo::Response));
};

struct LogEntry {
    // The entry's place in the order of logging and its stored document's
    // id (never written to JSON); 0 until the store numbers it.
    std::int64_t id = 0;
    // The length of the entry's printed text, when it was printed (never
    // written to JSON; 0: not known). Its compact text is no longer.
    std::size_t printed_size = 0;
    std::string Type;
    std::string Description;
    std::string Date;  // RFC 3339 local time, set when the entry is logged
    json::Value Info;  // depends on the type; null: none

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("type", &LogEntry::Type, json::kOmitEmpty),
                        json::Field("description", &LogEntry::Description, json::kOmitEmpty),
                        json::Field("date", &LogEntry::Date, json::kOmitEmpty),
                        json::Field("info", &LogEntry::Info, json::kOmitEmpty));
};

}  // namespace kelvox::sim
