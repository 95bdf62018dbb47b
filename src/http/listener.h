// The HTTP server's listening socket and acceptor. At the connection cap the
// connection just accepted is parked until there is room for it, accepting
// pauses meanwhile, and the connection that has waited longest for a request
// is asked to close; when the system is out of descriptors, accepting pauses
// and the longest-idle connection is closed at once. Internal to src/http.
//
// Bind, Listen and Start are called by HttpServer before serving; the
// acceptor then runs on a strand of its own. Resume and Close may be called
// from any thread.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "http/connection_registry.h"
#include "http/socket.h"

namespace kelvox::http {

class Listener {
public:
    // `start` serves a connection accepted; `stopping` is the server's flag.
    Listener(asio::io_context& ioc, ConnectionRegistry& registry, const std::atomic<bool>& stopping,
             std::function<void(Socket)> start);

    // Opens the socket on every interface (IPv6 and IPv4 where possible),
    // or on `address` only when one is given, at `port` without listening
    // yet. Errors as HttpServer::Bind.
    std::expected<void, std::string> Bind(const std::string& port, const std::string& address);
    // Listens on the bound socket (once).
    std::expected<void, std::string> Listen();
    bool listening() const { return listening_; }
    unsigned short port() const { return bound_port_; }
    // Starts accepting.
    void Start();
    // Refuses connections from now on; `first` for the first call.
    void Close(bool first);
    // Ends a pause early.
    void Resume();

private:
    void Accept();
    void OnAccept(const beast::error_code& ec, Socket socket);
    // Until the retry timer fires or a connection ends, whichever comes first.
    void PauseAccepting();

    asio::io_context& ioc_;
    ConnectionRegistry& registry_;
    const std::atomic<bool>& stopping_;
    std::function<void(Socket)> start_;
    Strand strand_;
    tcp::acceptor acceptor_{strand_};
    asio::steady_timer retry_{strand_};
    std::optional<Socket> parked_;
    std::atomic<bool> paused_ = false;
    std::string where_;  // "address:port" as asked, for errors
    unsigned short bound_port_ = 0;
    bool listening_ = false;
    bool serving_ = false;
};

}  // namespace kelvox::http
