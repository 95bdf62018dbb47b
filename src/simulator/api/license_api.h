// The small steps shared by the three endpoints that give licenses to users
// and devices and take them back (associate, disassociate, bulk management
// by adamId): the pricing parameter in force, giving a license to a user,
// and clearing records for a reply. Their records are in their units.
//
// Used by associate_zol_license, disassociate_zol_license and
// manage_zol_licenses_by_adamid. The functions keep no state and are safe on
// any request thread.
#pragma once

#include <string>

#include "simulator/common/errors.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// "STDQ" or "PLUS" when the text is exactly one of them, otherwise "STDQ".
std::string pricingParamOrStandard(const std::string& pricingParam);

// The license now belongs to the user: its userId, clientUserIdStr and
// orbIdHash become the user's.
void giveToUser(License& license, const User& user);
// The license no longer names a user (its serial number stays).
void takeFromUser(License& license);

// Copies cleared for a reply (SanitizeLicenses, SanitizeUsers).
License sanitized(License license);
User sanitized(User user);

}  // namespace kelvox::sim
