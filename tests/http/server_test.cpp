#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/raw_socket.h"

namespace kelvox::http {
namespace {

using testing::HeaderBlock;
using testing::RawConnection;
using testing::RawExchange;

// Names of the header lines of a raw reply, in order.
std::vector<std::string> HeaderNames(const std::string& reply) {
    std::vector<std::string> names;
    std::string block = HeaderBlock(reply);
    // Steps over the status line to the first field. For a reply without a blank line, HeaderBlock
    // returns at most one character and npos + 2 wraps to 1 here, so the loop does not run and the
    // list is empty.
    std::size_t at = block.find("\r\n") + 2;
    while (at < block.size()) {
        // HeaderBlock keeps the line end of the last field, so this search succeeds for each line,
        // the last one included.
        auto end = block.find("\r\n", at);
        names.push_back(block.substr(at, block.find(':', at) - at));
        at = end + 2;
    }
    return names;
}

class HttpServerTest : public ::testing::Test {
protected:
    void Start(ServerOptions options = {}) {
        server_ = std::make_unique<HttpServer>(options);
        server_->Handle("/echo", [](const Request& request, ResponseWriter& writer) {
            Response response;
            response.headers.set("X-Method", request.method);
            response.headers.set("X-Host", request.host);
            response.headers.set("X-Query", request.query);
            response.body = request.path + "|" + request.body;
            writer.Send(response);
        });
        server_->Handle("/silent", [](const Request&, ResponseWriter&) {});
        server_->Handle("/dated", [](const Request&, ResponseWriter& writer) {
            Response response;
            response.headers.set("Date", "2016-05-17T10:11:12-07:00");
            response.headers.set("Content-Type", "application/json");
            response.body = "{}";
            writer.Send(response);
        });
        server_->HandleOther(
            [](const Request&, ResponseWriter& writer) { writer.Send(TextError(404, "NOPE")); });
        ASSERT_TRUE(server_->Listen("0").has_value());
        server_->Serve();
    }
    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    }
    unsigned short port() const { return server_->port(); }

    std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, RoutesByExactPathWithAnyMethod) {
    Start();
    // "BREW" is no standard method; it has to reach the handler like the others, because a route
    // is chosen by path alone.
    for (const char* method : {"GET", "POST", "DELETE", "PATCH", "BREW"}) {
        ClientRequest request;
        request.method = method;
        request.url = Url("/echo?a=1&b=2");
        request.body = "payload";
        auto reply = Fetch(request);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->headers.get("X-Method"), method);
        EXPECT_EQ(reply->headers.get("X-Query"), "a=1&b=2");
        EXPECT_EQ(reply->body, "/echo|payload");
    }
    // A trailing slash, another letter case, a shorter path and a longer one with the same start
    // all miss "/echo" and go to the fallback handler.
    for (const char* path : {"/echo/", "/Echo", "/", "/echoes"}) {
        auto reply = Get(Url(path));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 404) << path;
        EXPECT_EQ(reply->body, "NOPE\n");
    }
}

TEST_F(HttpServerTest, AddsOnlyFramingAndLibraryDefaults) {
    Start();
    // A handler's own Date and Content-Type go out unchanged, nothing else is added
    // besides Content-Length.
    std::string dated =
        RawExchange(port(), "GET /dated HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HeaderBlock(dated),
              "HTTP/1.1 200 OK\r\nDate: 2016-05-17T10:11:12-07:00\r\n"
              "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n");
    EXPECT_TRUE(dated.ends_with("\r\n\r\n{}"));

    // Without them: an HTTP-date and text/plain for a body.
    std::string echo =
        RawExchange(port(), "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HeaderNames(echo),
              (std::vector<std::string>{"X-Method", "X-Host", "X-Query", "Date", "Content-Type",
                                        "Content-Length", "Connection"}));
    EXPECT_TRUE(std::regex_search(
        echo,
        std::regex(
            "\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")));
    EXPECT_NE(echo.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);

    // No reply from the handler: 200 with an empty body and no Content-Type.
    std::string silent =
        RawExchange(port(), "POST /silent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HeaderNames(silent),
              (std::vector<std::string>{"Date", "Content-Length", "Connection"}));
    EXPECT_TRUE(silent.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(silent.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n"));
}

TEST_F(HttpServerTest, ServesHttp10WithoutHost) {
    Start();
    // The request asks for no close, yet RawExchange returns, because an HTTP/1.0 connection ends
    // after the reply unless keep-alive was requested.
    std::string reply = RawExchange(port(), "GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
    // A missing Host reaches the handler as an empty text instead of being refused.
    EXPECT_NE(reply.find("X-Host: \r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n/echo|"));
}

TEST_F(HttpServerTest, KeepsConnectionsAlive) {
    Start();
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send("GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    // A GET without body is echoed as "/echo|", so reading up to that marker takes exactly one
    // reply and leaves the connection open for the next request.
    std::string first = connection.ReadUntil("/echo|");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n"));
    // Staying open is the default in HTTP/1.1, so the reply does not mention it. The HTTP/1.0
    // reply below has to say keep-alive, since there the default is to close.
    EXPECT_EQ(first.find("Connection:"), std::string::npos);
    // The same connection serves the next request, and an HTTP/1.0 client may
    // ask for keep-alive too.
    ASSERT_TRUE(connection.Send("GET /echo?n=2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string second = connection.ReadUntil("/echo|");
    EXPECT_NE(second.find("X-Query: n=2\r\n"), std::string::npos);
    EXPECT_NE(second.find("Connection: keep-alive\r\n"), std::string::npos);
    // The last request asks for a close; without it ReadAll would wait for the server to give up
    // on the idle connection.
    ASSERT_TRUE(connection.Send("GET /echo?n=3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string rest = connection.ReadAll();
    EXPECT_NE(rest.find("X-Query: n=3\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, HeadGetsLengthWithoutBody) {
    Start();
    std::string reply =
        RawExchange(port(), "HEAD /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n"));
}

TEST_F(HttpServerTest, RefusesOversizedBodies) {
    ServerOptions options;
    options.body_limit = 1000;
    Start(options);
    // Announced too large: refused before the body is sent.
    std::string announced =
        RawExchange(port(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" +
                                std::string(100, 'x'));
    EXPECT_TRUE(announced.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << announced;
    EXPECT_NE(announced.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(announced.ends_with("Request Entity Too Large\n"));
    // Chunked past the limit.
    std::string chunked =
        RawExchange(port(),
                    "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "7d0\r\n" +
                        std::string(2000, 'y') + "\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413 ")) << chunked;
    // A body within the limit is served.
    auto fine = Post(Url("/echo"), "text/plain", std::string(1000, 'z'));
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->body, "/echo|" + std::string(1000, 'z'));
}

TEST_F(HttpServerTest, AnswersContinueBeforeTheBody) {
    Start();
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(
        "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
    // The client holds its three bytes back until this interim reply arrives, so a server that
    // waited for the body first would leave both sides waiting. The exact comparison also shows
    // that no further header fields come with it.
    EXPECT_EQ(connection.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(connection.Send("abc"));
    EXPECT_NE(connection.ReadUntil("/echo|abc").find("/echo|abc"), std::string::npos);
}

TEST_F(HttpServerTest, MalformedRequestGets400) {
    Start();
    // RawExchange returns only once the peer closes, so this also shows that the connection ends
    // after the 400.
    std::string reply = RawExchange(port(), "THIS IS NOT HTTP\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
}

// Sends a byte every `pause` until the peer closes or `stop` is set.
std::thread Trickle(RawConnection& connection, std::atomic<bool>& stop,
                    std::chrono::milliseconds pause) {
    return std::thread([&connection, &stop, pause] {
        while (!stop && connection.Send("x")) std::this_thread::sleep_for(pause);
    });
}

// After an error reply the rest of the request is drained within one
// deadline, however the client trickles; the drain neither outlives a stop
// nor holds a place at the connection cap.
TEST_F(HttpServerTest, DrainAfterAnErrorReplyIsBounded) {
    enum class Ender { Deadline, StopAccepting, NewConnectionAtTheCap };
    for (Ender ender : {Ender::Deadline, Ender::StopAccepting, Ender::NewConnectionAtTheCap}) {
        SCOPED_TRACE(static_cast<int>(ender));
        ServerOptions options;
        options.error_drain_timeout =
            ender == Ender::Deadline ? std::chrono::milliseconds(500) : std::chrono::minutes(10);
        if (ender == Ender::NewConnectionAtTheCap) options.max_connections = 1;
        Start(options);
        RawConnection trickler(port());
        ASSERT_TRUE(trickler.Send("POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n"));
        ASSERT_TRUE(trickler.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 400 "));
        std::atomic<bool> stop = false;
        std::thread sender = Trickle(trickler, stop, std::chrono::milliseconds(100));
        auto began = std::chrono::steady_clock::now();
        if (ender == Ender::StopAccepting) server_->StopAccepting();
        if (ender == Ender::NewConnectionAtTheCap) {
            auto reply = Get(Url("/echo"));
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(reply->status, 200);
        }
        trickler.ReadAll();  // returns once the server has closed the connection
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
        if (ender == Ender::StopAccepting) {
            EXPECT_TRUE(server_->Drain(std::chrono::seconds(30)));
        }
        stop = true;
        sender.join();
        server_.reset();
    }
}

TEST_F(HttpServerTest, HalfSentRequestIsDroppedAndOthersGoOn) {
    ServerOptions options;
    // Shortened so that the stalled connection below is given up after 300 milliseconds.
    options.header_timeout = std::chrono::milliseconds(300);
    Start(options);
    RawConnection stalled(port());
    // Stops in the middle of a field name, so the server cannot tell yet whether this is a
    // complete request.
    ASSERT_TRUE(stalled.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Le"));
    auto other = Get(Url("/echo"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 200);
    // The stalled connection is closed by the server without a reply.
    EXPECT_EQ(stalled.ReadAll(), "");
}

TEST_F(HttpServerTest, BlockedHandlerDoesNotStallOthers) {
    std::promise<void> release;
    // The handler takes its own copy of the shared future; unlike a plain future, it can be waited
    // on through several copies and more than once.
    std::shared_future<void> released = release.get_future().share();
    server_ = std::make_unique<HttpServer>();
    server_->Handle("/block", [released](const Request&, ResponseWriter& writer) {
        released.wait();
        writer.Send(TextError(200, "released"));
    });
    server_->Handle("/quick", [](const Request&, ResponseWriter&) {});
    ASSERT_TRUE(server_->Listen("0").has_value());
    server_->Serve();

    // std::launch::async gives the blocked request a thread of its own; a deferred call would not
    // start before get().
    auto blocked = std::async(std::launch::async, [&] { return Get(Url("/block")); });
    for (int i = 0; i < 5; ++i) {
        auto quick = Get(Url("/quick"));
        ASSERT_TRUE(quick.has_value());
        EXPECT_EQ(quick->status, 200);
    }
    // Must come before blocked.get(), which would otherwise wait for a reply that the handler is
    // still holding back.
    release.set_value();
    auto reply = blocked.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "released\n");
}

TEST_F(HttpServerTest, BusyPortIsReported) {
    Start();
    HttpServer second;
    auto listened = second.Listen(std::to_string(port()));
    ASSERT_FALSE(listened.has_value());
    // The text names the step that failed and then the system's own message. Here it is bind,
    // because the first server already listens; the loser of two bound servers fails at listen, as
    // BindsBeforeListening shows.
    EXPECT_EQ(listened.error(),
              "listen tcp :" + std::to_string(port()) + ": bind: Address already in use");
    // A service name is not accepted, although "http" has a well-known port number.
    EXPECT_FALSE(second.Listen("http").has_value());
}

TEST_F(HttpServerTest, StatusCodesPassThrough) {
    server_ = std::make_unique<HttpServer>();
    server_->HandleOther([](const Request& request, ResponseWriter& writer) {
        Response response;
        response.status = std::stoi(request.path.substr(1));
        response.body = "x";
        writer.Send(response);
    });
    ASSERT_TRUE(server_->Listen("0").has_value());
    server_->Serve();
    for (int status : {201, 418, 503, 555}) {
        auto reply = Get(Url("/" + std::to_string(status)));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, status);
    }
    std::string odd =
        RawExchange(port(), "GET /555 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(odd.starts_with("HTTP/1.1 555 status code 555\r\n")) << odd;
}

TEST_F(HttpServerTest, BodyLimitsPerRoute) {
    ServerOptions options;
    options.body_limit = 100;
    server_ = std::make_unique<HttpServer>(options);
    auto size = [](const Request& request, ResponseWriter& writer) {
        Response response;
        response.body = std::to_string(request.body.size());
        writer.Send(response);
    };
    server_->Handle("/small", size, 10);
    server_->Handle("/large", size, 1000);
    server_->Handle("/default", size);
    server_->HandleOther(size);
    ASSERT_TRUE(server_->Listen("0").has_value());
    ASSERT_TRUE(server_->Serve().has_value());
    struct Case {
        const char* path;
        std::size_t size;
        int status;
    };
    for (const Case& c :
         {Case{"/small", 10, 200}, Case{"/small", 11, 413}, Case{"/large", 1000, 200},
          Case{"/large", 1001, 413}, Case{"/default", 100, 200}, Case{"/default", 101, 413},
          Case{"/other", 101, 413}}) {
        auto reply = Post(Url(c.path), "text/plain", std::string(c.size, 'b'));
        ASSERT_TRUE(reply.has_value()) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path << " " << c.size;
    }
    // A chunked body is held to the route's limit too.
    std::string chunked =
        RawExchange(port(),
                    "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413 ")) << chunked;
}

TEST_F(HttpServerTest, UnreadableRequestsAreRefusedQuickly) {
    Start();
    struct Case {
        std::string name;
        std::string request;
        std::string status_line;
    };
    // 2 << 20 is 2 MiB, too large for a request head whether it sits in the request line or in a
    // field. The last case announces nearly 100 GB and sends none of it, so the refusal cannot
    // depend on reading it.
    const std::vector<Case> cases = {
        {"huge query", "GET /echo?" + std::string(2 << 20, 'q') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"huge header", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"no request line", "THIS IS NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
        {"body over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
         "HTTP/1.1 413 "},
    };
    for (const auto& c : cases) {
        auto began = std::chrono::steady_clock::now();
        std::string reply = RawExchange(port(), c.request);
        // Prints at most 80 characters of the reply, enough for the status line.
        EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply.substr(0, 80);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << c.name;
    }
    // After all the refusals the server must still answer an ordinary request.
    auto still = Get(Url("/echo"));
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->status, 200);
}

// The replies to three pipelined requests to /echo?n=1..3 arrive in order,
// the second echoing its body.
void ExpectAnsweredInOrder(const std::string& replies, std::string_view echoed) {
    auto first = replies.find("X-Query: n=1");
    auto second = replies.find("X-Query: n=2");
    auto third = replies.find("X-Query: n=3");
    // A text that is not found gives npos, the largest value, so a missing first or second reply
    // fails one of the comparisons below. A missing third would pass them, which is why it is
    // checked here.
    ASSERT_NE(third, std::string::npos) << replies;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(replies.find(echoed), std::string::npos) << replies;
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
    Start();
    RawConnection connection(port());
    ASSERT_TRUE(
        connection.Send("GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                        "POST /echo?n=2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                        "GET /echo?n=3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string replies = connection.ReadAll();
    ExpectAnsweredInOrder(replies, "/echo|abc");
}

TEST_F(HttpServerTest, LargeRepliesArriveWhole) {
    server_ = std::make_unique<HttpServer>();
    const std::string big(24 << 20, 'r');
    server_->Handle("/big", [&big](const Request&, ResponseWriter& writer) {
        Response response;
        response.body = big;
        EXPECT_TRUE(writer.Send(response));
    });
    ASSERT_TRUE(server_->Listen("0").has_value());
    ASSERT_TRUE(server_->Serve().has_value());
    auto reply = Get(Url("/big"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body.size(), big.size());
    EXPECT_EQ(reply->body, big);
    std::string head =
        RawExchange(port(), "HEAD /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size()) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

TEST_F(HttpServerTest, ThrowingHandlerGets500AndServerGoesOn) {
    server_ = std::make_unique<HttpServer>();
    // The exception must end with this one request: its client gets a 500, and the next request is
    // served as usual.
    server_->Handle("/throw", [](const Request&, ResponseWriter&) {
        throw std::runtime_error("broken handler");
    });
    server_->Handle("/fine", [](const Request&, ResponseWriter&) {});
    ASSERT_TRUE(server_->Listen("0").has_value());
    ASSERT_TRUE(server_->Serve().has_value());
    auto thrown = Get(Url("/throw"));
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->status, 500);
    auto fine = Get(Url("/fine"));
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->status, 200);
}

// Handlers that all block until every one of them runs: served only if the
// request threads grow with them.
TEST_F(HttpServerTest, ManyBlockedHandlersRunAtOnce) {
    constexpr int kClients = 40;
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    server_ = std::make_unique<HttpServer>();
    server_->Handle("/meet", [&](const Request&, ResponseWriter& writer) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        bool met =
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= kClients; });
        writer.Send(TextError(met ? 200 : 504, "met"));
    });
    ASSERT_TRUE(server_->Listen("0").has_value());
    ASSERT_TRUE(server_->Serve().has_value());
    std::vector<std::future<std::expected<Response, std::string>>> replies;
    for (int i = 0; i < kClients; ++i)
        replies.push_back(std::async(std::launch::async, [&] { return Get(Url("/meet")); }));
    for (auto& reply : replies) {
        auto got = reply.get();
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->status, 200);
    }
}

// Threads of this process.
std::size_t ThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST_F(HttpServerTest, BindsBeforeListening) {
    std::size_t threads = ThreadCount();
    server_ = std::make_unique<HttpServer>();
    server_->Handle("/echo", [](const Request&, ResponseWriter&) {});
    // Bind takes the port without listening on it. No Listen follows in this test: Serve turns the
    // bound socket into a listening one.
    ASSERT_TRUE(server_->Bind("0").has_value());
    // Nothing runs before Serve (a process may still block signals for the
    // threads it starts later).
    EXPECT_EQ(ThreadCount(), threads);
    ASSERT_NE(port(), 0);
    // Bound, not listening: connections are refused.
    EXPECT_FALSE(RawConnection(port()).connected());
    // A second server may bind the port while neither listens, but only the
    // first to listen gets it.
    HttpServer second;
    std::string port_text = std::to_string(port());
    // Both servers can hold the same port at this point. The conflict shows only when the second
    // one tries to listen, so callers have to check Serve's result as well as Bind's.
    ASSERT_TRUE(second.Bind(port_text).has_value());
    ASSERT_TRUE(server_->Serve().has_value());
    auto late = second.Serve();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "listen tcp :" + port_text + ": listen: Address already in use");
    auto reply = Get(Url("/echo"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpServerTest, IdleConnectionsMakeRoomAtTheCap) {
    ServerOptions options;
    options.max_connections = 4;
    Start(options);
    // The limit asked for is reported back as the one in force.
    EXPECT_EQ(server_->connection_limit(), 4u);
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Twelve silent connections against a cap of four: each of them connects, although the server
    // cannot keep them all.
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Served: the connections that waited longest for a request are closed.
    for (int i = 0; i < 3; ++i) {
        // Each Get needs a place while silent connections are holding them. If those were not
        // closed to make room, it would wait until they timed out.
        auto reply = Get(Url("/echo"));
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->status, 200);
    }
    // The connection opened first is gone, closed without a reply, since it had not sent a
    // request.
    EXPECT_EQ(idle.front()->ReadAll(), "");
}

TEST_F(HttpServerTest, BusyConnectionsAtTheCapMakeNewOnesWait) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Counts handlers that have started. The loop below waits for both, so that the two places are
    // surely taken by running requests before "/quick" is sent.
    std::atomic<int> blocked = 0;
    ServerOptions options;
    options.max_connections = 2;
    server_ = std::make_unique<HttpServer>(options);
    server_->Handle("/block", [released, &blocked](const Request&, ResponseWriter& writer) {
        ++blocked;
        released.wait();
        writer.Send(TextError(200, "released"));
    });
    server_->Handle("/quick", [](const Request&, ResponseWriter&) {});
    ASSERT_TRUE(server_->Listen("0").has_value());
    ASSERT_TRUE(server_->Serve().has_value());
    RawConnection first(port()), second(port());
    ASSERT_TRUE(first.Send("GET /block HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(second.Send("GET /block HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    while (blocked < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto quick = std::async(std::launch::async, [&] { return Get(Url("/quick")); });
    // No result within 300 milliseconds means that the new connection waits; had it been refused,
    // Get would have returned an error by now.
    EXPECT_EQ(quick.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Both blocked requests asked for a close, so answering them also frees their places, and
    // "/quick" can be served.
    release.set_value();
    auto reply = quick.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    std::string answer = first.ReadAll();
    EXPECT_NE(answer.find("released"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, StopAcceptingLetsRequestsUnderWayFinish) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<bool> drained_inside;
    server_ = std::make_unique<HttpServer>();
    // The future is captured by value, while the rest of the test's variables are captured by
    // reference.
    server_->Handle("/block", [&, released](const Request&, ResponseWriter& writer) {
        released.wait();
        writer.Send(TextError(200, "released"));
    });
    // Drain waits for connections to end. If it counted the one its own handler is serving, it
    // would wait for itself until the 30 seconds ran out and return false.
    server_->Handle("/drain", [&](const Request&, ResponseWriter&) {
        // From a handler: every connection but this one.
        drained_inside.set_value(server_->Drain(std::chrono::seconds(30)));
    });
    ASSERT_TRUE(server_->Listen("0").has_value());
    ASSERT_TRUE(server_->Serve().has_value());
    RawConnection idle(port());
    RawConnection blocked(port());
    // This request does not ask for a close, so the "Connection: close" found in its reply further
    // down comes from the server's decision to stop.
    ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawConnection draining(port());
    ASSERT_TRUE(draining.Send("GET /drain HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto inside = drained_inside.get_future();
    // Wait until both handlers run, then stop accepting.
    EXPECT_EQ(inside.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    server_->StopAccepting();
    EXPECT_EQ(idle.ReadAll(), "");  // closed: it waited for a request
    EXPECT_FALSE(RawConnection(port()).connected());
    // False because the two handlers are still running after 100 milliseconds; Drain gives up at
    // its limit and leaves them alone.
    EXPECT_FALSE(server_->Drain(std::chrono::milliseconds(100)));
    release.set_value();
    // The request under way is answered, and its connection closed.
    std::string reply = blocked.ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    // True once "/block" was answered and its connection closed; the draining connection itself
    // was still open at that point.
    EXPECT_TRUE(inside.get());
    EXPECT_TRUE(draining.ReadAll().starts_with("HTTP/1.1 200 OK\r\n"));
    // From outside a handler this covers the draining connection too, so nothing is left.
    EXPECT_TRUE(server_->Drain(std::chrono::seconds(30)));
}

TEST(HttpClientTest, ReportsRefusedConnections) {
    unsigned short port;
    {
        HttpServer probe;
        ASSERT_TRUE(probe.Listen("0").has_value());
        port = probe.port();
    }
    auto reply = Post("http://127.0.0.1:" + std::to_string(port) + "/stop", "text/plain", "");
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(
        reply.error().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) + "/stop\": "))
        << reply.error();
    EXPECT_FALSE(Get("https://example.invalid/").has_value());
}

TEST_F(HttpServerTest, ClientFollowsRedirects) {
    server_ = std::make_unique<HttpServer>();
    server_->Handle("/old", [](const Request&, ResponseWriter& writer) {
        Response response;
        response.status = 302;
        response.headers.set("Location", "/new");
        writer.Send(response);
    });
    server_->Handle("/new", [](const Request& request, ResponseWriter& writer) {
        Response response;
        response.body = request.method;
        writer.Send(response);
    });
    ASSERT_TRUE(server_->Listen("0").has_value());
    server_->Serve();
    // A 302 turns the POST into a GET for the second request, which "/new" shows by sending its
    // method back. The Location is just a path, so the client has to complete it from the first
    // URL.
    auto reply = Post(Url("/old"), "text/plain", "x");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET");
}

// Handlers registered as never blocking run on the I/O threads; what goes
// out is the same as from a request thread.
class HandlerKindTest : public ::testing::TestWithParam<HandlerKind> {
protected:
    void SetUp() override {
        server_ = std::make_unique<HttpServer>();
        HandlerKind kind = GetParam();
        server_->Handle(
            "/echo",
            [](const Request& request, ResponseWriter& writer) {
                Response response;
                response.headers.set("X-Query", request.query);
                response.body = request.path + "|" + request.body;
                writer.Send(response);
            },
            std::nullopt, kind);
        server_->Handle(
            "/big",
            [this](const Request&, ResponseWriter& writer) {
                Response response;
                response.body = big_;
                EXPECT_TRUE(writer.Send(response));
            },
            std::nullopt, kind);
        server_->Handle(
            "/throw",
            [](const Request&, ResponseWriter&) { throw std::runtime_error("broken handler"); },
            std::nullopt, kind);
        server_->Handle(
            "/silent", [](const Request&, ResponseWriter&) {}, std::nullopt, kind);
        ASSERT_TRUE(server_->Listen("0").has_value());
        ASSERT_TRUE(server_->Serve().has_value());
    }
    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    }

    // Declared before server_ and so destroyed after it: the "/big" handler reads this member
    // through the fixture while the server lives.
    const std::string big_ = std::string(24 << 20, 'r');
    std::unique_ptr<HttpServer> server_;
};

TEST_P(HandlerKindTest, RepliesAsFromRequestThreads) {
    struct Case {
        std::string request;
        std::string status_line;
        std::string body;  // the reply's tail
    };
    // "/throw" does not ask for a close, but RawExchange needs one to return: the server ends the
    // connection after the 500. The HEAD case checks that the header's end is also the end of the
    // reply.
    const Case cases[] = {
        {"POST /echo?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         "HTTP/1.1 200 OK", "\r\n\r\n/echo|abc"},
        {"GET /silent HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "Content-Length: 0\r\n\r\n"},
        {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 500 Internal Server Error",
         "\r\n\r\nInternal Server Error\n"},
        {"HEAD /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Length: " + std::to_string(big_.size()) + "\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string reply = RawExchange(server_->port(), c.request);
        EXPECT_TRUE(reply.starts_with(c.status_line + "\r\n")) << c.request << "\n" << reply;
        EXPECT_TRUE(reply.ends_with(c.body)) << c.request << "\n" << reply;
    }
}

TEST_P(HandlerKindTest, PipelinedRequestsAreAnsweredInOrder) {
    std::string replies =
        RawExchange(server_->port(),
                    "GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                    "POST /echo?n=2 HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx"
                    "GET /echo?n=3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The second reply must carry its own body, "x", in its place between the two GETs.
    ExpectAnsweredInOrder(replies, "/echo|x");
}

// A reply larger than the socket takes at once: its client reads nothing
// for a while, other connections are served meanwhile, then the reply
// arrives whole and the connection serves the next request.
TEST_P(HandlerKindTest, LargeReplyToASlowReaderHoldsUpNoOne) {
    // Nothing is read from this connection until the loop below is done, so the large reply fills
    // the socket buffers and stays unfinished.
    RawConnection slow(server_->port());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    // With NeverBlocks the "/big" handler runs on an I/O thread. If sending waited there for the
    // slow reader, connections sharing that thread would get no answer; the rest of the reply has
    // to be kept and sent later.
    for (int i = 0; i < 5; ++i) {
        auto reply = Get(Url("/echo"));
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->body, "/echo|");
    }
    // ReadUntil takes one byte at a time and stops right after the blank line, so what ReadAll
    // returns later begins with the first byte of the body.
    std::string header = slow.ReadUntil("\r\n\r\n");
    EXPECT_NE(header.find("Content-Length: " + std::to_string(big_.size()) + "\r\n"),
              std::string::npos);
    // Sent while most of the first reply is still unread. Its answer may start only after the last
    // of the 25165824 bytes.
    ASSERT_TRUE(slow.Send("GET /echo?after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string rest = slow.ReadAll();
    // Must hold before the lines below: substr throws if its start lies beyond the end of the
    // text.
    ASSERT_GE(rest.size(), big_.size());
    EXPECT_EQ(rest.compare(0, big_.size(), big_), 0);
    EXPECT_TRUE(rest.ends_with("/echo|")) << rest.substr(big_.size());
}

// Runs each HandlerKindTest once per kind; the function at the end puts the kind's name into the
// test's name in place of a number.
INSTANTIATE_TEST_SUITE_P(BothKinds, HandlerKindTest,
                         ::testing::Values(HandlerKind::MayBlock, HandlerKind::NeverBlocks),
                         [](const auto& info) {
                             return info.param == HandlerKind::MayBlock ? "MayBlock"
                                                                        : "NeverBlocks";
                         });

// A handler that blocks holds up no never-blocking one.
TEST(HandlerKinds, BlockedHandlerDoesNotStallIoThreadHandlers) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HttpServer server;
    server.Handle("/block", [released](const Request&, ResponseWriter& writer) {
        released.wait();
        writer.Send(TextError(200, "released"));
    });
    server.Handle(
        "/quick", [](const Request&, ResponseWriter&) {}, std::nullopt, HandlerKind::NeverBlocks);
    ASSERT_TRUE(server.Listen("0").has_value());
    ASSERT_TRUE(server.Serve().has_value());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto blocked = std::async(std::launch::async, [&] { return Get(base + "/block"); });
    for (int i = 0; i < 5; ++i) {
        auto quick = Get(base + "/quick");
        ASSERT_TRUE(quick.has_value());
        EXPECT_EQ(quick->status, 200);
    }
    release.set_value();
    auto reply = blocked.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "released\n");
}

}  // namespace
}  // namespace kelvox::http
