#include "simulator/store/collections.h"

namespace kelvox::sim {

std::string_view CollectionName(Collection collection) {
    switch (collection) {
        case Collection::kStoken:
            return "stoken";
        case Collection::kEventLog:
            return "event_log";
        case Collection::kClientConfig:
            return "client_config";
        case Collection::kUsers:
            return "users";
        case Collection::kUserChanges:
            return "user_changes";
        case Collection::kLicenses:
            return "licenses";
        case Collection::kLicenseChanges:
            return "license_changes";
        case Collection::kAssets:
            return "assets";
    }
    return "";
}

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

}  // namespace kelvox::sim
