// "/ZOLClientConfigSrv" against the real binary: the stored context per
// token, replacing and reading it back, the width limit, the organisation's
// country and Brask ID, and refused requests.
#include <fstream>

#include "e2e/users_fixture.h"
#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"

namespace kelvox::test {
namespace {

const std::string kPath = "/ZOLClientConfigSrv";

TEST(ClientConfigTest, StoresAndReadsBackTheContext) {
    UserSimulator s;
    auto first = s.Post(kPath, R"("clientContext": "abc")");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body,
              "{\n \"status\": 0,\n \"clientContext\": \"abc\",\n \"countryCode\": \"US\"\n}");

    struct Step {
        std::string members;
        std::string context;  // reflected afterwards; "" means no member
    };
    const std::vector<Step> steps = {
        {"", "abc"},  // not named: read back
        {R"("verbose": false)", "abc"},
        {R"("clientContext": "x<y")", "x<y"},  // named: replaced
        {R"("ClientContext": "def")", "def"},  // key matched like decoding does
        {"", "def"},
        {R"("clientContext": null)", ""},  // named without a value
        {"", ""},
        {R"("clientContext": ")" + std::string(255, 'z') + "\"", std::string(255, 'z')},
        {R"("clientContext": "")", ""},
    };
    for (const Step& step : steps) {
        auto body = UserSimulator::Body(s.Post(kPath, step.members));
        EXPECT_EQ(Int(body, "status"), 0) << step.members;
        EXPECT_EQ(body.contains("clientContext"), !step.context.empty()) << step.members;
        EXPECT_EQ(Text(body, "clientContext"), step.context) << step.members;
        EXPECT_FALSE(body.contains("braskId")) << step.members;
    }
}

// A known context is stored first, so the read at the end can show that none of the refused
// requests replaced or cleared it.
TEST(ClientConfigTest, RefusedRequestsStoreNothing) {
    UserSimulator s;
    s.Post(kPath, R"("clientContext": "kept")");
    // At 256 characters this is one over the limit.
    auto wide = s.Post(kPath, R"("clientContext": ")" + std::string(256, 'w') + "\"");
    EXPECT_TRUE(InKeyOrder(wide.body, {"status", "errorMessage", "errorNumber"})) << wide.body;
    auto body = UserSimulator::Body(wide);
    EXPECT_EQ(Int(body, "status"), -1);
    EXPECT_EQ(Int(body, "errorNumber"), 9602);
    EXPECT_EQ(Text(body, "errorMessage"), "The clientContext parameter exceeded max width of 255");

    // PostText takes the whole body, which lets the test supply its own sToken. This refusal still
    // comes with HTTP status 200 and an error number, while text that is not JSON gets 400 and a
    // bare JSON string instead of an object.
    auto wrong = s.PostText(kPath, R"({"sToken": " ", "clientContext": "other"})");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(Int(UserSimulator::Body(wrong), "errorNumber"), 9622);
    auto malformed = s.PostText(kPath, "{not json");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.body, "\"MALFORMED_REQUEST_BODY\"");

    EXPECT_EQ(Text(UserSimulator::Body(s.Post(kPath)), "clientContext"), "kept");
}

TEST(ClientConfigTest, VerboseNamesTheBraskId) {
    UserSimulator plain;
    auto body = UserSimulator::Body(plain.Post(kPath, R"("verbose": true)"));
    EXPECT_EQ(Text(body, "braskId"), sim::kPlaceholderEmail);
    EXPECT_EQ(Text(body, "countryCode"), "US");

    TempDir dir;
    const auto file = (dir.path() / "org.json").string();
    const std::string expiry =
        sim::FormatTime(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
    std::ofstream(file)
        << R"({"stoken": {"token": "t", "expDate": ")" << expiry
        << R"(", "orgName": "Org", "braskId": "org@example.test", "countryCode": "DE"}})";
    UserSimulator configured({file});
    auto reply = configured.Post(kPath, R"("clientContext": "c", "verbose": true)");
    EXPECT_TRUE(InKeyOrder(reply.body, {"status", "clientContext", "countryCode", "braskId"}))
        << reply.body;
    body = UserSimulator::Body(reply);
    EXPECT_EQ(Text(body, "braskId"), "org@example.test");
    EXPECT_EQ(Text(body, "countryCode"), "DE");
}

}  // namespace
}  // namespace kelvox::test
