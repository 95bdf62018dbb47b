#include "http/session.h"

#include <algorithm>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "http/server_core.h"

namespace kelvox::http {
namespace {

// Bytes asked of the socket when a connection starts a request; the buffer
// grows for larger requests and is given back when it grew past kKeptBuffer.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kKeptBuffer = 16 * 1024;
// After an error reply, the rest of an unread request is read and dropped
// (until the drain's deadline), up to kLingerBytes.
constexpr std::size_t kLingerBytes = std::size_t{64} << 20;
constexpr std::size_t kLingerRead = 64 * 1024;

bool WantsContinue(const wire::IncomingRequest& request) {
    return request.version() >= 11 && beast::iequals(request[bhttp::field::expect], "100-continue");
}

}  // namespace

thread_local const ServerCore* tl_serving = nullptr;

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
    bool Deliver(const Response& response, const Delivery& delivery) override {
        if (delivery.immediate()) return Send(response);
        if (sent_) return false;
        sent_ = true;
        keep_alive_ = keep_alive_ && !session_.server_.stopping;
        session_.KeepForDelivery(response, delivery, version_, keep_alive_, head_);
        ends_connection_ =
            delivery.mode != Delivery::Mode::Whole && delivery.mode != Delivery::Mode::Dribble;
        ok_ = true;
        return true;
    }
    bool sent() const override { return sent_; }
    // Whether the connection may serve another request.
    bool reusable() const { return ok_ && keep_alive_ && !ends_connection_; }

private:
    Session& session_;
    unsigned version_;
    bool keep_alive_;
    bool head_;
    bool on_strand_;
    bool sent_ = false;
    bool ok_ = false;
    bool ends_connection_ = false;
};

Session::Session(ServerCore& server, Socket socket) : server_(server), stream_(std::move(socket)) {
    server_.registry.Register(*this);
}

Session::~Session() {
    server_.registry.Deregister(*this);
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

void Session::CloseIfIdle() {
    Later(&Session::CloseIf, false);
}

void Session::CloseUnlessHandling() {
    Later(&Session::CloseIf, true);
}

void Session::CloseIf(bool reading_too) {
    bool idle =
        state_ == State::Waiting || state_ == State::Lingering || state_ == State::Withholding;
    bool under_way = state_ == State::Reading || state_ == State::Delivering;
    if (idle || (reading_too && under_way)) Close();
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
    server_.registry.EnterIdle(*this);
    stream_.async_read_some(buffer_.prepare(kFirstRead), Bound(&Session::OnFirstBytes));
}

void Session::OnFirstBytes(beast::error_code ec, std::size_t n) {
    server_.registry.LeaveIdle(*this);
    if (ec) return Close();
    buffer_.commit(n);
    ReadHeader();
}

void Session::ReadHeader() {
    state_ = State::Reading;
    bhttp::async_read_header(stream_, buffer_, *parser_, Bound(&Session::OnHeader));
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
    server_.pool.Submit(
        [self = shared_from_this(), message = std::move(message), keep_alive, version,
         head]() mutable { self->Handle(message, keep_alive, version, head, false); });
}

void Session::Handle(wire::IncomingRequest& message, bool keep_alive, unsigned version, bool head,
                     bool on_strand) {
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
    if (delivery_) {
        if (!on_strand) return Later(&Session::StartDelivery, reusable);
        return StartDelivery(reusable);
    }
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
    bhttp::async_write(stream_, *error_message_,
                       [self = shared_from_this()](beast::error_code e, std::size_t) {
                           if (e) return self->Close();
                           self->StartLinger();
                       });
}

// The request may not have been read in full: stop sending and read what
// the client still sends, so that closing does not reset the connection
// before the client reads the reply. One deadline for the whole drain; the
// connection counts as idle meanwhile.
void Session::StartLinger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (server_.stopping) return Close();
    state_ = State::Lingering;
    lingered_ = 0;
    stream_.expires_after(server_.options.error_drain_timeout);
    server_.registry.EnterIdle(*this);
    Linger({}, 0);
}

void Session::Linger(beast::error_code ec, std::size_t n) {
    lingered_ += n;
    if (ec || lingered_ > kLingerBytes) return Close();
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kLingerRead), Bound(&Session::Linger));
}

void Session::Close() {
    state_ = State::Closed;
    if (timer_) timer_->cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

}  // namespace kelvox::http
