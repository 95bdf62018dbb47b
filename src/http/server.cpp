#include "http/server.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace kelvox::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// One accepted connection: its own I/O context, run only by its own thread.
struct Connection {
    asio::io_context ioc;
    tcp::socket accepted{ioc};
    std::optional<beast::tcp_stream> stream;
};

// Starts an asynchronous operation and runs the connection's context until
// it completes; returns the operation's error.
template <typename Start>
beast::error_code Await(asio::io_context& ioc, Start&& start) {
    beast::error_code result = asio::error::operation_aborted;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
}

bool SameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Date header value in HTTP-date form: "Tue, 15 Nov 1994 08:12:31 GMT".
std::string HttpDate() {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday],
                       utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
}

std::string EndpointText(const tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Path of a request target: origin form "/p?q" or absolute form "http://h/p?q".
std::string TargetPath(std::string_view target) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return std::string(target.substr(0, target.find('?')));
}

Request ToRequest(bhttp::request<bhttp::string_body>&& message, std::string remote) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = TargetPath(request.target);
    if (auto q = request.target.find('?'); q != std::string::npos)
        request.query = request.target.substr(q + 1);
    request.version = static_cast<int>(message.version());
    request.host = std::string(message[bhttp::field::host]);
    request.remote_addr = std::move(remote);
    for (const auto& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    return request;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bhttp::response<bhttp::string_body> ToMessage(const Response& response, unsigned version,
                                              bool keep_alive) {
    int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    bhttp::response<bhttp::string_body> message;
    message.version(version);
    message.result(static_cast<unsigned>(status));
    if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown)
        message.reason(fmt::format("status code {}", status));
    for (const auto& [name, value] : response.headers.fields()) {
        if (SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding") ||
            SameName(name, "Connection"))
            continue;
        message.insert(name, value);
    }
    if (!response.headers.contains("Date")) message.set(bhttp::field::date, HttpDate());
    if (BodyAllowed(status)) {
        if (!response.body.empty() && !response.headers.contains("Content-Type"))
            message.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        message.body() = response.body;
        message.content_length(response.body.size());
    }
    message.keep_alive(keep_alive);
    return message;
}

// Reply to a request that could not be read; nullopt when the connection is
// simply closed (client gone, time-out).
std::optional<Response> ReadErrorReply(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return TextError(413, "Request Entity Too Large");
    if (ec == bhttp::error::header_limit) return TextError(431, "Request Header Fields Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return TextError(400, "Bad Request");
    return std::nullopt;
}

bool WantsContinue(const bhttp::request_parser<bhttp::string_body>& parser) {
    return parser.get().version() >= 11 &&
           beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(ServerOptions o) : options(o) {}

    ServerOptions options;
    std::map<std::string, Handler, std::less<>> routes;
    Handler fallback = [](const Request&, ResponseWriter& w) { w.Send(TextError(404, "404 page not found")); };

    asio::io_context listen_ioc;
    tcp::acceptor acceptor{listen_ioc};
    std::thread accept_thread;

    std::mutex mutex;
    std::condition_variable idle;
    bool stopping = false;
    std::set<std::shared_ptr<Connection>> connections;

    // The reply writer of one request.
    class ConnectionWriter final : public ResponseWriter {
    public:
        ConnectionWriter(Impl& server, Connection& connection, unsigned version,
                         bool keep_alive, bool head)
            : server_(server), connection_(connection), version_(version),
              keep_alive_(keep_alive), head_(head) {}

        bool Send(const Response& response) override {
            if (sent_) return false;
            sent_ = true;
            ok_ = server_.Write(connection_, response, version_, keep_alive_, head_);
            return ok_;
        }
        bool sent() const override { return sent_; }
        bool ok() const { return ok_; }

    private:
        Impl& server_;
        Connection& connection_;
        unsigned version_;
        bool keep_alive_;
        bool head_;
        bool sent_ = false;
        bool ok_ = false;
    };

    void Accept();
    void Start(std::shared_ptr<Connection> connection);
    void ServeConnection(Connection& connection);
    bool ServeRequest(Connection& connection, beast::flat_buffer& buffer, const std::string& remote);
    bool Write(Connection& connection, const Response& response, unsigned version,
               bool keep_alive, bool head);
    void Linger(Connection& connection);
    void CloseAll();
};

void HttpServer::Impl::Accept() {
    auto connection = std::make_shared<Connection>();
    acceptor.async_accept(connection->accepted, [self = shared_from_this(),
                                                 connection](beast::error_code ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: give the system a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            self->Start(connection);
        }
        self->Accept();
    });
}

void HttpServer::Impl::Start(std::shared_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        connections.insert(connection);
    }
    connection->stream.emplace(std::move(connection->accepted));
    std::thread([self = shared_from_this(), connection] {
        self->ServeConnection(*connection);
        std::lock_guard lock(self->mutex);
        self->connections.erase(connection);
        self->idle.notify_all();
    }).detach();
}

void HttpServer::Impl::ServeConnection(Connection& connection) {
    beast::error_code ec;
    auto peer = connection.stream->socket().remote_endpoint(ec);
    std::string remote = ec ? std::string() : EndpointText(peer);
    beast::flat_buffer buffer;
    try {
        while (ServeRequest(connection, buffer, remote)) {
        }
    } catch (const std::exception& e) {
        std::string line = fmt::format("http: error serving {}: {}\n", remote, e.what());
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
    connection.stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    connection.stream->socket().close(ec);
}

// Reads one request, runs its handler and writes the reply; false when the
// connection is to be closed.
bool HttpServer::Impl::ServeRequest(Connection& connection, beast::flat_buffer& buffer,
                                    const std::string& remote) {
    auto& stream = *connection.stream;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);

    stream.expires_after(options.header_timeout);
    auto ec = Await(connection.ioc, [&](auto done) {
        bhttp::async_read_header(stream, buffer, parser, std::move(done));
    });
    if (!ec && !parser.is_done()) {
        if (WantsContinue(parser)) {
            bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
            stream.expires_after(options.write_timeout);
            ec = Await(connection.ioc, [&](auto done) {
                bhttp::async_write(stream, go_on, std::move(done));
            });
        }
        if (!ec) {
            stream.expires_after(options.body_timeout);
            ec = Await(connection.ioc, [&](auto done) {
                bhttp::async_read(stream, buffer, parser, std::move(done));
            });
        }
    }
    if (ec) {
        if (auto reply = ReadErrorReply(ec)) {
            if (Write(connection, *reply, 11, false, false)) Linger(connection);
        }
        return false;
    }

    bool keep_alive = parser.keep_alive();
    unsigned version = parser.get().version();
    bool head = parser.get().method() == bhttp::verb::head;
    Request request = ToRequest(parser.release(), remote);

    auto route = routes.find(request.path);
    const Handler& handler = route == routes.end() ? fallback : route->second;
    ConnectionWriter writer(*this, connection, version, keep_alive, head);
    handler(request, writer);
    if (!writer.sent()) writer.Send(Response{});
    return writer.ok() && keep_alive;
}

bool HttpServer::Impl::Write(Connection& connection, const Response& response, unsigned version,
                             bool keep_alive, bool head) {
    auto message = ToMessage(response, version, keep_alive);
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    auto& stream = *connection.stream;
    stream.expires_after(options.write_timeout);
    auto ec = Await(connection.ioc, [&](auto done) {
        if (head) {
            bhttp::async_write_header(stream, serializer, std::move(done));
        } else {
            bhttp::async_write(stream, serializer, std::move(done));
        }
    });
    return !ec;
}

// After an error reply on a request that may not have been read in full:
// stop sending and read what the client still sends for a short while, so
// that closing does not reset the connection before the client reads the
// reply.
void HttpServer::Impl::Linger(Connection& connection) {
    auto& stream = *connection.stream;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> scratch;
    while (!ec) {
        ec = Await(connection.ioc, [&](auto done) {
            stream.async_read_some(asio::buffer(scratch), std::move(done));
        });
    }
}

void HttpServer::Impl::CloseAll() {
    std::lock_guard lock(mutex);
    stopping = true;
    for (const auto& connection : connections) {
        // Runs on the connection's own thread, if at all; the context owns the
        // handler, so it holds no reference to the connection.
        asio::post(connection->ioc, [c = connection.get()] {
            beast::error_code ec;
            c->stream->socket().close(ec);
        });
    }
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>(options)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string path, Handler handler) {
    impl_->routes.insert_or_assign(std::move(path), std::move(handler));
}

void HttpServer::HandleOther(Handler handler) { impl_->fallback = std::move(handler); }

std::expected<void, std::string> HttpServer::Listen(const std::string& port) {
    auto fail = [&](std::string_view step, const beast::error_code& ec) {
        return std::unexpected(fmt::format("listen tcp :{}: {}: {}", port, step, ec.message()));
    };
    unsigned short number = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || err != std::errc() || end != port.data() + port.size())
        return std::unexpected(fmt::format("listen tcp :{}: unknown port", port));

    auto& acceptor = impl_->acceptor;
    beast::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), number);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        // No IPv6 on this machine: every IPv4 interface.
        if (acceptor.is_open()) acceptor.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), number);
        acceptor.open(tcp::v4(), ec);
        if (ec) return fail("socket", ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return {};
}

unsigned short HttpServer::port() const {
    beast::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void HttpServer::Serve() {
    impl_->Accept();
    impl_->accept_thread = std::thread([impl = impl_] { impl->listen_ioc.run(); });
}

void HttpServer::StopAccepting() {
    if (impl_->accept_thread.joinable()) {
        asio::post(impl_->listen_ioc, [impl = impl_] {
            beast::error_code ec;
            impl->acceptor.close(ec);
        });
        impl_->accept_thread.join();
    }
    impl_->CloseAll();
}

void HttpServer::Stop() {
    StopAccepting();
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [&] { return impl_->connections.empty(); });
}

}  // namespace kelvox::http
