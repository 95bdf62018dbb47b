/*
 * Small steps on plain values: they change or clean only the record they are handed, so nothing
 * reaches the store until a caller writes it.
 */
#include "simulator/api/license_api.h"

namespace kelvox::sim {

std::string pricingParamOrStandard(const std::string& pricingParam) {
    if (pricingParam == kPricingPlus) return std::string(kPricingPlus);
    return std::string(kPricingStandard);
}

void giveToUser(License& license, const User& user) {
    license.UserId = user.UserId;
    license.ClientUserIdStr = user.ClientUserIdStr;
    license.OrbIdHash = user.OrbIdHash;
}

void takeFromUser(License& license) {
    license.UserId = 0;
    license.ClientUserIdStr.clear();
    license.OrbIdHash.clear();
}

// SanitizeLicenses works on a list, so the record travels through a one-element vector.
License sanitized(License license) {
    std::vector<License> licenses{std::move(license)};
    return std::move(SanitizeLicenses(licenses).front());
}

User sanitized(User user) {
    std::vector<User> users{std::move(user)};
    return std::move(SanitizeUsers(users).front());
}

}  // namespace kelvox::sim
