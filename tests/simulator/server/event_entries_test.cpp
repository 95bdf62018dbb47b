#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "simulator/common/settings.h"
#include "simulator/server/event_entries.h"
#include "simulator/server/server.h"
#include "simulator/store/store_fixture.h"

namespace kelvox::sim {
namespace {

http::Request MakeRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (auto& [name, value] : headers) request.headers.add(name, value);
    return request;
}

http::Headers MakeHeaders(std::vector<std::pair<std::string, std::string>> fields) {
    http::Headers headers;
    for (auto& [name, value] : fields) headers.add(name, value);
    return headers;
}

struct EntryCase {
    std::string name;
    http::Request request;
    int status;
    std::optional<json::Value> request_body;
    std::optional<json::Value> response_body;
    http::Headers reply_headers;
    std::string expected;
};

TEST(LogEntryTest, ExchangeEntriesHaveTheirExactForm) {
    json::Object reply;
    reply.push_back("status", 0);
    reply.push_back("users", json::Array{});
    json::Object body;
    body.set("sToken", "abc");
    body.set("userId", 17);

    const std::vector<EntryCase> cases = {
        {"no query, no bodies", MakeRequest("GET", "/getZOLUserSrv"), 200, std::nullopt,
         std::nullopt, MakeHeaders({{"Date", "2016-05-17T10:11:12-07:00"}}),
         R"({
  "type": "getZOLUserSrv",
  "date": "D",
  "info": {
    "request": {
      "url": "/getZOLUserSrv",
      "method": "GET",
      "query": {},
      "headers": {}
    },
    "response": {
      "status": 200,
      "headers": {
        "Date": "2016-05-17T10:11:12-07:00"
      }
    }
  }
}
)"},
        {"repeated query names, recorded headers only, first value wins",
         MakeRequest("POST", "/getZOLUsersSrv?b=x%20y&a=1&a=2&c",
                     {{"content-type", "text/plain"},
                      {"Content-Length", "30"},
                      {"X-Server-Protocol-Version", "3"},
                      {"x-server-protocol-version", "4"},
                      {"X-ADM-Auth-Session", "s"},
                      {"Retry-After", "9"},
                      {"User-Agent", "t"}}),
         200, body, reply,
         MakeHeaders(
             {{"Date", "D1"}, {"Content-Type", "application/json"}, {"Content-Length", "35"}}),
         R"({
  "type": "getZOLUsersSrv",
  "date": "D",
  "info": {
    "request": {
      "url": "/getZOLUsersSrv?b=x%20y\u0026a=1\u0026a=2\u0026c",
      "method": "POST",
      "query": {
        "a": [
          "1",
          "2"
        ],
        "b": [
          "x y"
        ],
        "c": [
          ""
        ]
      },
      "headers": {
        "Content-Type": "text/plain",
        "Content-Length": "30",
        "X-Server-Protocol-Version": "3",
        "X-ADM-Auth-Session": "s"
      },
      "body": {
        "sToken": "abc",
        "userId": 17
      }
    },
    "response": {
      "status": 200,
      "body": {
        "status": 0,
        "users": []
      },
      "headers": {
        "Content-Type": "application/json",
        "Content-Length": "35",
        "Date": "D1"
      }
    }
  }
}
)"},
        {"scripted 503: no response body, Retry-After recorded",
         MakeRequest("DELETE", "/getZOLAssetsSrv"), 503, json::Value(json::Object{}), std::nullopt,
         MakeHeaders({{"Date", "D2"}, {"Retry-After", "120"}}),
         R"({
  "type": "getZOLAssetsSrv",
  "date": "D",
  "info": {
    "request": {
      "url": "/getZOLAssetsSrv",
      "method": "DELETE",
      "query": {},
      "headers": {},
      "body": {}
    },
    "response": {
      "status": 503,
      "headers": {
        "Date": "D2",
        "Retry-After": "120"
      }
    }
  }
}
)"},
        {"status 0 and null bodies are left out", MakeRequest("GET", "/x"), 0, json::Value(),
         json::Value(), http::Headers{},
         R"({
  "type": "x",
  "date": "D",
  "info": {
    "request": {
      "url": "/x",
      "method": "GET",
      "query": {},
      "headers": {}
    },
    "response": {
      "headers": {}
    }
  }
}
)"},
    };
    for (const auto& c : cases) {
        std::string type = c.request.path.substr(1);
        LogEntry entry = NewLogEntryForRequest(type, c.request, c.status, c.request_body,
                                               c.response_body, c.reply_headers);
        EXPECT_EQ(entry.Date, "") << "dated by the server as it logs the entry";
        entry.Date = "D";
        EXPECT_EQ(LogText(entry), c.expected) << c.name;
    }
}

// Many parameters (a query of up to the header limit): each name once, in
// byte order, with its values in the order they came.
TEST(LogEntryTest, QueryOfManyNamesIsRecordedWhole) {
    constexpr int kNames = 60000;
    std::string target = "/getZOLUserSrv?";
    for (int i = kNames - 1; i >= 0; --i) target += "n" + std::to_string(i) + "=a&";
    target += "n7=b&n7=c";
    json::Value query = QueryObject(MakeRequest("GET", target));
    const json::Object& names = query.as_object();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kNames));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    EXPECT_EQ(*names.find("n7"), json::Value(json::Array{"a", "b", "c"}));
    EXPECT_EQ(*names.find("n59999"), json::Value(json::Array{"a"}));
}

TEST(LogEntryTest, EntryWithoutInfo) {
    LogEntry entry;
    entry.Type = kLogStopServer;
    entry.Date = "2016-10-21T15:11:36-07:00";
    EXPECT_EQ(LogText(entry),
              "{\n  \"type\": \"Stop Server\",\n  \"date\": \"2016-10-21T15:11:36-07:00\"\n}\n");
    entry.Info = "text <&>";
    entry.Description = "d";
    EXPECT_EQ(LogText(entry),
              "{\n  \"type\": \"Stop Server\",\n  \"description\": \"d\",\n"
              "  \"date\": \"2016-10-21T15:11:36-07:00\",\n"
              "  \"info\": \"text \\u003c\\u0026\\u003e\"\n}\n");
}

// Arrays nested `depth` deep, `count` of them side by side in one array.
json::Value NestedArrays(int depth, int count) {
    json::Value nested = json::Array{};
    for (int i = 0; i < depth; ++i) nested = json::Array{std::move(nested)};
    return json::Array(static_cast<std::size_t>(count), nested);
}

// A value whose printed form would pass the limit gives way to a note of
// its kind and size, the largest first; an entry within the limit stays as
// it is, even with a text of megabytes.
TEST(BoundEntrySizeTest, LargeValuesGiveWayToANote) {
    const json::Value huge = NestedArrays(500, 70);  // tens of megabytes printed
    struct Case {
        const char* name;
        json::Value request_body, response_body;
        std::vector<std::string> notes;  // the members replaced, by path
    };
    const Case cases[] = {
        {"small", json::Object{}, json::Value("ok"), {}},
        {"long text", json::Value(std::string(10 << 20, 'a')), json::Value("ok"), {}},
        {"request", huge, json::Value("ok"), {"request"}},
        {"response", json::Object{}, huge, {"response"}},
        {"both", huge, huge, {"request", "response"}},
    };
    for (const auto& c : cases) {
        LogEntry entry = NewLogEntryForRequest("x", MakeRequest("POST", "/x"), 200, c.request_body,
                                               c.response_body, http::Headers{});
        const LogEntry before = entry;
        BoundEntrySize(entry);
        EXPECT_LE(LogText(entry).size(), kMaxPrintedEntryBytes) << c.name;
        for (const char* part : {"request", "response"}) {
            const json::Value& body = *entry.Info.as_object().find(part)->as_object().find("body");
            const bool noted = std::ranges::count(c.notes, part) > 0;
            if (noted)
                EXPECT_EQ(body.as_string(),
                          "not logged: an array of 70 elements whose printed form "
                          "would pass the limit of 16777216 bytes an entry")
                    << c.name;
            else
                EXPECT_EQ(
                    json::Write(body),
                    json::Write(*before.Info.as_object().find(part)->as_object().find("body")))
                    << c.name;
        }
    }
}

class LogOutputTest : public test::StoreSuite {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StoreSuite::SetUp()); }
    // What the file holds once every entry printed so far is out.
    static std::string Read(const std::filesystem::path& path) {
        FlushLogOutput(path.string());
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    test::TempDir scratch_;
    std::filesystem::path dir_ = scratch_.path();
    std::string output_;  // where entries are printed
};

TEST_F(LogOutputTest, AppendsToTheOutputFileAndDatesEntries) {
    auto path = dir_ / "out.log";
    {
        std::ofstream existing(path);
        existing << "earlier\n";
    }
    output_ = path.string();
    Server server;
    server.output_path = output_;
    server.db = TakeStore();
    LogEntry entry;
    entry.Type = "Reset Database";
    entry.Date = "old";
    server.LogEvent(entry);
    server.LogEvent(entry);
    std::string text = Read(path);
    EXPECT_TRUE(text.starts_with("earlier\n{\n  \"type\": \"Reset Database\",\n  \"date\": \"2"))
        << text;
    EXPECT_EQ(text.find("old"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 2);
    EXPECT_TRUE(text.ends_with("}\n"));
    auto stored = server.db->EventLog().FetchAll();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 2u);
    ReturnStore(std::move(server.db));
}

// An entry whose compact text is over the store's 5 MiB document limit is
// printed but not stored; one of 1 MiB, whose escapes could make it larger
// but do not, is stored.
TEST_F(LogOutputTest, EntryOverTheDocumentLimitIsPrintedNotStored) {
    auto path = dir_ / "big.log";
    output_ = path.string();
    Server server;
    server.output_path = output_;
    server.db = TakeStore();
    const std::size_t sizes[] = {std::size_t{1} << 20, std::size_t{5242880}};
    for (std::size_t size : sizes) {
        LogEntry entry;
        entry.Type = "Token";
        entry.Info = std::string(size, 'a');
        server.LogEvent(entry);
    }
    std::string text = Read(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 2);
    EXPECT_GT(text.size(), sizes[0] + sizes[1]);
    auto stored = server.db->EventLog().FetchAll();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].Info.as_string().size(), sizes[0]);
    ReturnStore(std::move(server.db));
}

TEST_F(LogOutputTest, CreatesTheOutputFile) {
    auto path = dir_ / "new.log";
    output_ = path.string();
    LogEntry entry;
    entry.Type = "Token";
    entry.Info = "t";
    PrintLogEntry(output_, entry);
    EXPECT_EQ(Read(path), "{\n  \"type\": \"Token\",\n  \"info\": \"t\"\n}\n");
    auto mode = std::filesystem::status(path).permissions();
    EXPECT_NE(mode & std::filesystem::perms::owner_write, std::filesystem::perms::none);
}

// Entries for the file go out on their own, without a flush, soon after
// they were printed.
TEST_F(LogOutputTest, EntriesReachTheFileWithoutAFlush) {
    auto path = dir_ / "unflushed.log";
    output_ = path.string();
    LogEntry entry;
    entry.Type = "Token";
    PrintLogEntry(output_, entry);
    const std::string want = "{\n  \"type\": \"Token\"\n}\n";
    std::string text;
    for (int i = 0; i < 5000 && text != want; ++i) {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (text != want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(text, want);
}

TEST_F(LogOutputTest, UnwritableOutputDoesNotFail) {
    output_ = (dir_ / "missing" / "x.log").string();
    LogEntry entry;
    entry.Type = "Token";
    PrintLogEntry(output_, entry);  // reported, nothing thrown
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(LogOutputTest, PrintsOnStandardOutputForDash) {
    for (std::string output : {"", "-"}) {
        output_ = output;
        LogEntry entry;
        entry.Type = "Token";
        ::testing::internal::CaptureStdout();
        PrintLogEntry(output_, entry);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\n  \"type\": \"Token\"\n}\n");
    }
}

// Entries printed from many threads at once each arrive whole, and entries
// printed after the path changed go to the new file.
TEST_F(LogOutputTest, EntriesFromManyThreadsArriveWhole) {
    constexpr int kThreads = 8;
    constexpr int kEntries = 200;
    auto first = dir_ / "first.log";
    output_ = first.string();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEntries; ++i) {
                LogEntry entry;
                entry.Type = "Token";
                entry.Info = std::string(100 + i, static_cast<char>('a' + t));
                PrintLogEntry(output_, entry);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    FlushLogOutput(output_);
    std::string text = Read(first);
    // Each entry: the head, one thread's letter repeated, the tail.
    const std::string head = "{\n  \"type\": \"Token\",\n  \"info\": \"";
    const std::string tail = "\"\n}\n";
    std::size_t entries = 0;
    for (std::size_t at = 0; at < text.size(); ++entries) {
        ASSERT_EQ(text.compare(at, head.size(), head), 0) << "entry " << entries;
        at += head.size();
        std::size_t run = text.find_first_not_of(text[at], at) - at;
        ASSERT_GE(run, 100u) << "entry " << entries;
        at += run;
        ASSERT_EQ(text.compare(at, tail.size(), tail), 0) << "entry " << entries;
        at += tail.size();
    }
    EXPECT_EQ(entries, std::size_t{kThreads * kEntries});

    auto second = dir_ / "second.log";
    output_ = second.string();
    LogEntry entry;
    entry.Type = "Token";
    PrintLogEntry(output_, entry);
    EXPECT_EQ(Read(second), "{\n  \"type\": \"Token\"\n}\n");
    EXPECT_EQ(Read(first).size(), text.size());
}

}  // namespace
}  // namespace kelvox::sim
