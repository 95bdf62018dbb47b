#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "http/raw_socket.h"
#include "json/json.h"
#include "simulator/common/settings.h"
#include "simulator/server/event_entries.h"
#include "simulator/server/routes.h"
#include "simulator/server/server.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

class RoutesTest : public test::StoreSuite {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StoreSuite::SetUp());
        server_.output_path = (dir_ / "events.log").string();
        server_.db = TakeStore();
        server_.gInitialConfig = NewConfiguration(std::chrono::system_clock::now());
        // The configuration in use starts out as the initial one, and both are in place before a
        // request can arrive.
        server_.configuration.store(server_.gInitialConfig);
        RegisterRoutes(server_, listener_);
        // Port 0 asks the system for a free port, so test runs side by side do not collide. The
        // port is known after this call, and Url depends on it.
        ASSERT_TRUE(listener_.Listen("0").has_value());
        listener_.Serve();
    }
    void TearDown() override {
        // The listener stops first, so that requests are no longer served when the store is taken
        // away from the server.
        listener_.Stop();
        ReturnStore(std::move(server_.db));
    }
    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
    }
    // The exchange is logged after its reply has gone out: wait for it.
    bool WaitForLog(const std::string& text) const {
        // Tries 500 times with pauses of 10 milliseconds, which gives the entry at least five
        // seconds to appear.
        for (int i = 0; i < 500; ++i) {
            if (EventLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Flushes and reads the file anew on each call. A file that does not exist yet reads as empty
    // text.
    std::string EventLog() const {
        FlushLogOutput(server_.output_path);
        std::ifstream in(dir_ / "events.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test::TempDir scratch_;
    std::filesystem::path dir_ = scratch_.path();
    Server server_;
    http::HttpServer listener_;
};

TEST_F(RoutesTest, EveryRouteIsRegistered) {
    const char* api[] = {"/ZOLClientConfigSrv",
                         "/registerZOLUserSrv",
                         "/retireZOLUserSrv",
                         "/getZOLUserSrv",
                         "/getZOLUsersSrv",
                         "/editZOLUserSrv",
                         "/getZOLLicensesSrv",
                         "/associateZOLLicenseSrv",
                         "/disassociateZOLLicenseSrv",
                         "/manageZOLLicensesByAdamIdSrv",
                         "/getZOLAssetsSrv"};
    const char* admin[] = {"/internal/get_stoken",
                           "/internal/get_logs",
                           "/internal/add_licenses",
                           "/internal/associate_users",
                           "/internal/dump_licenses",
                           "/internal/dump_users",
                           "/internal/clock",
                           "/configure",
                           "/reset"};
    // Every API route answers JSON through the pipeline and is logged under
    // its API's name; administrative routes write their own replies.
    for (const char* path : api) {
        auto reply = http::Get(Url(path));
        ASSERT_TRUE(reply.has_value());
        EXPECT_NE(reply->status, 404) << path;
        EXPECT_EQ(reply->headers.get("Content-Type"), "application/json") << path;
        EXPECT_TRUE(WaitForLog(std::string("\"type\": \"") + (path + 1) + "\"")) << path;
    }
    for (const char* path : admin) {
        auto reply = http::Get(Url(path));
        ASSERT_TRUE(reply.has_value());
        EXPECT_NE(reply->status, 404) << path;
    }
    auto config = http::Get(Url("/ZOLServiceConfigSrv"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->status, 200);
    auto parsed = json::Parse(config->body);
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_EQ(*parsed->as_object().find("registerUserSrvUrl"),
              json::Value("http://127.0.0.1:" + std::to_string(listener_.port()) +
                          "/registerZOLUserSrv"));
}

TEST_F(RoutesTest, UnknownPathsGetTheUnknownRequestReply) {
    // A trailing slash makes a different path: /getZOLUserSrv is a route and /getZOLUserSrv/ is
    // not.
    for (const char* path : {"/getZOLUserSrv/", "/nosuchpath", "/stop/", "/"}) {
        ::testing::internal::CaptureStdout();
        // The raw exchange shows the reply as it was sent, so the status line, the headers and the
        // final newline can be checked exactly.
        std::string reply = testing::RawExchange(
            listener_.port(),
            std::string("PUT ") + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
        EXPECT_NE(reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_TRUE(reply.ends_with("\r\n\r\nUNKNOWN REQUEST\n"));
        EXPECT_TRUE(printed.starts_with("UNKNOWN REQUEST: ")) << printed;
        EXPECT_NE(printed.find(path), std::string::npos);
        // The printed notice ends without a newline, whereas the reply body has one.
        EXPECT_FALSE(printed.ends_with("\n"));
    }
    // Unknown requests are printed on standard output and leave no entry in the event log.
    EXPECT_EQ(EventLog(), "");
}

TEST_F(RoutesTest, StopLogsExitsAndRepliesOnceTaken) {
    const std::filesystem::path database = StorePath();
    ASSERT_TRUE(std::filesystem::exists(database / "users"));
    auto stopped =
        std::async(std::launch::async, [&] { return http::Post(Url("/stop"), "text/plain", ""); });
    server_.quit.Take();
    auto reply = stopped.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "");
    EXPECT_FALSE(std::filesystem::exists(database));
    EXPECT_FALSE(server_.running);
    std::string log = EventLog();  // logged before the reply
    EXPECT_TRUE(log.starts_with("{\n  \"type\": \"Stop Server\",\n  \"date\": \"")) << log;
}

TEST(QuitSignalTest, PutWaitsForTake) {
    QuitSignal quit;
    std::atomic<bool> returned = false;
    std::thread putter([&] {
        quit.Put();
        returned = true;
    });
    // Take and Put may arrive in either order; the join then shows that Put came back once it was
    // taken.
    quit.Take();
    putter.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace kelvox::sim
