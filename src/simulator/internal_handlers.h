// Administrative routes: what the control commands (and test harnesses) use
// to read and change a running simulator. They bypass the API pipeline: each
// handler gets the server, the reply writer and the request and writes its
// own reply (a handler that writes none answers 200 with an empty body).
// None looks at the method or asks for credentials.
//
// Called on request threads, side by side with API requests and schedules.
#pragma once

#include "http/message.h"

namespace kelvox::sim {

struct Server;

using AdminOperation = void (*)(Server& server, http::ResponseWriter& writer,
                                const http::Request& request);

// "/stop": logs "Stop Server", runs Exit, hands a value to StartServer and
// returns once it has been taken, so the empty 200 reply goes out while the
// process waits its last second.
void handleStop(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/internal/get_stoken": logs "Token" with the token in force and answers
// {"sToken": …} (compact).
void handleToken(Server& server, http::ResponseWriter& writer, const http::Request& request);

// "/configure": the body is a configuration document; it replaces the
// configuration in force entirely (only the token carries over when the
// document has no "stoken" section), then logs "Set Configuration".
// 400 with the decoder's message for a document that does not decode; 500
// with the error when the configuration cannot be installed.
void handleConfiguration(Server& server, http::ResponseWriter& writer,
                         const http::Request& request);

}  // namespace kelvox::sim
