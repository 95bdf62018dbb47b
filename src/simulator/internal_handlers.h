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

}  // namespace kelvox::sim
