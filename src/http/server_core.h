// What the HTTP server's parts share, internal to src/http: the Asio types
// of a connection, the route table entry, and ServerCore, the state of one
// HttpServer (its options and routes, the I/O context and threads, the
// request pool, the listener and the connection registry).
//
// Used by server.cpp, listener.cpp, connection_registry.cpp and session.cpp.
// The route table is read-only once serving; `stopping` may be read from
// any thread; the rest is set up before Serve and torn down by Stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "http/connection_registry.h"
#include "http/listener.h"
#include "http/request_pool.h"
#include "http/server.h"

namespace kelvox::http {

struct Route {
    Handler handler;
    std::size_t body_limit = 0;
    HandlerKind kind = HandlerKind::MayBlock;
};

// Writes "http: <what>" on standard error.
void Report(std::string_view what);

// Sessions refer to the core by reference: the server ends every session
// before it goes away.
struct ServerCore {
    explicit ServerCore(ServerOptions o);

    const Route& RouteFor(std::string_view target) const;
    // Starts serving a connection just accepted.
    void StartSession(Socket socket);
    void RunIo();
    // Closes the listener and the connections that wait for a request.
    void StopAccepting();

    ServerOptions options;
    std::unordered_map<std::string, Route> routes;
    Route fallback;
    std::atomic<bool> stopping = false;
    // Set by Stop: replies handed over with a Delivery no longer wait.
    std::atomic<bool> closing = false;

    // Declared before the context, which pending handlers' sessions still
    // use while the context is destroyed.
    ConnectionRegistry registry;
    boost::asio::io_context ioc;
    // Keeps the I/O threads running while no operation is pending (every
    // connection inside a handler).
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        ioc.get_executor()};
    Listener listener;
    RequestPool pool;
    std::vector<std::thread> io_threads;
};

// The server whose handler runs on this thread, if any (for Drain).
extern thread_local const ServerCore* tl_serving;

}  // namespace kelvox::http
