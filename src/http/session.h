// One connection of the HTTP server: waits for a request, reads it, runs
// its handler (on the strand, or on a request thread when the handler may
// block), and after the reply starts over or closes. Internal to src/http.
//
// Created by the listener; Start, CloseIfIdle and CloseUnlessHandling may be
// called from any thread, the rest runs on the session's strand (or, while a
// handler runs on a request thread, on that thread alone).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

#include "http/connection_registry.h"
#include "http/message.h"
#include "http/socket.h"
#include "http/wire.h"

namespace kelvox::http {

struct ServerCore;
struct Route;
namespace bhttp = boost::beast::http;

// Its own work runs on its strand; while a handler runs on a request thread
// (state Handling) only that thread touches the socket.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(ServerCore& server, Socket socket);
    ~Session();

    void Start();
    // Closes the connection if it waits for a request (or drains one after
    // an error reply). Any thread.
    void CloseIfIdle();
    // Closes the connection unless a handler runs for it. Any thread.
    void CloseUnlessHandling();

    // Guarded by the registry.
    RegistryEntry entry;

private:
    // Lingering: draining the rest of a request after an error reply;
    // Delivering: a reply handed over with a Delivery on its way out;
    // Withholding: a reply that never goes out, until the client closes.
    enum class State { Waiting, Reading, Handling, Lingering, Delivering, Withholding, Closed };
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
    void StartLinger();
    void Linger(beast::error_code ec, std::size_t n);
    void Close();
    void CloseIf(bool reading_too);

    // Replies with a Delivery (session_delivery.cpp). KeepForDelivery keeps
    // the reply's bytes (on the handler's thread); StartDelivery, on the
    // strand, waits out the delay, then sends them as the delivery says.
    void KeepForDelivery(const Response& response, const Delivery& delivery, unsigned version,
                         bool keep_alive, bool head);
    void StartDelivery(bool keep_alive);
    void OnDeliveryDue(beast::error_code ec);
    void WriteDelivered(std::size_t size);
    void OnDelivered(beast::error_code ec, std::size_t n);
    void Dribble(beast::error_code ec);
    void OnDribbled(beast::error_code ec, std::size_t n);
    void ResetConnection();
    void Withhold(beast::error_code ec, std::size_t n);
    void EndDelivery(bool keep_alive);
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
    // A reply with a Delivery: its bytes (header_size_ of them its header),
    // how many are out, and the timer of its delay and pieces.
    std::optional<Delivery> delivery_;
    std::string wire_;
    std::size_t header_size_ = 0;
    std::size_t delivered_ = 0;
    bool keep_alive_after_ = false;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace kelvox::http
