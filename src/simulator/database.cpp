#include "simulator/database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "engine/db/query.h"
#include "json/json.h"
#include "simulator/utilities.h"

namespace kelvox::sim {

const std::map<std::string, std::vector<std::string>> DB_COLLECTIONS = {
    {"stoken", {"token"}},
    {"event_log", {"date"}},
    {"client_config", {"sToken"}},
    {"users", {"userId", "status", "clientUserIdStr"}},
    {"user_changes", {"mod_timestamp"}},
    {"licenses", {"adamId", "licenseId", "userId", "pricingParam", "serialNumber"}},
    {"license_changes", {"mod_timestamp", "adamId", "pricingParam"}},
    {"assets", {"adamIdStr"}},
};

namespace {

template <typename T>
bool ByModTimestampThenId(const T& a, const T& b) {
    if (a.Mod_timestamp != b.Mod_timestamp) return a.Mod_timestamp < b.Mod_timestamp;
    return a.id < b.id;
}

}  // namespace

void SortLicenses(std::vector<License>& licenses) {
    std::stable_sort(licenses.begin(), licenses.end(), ByModTimestampThenId<License>);
}

void SortUsers(std::vector<User>& users) {
    std::stable_sort(users.begin(), users.end(), ByModTimestampThenId<User>);
}

namespace detail {

Result<json::Value> RoundTrip(const json::Value& encoded) {
    auto parsed = json::Parse(json::Write(encoded));
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(*parsed);
}

}  // namespace detail

}  // namespace kelvox::sim
