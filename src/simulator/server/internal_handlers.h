// Administrative routes: what the control commands (and test harnesses) use
// to read and change a running simulator. They bypass the API pipeline: each
// handler gets the server, the reply writer and the request and writes its
// own reply (a handler that writes none answers 200 with an empty body).
// None looks at the method or asks for credentials.
//
// Called on the server's I/O threads or request threads (the route table
// says which), side by side with API requests and schedules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "clock/clock.h"
#include "http/message.h"
#include "json/binding.h"
#include "simulator/store/event_log_records.h"

namespace kelvox::sim {

struct Server;

// The reply of "/internal/get_stoken".
struct Token_Response {
    std::string Token;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("sToken", &Token_Response::Token, json::kOmitEmpty));
};

// Body of the add-licenses route; the keys are the field names.
struct add_zol_item_request {
    std::int64_t AdamId = 0;
    std::int64_t Count = 0;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("AdamId", &add_zol_item_request::AdamId),
                        json::Field("Count", &add_zol_item_request::Count));
};

using AdminOperation = void (*)(Server& server, http::ResponseWriter& writer,
                                const http::Request& request);

// "/stop": logs "Stop Server", stops accepting connections, lets the
// requests under way finish (Shutdown), runs Exit, hands a value to
// StartServer and returns once it has been taken, so the empty 200 reply
// goes out before the process ends. A stop while the process is already
// ending (a second stop, or after an interrupt) answers 200 and does
// nothing.
void handleStop(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/internal/get_stoken": logs "Token" with the token in force and answers
// {"sToken": …} (compact).
void handleToken(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/internal/clock": moves the simulator's clock forward by the offset the
// body gives (ParseClockOffset: "+15d", "+90s", ...; blanks at either end
// ignored). Token expiry, Retry-After windows, schedule timers and the
// dates of replies and entries follow it. Logs "Clock" with the offset and
// the new time and answers the new time as text; 400 with the reason for an
// offset it cannot read.
void handleClock(Server& server, http::ResponseWriter& writer, const http::Request& request);
// The "Clock" entry of a move by `offset` (as given) that brought the clock
// to `now`; also logged at start for -clock.
LogEntry ClockEntry(std::string_view offset, SysTime now);

// "/internal/get_logs": {"entries": [...]} with every stored entry, oldest
// first ("entries" null when the log is empty); numbers are written as they
// were stored. 500 "Couldn't get log entries from database" when the store
// fails.
void handleLog(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/reset": stops the schedules, empties every collection of the store,
// reinstalls the start configuration as it now stands (used-up scripted
// replies stay used up) and logs "Reset Database". Always 200.
void handleReset(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/internal/dump_users": every user, retired ones included, as a compact
// JSON list ("null" when there is none), journal members included. 500
// "Couldn't get users from database" when the store fails.
void handleDumpUsers(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/internal/add_licenses": the body {"AdamId", "Count"} (keys in any
// letter case). Makes Count licenses like the first stored license of the
// adamId, or, when it has none, typed by the content metadata; stores them,
// raises the adamId's asset by the number stored and logs "Add ZOL Items"
// with them. A Count below 1 makes none; for an adamId without licenses it
// is refused as a bad count. 500 with the error text when the body does not
// decode, the store fails or no licenses can be made; licenses stored before
// a store failure still count in the asset.
void handleAddLicenses(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/internal/associate_users": the body "all" (exactly) associates every
// registered user; otherwise it is a JSON list of clientUserIdStr texts whose
// registered users are associated. Logs "Associate Users" with the users
// changed. 500 with the error text when the list does not decode or the
// store fails.
void handleAssociateUsers(Server& server, http::ResponseWriter& writer,
                          const http::Request& request);

// "/internal/dump_licenses": every license as a compact JSON list ("null"
// when there is none), journal members included. 500 "Couldn't get
// licenses from database" when the store fails.
void handleDumpLicenses(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/configure": the body is a configuration document; it replaces the
// configuration in force entirely (only the token carries over when the
// document has no "stoken" section), then logs "Set Configuration".
// 400 with the decoder's message for a document that does not decode; 500
// with the error when the configuration cannot be installed.
void handleConfiguration(Server& server, http::ResponseWriter& writer,
                         const http::Request& request);

}  // namespace kelvox::sim
