// End-to-end helpers for the account's own changes (license insertions,
// user associations, license adding): items of the built-in catalog, a
// simulator, and waiting for event-log entries by type.
//
// One AccountSimulator belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/users_fixture.h"
#include "json/json.h"

namespace kelvox::test {

// Items of the built-in catalog, one for each answer of the lookup.
inline constexpr std::int64_t kAppId = 1180462513;          // "software"
inline constexpr std::int64_t kMacSoftwareId = 1547003216;  // "mac-software"
inline constexpr std::int64_t kEbookId = 1604437290;        // "ebook"
inline constexpr std::int64_t kBookId = 1735126409;         // "book"
inline constexpr std::int64_t kPodcastId = 1783918274;      // "podcast": not supported
inline constexpr std::int64_t kUnknownId = 1180462514;      // not in the catalog

// How often `needle` occurs in `text`.
inline int Occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Checks that `licenses` are `count` licenses made for an item whose kind
// gives product type `productTypeId` (8: application, revocable; 10:
// publication, irrevocable): "STDQ" and device-assignable.
inline void ExpectTypedLicenses(const std::vector<json::Object>& licenses, std::size_t count,
                                std::int64_t productTypeId) {
    ASSERT_EQ(licenses.size(), count);
    const bool app = productTypeId == 8;
    for (const auto& license : licenses) {
        EXPECT_EQ(Int(license, "productTypeId"), productTypeId);
        EXPECT_EQ(Text(license, "productTypeName"), app ? "Application" : "Publication");
        const json::Value* irrevocable = license.find("isIrrevocable");
        EXPECT_EQ(irrevocable && irrevocable->is_bool() && irrevocable->as_bool(), !app);
        const json::Value* assignable = license.find("deviceAssignable");
        EXPECT_TRUE(assignable && assignable->is_bool() && assignable->as_bool());
        EXPECT_EQ(Text(license, "pricingParam"), "STDQ");
    }
}

// The body of "/internal/add_licenses".
inline std::string AddBody(std::int64_t adamId, std::int64_t count) {
    return R"({"AdamId": )" + std::to_string(adamId) + R"(, "Count": )" + std::to_string(count) +
           "}";
}

// A simulator with the configuration files and options given (by default
// with the built-in catalog).
class AccountSimulator : public UserSimulator {
public:
    explicit AccountSimulator(std::vector<std::string> files = {},
                              std::vector<std::string> options = {})
        : UserSimulator(std::move(files), std::move(options)) {}

    // Entries of this type printed so far.
    int Entries(const std::string& type) {
        return Occurrences(child().Out(), "\"type\": \"" + type + "\"");
    }
    // Waits until at least `n` entries of the type have been printed; their
    // number then (the limit only guards against a hang).
    int WaitForEntries(const std::string& type, int n,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int seen = Entries(type);
        while (seen < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = Entries(type);
        }
        return seen;
    }
    // Waits until standard output holds `needle` `n` times.
    bool WaitForText(const std::string& needle, int n = 1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Occurrences(child().Out(), needle) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Moves the simulator's clock forward by `offset` ("+3600s").
    void Advance(std::string offset) {
        auto reply = Admin("/internal/clock", std::move(offset));
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    // Entries of this type printed once what the last request set off has
    // had a moment to happen (for checks that nothing more comes).
    int SettledEntries(const std::string& type) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Entries(type);
    }

    // POSTs a raw body to an administrative route.
    http::Response Admin(std::string_view path, std::string body = "") {
        return PostText(path, std::move(body));
    }
    // The licenses or users of a dump route (an empty list for "null").
    json::Array Dump(std::string_view path) {
        auto reply = Admin(path);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto value = json::Parse(reply.body, {.keep_number_text = true});
        EXPECT_TRUE(value && (value->is_array() || value->is_null())) << reply.body;
        return value && value->is_array() ? value->as_array() : json::Array{};
    }
    // The dumped licenses of one adamId.
    std::vector<json::Object> LicensesOf(std::int64_t adamId) {
        std::vector<json::Object> out;
        for (const auto& license : Dump("/internal/dump_licenses"))
            if (Int(license.as_object(), "adamId") == adamId) out.push_back(license.as_object());
        return out;
    }
    // Installs a configuration document through "/configure".
    void Configure(std::string document) {
        auto reply = Admin("/configure", std::move(document));
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
};

}  // namespace kelvox::test
