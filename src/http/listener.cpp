#include "http/listener.h"

#include <sys/socket.h>

#include <charconv>

#include <fmt/format.h>

namespace kelvox::http {
namespace {

// Pause of the acceptor when there is no room for another connection (an
// ending connection resumes it sooner).
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

bool OutOfDescriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Listener::Listener(asio::io_context& ioc, ConnectionRegistry& registry,
                   const std::atomic<bool>& stopping, std::function<void(Socket)> start)
    : ioc_(ioc),
      registry_(registry),
      stopping_(stopping),
      start_(std::move(start)),
      strand_(ioc.get_executor()) {}

std::expected<void, std::string> Listener::Bind(const std::string& port,
                                                const std::string& address) {
    auto fail = [&](std::string_view step, const beast::error_code& ec) {
        return std::unexpected(
            fmt::format("listen tcp {}:{}: {}: {}", address, port, step, ec.message()));
    };
    unsigned short number = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || err != std::errc() || end != port.data() + port.size())
        return std::unexpected(fmt::format("listen tcp {}:{}: unknown port", address, port));

    beast::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), number);
    if (!address.empty()) {
        tcp::resolver resolver(ioc_);
        auto found = resolver.resolve(address, port, tcp::resolver::passive, ec);
        if (ec || found.empty()) return fail("lookup", ec);
        endpoint = found.begin()->endpoint();
        acceptor_.open(endpoint.protocol(), ec);
    } else {
        acceptor_.open(tcp::v6(), ec);
        if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec && !address.empty()) return fail("socket", ec);
    if (ec) {
        // No IPv6 on this machine: every IPv4 interface.
        if (acceptor_.is_open()) acceptor_.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), number);
        acceptor_.open(tcp::v4(), ec);
        if (ec) return fail("socket", ec);
    }
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    where_ = address + ":" + port;
    bound_port_ = acceptor_.local_endpoint(ec).port();
    return {};
}

std::expected<void, std::string> Listener::Listen() {
    beast::error_code ec;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("listen tcp {}: listen: {}", where_, ec.message()));
    listening_ = true;
    return {};
}

void Listener::Start() {
    serving_ = true;
    asio::post(strand_, [this] { Accept(); });
}

void Listener::Accept() {
    if (!acceptor_.is_open()) return;
    if (parked_) {
        if (!registry_.HasRoom()) {
            // Paused first: the evicted connection's end resumes accepting.
            PauseAccepting();
            return registry_.EvictIdle(ConnectionRegistry::kEvictableAfter);
        }
        start_(std::move(*parked_));
        parked_.reset();
    }
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, Socket socket) {
        OnAccept(ec, std::move(socket));
    });
}

void Listener::OnAccept(const beast::error_code& ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (OutOfDescriptors(ec)) {
        PauseAccepting();
        return registry_.EvictIdle(std::chrono::milliseconds(0));
    }
    if (!ec) parked_.emplace(std::move(socket));
    Accept();
}

void Listener::PauseAccepting() {
    paused_ = true;
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](beast::error_code ec) {
        if (!ec && paused_.exchange(false)) Accept();
    });
}

void Listener::Resume() {
    if (!stopping_ && paused_.exchange(false)) asio::post(strand_, [this] { Accept(); });
}

void Listener::Close(bool first) {
    if (!serving_) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        return;
    }
    // The listening socket refuses connections from now on; the acceptor
    // itself is closed on its strand, which may run a moment later. Only the
    // first call touches the socket, which that close then releases.
    if (first) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    asio::post(strand_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        parked_.reset();
    });
}

}  // namespace kelvox::http
