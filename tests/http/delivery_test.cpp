#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/raw_socket.h"
#include "http/server.h"

namespace kelvox::http {
namespace {

using testing::RawConnection;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kRequest = "GET /reply HTTP/1.1\r\nHost: h\r\n\r\n";

// A server whose "/reply" answers a 100-byte body as the test's delivery
// says, from the I/O thread or from a request thread.
class DeliveryTest : public ::testing::TestWithParam<HandlerKind> {
protected:
    void SetUp() override {
        server_ = std::make_unique<HttpServer>();
        server_->Handle(
            "/reply",
            [this](const Request&, ResponseWriter& writer) {
                Response response;
                response.body = Body();
                std::lock_guard lock(mutex_);
                writer.Deliver(response, delivery_);
            },
            std::nullopt, GetParam());
        server_->Handle("/other", [](const Request&, ResponseWriter& writer) {
            writer.Send(TextError(200, "other"));
        });
        ASSERT_TRUE(server_->Listen("0").has_value());
        ASSERT_TRUE(server_->Serve().has_value());
    }
    void Use(Delivery delivery) {
        std::lock_guard lock(mutex_);
        delivery_ = delivery;
    }
    static std::string Body() {
        std::string body;
        for (int i = 0; i < 10; ++i) body += "0123456789";
        return body;
    }
    unsigned short port() const { return server_->port(); }

    std::unique_ptr<HttpServer> server_;
    std::mutex mutex_;
    Delivery delivery_;
};

std::size_t HeaderSize(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply.size() + 1 : end + 4;
}

TEST_P(DeliveryTest, RepliesGoOutAsTheDeliverySays) {
    using Mode = Delivery::Mode;
    struct Case {
        std::string name;
        Delivery delivery;
        bool reset;                 // the connection ends with a reset
        std::size_t body_received;  // body bytes that arrive
        milliseconds at_least;      // before the reply has arrived
    };
    const std::vector<Case> cases = {
        {"delay", {.mode = Mode::Whole, .delay = milliseconds(300)}, false, 100, milliseconds(300)},
        {"reset", {.mode = Mode::Reset}, true, 0, milliseconds(0)},
        {"reset after a delay",
         {.mode = Mode::Reset, .delay = milliseconds(200)},
         true,
         0,
         milliseconds(200)},
        {"cut after the header", {.mode = Mode::Cut, .body_bytes = 0}, false, 0, milliseconds(0)},
        {"cut in the body", {.mode = Mode::Cut, .body_bytes = 10}, false, 10, milliseconds(0)},
        {"cut past the end", {.mode = Mode::Cut, .body_bytes = 1000}, false, 100, milliseconds(0)},
        {"dribble",
         {.mode = Mode::Dribble, .bytes_per_second = 400},
         false,
         100,
         milliseconds(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.delivery);
        RawConnection connection(port());
        ASSERT_TRUE(connection.Send("GET /reply HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
        auto began = Clock::now();
        auto ending = connection.ReadToEnd();
        EXPECT_GE(Clock::now() - began, c.at_least);
        EXPECT_EQ(ending.reset, c.reset);
        if (c.reset) {
            EXPECT_EQ(ending.bytes, "");
            continue;
        }
        ASSERT_TRUE(ending.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << ending.bytes;
        EXPECT_NE(ending.bytes.find("Content-Length: 100\r\n"), std::string::npos);
        EXPECT_EQ(ending.bytes.size() - HeaderSize(ending.bytes), c.body_received);
    }
}

TEST_P(DeliveryTest, DelayedAndDribbledRepliesKeepTheConnection) {
    RawConnection connection(port());
    for (Delivery delivery :
         {Delivery{.delay = milliseconds(100)},
          Delivery{.mode = Delivery::Mode::Dribble, .bytes_per_second = 2000}}) {
        Use(delivery);
        ASSERT_TRUE(connection.Send(kRequest));
        std::string reply = connection.ReadUntil(Body());
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    }
}

TEST_P(DeliveryTest, DelayHoldsUpNoOtherConnection) {
    Use({.delay = std::chrono::seconds(30)});
    std::vector<std::unique_ptr<RawConnection>> delayed;
    for (int i = 0; i < 8; ++i) {
        delayed.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(delayed.back()->Send(kRequest));
    }
    auto other = Get("http://127.0.0.1:" + std::to_string(port()) + "/other");
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(other->status, 200);
    EXPECT_FALSE(delayed.front()->WaitReadable(0));
    // Stop closes the connections whose replies wait.
    auto began = Clock::now();
    server_->Stop();
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(delayed.front()->ReadAll(), "");
}

TEST_P(DeliveryTest, WithheldReplyWaitsForTheClientOrTheStop) {
    Use({.mode = Delivery::Mode::Withhold});
    RawConnection gives_up(port());
    ASSERT_TRUE(gives_up.Send(kRequest));
    EXPECT_FALSE(gives_up.WaitReadable(300));
    RawConnection waits(port());
    ASSERT_TRUE(waits.Send(kRequest));
    gives_up.ShutdownSend();
    EXPECT_EQ(gives_up.ReadAll(), "");
    // Accepting stops: a connection held without a reply is closed at once.
    server_->StopAccepting();
    EXPECT_EQ(waits.ReadAll(), "");
    EXPECT_TRUE(server_->Drain(std::chrono::seconds(20)));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, DeliveryTest,
                         ::testing::Values(HandlerKind::MayBlock, HandlerKind::NeverBlocks));

}  // namespace
}  // namespace kelvox::http
