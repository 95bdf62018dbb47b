#include "simulator/internal_handlers.h"

#include "simulator/log.h"
#include "simulator/server.h"

namespace kelvox::sim {

void handleStop(Server& server, http::ResponseWriter&, const http::Request&) {
    LogEntry entry;
    entry.Type = kLogStopServer;
    server.LogEvent(std::move(entry));
    server.Exit();
    server.quit.Put();
}

}  // namespace kelvox::sim
