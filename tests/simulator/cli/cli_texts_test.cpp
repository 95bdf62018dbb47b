#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "simulator/api/associate_zol_license.h"
#include "simulator/api/client_config.h"
#include "simulator/api/disassociate_zol_license.h"
#include "simulator/api/edit_zol_user.h"
#include "simulator/api/get_zol_assets.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/api/get_zol_users.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/cli/acknowledgments.h"
#include "simulator/cli/doc.h"
#include "simulator/cli/sim_license.h"
#include "simulator/common/errors.h"
#include "simulator/scripting/catalog.h"

namespace kelvox::sim {
namespace {

// Each needle must appear in text, after the previous one.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
    // Start of the part not yet matched. For the text "a b a" and the needles "b", "a", the first
    // match is at 2, the search resumes at 3 and finds the second "a" at 4. A needle given twice
    // must therefore occur twice.
    std::size_t at = 0;
    for (const auto& needle : needles) {
        std::size_t found = text.find(needle, at);
        // The helper must stop here, because npos plus the needle's size would wrap round to a
        // small offset. Only the helper returns, and the calling test continues.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << needle;
        at = found + needle.size();
    }
}

TEST(UsageTextTest, HasItsSectionsAndOneEntryPerCommandInOrder) {
    const std::string usage = UsageText();
    ExpectInOrder(usage, {"Description",
                          "device-management protocol reference",
                          "Synopsis",
                          "kelvox <command> [[<option> [<argument> ...]] ...]",
                          "Commands",
                          "kelvox start",
                          "kelvox stop",
                          "kelvox stoken",
                          "kelvox configure",
                          "loadconfig",
                          "kelvox reset",
                          "kelvox log",
                          "kelvox addzollicense",
                          "kelvox associateusers",
                          "kelvox dumplicenses",
                          "kelvox dumpusers",
                          "kelvox catalog",
                          "kelvox license",
                          "kelvox acknowledgements",
                          "acknowledgments",
                          "kelvox help",
                          "documentation"});
    for (const char* fact : {"port 8080", "localhost", "-output names a file"}) {
        EXPECT_NE(usage.find(fact), std::string::npos) << fact;
    }
    EXPECT_NE(usage.back(), '\n');
}

TEST(DocumentationTextTest, HasItsSectionsInOrder) {
    ExpectInOrder(DocumentationText(), {"OPTIONS",
                                        "-port",
                                        "-host",
                                        "-output",
                                        "-input",
                                        "-count",
                                        "-adamId",
                                        "-all",
                                        "-db",
                                        "-debug",
                                        "-lookup",
                                        "-catalog",
                                        "EXAMPLES",
                                        "Configuration Format",
                                        "CONFIGURATION CATEGORIES",
                                        "CONFIGURATION KEYS",
                                        "ZOL ITEM RECORD KEYS",
                                        "USER RECORD KEYS",
                                        "RESPONSE RECORD KEYS",
                                        "VALID RESPONSES PER API",
                                        "CONFIGURATION EXAMPLES",
                                        "CONTENT CATALOG"});
}

TEST(DocumentationTextTest, StatesTheConfigurationFacts) {
    const std::string doc = DocumentationText();
    for (const char* fact :
         {"A rule without \"count\", or\n                             with 0 or less, is "
          "never used.",
          "An \"stoken\" section replaces all of its\n    keys at once",
          "an RFC 3339 time (for\n                             example "
          "2016-10-21T15:11:36-07:00) or a whole\n                             number of "
          "seconds",
          "/zol_simulator/", "\"builtin\" (the default)",
          "Zq3Xw8Lm2Rt7Pv5Nk9Hd4Bs6Jy1Fc0Tg8Mx3Qe5Ua7Wi2Oz9Kr4Ep6Ln1Ys8Dh3Vb0Gt5Cj7Ax2Sf9Mu4Nw6Oq1H"
          "y7==",
          "\"Example Inc.\""}) {
        EXPECT_NE(doc.find(fact), std::string::npos) << fact;
    }
    for (const char* key :
         {"\"stoken\"", "license_insertions", "associate_users", "initial_delay_in_seconds",
          "interval_in_seconds", "max_event_count", "licenses_per_event", "users_per_event",
          "user_list", "braskId", "countryCode", "registerZOLUserSrv_responses",
          "ZOLClientConfigSrv_responses", "manageZOLLicensesByAdamIdSrv_responses",
          "productTypeName", "pricingParam", "deviceAssignable", "managedBraskIDStr",
          "retry_after"}) {
        EXPECT_NE(doc.find(key), std::string::npos) << key;
    }
}

// Every built-in item is listed with its kind, so that the sample ids can
// be picked from the help text.
TEST(DocumentationTextTest, ListsTheBuiltinCatalog) {
    const std::string doc = DocumentationText();
    const std::string section = doc.substr(doc.find("CONTENT CATALOG"));
    for (const CatalogItem& item : BuiltinCatalog()->Items()) {
        auto at = section.find("\n        " + std::to_string(item.AdamId) + "  ");
        ASSERT_NE(at, std::string::npos) << item.AdamId;
        std::string line = section.substr(at + 1, section.find('\n', at + 1) - at - 1);
        ExpectInOrder(line, {item.Kind, item.Name});
        EXPECT_TRUE(line.ends_with(item.Name)) << line;
    }
    for (const char* fact :
         {"GET /lookup?id=<adamId>", "\"resultCount\": 0", "\"contentMetadataLookupUrl\"",
          "not written to the event log", "replaces the built-in item with the same adamId"}) {
        EXPECT_NE(section.find(fact), std::string::npos) << fact;
    }
}

TEST(DocumentationTextTest, ListsEachApisResponseKeys) {
    // Keys in all, "expected_response" not counted.
    const std::pair<const char*, std::size_t> expected[] = {
        {"registerZOLUserSrv", 10},     {"getZOLUserSrv", 11},
        {"getZOLUsersSrv", 11},         {"getZOLLicensesSrv", 11},
        {"getZOLAssetsSrv", 10},        {"retireZOLUserSrv", 15},
        {"associateZOLLicenseSrv", 22}, {"disassociateZOLLicenseSrv", 17},
        {"editZOLUserSrv", 17},         {"manageZOLLicensesByAdamIdSrv", 29},
        {"ZOLClientConfigSrv", 11},
    };
    const auto documented = DocumentedResponseKeys();
    // The loop below indexes expected by the position in documented, so the sizes must agree
    // before it runs.
    ASSERT_EQ(documented.size(), std::size(expected));
    const std::string doc = DocumentationText();
    const std::string section = doc.substr(doc.find("VALID RESPONSES PER API"));
    for (std::size_t i = 0; i < documented.size(); ++i) {
        // Compared by position, so the documented APIs must also keep the order of this table.
        EXPECT_EQ(documented[i].api, expected[i].first);
        EXPECT_EQ(documented[i].keys.size(), expected[i].second) << expected[i].first;
        for (auto key : documented[i].keys) {
            EXPECT_NE(key, "expected_response");
            // The section runs from its heading to the end of the text, and a key counts wherever
            // it occurs in that range.
            EXPECT_NE(section.find(key), std::string::npos) << key;
        }
    }
}

TEST(DocumentationTextTest, ResponseKeysMatchTheCatalogue) {
    const std::pair<std::string_view, const Endpoint*> tables[] = {
        {"registerZOLUserSrv", &kRegisterZOLUser},
        {"getZOLUserSrv", &kGetZOLUser},
        {"getZOLUsersSrv", &kGetZOLUsers},
        {"retireZOLUserSrv", &kRetireZOLUser},
        {"editZOLUserSrv", &kEditZOLUser},
        {"getZOLLicensesSrv", &kGetZOLLicenses},
        {"getZOLAssetsSrv", &kGetZOLAssets},
        {"associateZOLLicenseSrv", &kAssociateZOLLicense},
        {"disassociateZOLLicenseSrv", &kDisassociateZOLLicense},
        {"manageZOLLicensesByAdamIdSrv", &kManageZOLLicensesByAdamId},
        {"ZOLClientConfigSrv", &kClientConfig},
    };
    for (const auto& [api, keys] : DocumentedResponseKeys()) {
        auto table = std::ranges::find(tables, api, [](const auto& t) { return t.first; });
        ASSERT_NE(table, std::end(tables)) << api;
        const ValidResponses& valid = table->second->Responses();
        EXPECT_EQ(keys.size() + 1, valid.size()) << api;  // + expected_response
        for (auto key : keys) EXPECT_TRUE(valid.contains(key)) << api << " " << key;
    }
}

TEST(LicenseTextTest, IsTheProjectsOwnAgreement) {
    const std::string text = LicenseText();
    EXPECT_TRUE(text.starts_with("KELVOX END-USER LICENSE AGREEMENT"));
    EXPECT_GT(text.size(), 16000u);
    EXPECT_LT(text.size(), 21000u);
    for (const char* part : {"LICENSE GRANT", "DISCLAIMER OF WARRANTIES", "LIMITATION OF LIABILITY",
                             "TERM AND TERMINATION", "THIRD-PARTY COMPONENTS"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

TEST(AcknowledgmentsTextTest, NamesTheWorksBuiltIn) {
    const std::string text = AcknowledgmentsText();
    const std::string first = text.substr(0, text.find('\n'));
    // With a newline at the very end this would be empty, so the comparison below also requires
    // the text to end right after the repeated title.
    const std::string last = text.substr(text.rfind('\n') + 1);
    EXPECT_EQ(first, "kelvox Acknowledgements");
    EXPECT_EQ(last, first);
    ExpectInOrder(text, {"Portions of this kelvox software use", "Boost C++ Libraries",
                         "Boost Software License - Version 1.0", "DEALINGS IN THE SOFTWARE.",
                         "{fmt}", "Copyright (c) 2012 - present, Victor Zverovich",
                         "Permission is hereby granted", "Optional exception to the license",
                         "jemalloc", "Copyright (C) 2002-present Jason Evans",
                         "Redistribution and use in source and binary forms",
                         "ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.", "Last revised:"});
}

}  // namespace
}  // namespace kelvox::sim
