#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <vector>

#include "json/json.h"
#include "simulator/api/associate_zol_license.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/common/errors.h"
#include "simulator/common/integers.h"
#include "simulator/common/request_values.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/network_behaviour.h"
#include "simulator/scripting/predefined_responses.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono;

// A whole second, so that windows given in seconds and end times given as text close at exact
// points.
const SysTime kStart = SysTime(seconds(1'800'000'000));

constexpr const char* kRegister = "/registerZOLUserSrv";
constexpr const char* kAssociate = "/associateZOLLicenseSrv";

class PredefinedResponseTest : public ::testing::Test {
protected:
    // A failed ASSERT_TRUE leaves just this helper, so the test goes on with the configuration it
    // had before. replies_ is left as it is.
    void Configure(std::string_view document) {
        auto config = NewConfigurationWithData(document);
        ASSERT_TRUE(config) << config.error();
        config_ = *config;
    }

    PredefinedResponse Ask(const char* route = kRegister) {
        const ValidResponses& table = route == std::string_view(kRegister)
                                          ? kRegisterZOLUser.Responses()
                                          : kAssociateZOLLicense.Responses();
        return replies_.Decide(config_.get(), route, table);
    }

    // The error number of a scripted body; 0 when the request runs normally.
    int AskNumber(const char* route = kRegister) {
        // Meant for replies with a body. A service_unavailable reply has none, so tests of it call
        // Ask directly.
        auto reply = Ask(route);
        if (reply.status == 0) return 0;
        EXPECT_TRUE(reply.body);
        const json::Value* number = reply.body->as_object().find("errorNumber");
        return number ? static_cast<int>(*GetIntValue(*number)) : reply.httpstatus;
    }

    // Rule i of the route as it stands now.
    Response Rule(std::size_t i, const char* route = kRegister) {
        // Current() gives the configuration with the counts as used so far; config_ itself still
        // shows the numbers it was loaded with. The rule is returned by value, so it stays usable
        // after that result is gone.
        return (*replies_.Current(*config_).PredefinedResponseForRequest(route))[i];
    }

    Clock clock_{kStart};
    Random random_{1};
    ScriptedReplies replies_{clock_, random_};
    std::shared_ptr<Configuration> config_;
};

TEST(CheckRetryAfterTest, SecondsAndFutureTimesOnly) {
    // The quarter second past the full one matters below: it puts floor<seconds>(now) 250 ms into
    // the past.
    const SysTime now = kStart + 250ms;
    auto in_seconds = checkRetryAfter("20", now);
    ASSERT_TRUE(in_seconds);
    // A number of seconds has no time zone, so the offset is empty and the instant is counted from
    // now.
    EXPECT_FALSE(in_seconds->offset_seconds);
    EXPECT_EQ(in_seconds->instant, now + 20s);

    // A time given two hours east of UTC keeps its offset, so that it can be written back as the
    // same text.
    std::string future = FormatTimeAtOffset(now + 1h, 2 * 3600);
    auto time = checkRetryAfter(future, now);
    ASSERT_TRUE(time);
    EXPECT_EQ(time->offset_seconds, 2 * 3600);
    EXPECT_EQ(FormatTimeAtOffset(time->instant, *time->offset_seconds), future);

    // Zero and negative seconds are refused, as are a fraction, a leading space and empty text.
    // The last two are well-formed times that have already passed, one by a minute and the other
    // by 250 ms.
    for (std::string invalid : {std::string("0"), std::string("-5"), std::string("abc"),
                                std::string(""), std::string("1.5"), std::string(" 20"),
                                FormatTime(now - 1min), FormatTime(floor<seconds>(now))})
        EXPECT_FALSE(checkRetryAfter(invalid, now)) << invalid;
}

TEST_F(PredefinedResponseTest, RulesAnswerInOrderThenTheOperationRuns) {
    Configure(R"({"registerZOLUserSrv_responses": [
        {"response": "login_required", "count": 2},
        {"response": "expected_response", "count": 1},
        {"response": "clientuseridstr_required", "count": 3}]})");
    std::vector<int> numbers;
    for (int i = 0; i < 8; ++i) numbers.push_back(AskNumber());
    // Two asks use up the first rule and the third is let through by expected_response, hence the
    // 0 in third place. Three more use the last rule, and the remaining two find nothing.
    EXPECT_EQ(numbers, (std::vector<int>{9601, 9601, 0, 9600, 9600, 9600, 0, 0}));
    EXPECT_EQ(Rule(1).Number_of_repetitions, 0) << "expected_response uses count too";
}

TEST_F(PredefinedResponseTest, CatalogueReplyIsACopyOfTheEntry) {
    Configure(R"({"registerZOLUserSrv_responses": [{"response": "login_required", "count": 1}]})");
    auto reply = Ask();
    // A scripted error travels as HTTP 200 and shows its failure in the body's status of -1.
    EXPECT_EQ(reply.httpstatus, 200);
    EXPECT_EQ(reply.status, -1);
    ASSERT_TRUE(reply.body);
    EXPECT_EQ(json::Write(*reply.body),
              R"({"status":-1,"errorMessage":"Login required","errorNumber":9601})");
    EXPECT_EQ(reply.header, "");
}

TEST_F(PredefinedResponseTest, UnusableRulesArePassedOverAndKept) {
    // The walk passes a zero, a negative and a missing count, an unknown key, and a key that
    // belongs to another endpoint. It stops at the sixth rule, whose key matches once blanks are
    // trimmed and case is ignored.
    Configure(R"({"registerZOLUserSrv_responses": [
        {"response": "login_required", "count": 0},
        {"response": "login_required", "count": -3},
        {"response": "login_required"},
        {"response": "no_such_key", "count": 2},
        {"response": "license_not_found", "count": 2},
        {"response": "  Internal_ERROR \t", "count": 1}]})");
    EXPECT_EQ(AskNumber(), 9603);
    EXPECT_EQ(AskNumber(), 0);
    // Being passed over costs a rule nothing: -3 is not raised to 0 and the 2 of an unknown key is
    // not used up.
    EXPECT_EQ(Rule(0).Number_of_repetitions, 0);
    EXPECT_EQ(Rule(1).Number_of_repetitions, -3);
    EXPECT_EQ(Rule(3).Number_of_repetitions, 2);
    EXPECT_EQ(Rule(4).Number_of_repetitions, 2) << "a key of another endpoint is never used";
}

TEST_F(PredefinedResponseTest, NoRulesNoConfigurationNoAnswer) {
    // Asked before Configure, so a null configuration is covered as well as one without rules.
    EXPECT_EQ(Ask().status, 0);
    Configure("{}");
    EXPECT_EQ(Ask().status, 0);
}

TEST_F(PredefinedResponseTest, LicenseAlreadyAssignedCarriesTheLicenseOrTheUsers) {
    // The first rule has both a license and users, and the license wins. In the third the license
    // is present with id 0, so its object is sent without licenseId. The fourth has neither, so
    // the body is the plain error.
    Configure(R"({"associateZOLLicenseSrv_responses": [
        {"response": "License_Already_Assigned ", "count": 1,
         "license": {"licenseId": 17}, "users": [{"userId": 1}]},
        {"response": "license_already_assigned", "count": 1, "users": [{"userId": 1}]},
        {"response": "license_already_assigned", "count": 1, "license": {"licenseId": 0}},
        {"response": "license_already_assigned", "count": 1}]})");
    const char* want[] = {
        R"({"status":-1,"errorMessage":"License already assigned","errorNumber":9616,"licenseAlreadyAssigned":{"licenseId":17,"isIrrevocable":false,"deviceAssignable":false}})",
        R"({"status":-1,"errorMessage":"License already assigned","errorNumber":9616,"regUserAlreadyAssigned":[{"userId":1}]})",
        R"({"status":-1,"errorMessage":"License already assigned","errorNumber":9616,"licenseAlreadyAssigned":{"isIrrevocable":false,"deviceAssignable":false}})",
        R"({"status":-1,"errorMessage":"License already assigned","errorNumber":9616})",
    };
    // Each rule has a count of 1, so each ask moves on to the next rule and the bodies come in the
    // order of the document.
    for (const char* body : want) {
        auto reply = Ask(kAssociate);
        EXPECT_EQ(reply.httpstatus, 200);
        EXPECT_EQ(reply.status, -1);
        ASSERT_TRUE(reply.body);
        EXPECT_EQ(json::Write(*reply.body), body);
    }
}

TEST_F(PredefinedResponseTest, ServiceUnavailableOpensAWindow) {
    Configure(R"({"registerZOLUserSrv_responses": [
        {"response": "service_unavailable", "count": 1, "retry_after": "20"},
        {"response": "login_required", "count": 2}]})");
    // The reply that opens the window sends retry_after as configured. Both status fields are 503
    // and there is no body.
    auto first = Ask();
    EXPECT_EQ(first.httpstatus, 503);
    EXPECT_EQ(first.status, 503);
    EXPECT_FALSE(first.body);
    EXPECT_EQ(first.header, "20");
    auto window = replies_.OpenWindow(kRegister);
    ASSERT_TRUE(window);
    std::string end = FormatTime(window->end.instant);

    bool saw_seconds = false, saw_time = false;
    // Inside a window the header varies between the seconds left and the end time as text. Forty
    // asks give both forms the chance to turn up.
    for (int i = 0; i < 40; ++i) {
        auto reply = Ask();
        EXPECT_EQ(reply.httpstatus, 503);
        EXPECT_FALSE(reply.body);
        // Parsing as a number tells the two forms apart. The clock stands still here, so the
        // seconds can't exceed the full 20.
        if (auto seconds = ParseInt64(reply.header)) {
            saw_seconds = true;
            EXPECT_GE(*seconds, 0);
            EXPECT_LE(*seconds, 20);
        } else {
            saw_time = true;
            EXPECT_EQ(reply.header, end);
        }
    }
    EXPECT_TRUE(saw_seconds && saw_time);
    EXPECT_EQ(Rule(1).Number_of_repetitions, 2) << "no rule is used inside a window";

    // Another configuration leaves the window open until its end.
    Configure("{}");
    // At 19 of the 20 seconds the window still answers; one more second reaches the end exactly
    // and closes it. With "{}" loaded there is no rule left, so the operation then runs.
    clock_.Advance(19s);
    EXPECT_EQ(Ask().httpstatus, 503);
    clock_.Advance(1s);
    EXPECT_FALSE(replies_.OpenWindow(kRegister));
    EXPECT_EQ(Ask().status, 0);
}

TEST_F(PredefinedResponseTest, WindowGivenAsTimeKeepsItsZone) {
    std::string end = FormatTimeAtOffset(clock_.Now() + 1h, -5 * 3600);
    Configure(fmt::format(R"({{"registerZOLUserSrv_responses": [
        {{"response": "service_unavailable", "count": 1, "retry_after": "{}"}}]}})",
                          end));
    EXPECT_EQ(Ask().header, end);
    for (int i = 0; i < 20; ++i) {
        auto header = Ask().header;
        if (auto seconds = ParseInt64(header)) {
            EXPECT_LE(*seconds, 3600);
        } else {
            EXPECT_EQ(header, end);
        }
    }
}

TEST_F(PredefinedResponseTest, InvalidRetryAfterIsReplacedAndStored) {
    // A time an hour ago can't open a window, so a replacement has to be chosen for it.
    Configure(fmt::format(R"({{"registerZOLUserSrv_responses": [
        {{"response": "service_unavailable", "count": 5, "retry_after": "{}"}}]}})",
                          FormatTime(clock_.Now() - 1h)));
    auto reply = Ask();
    EXPECT_EQ(reply.httpstatus, 503);
    // The replacement is stored with the rule, so the rule as it now stands shows the same value
    // the client was sent.
    EXPECT_EQ(Rule(0).RetryAfter, reply.header);
    // The replacement may be seconds or a time. It has to pass the same check the configured value
    // failed, and either form ends at most five minutes ahead.
    auto window = checkRetryAfter(reply.header, clock_.Now());
    ASSERT_TRUE(window) << reply.header;
    if (auto seconds = ParseInt64(reply.header)) {
        EXPECT_GE(*seconds, 1);
        EXPECT_LE(*seconds, 300);
    } else {
        EXPECT_GE(window->instant, clock_.Now() + 59s);
        EXPECT_LE(window->instant, clock_.Now() + 5min);
    }
    EXPECT_EQ(Rule(0).Number_of_repetitions, 4);
}

// A window closes at the first whole second, counted from its opening, at
// or past its end.
TEST_F(PredefinedResponseTest, WindowsCloseAtTheFirstWholeSecondPastTheirEnd) {
    struct Case {
        std::string retry_after;
        milliseconds open_for;
    };
    const Case cases[] = {
        {FormatTime(kStart + 2s), 2s},  // the clock stands at kStart
        {"1", 1s},
        {"3", 3s},
    };
    for (const auto& c : cases) {
        Configure(fmt::format(R"({{"registerZOLUserSrv_responses": [
            {{"response": "service_unavailable", "count": 1, "retry_after": "{}"}}]}})",
                              c.retry_after));
        EXPECT_EQ(Ask().header, c.retry_after);
        auto opened = clock_.Now();
        // One millisecond before the end the window still answers 503; the next millisecond closes
        // it. That also leaves no window open for the following case, which loads its rule on the
        // same route.
        clock_.Advance(c.open_for - 1ms);
        EXPECT_EQ(Ask().httpstatus, 503) << c.retry_after;
        clock_.Advance(1ms);
        EXPECT_EQ(Ask().status, 0) << c.retry_after;
        EXPECT_EQ(clock_.Now() - opened, c.open_for);
    }
}

TEST_F(PredefinedResponseTest, ANewWindowOfTheSameRouteReplacesTheClosedOne) {
    Configure(R"({"registerZOLUserSrv_responses": [
        {"response": "service_unavailable", "count": 2, "retry_after": "1"}]})");
    EXPECT_EQ(Ask().httpstatus, 503);
    clock_.Advance(1s);
    EXPECT_FALSE(replies_.OpenWindow(kRegister));
    // The rule has one use left. The new window counts its second from this ask, so the header is
    // "1" again and not what remained of the first.
    auto again = Ask();
    EXPECT_EQ(again.httpstatus, 503);
    EXPECT_EQ(again.header, "1");
    EXPECT_TRUE(replies_.OpenWindow(kRegister));
    clock_.Advance(1s);
    EXPECT_EQ(Ask().status, 0);
}

// Counts live with their list: a configuration that holds the same list
// (as the start configuration does when a reset installs it again) finds it
// used up; a list read anew starts from its own counts.
TEST_F(PredefinedResponseTest, CountsStayWithTheirList) {
    const std::string document =
        R"({"registerZOLUserSrv_responses": [{"response": "login_required", "count": 1}]})";
    Configure(document);
    EXPECT_EQ(AskNumber(), 9601);
    EXPECT_EQ(AskNumber(), 0);
    auto first = config_;

    auto again = std::make_shared<Configuration>();
    // The merge shares the list, so again is a different configuration holding the same list
    // object.
    MergeConfiguration(*again, *first);
    config_ = again;
    EXPECT_EQ(AskNumber(), 0) << "the same list, used up";
    EXPECT_EQ(Rule(0).Number_of_repetitions, 0);
    EXPECT_EQ(first->PredefinedResponseForRequest(kRegister)->front().Number_of_repetitions, 1)
        << "the configuration itself is never changed";

    // The text is the same but decoding it makes a new list, so counts follow the list object and
    // not its content.
    Configure(document);
    EXPECT_EQ(Rule(0).Number_of_repetitions, 1);
    EXPECT_EQ(AskNumber(), 9601) << "a list read anew";
}

TEST_F(PredefinedResponseTest, ConcurrentRequestsNeverShareTheLastCount) {
    Configure(R"({"registerZOLUserSrv_responses": [{"response": "login_required", "count": 3}]})");
    std::atomic<int> scripted{0};
    std::vector<std::thread> threads;
    // Eight threads with 50 asks each make 400 requests for three uses. Checking a count and
    // lowering it must be one step: if two threads both saw the last use, more than three replies
    // would be scripted.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (Ask().status != 0) ++scripted;
        });
    // All threads must have ended before the totals are read, and before the locals they capture
    // by reference go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(scripted.load(), 3);
    EXPECT_EQ(Rule(0).Number_of_repetitions, 0);
}

// ---- Network behaviours, counted as scripted replies are ----------------------

using Mode = http::Delivery::Mode;

constexpr const char* kUser = "/getZOLUserSrv";

class NetworkBehaviourTest : public ::testing::Test {
protected:
    void Configure(std::string_view document) {
        auto config = NewConfigurationWithData(document);
        ASSERT_TRUE(config) << config.error();
        config_ = *config;
    }
    std::optional<NetworkUse> Ask(const char* route = kUser) {
        return behaviours_.Decide(config_.get(), route);
    }
    // The behaviour names of `n` requests in a row ("" when none).
    std::vector<std::string> Names(int n) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            auto use = Ask();
            names.push_back(use ? use->behaviour : "");
        }
        return names;
    }
    std::int64_t CountLeft(std::size_t i) {
        return (*NetworkRulesForRoute(behaviours_.Current(*config_), kUser))[i].Count;
    }

    Clock clock_{kStart};
    Random random_{7};
    NetworkBehaviours behaviours_{clock_, random_};
    std::shared_ptr<Configuration> config_;
};

TEST_F(NetworkBehaviourTest, EachRuleGivesItsDelivery) {
    struct Case {
        std::string rule;
        std::string name;
        Mode mode;
        milliseconds delay;
        std::size_t body_bytes;
        std::size_t bytes_per_second;
    };
    const std::vector<Case> cases = {
        {R"("behaviour": "delay", "ms": 250)", "delay", Mode::Whole, 250ms, 0, 1},
        {R"("behaviour": " RESET ")", "reset", Mode::Reset, 0ms, 0, 1},
        {R"("behaviour": "cut", "body_bytes": 7, "ms": 30)", "cut", Mode::Cut, 30ms, 7, 1},
        {R"("behaviour": "slow_body", "bytes_per_second": 90)", "slow_body", Mode::Dribble, 0ms, 0,
         90},
        {R"("behaviour": "no_reply")", "no_reply", Mode::Withhold, 0ms, 0, 1},
        {R"("behaviour": "delay", "ms": -5, "body_bytes": -1)", "delay", Mode::Whole, 0ms, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Configure(R"({"getZOLUserSrv_network": [{)" + c.rule + R"(, "count": 1}]})");
        auto use = Ask();
        ASSERT_TRUE(use);
        EXPECT_EQ(use->behaviour, c.name);
        EXPECT_EQ(use->delivery.mode, c.mode);
        EXPECT_EQ(use->delivery.delay, c.delay);
        EXPECT_EQ(use->delivery.body_bytes, c.body_bytes);
        EXPECT_EQ(use->delivery.bytes_per_second, c.bytes_per_second);
        EXPECT_FALSE(Ask()) << "used up";
    }
}

TEST_F(NetworkBehaviourTest, DelayRangeIsDrawnWithinItsBounds) {
    Configure(R"({"getZOLUserSrv_network": [
        {"behaviour": "delay", "min_ms": 100, "max_ms": 110, "count": 200}]})");
    bool low = false, high = false;
    for (int i = 0; i < 200; ++i) {
        auto delay = Ask()->delivery.delay;
        EXPECT_GE(delay, 100ms);
        EXPECT_LE(delay, 110ms);
        low = low || delay == 100ms;
        high = high || delay == 110ms;
    }
    EXPECT_TRUE(low && high);
}

TEST_F(NetworkBehaviourTest, RulesAreUsedInOrderAndUnusableOnesPassedOver) {
    Configure(R"({"getZOLUserSrv_network": [
        {"behaviour": "reset", "count": 0},
        {"behaviour": "teleport", "count": 3},
        {"behaviour": "delay", "count": 2},
        {"behaviour": "cut", "count": 1}]})");
    EXPECT_EQ(Names(4), (std::vector<std::string>{"delay", "delay", "cut", ""}));
    EXPECT_EQ(CountLeft(1), 3) << "an unknown behaviour is never used";
    EXPECT_FALSE(Ask("/registerZOLUserSrv")) << "other routes have no rules";
    EXPECT_FALSE(behaviours_.Decide(nullptr, kUser));
}

TEST_F(NetworkBehaviourTest, WindowAppliesToEveryRequestUntilItsEnd) {
    Configure(R"({"getZOLUserSrv_network": [
        {"behaviour": "no_reply", "count": 1, "window": "10"},
        {"behaviour": "reset", "count": 1}]})");
    EXPECT_EQ(Names(3), (std::vector<std::string>(3, "no_reply")));
    EXPECT_EQ(CountLeft(1), 1) << "no rule is used inside a window";
    // Another configuration leaves the window open until its end.
    auto start = config_;
    Configure("{}");
    clock_.Advance(9s);
    EXPECT_EQ(Names(1), (std::vector<std::string>{"no_reply"}));
    clock_.Advance(1s);
    EXPECT_EQ(Names(1), (std::vector<std::string>{""}));
    config_ = start;
    EXPECT_EQ(Names(2), (std::vector<std::string>{"reset", ""}));
}

TEST_F(NetworkBehaviourTest, CountsStayWithTheirList) {
    Configure(R"({"getZOLUserSrv_network": [{"behaviour": "reset", "count": 2}]})");
    auto start = config_;
    EXPECT_TRUE(Ask());
    Configure(R"({"getZOLUserSrv_network": [{"behaviour": "delay", "count": 1}]})");
    EXPECT_EQ(Names(2), (std::vector<std::string>{"delay", ""}));
    config_ = start;  // as /reset reinstalls the start configuration
    EXPECT_EQ(CountLeft(0), 1);
    EXPECT_EQ(Names(2), (std::vector<std::string>{"reset", ""}));
}

TEST_F(NetworkBehaviourTest, LogEntryNamesTheRouteAndTheBehaviour) {
    NetworkUse use{"cut", {.mode = Mode::Cut, .delay = 20ms, .body_bytes = 5}};
    LogEntry entry = NetworkLogEntry(kUser, use);
    EXPECT_EQ(entry.Type, "Network Behaviour");
    EXPECT_EQ(entry.Description, "cut on /getZOLUserSrv");
    EXPECT_EQ(json::Write(entry.Info),
              R"({"route":"/getZOLUserSrv","behaviour":"cut","ms":20,"body_bytes":5})");
}

TEST_F(NetworkBehaviourTest, ConfigurationShowsItsRulesAndReadsThemBack) {
    Configure(R"({"getZOLUserSrv_network": [
        {"behaviour": "delay", "min_ms": 1, "max_ms": 2, "count": 2, "window": "5"}]})");
    Ask();
    std::string shown = json::Write(ConfigurationToJson(behaviours_.Current(*config_)));
    EXPECT_EQ(shown, R"({"getZOLUserSrv_network":[{"behaviour":"delay","min_ms":1,"max_ms":2,)"
                     R"("count":1,"window":"5"}]})");
    Configure(shown);
    EXPECT_EQ((*config_->GetZOLUserSrv_network)[0].Count, 1);
}

}  // namespace
}  // namespace kelvox::sim
