// License documents of the benchmarks: the service's license records, about
// 290 bytes of JSON each, with members spread as a real account's are
// (licenseId unique, 500 adamIds, 20,000 users, two pricing params, two
// documents per mod_timestamp). Used by bench_engine and bench_start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/value.h"

namespace kelvox::bench {

inline constexpr std::int64_t kTimestampBase = 1'700'000'000;

inline std::int64_t UserIdOf(std::size_t i) {
    return 1 + static_cast<std::int64_t>(i % 20'000);
}

// License document i in the field order of the service's license record.
inline json::Value MakeLicense(std::size_t i) {
    const auto n = static_cast<std::int64_t>(i);
    const std::int64_t userId = UserIdOf(i);
    json::Object o;
    o.push_back("licenseId", n + 1);
    o.push_back("adamId", 361'309'726 + n % 500);
    o.push_back("productTypeId", n % 5 == 0 ? 10 : 8);
    o.push_back("pricingParam", n % 2 == 0 ? "STDQ" : "PLUS");
    o.push_back("productTypeName", n % 5 == 0 ? "Book" : "Application");
    o.push_back("isIrrevocable", false);
    o.push_back("userId", userId);
    o.push_back("clientUserIdStr", fmt::format("client-user-{}", userId));
    o.push_back("orbIdHash",
                fmt::format("{:016x}", static_cast<std::uint64_t>(userId) * 0x9e3779b97f4a7c15ULL));
    o.push_back("deviceAssignable", true);
    o.push_back("mod_timestamp", fmt::format("{}", kTimestampBase + n / 2));
    o.push_back("mod_id", fmt::format("{}", n + 1));
    return json::Value(std::move(o));
}

inline std::vector<json::Value> MakeLicenses(std::int64_t count) {
    std::vector<json::Value> docs;
    docs.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        docs.push_back(MakeLicense(static_cast<std::size_t>(i)));
    return docs;
}

}  // namespace kelvox::bench
