#include "http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/request_pool.h"
#include "http/wire.h"

namespace kelvox::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection's work runs on its own strand; its socket and stream name the
// strand's type so that no operation goes through a type-erased executor.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Stream = beast::basic_stream<tcp, Strand>;

// Bytes asked of the socket when a connection starts a request; the buffer
// grows for larger requests and is given back when it grew past kKeptBuffer.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kKeptBuffer = 16 * 1024;
// Descriptors left to the rest of the process (store, log file, outgoing
// requests) when the connection cap follows the open-file limit.
constexpr std::size_t kSpareDescriptors = 64;
// Pause of the acceptor when there is no room for another connection (an
// ending connection resumes it sooner).
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// A connection that has waited this long for a request may be closed to
// make room for a new one.
constexpr auto kEvictableAfter = std::chrono::milliseconds(500);
// After an error reply, the rest of an unread request is read and dropped
// while it keeps coming (a pause of kLingerTime ends it), up to kLingerBytes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{64} << 20;
constexpr std::size_t kLingerRead = 64 * 1024;

void Report(std::string_view what) {
    std::string line = fmt::format("http: {}\n", what);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

bool OutOfDescriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

std::size_t OpenDescriptors() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

// `wanted`, lowered so that the connections fit in the open-file limit.
std::size_t ConnectionLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    std::size_t used = OpenDescriptors() + kSpareDescriptors;
    std::size_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 1;
    return std::max<std::size_t>(1, std::min(wanted, room));
}

struct Route {
    Handler handler;
    std::size_t body_limit = 0;
    HandlerKind kind = HandlerKind::MayBlock;
};

class Session;

// The state shared by the listener and the connections. Sessions refer to it
// by reference: the server ends every session before it goes away.
struct ServerCore {
    explicit ServerCore(ServerOptions o);

    const Route& RouteFor(std::string_view target) const;

    // Connection registry; every member below is guarded by `mutex`.
    void Register(Session& session);
    void Deregister(Session& session);
    void EnterIdle(Session& session);
    void LeaveIdle(Session& session);
    // Asks the longest-idle connection to close if it has waited at least
    // `age` for a request.
    void EvictIdle(std::chrono::milliseconds age);
    // True when there is room for another connection.
    bool HasRoom();
    template <typename Action>
    void ForEachSession(Action action);

    // Acceptor, on accept_strand. At the cap the connection just accepted is
    // parked until there is room for it, accepting pauses meanwhile, and the
    // connection that has waited longest for a request is asked to close.
    void Accept();
    void OnAccept(const beast::error_code& ec, Socket socket);
    void PauseAccepting();
    // Any thread: ends a pause early.
    void Resume();

    void RunIo();
    void StopAccepting();

    ServerOptions options;
    std::unordered_map<std::string, Route> routes;
    Route fallback;

    std::mutex mutex;
    std::condition_variable sessions_changed;
    std::list<Session*> sessions;
    std::list<Session*> idle;  // waiting for a request, longest waiting first
    std::size_t connection_limit;

    std::atomic<bool> stopping = false;
    std::atomic<bool> accept_paused = false;

    // Declared after the registry, which pending handlers' sessions still
    // use while the context is destroyed.
    asio::io_context ioc;
    // Keeps the I/O threads running while no operation is pending (every
    // connection inside a handler).
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    Strand accept_strand{ioc.get_executor()};
    tcp::acceptor acceptor{accept_strand};
    asio::steady_timer accept_retry{accept_strand};
    std::optional<Socket> parked;
    RequestPool pool;
    std::string port_text;
    unsigned short bound_port = 0;
    bool listening = false;
    bool serving = false;
    std::vector<std::thread> io_threads;
};

// The server whose handler runs on this thread, if any (for Drain).
thread_local const ServerCore* tl_serving = nullptr;

// One connection: waits for a request, reads it, runs its handler (on the
// strand, or on a request thread when the handler may block), and after the
// reply starts over or closes. Its own work runs on its strand; while a
// handler runs on a request thread (state Handling) only that thread touches
// the socket.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ServerCore& server, Socket socket)
        : server_(server), stream_(std::move(socket)) {
        server_.Register(*this);
    }
    ~Session() { server_.Deregister(*this); }

    void Start();
    // Closes the connection if it waits for a request. Any thread.
    void CloseIfIdle();
    // Closes the connection unless a handler runs for it. Any thread.
    void CloseUnlessHandling();

    // Registry entries, guarded by the server's mutex.
    std::list<Session*>::iterator registered;
    std::list<Session*>::iterator idle_entry;
    bool in_idle = false;
    std::chrono::steady_clock::time_point idle_since;

private:
    enum class State { Waiting, Reading, Handling, Closed };
    using Serializer = bhttp::response_serializer<bhttp::span_body<const char>>;
    class Writer;

    template <typename Member, typename... Args>
    void Later(Member member, Args... args) {
        asio::post(stream_.get_executor(),
                   [self = shared_from_this(), member, args...] { ((*self).*member)(args...); });
    }
    template <typename Member>
    auto Bound(Member member) {
        return beast::bind_front_handler(member, shared_from_this());
    }

    void WaitForRequest();
    void OnFirstBytes(beast::error_code ec, std::size_t n);
    void ReadHeader();
    void OnHeader(beast::error_code ec, std::size_t n);
    void OnContinueSent(beast::error_code ec, std::size_t n);
    void ReadBody();
    void OnBody(beast::error_code ec, std::size_t n);
    void Dispatch();
    // Runs the handler; `on_strand` when called on the session's strand.
    void Handle(wire::IncomingRequest& message, bool keep_alive, unsigned version, bool head,
                bool on_strand);
    void AfterExchange(bool keep_alive);
    void FinishReply(bool keep_alive);
    void Fail(beast::error_code ec);
    void Linger(beast::error_code ec, std::size_t n);
    void Close();
    void CloseIf(bool reading_too);
    // Writes what the socket takes at once; true when the whole reply (its
    // header alone for `head`) is out, `blocked` when the rest must wait.
    bool WriteNow(Serializer& serializer, bool head, bool& blocked);
    // On a request thread: writes a reply, waiting for the I/O threads only
    // when the socket does not take it at once.
    bool Write(Serializer& serializer, bool head);
    bool WriteLater(Serializer& serializer, bool head);
    // On the strand: writes the reply kept in reply_, leaving what the
    // socket does not take at once to FinishReply.
    bool WriteOnStrand(const Response& response, unsigned version, bool keep_alive, bool head);

    ServerCore& server_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    const Route* route_ = nullptr;
    State state_ = State::Waiting;
    std::string remote_;
    // Replies the session writes itself (100 Continue, read errors).
    std::optional<bhttp::response<bhttp::empty_body>> continue_;
    std::optional<Response> error_reply_;
    std::optional<wire::OutgoingResponse> error_message_;
    std::size_t lingered_ = 0;
    // The reply of a handler run on the strand, kept while the socket takes
    // it; reply_pending_ while part of it still waits to be written.
    std::optional<Response> reply_;
    std::optional<wire::OutgoingResponse> reply_message_;
    std::optional<Serializer> reply_serializer_;
    bool reply_head_ = false;
    bool reply_pending_ = false;
};

// The reply writer of one request, used on the thread its handler runs on.
class Session::Writer final : public ResponseWriter {
public:
    Writer(Session& session, unsigned version, bool keep_alive, bool head, bool on_strand)
        : session_(session),
          version_(version),
          keep_alive_(keep_alive),
          head_(head),
          on_strand_(on_strand) {}

    bool Send(const Response& response) override {
        if (sent_) return false;
        sent_ = true;
        keep_alive_ = keep_alive_ && !session_.server_.stopping;
        if (on_strand_) {
            ok_ = session_.WriteOnStrand(response, version_, keep_alive_, head_);
            return ok_;
        }
        auto message = wire::ToMessage(response, version_, keep_alive_);
        Serializer serializer(message);
        ok_ = session_.Write(serializer, head_);
        return ok_;
    }
    bool sent() const override { return sent_; }
    // Whether the connection may serve another request.
    bool reusable() const { return ok_ && keep_alive_; }

private:
    Session& session_;
    unsigned version_;
    bool keep_alive_;
    bool head_;
    bool on_strand_;
    bool sent_ = false;
    bool ok_ = false;
};

ServerCore::ServerCore(ServerOptions o)
    : options(o),
      fallback{[](const Request&, ResponseWriter& w) { w.Send(TextError(404, "404 page not found")); },
               o.body_limit},
      connection_limit(o.max_connections),
      pool(RequestPoolOptions{
          .min_threads = std::max(1u, std::thread::hardware_concurrency()),
          .max_threads = std::max<std::size_t>(1, o.max_request_threads),
          .idle_time = std::chrono::seconds(10),
          .stall_time = std::chrono::milliseconds(5)}) {}

const Route& ServerCore::RouteFor(std::string_view target) const {
    auto route = routes.find(wire::TargetPath(target));
    return route == routes.end() ? fallback : route->second;
}

void ServerCore::Register(Session& session) {
    std::lock_guard lock(mutex);
    session.registered = sessions.insert(sessions.end(), &session);
}

void ServerCore::Deregister(Session& session) {
    std::lock_guard lock(mutex);
    if (session.in_idle) idle.erase(session.idle_entry);
    sessions.erase(session.registered);
    sessions_changed.notify_all();
    Resume();
}

void ServerCore::EnterIdle(Session& session) {
    std::lock_guard lock(mutex);
    session.idle_entry = idle.insert(idle.end(), &session);
    session.in_idle = true;
    session.idle_since = std::chrono::steady_clock::now();
}

void ServerCore::LeaveIdle(Session& session) {
    std::lock_guard lock(mutex);
    if (session.in_idle) idle.erase(session.idle_entry);
    session.in_idle = false;
}

void ServerCore::EvictIdle(std::chrono::milliseconds age) {
    std::shared_ptr<Session> oldest;
    auto latest = std::chrono::steady_clock::now() - age;
    {
        std::lock_guard lock(mutex);
        while (!oldest && !idle.empty() && idle.front()->idle_since <= latest) {
            Session* session = idle.front();
            idle.pop_front();
            session->in_idle = false;
            // Empty when the session is being destroyed.
            oldest = session->weak_from_this().lock();
        }
    }
    if (oldest) oldest->CloseIfIdle();
}

bool ServerCore::HasRoom() {
    std::lock_guard lock(mutex);
    return sessions.size() < connection_limit;
}

template <typename Action>
void ServerCore::ForEachSession(Action action) {
    std::vector<std::shared_ptr<Session>> alive;
    {
        std::lock_guard lock(mutex);
        for (Session* session : sessions)
            if (auto shared = session->weak_from_this().lock()) alive.push_back(std::move(shared));
    }
    for (auto& session : alive) action(*session);
}

void ServerCore::Accept() {
    if (!acceptor.is_open()) return;
    if (parked) {
        if (!HasRoom()) {
            // Paused first: the evicted connection's end resumes accepting.
            PauseAccepting();
            return EvictIdle(kEvictableAfter);
        }
        std::make_shared<Session>(*this, std::move(*parked))->Start();
        parked.reset();
    }
    acceptor.async_accept(asio::make_strand(ioc),
                          [this](beast::error_code ec, Socket socket) {
                              OnAccept(ec, std::move(socket));
                          });
}

void ServerCore::OnAccept(const beast::error_code& ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (OutOfDescriptors(ec)) {
        PauseAccepting();
        return EvictIdle(std::chrono::milliseconds(0));
    }
    if (!ec) parked.emplace(std::move(socket));
    Accept();
}

// Until the retry timer fires or a connection ends, whichever comes first.
void ServerCore::PauseAccepting() {
    accept_paused = true;
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](beast::error_code ec) {
        if (!ec && accept_paused.exchange(false)) Accept();
    });
}

void ServerCore::Resume() {
    if (!stopping && accept_paused.exchange(false)) asio::post(accept_strand, [this] { Accept(); });
}

void ServerCore::RunIo() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            Report(fmt::format("I/O thread: {}", e.what()));
        } catch (...) {
            Report("I/O thread: unknown exception");
        }
    }
}

void ServerCore::StopAccepting() {
    const bool first = !stopping.exchange(true);
    if (serving) {
        // The listening socket refuses connections from now on; the acceptor
        // itself is closed on its strand, which may run a moment later. Only
        // the first call touches the socket, which that close then releases.
        if (first) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        asio::post(accept_strand, [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
            accept_retry.cancel();
            parked.reset();
        });
    } else {
        beast::error_code ignored;
        acceptor.close(ignored);
    }
    ForEachSession([](Session& session) { session.CloseIfIdle(); });
}

void Session::Start() {
    beast::error_code ec;
    auto& socket = stream_.socket();
    socket.non_blocking(true, ec);
    socket.set_option(tcp::no_delay(true), ec);
    auto peer = socket.remote_endpoint(ec);
    remote_ = ec ? std::string() : wire::EndpointText(peer);
    Later(&Session::WaitForRequest);
}

void Session::CloseIfIdle() { Later(&Session::CloseIf, false); }

void Session::CloseUnlessHandling() { Later(&Session::CloseIf, true); }

void Session::CloseIf(bool reading_too) {
    if (state_ == State::Waiting || (reading_too && state_ == State::Reading)) Close();
}

void Session::WaitForRequest() {
    if (server_.stopping) return Close();
    state_ = State::Waiting;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(server_.options.header_limit, UINT32_MAX)));
    parser_->body_limit(boost::none);  // the route's limit is set once the path is known
    stream_.expires_after(server_.options.header_timeout);
    if (buffer_.size() > 0) return ReadHeader();
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    server_.EnterIdle(*this);
    stream_.async_read_some(buffer_.prepare(kFirstRead), Bound(&Session::OnFirstBytes));
}

void Session::OnFirstBytes(beast::error_code ec, std::size_t n) {
    server_.LeaveIdle(*this);
    if (ec) return Close();
    buffer_.commit(n);
    ReadHeader();
}

void Session::ReadHeader() {
    state_ = State::Reading;
    bhttp::async_read_header(stream_, buffer_, *parser_, Bound(&Session::OnHeader));
}

bool WantsContinue(const wire::IncomingRequest& request) {
    return request.version() >= 11 &&
           beast::iequals(request[bhttp::field::expect], "100-continue");
}

void Session::OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return Fail(ec);
    route_ = &server_.RouteFor(parser_->get().target());
    if (auto length = parser_->content_length(); length && *length > route_->body_limit)
        return Fail(bhttp::error::body_limit);
    parser_->body_limit(route_->body_limit);
    if (parser_->is_done()) return Dispatch();
    if (!WantsContinue(parser_->get())) return ReadBody();
    continue_.emplace(bhttp::status::continue_, 11);
    stream_.expires_after(server_.options.write_timeout);
    bhttp::async_write(stream_, *continue_, Bound(&Session::OnContinueSent));
}

void Session::OnContinueSent(beast::error_code ec, std::size_t) {
    if (ec) return Close();
    ReadBody();
}

void Session::ReadBody() {
    stream_.expires_after(server_.options.body_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, Bound(&Session::OnBody));
}

void Session::OnBody(beast::error_code ec, std::size_t) {
    if (ec) return Fail(ec);
    Dispatch();
}

void Session::Dispatch() {
    stream_.expires_never();
    state_ = State::Handling;
    bool keep_alive = parser_->keep_alive();
    unsigned version = parser_->get().version();
    bool head = parser_->get().method() == bhttp::verb::head;
    auto message = parser_->release();
    if (route_->kind == HandlerKind::NeverBlocks)
        return Handle(message, keep_alive, version, head, true);
    server_.pool.Submit([self = shared_from_this(), message = std::move(message), keep_alive,
                         version, head]() mutable {
        self->Handle(message, keep_alive, version, head, false);
    });
}

void Session::Handle(wire::IncomingRequest& message, bool keep_alive, unsigned version,
                     bool head, bool on_strand) {
    Request request = wire::ToRequest(std::move(message), remote_);
    Writer writer(*this, version, keep_alive, head, on_strand);
    bool failed = false;
    tl_serving = &server_;
    try {
        route_->handler(request, writer);
    } catch (const std::exception& e) {
        Report(fmt::format("error serving {}: {}", remote_, e.what()));
        failed = true;
    } catch (...) {
        Report(fmt::format("error serving {}: unknown exception", remote_));
        failed = true;
    }
    tl_serving = nullptr;
    if (!writer.sent()) writer.Send(failed ? TextError(500, "Internal Server Error") : Response{});
    bool reusable = writer.reusable() && !failed;
    if (!on_strand) return Later(&Session::AfterExchange, reusable);
    if (reply_pending_) return FinishReply(reusable);
    AfterExchange(reusable);
}

bool Session::WriteNow(Serializer& serializer, bool head, bool& blocked) {
    if (head) serializer.split(true);
    auto done = [&] { return head ? serializer.is_header_done() : serializer.is_done(); };
    beast::error_code ec;
    while (!ec && !done()) bhttp::write_some(stream_.socket(), serializer, ec);
    blocked = ec == asio::error::would_block || ec == asio::error::try_again;
    return !ec;
}

bool Session::Write(Serializer& serializer, bool head) {
    bool blocked = false;
    bool written = WriteNow(serializer, head, blocked);
    return blocked ? WriteLater(serializer, head) : written;
}

bool Session::WriteOnStrand(const Response& response, unsigned version, bool keep_alive,
                            bool head) {
    reply_.emplace(response);
    reply_message_.emplace(wire::ToMessage(*reply_, version, keep_alive));
    reply_serializer_.emplace(*reply_message_);
    reply_head_ = head;
    bool blocked = false;
    bool written = WriteNow(*reply_serializer_, head, blocked);
    reply_pending_ = blocked;
    return written || blocked;
}

// The rest of a reply written on the strand, then the next request.
void Session::FinishReply(bool keep_alive) {
    reply_pending_ = false;
    auto finish = [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
        self->stream_.expires_never();
        self->AfterExchange(keep_alive && !ec);
    };
    stream_.expires_after(server_.options.write_timeout);
    if (reply_head_) return bhttp::async_write_header(stream_, *reply_serializer_, finish);
    bhttp::async_write(stream_, *reply_serializer_, finish);
}

bool Session::WriteLater(Serializer& serializer, bool head) {
    std::promise<beast::error_code> written;
    auto finish = [this, &written](beast::error_code ec, std::size_t) {
        stream_.expires_never();
        written.set_value(ec);
    };
    asio::post(stream_.get_executor(), [&, finish] {
        stream_.expires_after(server_.options.write_timeout);
        if (head) {
            bhttp::async_write_header(stream_, serializer, finish);
        } else {
            bhttp::async_write(stream_, serializer, finish);
        }
    });
    return !written.get_future().get();
}

void Session::AfterExchange(bool keep_alive) {
    reply_serializer_.reset();
    reply_message_.reset();
    reply_.reset();
    if (!keep_alive) return Close();
    WaitForRequest();
}

void Session::Fail(beast::error_code ec) {
    error_reply_ = wire::ReadErrorReply(ec);
    if (!error_reply_) return Close();
    state_ = State::Reading;
    error_message_.emplace(wire::ToMessage(*error_reply_, 11, false));
    stream_.expires_after(server_.options.write_timeout);
    bhttp::async_write(stream_, *error_message_, [self = shared_from_this()](beast::error_code e,
                                                                           std::size_t) {
        if (e) return self->Close();
        // The request may not have been read in full: stop sending and read
        // what the client still sends, so that closing does not reset the
        // connection before the client reads the reply.
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->lingered_ = 0;
        self->Linger({}, 0);
    });
}

void Session::Linger(beast::error_code ec, std::size_t n) {
    lingered_ += n;
    if (ec || lingered_ > kLingerBytes) return Close();
    buffer_.clear();
    stream_.expires_after(kLingerTime);
    stream_.async_read_some(buffer_.prepare(kLingerRead), Bound(&Session::Linger));
}

void Session::Close() {
    state_ = State::Closed;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

}  // namespace

struct HttpServer::Impl : ServerCore {
    using ServerCore::ServerCore;
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string path, Handler handler, std::optional<std::size_t> body_limit,
                        HandlerKind kind) {
    impl_->routes.insert_or_assign(
        std::move(path),
        Route{std::move(handler), body_limit.value_or(impl_->options.body_limit), kind});
}

void HttpServer::HandleOther(Handler handler, std::optional<std::size_t> body_limit,
                             HandlerKind kind) {
    impl_->fallback =
        Route{std::move(handler), body_limit.value_or(impl_->options.body_limit), kind};
}

std::expected<void, std::string> HttpServer::Bind(const std::string& port,
                                                  const std::string& address) {
    auto fail = [&](std::string_view step, const beast::error_code& ec) {
        return std::unexpected(
            fmt::format("listen tcp {}:{}: {}: {}", address, port, step, ec.message()));
    };
    unsigned short number = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || err != std::errc() || end != port.data() + port.size())
        return std::unexpected(fmt::format("listen tcp {}:{}: unknown port", address, port));

    auto& acceptor = impl_->acceptor;
    beast::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), number);
    if (!address.empty()) {
        tcp::resolver resolver(impl_->ioc);
        auto found = resolver.resolve(address, port, tcp::resolver::passive, ec);
        if (ec || found.empty()) return fail("lookup", ec);
        endpoint = found.begin()->endpoint();
        acceptor.open(endpoint.protocol(), ec);
    } else {
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec && !address.empty()) return fail("socket", ec);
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
    impl_->port_text = address + ":" + port;
    impl_->bound_port = acceptor.local_endpoint(ec).port();
    return {};
}

std::expected<void, std::string> HttpServer::Listen(const std::string& port) {
    if (auto bound = Bind(port); !bound) return bound;
    beast::error_code ec;
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(fmt::format("listen tcp :{}: listen: {}", port, ec.message()));
    impl_->listening = true;
    return {};
}

unsigned short HttpServer::port() const { return impl_->bound_port; }

std::expected<void, std::string> HttpServer::Serve() {
    auto& core = *impl_;
    if (!core.listening) {
        beast::error_code ec;
        core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return std::unexpected(
                fmt::format("listen tcp {}: listen: {}", core.port_text, ec.message()));
        core.listening = true;
    }
    core.connection_limit = ConnectionLimit(core.options.max_connections);
    core.serving = true;
    asio::post(core.accept_strand, [&core] { core.Accept(); });
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) core.io_threads.emplace_back([&core] { core.RunIo(); });
    return {};
}

std::size_t HttpServer::connection_limit() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connection_limit;
}

void HttpServer::StopAccepting() { impl_->StopAccepting(); }

bool HttpServer::Drain(std::chrono::milliseconds timeout) {
    auto& core = *impl_;
    std::size_t own = tl_serving == &core ? 1 : 0;
    std::unique_lock lock(core.mutex);
    return core.sessions_changed.wait_for(lock, timeout,
                                          [&] { return core.sessions.size() <= own; });
}

void HttpServer::Stop() {
    auto& core = *impl_;
    core.StopAccepting();
    core.ForEachSession([](Session& session) { session.CloseUnlessHandling(); });
    {
        std::unique_lock lock(core.mutex);
        core.sessions_changed.wait(lock, [&] { return core.sessions.empty(); });
    }
    core.pool.Stop();
    core.work.reset();
    core.ioc.stop();
    for (auto& thread : core.io_threads) thread.join();
    core.io_threads.clear();
}

}  // namespace kelvox::http
