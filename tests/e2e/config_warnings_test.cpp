// Configuration files with keys or response names the simulator does not
// know: each is warned about on standard error, naming the file and the
// nearest known name, and the rest is installed as it stands.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/users_fixture.h"
#include "simulator/common/errors.h"

namespace kelvox::test {
namespace {

constexpr const char* kMisspelt = R"({"getZOLUserSrv_responses": [
    {"response": "login_requird", "count": 1},
    {"response": "invalid_argument", "count": 1, "retryAfter": "3"}]})";

TEST(ConfigWarningsTest, StartAndConfigureWarnAndInstallTheRest) {
    TempDir dir;
    const std::string file = (dir.path() / "misspelt.json").string();
    std::ofstream(file) << kMisspelt;
    const std::string unknown_response =
        file +
        ": unknown response \"login_requird\" at getZOLUserSrv_responses[0].response "
        "(did you mean \"login_required\"?)\n";
    const std::string unknown_key =
        file +
        ": unknown configuration key getZOLUserSrv_responses[1].retryAfter (did you mean "
        "\"retry_after\"?)\n";

    UserSimulator sim({file});
    EXPECT_EQ(sim.child().Err(), unknown_response + unknown_key);
    // The misspelt rule is never used; the next one is.
    auto reply = UserSimulator::Body(sim.Post("/getZOLUserSrv", R"("clientUserIdStr": "u")"));
    EXPECT_EQ(Int(reply, "errorNumber"), sim::kInvalidArgument) << json::Write(json::Value(reply));

    auto configured =
        RunProcess(KELVOX_BINARY, {"-port", std::to_string(sim.port()), "configure", file});
    EXPECT_EQ(configured.status, 0) << configured.err;
    EXPECT_EQ(configured.err, unknown_response + unknown_key);
}

}  // namespace
}  // namespace kelvox::test
