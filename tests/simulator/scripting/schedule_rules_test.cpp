// The decisions behind the license insertion and user association
// schedules: the kind of a rule, the normalised counts, the users of each
// list event, the licenses made after a template, and what the content
// metadata lookup makes of an item's kind and of an answer's shape.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/json.h"
#include "simulator/scripting/content_metadata.h"
#include "simulator/scripting/license.h"
#include "simulator/scripting/license_concurrent_actions.h"
#include "simulator/scripting/user.h"
#include "simulator/scripting/user_concurrent_actions.h"

namespace kelvox::sim {
namespace {

// A row holds the three template fields that the kind depends on; each loop step puts them into a
// fresh action whose other fields keep their defaults. The kind is a string_view, so a row must
// name text that outlives the table, such as a literal.
struct LicenseKindCase {
    std::int64_t adamId;
    std::string productTypeName;
    std::string pricingParam;
    std::string_view kind;
};

// With id 5, both texts set give "list", both empty give "random", and just one of them gives
// "unknown"; id 0 gives "unknown" whatever the texts are. The pricing value is not judged at this
// point: "GOLD" still makes a list rule, and it is LicensesFromTemplate that replaces it.
TEST(LicenseActionTypeTest, KindFollowsTheTemplate) {
    const LicenseKindCase cases[] = {
        {5, "Custom B2B", "PLUS", "list"},
        {5, "Application", "GOLD", "list"},
        {5, "", "", "random"},
        {5, "", "PLUS", "unknown"},
        {5, "Custom B2B", "", "unknown"},
        {0, "Custom B2B", "PLUS", "unknown"},
        {0, "", "", "unknown"},  // also a rule without "license"
    };
    for (const auto& c : cases) {
        LicenseConcurrentAction action;
        action.License.AdamId = c.adamId;
        action.License.ProductTypeName = c.productTypeName;
        action.License.PricingParam = c.pricingParam;
        EXPECT_EQ(LicenseActionType(action), c.kind)
            << c.adamId << " '" << c.productTypeName << "' '" << c.pricingParam << "'";
    }
}

// The two counts are raised to 1 independently: {1, 0} keeps its one license per event and only
// the maximum changes. A maximum of 0 therefore means one event here, whereas for a listed user
// rule it means running to the end of the list.
TEST(PrepareLicenseActionTest, CountsBelowOneBecomeOne) {
    struct Case {
        std::int64_t per_event, max_events, want_per_event, want_max_events;
    };
    const Case cases[] = {{0, 0, 1, 1}, {-3, -1, 1, 1}, {5, 10, 5, 10}, {1, 0, 1, 1}};
    for (const auto& c : cases) {
        LicenseConcurrentAction action;
        action.Licenses_per_event = c.per_event;
        action.Max_event_count = c.max_events;
        // A negative value is one that clamping would alter, so finding it unchanged proves that
        // only the counts are normalised.
        action.Interval_in_seconds = -4;
        PrepareLicenseAction(action);
        EXPECT_EQ(action.Licenses_per_event, c.want_per_event) << c.per_event;
        EXPECT_EQ(action.Max_event_count, c.want_max_events) << c.max_events;
        EXPECT_EQ(action.Interval_in_seconds, -4) << "the timing is left as configured";
    }
}

std::vector<User> Listed(int n) {
    std::vector<User> users(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        users[static_cast<std::size_t>(i)].ClientUserIdStr = "u" + std::to_string(i + 1);
    return users;
}

TEST(PrepareUserActionTest, ListsAreCutIntoEventsThatEndWithTheList) {
    struct Case {
        int listed;
        std::int64_t per_event, max_events, want_per_event, want_max_events;
    };
    const Case cases[] = {
        {5, 2, 10, 2, 3},                          // 2, 2, 1
        {5, 2, 1, 2, 1},                           // the first two only
        {5, 2, 0, 2, 3},                           // no maximum: to the end of the list
        {5, 2, 2, 2, 2},         {5, 3, 2, 3, 2},  // 3 + 2
        {2, 0, 0, 2, 1},                           // everyone in one event
        {2, 1, 2, 1, 2},         {2, 7, 0, 2, 1},  // more per event than listed
        {5, 2, INT64_MAX, 2, 3}, {5, INT64_MAX, INT64_MAX, 5, 1},
        {0, 0, 0, 1, 0},  // random: the maximum stays (none)
        {0, 4, -2, 4, -2},       {0, 3, 7, 3, 7},
    };
    for (const auto& c : cases) {
        UserConcurrentAction action;
        action.User_list = Listed(c.listed);
        action.Users_per_event = c.per_event;
        action.Max_event_count = c.max_events;
        PrepareUserAction(action);
        EXPECT_EQ(UserActionType(action), c.listed > 0 ? "list" : "random");
        EXPECT_EQ(action.Users_per_event, c.want_per_event)
            << c.listed << " listed, " << c.per_event << " per event, max " << c.max_events;
        EXPECT_EQ(action.Max_event_count, c.want_max_events)
            << c.listed << " listed, " << c.per_event << " per event, max " << c.max_events;
    }
}

TEST(ListSliceTest, EachEventTakesTheNextUsersOfTheList) {
    const auto users = Listed(5);
    using Ids = std::vector<std::string>;
    struct Case {
        std::int64_t event, per_event;
        Ids want;
    };
    const Case cases[] = {
        {0, 2, {"u1", "u2"}},
        {1, 2, {"u3", "u4"}},
        {2, 2, {"u5"}},
        {3, 2, {}},
        {0, 5, {"u1", "u2", "u3", "u4", "u5"}},
        {1, 5, {}},
        {0, 1, {"u1"}},
        {4, 1, {"u5"}},
        {-1, 2, {}},
        {0, 0, {}},
        {0, INT64_MAX, {"u1", "u2", "u3", "u4", "u5"}},
        {INT64_MAX, 2, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ListSlice(users, c.event, c.per_event), c.want) << c.event << " " << c.per_event;
    EXPECT_EQ(ListSlice({}, 0, 1), Ids{});
}

TEST(LicensesFromTemplateTest, ListRulesCopyTheTemplateWithDefaults) {
    Random random;
    struct Case {
        std::string pricing;
        std::int64_t productTypeId;
        std::string want_pricing;
        std::int64_t want_productTypeId;
    };
    const Case cases[] = {{"PLUS", 0, "PLUS", 7},
                          {"STDQ", 0, "STDQ", 7},
                          {"GOLD", 9, "STDQ", 9},
                          {"plus", 0, "STDQ", 7}};
    for (const auto& c : cases) {
        License tmpl;
        tmpl.AdamId = 42;
        tmpl.ProductTypeName = "Custom B2B";
        tmpl.PricingParam = c.pricing;
        tmpl.ProductTypeId = c.productTypeId;
        tmpl.IsIrrevocable = true;
        tmpl.SerialNumber = "S1";
        tmpl.UserId = 9;
        auto made = LicensesFromTemplate(random, tmpl, 3);
        ASSERT_EQ(made.size(), 3u);
        for (const License& l : made) {
            EXPECT_EQ(l.AdamId, 42);
            EXPECT_EQ(l.ProductTypeName, "Custom B2B");
            EXPECT_EQ(l.PricingParam, c.want_pricing) << c.pricing;
            EXPECT_EQ(l.ProductTypeId, c.want_productTypeId);
            EXPECT_TRUE(l.IsIrrevocable);
            EXPECT_FALSE(l.DeviceAssignable) << "the template's";
            EXPECT_TRUE(l.SerialNumber.empty());
            EXPECT_EQ(l.UserId, 0);
            EXPECT_GE(l.LicenseId, 0);
            EXPECT_LT(l.LicenseId, std::int64_t{1} << 52);
        }
    }
}

TEST(GenerateRandomLicensesFromLicenseTest, CopiesTheProductFieldsOnly) {
    Random random;
    License first;
    first.LicenseId = 1;
    first.AdamId = 5;
    first.ProductTypeId = 10;
    first.PricingParam = "PLUS";
    first.ProductTypeName = "Publication";
    first.IsIrrevocable = true;
    first.UserId = 3;
    first.ClientUserIdStr = "u";
    first.Mod_id = 77;
    auto made = GenerateRandomLicensesFromLicense(random, &first, 2);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->size(), 2u);
    for (const License& l : *made) {
        License want = first;
        want.LicenseId = l.LicenseId;
        want.UserId = 0;
        want.ClientUserIdStr.clear();
        want.Mod_id = 0;
        want.DeviceAssignable = true;
        EXPECT_EQ(l, want);
    }
    EXPECT_TRUE(GenerateRandomLicensesFromLicense(random, &first, 0)->empty());
    EXPECT_TRUE(GenerateRandomLicensesFromLicense(random, &first, -4)->empty());
    EXPECT_EQ(GenerateRandomLicensesFromLicense(random, nullptr, 2).error(), "Invalid license");
}

TEST(GenerateRandomLicensesTest, BadArgumentsAreRefusedBeforeAnyLookup) {
    Random random;
    const std::string refusal =
        "Please specify a correct Kavlen adamId and count for licenses to generate";
    // A lookup asked would fail with a transport error.
    const ContentLookup unreachable{nullptr, "http://127.0.0.1:1", std::chrono::seconds(1)};
    for (auto [adamId, count] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 1}, {-5, 1}, {5, 0}, {5, -1}, {5, kMaxGeneratedLicenses + 1}}) {
        auto made = GenerateRandomLicenses(random, unreachable, adamId, count);
        ASSERT_FALSE(made) << adamId << " " << count;
        EXPECT_EQ(made.error(), refusal);
    }
}

// The expected types are compared whole, so a row checks the id, the name and the flag together.
// "EBOOK" and "eBook" give the same type as "book", and an unsupported or empty kind gives no type
// rather than a default one.
TEST(LicenseTypeForKindTest, SupportedKindsAndTheirLicenseType) {
    const LicenseType app{8, "Application", false};
    const LicenseType publication{10, "Publication", true};
    struct Case {
        std::string kind;
        std::optional<LicenseType> want;
    };
    const Case cases[] = {
        {"software", app},         {"mac-software", app},  {"app", app},
        {"iPadApplication", app},  {"book", publication},  {"EBOOK", publication},
        {"eBook", publication},    {"pdf", publication},   {"Publication", publication},
        {"music", std::nullopt},   {"song", std::nullopt}, {"", std::nullopt},
        {"podcast", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LicenseTypeForKind(c.kind), c.want) << c.kind;
}

// An item is found when the count is a positive number and the results are an array whose first
// element is an object. Later elements do not matter, as the stray 3 shows, but a count of 0 or
// "1" hides an item that is present.
TEST(FirstLookupResultTest, OnlyTheExpectedShapeFindsAnItem) {
    struct Case {
        std::string answer;
        bool found;
    };
    const Case cases[] = {
        {R"({"resultCount": 1, "results": [{"kind": "book"}]})", true},
        {R"({"resultCount": 2, "results": [{"kind": "book"}, 3]})", true},
        {R"({"resultCount": 0, "results": [{"kind": "book"}]})", false},
        {R"({"resultCount": "1", "results": [{"kind": "book"}]})", false},
        {R"({"resultCount": 1})", false},
        {R"({"resultCount": 1, "results": []})", false},
        {R"({"resultCount": 1, "results": {"kind": "book"}})", false},
        {R"({"resultCount": 1, "results": ["book"]})", false},
        {R"({"resultCount": -1, "results": [{"kind": "book"}]})", false},
        {R"([1, 2])", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        // Every answer is valid JSON, even the bare null, so a false result comes from the shape
        // check and not from parsing.
        auto answer = json::Parse(c.answer);
        ASSERT_TRUE(answer) << c.answer;
        auto first = FirstLookupResult(*answer);
        EXPECT_EQ(first.has_value(), c.found) << c.answer;
        if (first) {
            EXPECT_EQ(*first->find("kind"), json::Value("book"));
        }
    }
}

}  // namespace
}  // namespace kelvox::sim
