// "-page-size": the user and license listings of a simulator started with
// small pages, followed through their batch tokens; a page size below 1
// stops the start.
#include <set>

#include "e2e/account_fixture.h"

namespace kelvox::test {
namespace {

// Follows a listing from its first call through its batch tokens: the
// number of records of each page, and every `id_key` seen.
struct Followed {
    std::vector<std::size_t> pages;
    std::set<std::string> ids;
    std::int64_t total_batch_count = 0;
};

Followed Follow(UserSimulator& s, std::string_view path, std::string_view records,
                std::string_view id_key) {
    Followed followed;
    json::Object reply = UserSimulator::Body(s.Post(path));
    followed.total_batch_count = Int(reply, "totalBatchCount");
    for (int call = 0; call < 20; ++call) {
        std::size_t count = 0;
        if (const json::Value* list = reply.find(records))
            for (const auto& record : list->as_array()) {
                if (const json::Value* id = record.as_object().find(id_key))
                    followed.ids.insert(json::Write(*id));
                ++count;
            }
        followed.pages.push_back(count);
        EXPECT_EQ(Int(reply, "batchCount"), static_cast<std::int64_t>(count));
        const json::Value* batch = reply.find("batchToken");
        if (!batch) {
            EXPECT_TRUE(reply.contains("sinceModifiedToken"));
            break;
        }
        reply = UserSimulator::Body(s.Post(path, R"("batchToken": ")" + batch->as_string() + "\""));
    }
    return followed;
}

TEST(PageSizeTest, ListingsInPagesOfTwo) {
    AccountSimulator s({}, {"-page-size", "2"});
    ASSERT_EQ(s.Admin("/internal/add_licenses", AddBody(kAppId, 5)).status, 200);
    for (const char* name : {"u1", "u2", "u3"}) s.Register(name);

    auto licenses = Follow(s, "/getZOLLicensesSrv", "licenses", "licenseId");
    EXPECT_EQ(licenses.pages, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(licenses.ids.size(), 5u);
    EXPECT_EQ(licenses.total_batch_count, 3);
    auto users = Follow(s, "/getZOLUsersSrv", "users", "clientUserIdStr");
    EXPECT_EQ(users.pages, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(users.ids, (std::set<std::string>{"\"u1\"", "\"u2\"", "\"u3\""}));
    EXPECT_EQ(users.total_batch_count, 2);

    // The override index counts pages of two: page 2 of the licenses is the
    // fifth license alone.
    json::Object first = UserSimulator::Body(s.Post("/getZOLLicensesSrv"));
    json::Object last = UserSimulator::Body(
        s.Post("/getZOLLicensesSrv",
               R"("batchToken": ")" + Text(first, "batchToken") + R"(", "overrideIndex": 2)"));
    EXPECT_EQ(Int(last, "batchCount"), 1);
    EXPECT_TRUE(last.contains("sinceModifiedToken"));
}

TEST(PageSizeTest, BelowOneStopsTheStart) {
    TempDir dir;
    auto result = RunProcess(KELVOX_BINARY,
                             {"-page-size", "0", "-db", (dir.path() / "db").string(), "start"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("-page-size must be at least 1"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kelvox::test
