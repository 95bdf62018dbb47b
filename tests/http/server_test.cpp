#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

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
    std::size_t at = block.find("\r\n") + 2;
    while (at < block.size()) {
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
        server_->HandleOther([](const Request&, ResponseWriter& writer) {
            writer.Send(TextError(404, "NOPE"));
        });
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
    std::string dated = RawExchange(port(), "GET /dated HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HeaderBlock(dated),
              "HTTP/1.1 200 OK\r\nDate: 2016-05-17T10:11:12-07:00\r\n"
              "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n");
    EXPECT_TRUE(dated.ends_with("\r\n\r\n{}"));

    // Without them: an HTTP-date and text/plain for a body.
    std::string echo = RawExchange(port(), "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HeaderNames(echo),
              (std::vector<std::string>{"X-Method", "X-Host", "X-Query", "Date", "Content-Type",
                                        "Content-Length", "Connection"}));
    EXPECT_TRUE(std::regex_search(
        echo, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")));
    EXPECT_NE(echo.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);

    // No reply from the handler: 200 with an empty body and no Content-Type.
    std::string silent = RawExchange(port(), "POST /silent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HeaderNames(silent), (std::vector<std::string>{"Date", "Content-Length", "Connection"}));
    EXPECT_TRUE(silent.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(silent.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n"));
}

TEST_F(HttpServerTest, ServesHttp10WithoutHost) {
    Start();
    std::string reply = RawExchange(port(), "GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("X-Host: \r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n/echo|"));
}

TEST_F(HttpServerTest, KeepsConnectionsAlive) {
    Start();
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send("GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string first = connection.ReadUntil("/echo|");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(first.find("Connection:"), std::string::npos);
    // The same connection serves the next request, and an HTTP/1.0 client may
    // ask for keep-alive too.
    ASSERT_TRUE(connection.Send("GET /echo?n=2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string second = connection.ReadUntil("/echo|");
    EXPECT_NE(second.find("X-Query: n=2\r\n"), std::string::npos);
    EXPECT_NE(second.find("Connection: keep-alive\r\n"), std::string::npos);
    ASSERT_TRUE(connection.Send("GET /echo?n=3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string rest = connection.ReadAll();
    EXPECT_NE(rest.find("X-Query: n=3\r\n"), std::string::npos);
}

TEST_F(HttpServerTest, HeadGetsLengthWithoutBody) {
    Start();
    std::string reply = RawExchange(port(), "HEAD /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n"));
}

TEST_F(HttpServerTest, RefusesOversizedBodies) {
    ServerOptions options;
    options.body_limit = 1000;
    Start(options);
    // Announced too large: refused before the body is sent.
    std::string announced = RawExchange(
        port(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'x'));
    EXPECT_TRUE(announced.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << announced;
    EXPECT_NE(announced.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(announced.ends_with("Request Entity Too Large\n"));
    // Chunked past the limit.
    std::string chunked = RawExchange(port(),
                                      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "7d0\r\n" + std::string(2000, 'y') + "\r\n0\r\n\r\n");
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
    EXPECT_EQ(connection.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(connection.Send("abc"));
    EXPECT_NE(connection.ReadUntil("/echo|abc").find("/echo|abc"), std::string::npos);
}

TEST_F(HttpServerTest, MalformedRequestGets400) {
    Start();
    std::string reply = RawExchange(port(), "THIS IS NOT HTTP\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
}

TEST_F(HttpServerTest, HalfSentRequestIsDroppedAndOthersGoOn) {
    ServerOptions options;
    options.header_timeout = std::chrono::milliseconds(300);
    Start(options);
    RawConnection stalled(port());
    ASSERT_TRUE(stalled.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Le"));
    auto other = Get(Url("/echo"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 200);
    // The stalled connection is closed by the server without a reply.
    EXPECT_EQ(stalled.ReadAll(), "");
}

TEST_F(HttpServerTest, BlockedHandlerDoesNotStallOthers) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server_ = std::make_unique<HttpServer>();
    server_->Handle("/block", [released](const Request&, ResponseWriter& writer) {
        released.wait();
        writer.Send(TextError(200, "released"));
    });
    server_->Handle("/quick", [](const Request&, ResponseWriter&) {});
    ASSERT_TRUE(server_->Listen("0").has_value());
    server_->Serve();

    auto blocked = std::async(std::launch::async, [&] { return Get(Url("/block")); });
    for (int i = 0; i < 5; ++i) {
        auto quick = Get(Url("/quick"));
        ASSERT_TRUE(quick.has_value());
        EXPECT_EQ(quick->status, 200);
    }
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
    EXPECT_EQ(listened.error(),
              "listen tcp :" + std::to_string(port()) + ": bind: Address already in use");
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
    std::string odd = RawExchange(port(), "GET /555 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(odd.starts_with("HTTP/1.1 555 status code 555\r\n")) << odd;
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
    EXPECT_TRUE(reply.error().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) +
                                          "/stop\": "))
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
    auto reply = Post(Url("/old"), "text/plain", "x");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET");
}

}  // namespace
}  // namespace kelvox::http
