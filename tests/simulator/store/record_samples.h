// Sample records for the store's record tests: a license with every field
// set, including characters the JSON writer escapes and the hidden id.
#pragma once

#include "simulator/store/database.h"

namespace kelvox::sim::samples {

inline License FullLicense() {
    License l;
    l.LicenseId = 17;
    l.AdamId = 408709785;
    l.ProductTypeId = 7;
    l.PricingParam = "STDQ";
    l.ProductTypeName = "Application";
    l.IsIrrevocable = true;
    l.SerialNumber = "C02X";
    l.UserId = 5;
    l.ClientUserIdStr = "u1";
    l.OrbIdHash = "h<&>";
    l.DeviceAssignable = true;
    l.Mod_timestamp = 1700000000;
    l.Mod_id = 42;
    l.id = 99;
    return l;
}

}  // namespace kelvox::sim::samples
