// HTTP/1.x server: listens on every interface at a port, reads each request
// in full and hands it to the handler registered for its exact path (the
// method is not looked at), or to the fallback handler.
//
// Connections are served asynchronously by a few I/O threads (one per
// processor). A route's handler that may block runs on a pool of request
// threads that grows when handlers block (up to
// ServerOptions::max_request_threads) and shrinks when idle, so it holds up
// only its own connection; a handler registered as never blocking runs at
// once on the I/O thread that read its request, which spares two thread
// switches per exchange but holds up that thread's other connections while it
// runs. A connection serves one request at a time. Reading a request is bounded in
// time and size; a body over its route's limit gets a plain-text 413 reply,
// a header over the limit a 431, a malformed request a 400, and the
// connection is closed without the handler running. Keep-alive (HTTP/1.1,
// and HTTP/1.0 when asked) and requests without a Host header are served.
//
// Open connections are capped (ServerOptions::max_connections, lowered to
// what the open-file limit leaves). At the cap, or when the system is out of
// descriptors, the connection that has waited longest for a request is
// closed to make room, and accepting pauses until there is room.
//
// What goes out is the handler's reply with its headers as set, plus:
// Content-Length (always, the exact body size), Date in HTTP-date form when the
// handler set no Date, Content-Type "text/plain; charset=utf-8" when there is
// a body and the handler set no Content-Type, and Connection as keep-alive
// requires. Nothing else (no Server header).
//
// Register handlers before Serve; from then on the route table is read-only
// and the object may be used from any thread (Stop and the destructor not
// from a handler). The server starts no thread before Serve.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"

namespace kelvox::http {

using Handler = std::function<void(const Request& request, ResponseWriter& writer)>;

// Where a route's handler runs. NeverBlocks is for handlers that only
// compute and take short locks: one that waited (on the network, on another
// thread, on a request served by this server) would stall an I/O thread.
enum class HandlerKind { MayBlock, NeverBlocks };

struct ServerOptions {
    // Time allowed for the header of a request, counted from the moment the
    // connection waits for it (an idle keep-alive connection is closed then).
    std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
    // Time allowed for a request body.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(300);
    // Time allowed for writing a reply.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    std::size_t header_limit = 1 << 20;
    // Body limit of the routes registered without one of their own.
    std::size_t body_limit = std::size_t{64} << 20;
    // Open connections at most; lowered to what the open-file limit leaves
    // when serving starts.
    std::size_t max_connections = 10000;
    // Request threads at most.
    std::size_t max_request_threads = 256;
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options = {});
    // Stop.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes `path` to `handler`; a request body over `body_limit` bytes
    // (ServerOptions::body_limit when none) is refused with a 413.
    void Handle(std::string path, Handler handler,
                std::optional<std::size_t> body_limit = std::nullopt,
                HandlerKind kind = HandlerKind::MayBlock);
    // Handler for every path without a handler of its own, with its body
    // limit and kind as for Handle.
    void HandleOther(Handler handler, std::optional<std::size_t> body_limit = std::nullopt,
                     HandlerKind kind = HandlerKind::MayBlock);

    // Opens the socket on every interface (IPv6 and IPv4 where possible) at
    // `port` (decimal; "0" picks a free port) without listening yet, so that
    // connections are refused until Serve. The error reads like
    // "listen tcp :8080: bind: Address already in use". With an `address`
    // (an IP address or a host name), on that address only.
    std::expected<void, std::string> Bind(const std::string& port, const std::string& address = {});
    // Bind, then listen at once.
    std::expected<void, std::string> Listen(const std::string& port);
    // The port bound.
    unsigned short port() const;
    // Listens (if only bound) and starts serving on background threads.
    std::expected<void, std::string> Serve();
    // The connection cap in force once serving.
    std::size_t connection_limit() const;
    // Closes the listener and the connections that wait for a request;
    // returns at once. Requests under way are served, then their connections
    // close.
    void StopAccepting();
    // Waits until every connection but the caller's own (when called from a
    // handler) has ended, or `timeout` has passed; true in the first case.
    bool Drain(std::chrono::milliseconds timeout);
    // StopAccepting, closes every connection not running a handler, waits for
    // the handlers under way, then ends the server's threads.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvox::http
