// A session's replies handed over with a Delivery: delayed, reset, cut off,
// dribbled or withheld, on the session's strand and timer (no thread waits).
#include <algorithm>
#include <sstream>

#include "http/server_core.h"
#include "http/session.h"

namespace kelvox::http {
namespace {

// A dribbled reply goes out in pieces of a tenth of a second's worth (one
// byte at least).
constexpr std::size_t kPiecesPerSecond = 10;
constexpr std::size_t kWithholdRead = 64 * 1024;

}  // namespace

void Session::KeepForDelivery(const Response& response, const Delivery& delivery, unsigned version,
                              bool keep_alive, bool head) {
    std::ostringstream text;
    text << wire::ToMessage(response, version, keep_alive);
    wire_ = std::move(text).str();
    header_size_ = std::min(wire_.size(), wire_.find("\r\n\r\n") + 4);
    if (head) wire_.resize(header_size_);
    delivery_ = delivery;
}

void Session::StartDelivery(bool keep_alive) {
    if (state_ == State::Closed || server_.closing) return Close();
    state_ = State::Delivering;
    keep_alive_after_ = keep_alive;
    delivered_ = 0;
    if (!timer_) timer_.emplace(stream_.get_executor());
    timer_->expires_after(std::max(delivery_->delay, std::chrono::milliseconds(0)));
    timer_->async_wait(Bound(&Session::OnDeliveryDue));
}

void Session::OnDeliveryDue(beast::error_code ec) {
    if (ec || state_ == State::Closed) return;
    switch (delivery_->mode) {
        case Delivery::Mode::Whole:
            return WriteDelivered(wire_.size());
        case Delivery::Mode::Cut:
            return WriteDelivered(std::min(wire_.size(), header_size_ + delivery_->body_bytes));
        case Delivery::Mode::Dribble:
            return Dribble({});
        case Delivery::Mode::Reset:
            return ResetConnection();
        case Delivery::Mode::Withhold:
            // Accepting has stopped: no reply to wait for any longer.
            if (server_.stopping) return Close();
            state_ = State::Withholding;
            stream_.expires_never();
            server_.registry.EnterIdle(*this);
            return Withhold({}, 0);
    }
}

void Session::WriteDelivered(std::size_t size) {
    stream_.expires_after(server_.options.write_timeout);
    asio::async_write(stream_, asio::buffer(wire_.data(), size), Bound(&Session::OnDelivered));
}

void Session::OnDelivered(beast::error_code ec, std::size_t) {
    stream_.expires_never();
    if (ec || delivery_->mode == Delivery::Mode::Cut) return Close();
    EndDelivery(keep_alive_after_);
}

void Session::Dribble(beast::error_code ec) {
    if (ec || state_ == State::Closed) return;
    if (server_.closing) return Close();
    std::size_t rate = std::max<std::size_t>(1, delivery_->bytes_per_second);
    std::size_t piece = std::max<std::size_t>(1, rate / kPiecesPerSecond);
    piece = std::min(piece, wire_.size() - delivered_);
    stream_.expires_after(server_.options.write_timeout);
    asio::async_write(stream_, asio::buffer(wire_.data() + delivered_, piece),
                      Bound(&Session::OnDribbled));
}

void Session::OnDribbled(beast::error_code ec, std::size_t n) {
    stream_.expires_never();
    if (ec) return Close();
    delivered_ += n;
    if (delivered_ >= wire_.size()) return EndDelivery(keep_alive_after_);
    std::size_t rate = std::max<std::size_t>(1, delivery_->bytes_per_second);
    auto pause = std::chrono::microseconds(n * 1'000'000 / rate);
    timer_->expires_after(pause);
    timer_->async_wait(Bound(&Session::Dribble));
}

// Closed with no linger time: the peer sees a reset, not an orderly end.
void Session::ResetConnection() {
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    state_ = State::Closed;
    stream_.close();
}

// Reads and drops what the client sends until it closes the connection.
void Session::Withhold(beast::error_code ec, std::size_t) {
    if (ec) return Close();
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kWithholdRead), Bound(&Session::Withhold));
}

void Session::EndDelivery(bool keep_alive) {
    delivery_.reset();
    wire_.clear();
    wire_.shrink_to_fit();
    AfterExchange(keep_alive);
}

}  // namespace kelvox::http
