// License records of the benchmarks that fill a store through its record
// stores: 500 adamIds, two pricing params, one license in five held by one
// of 20,000 users. Used by bench_licenses and bench_scale_store.
// Thread-safety: as the generator passed in.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "simulator/common/random.h"
#include "simulator/store/records.h"

namespace kelvox::bench {

// License record n, with a licenseId drawn from `ids`.
inline sim::License LicenseRecord(std::int64_t n, sim::Random& ids) {
    sim::License license;
    license.LicenseId = ids.RandomNumber();
    license.AdamId = 400'000'000 + n % 500;
    license.ProductTypeId = 8;
    license.PricingParam = n % 2 ? "PLUS" : "STDQ";
    license.ProductTypeName = "Application";
    license.DeviceAssignable = true;
    if (n % 5 == 0) {
        license.UserId = 1000 + n % 20'000;
        license.ClientUserIdStr = fmt::format("user{}", n % 20'000);
        license.OrbIdHash = "aGFzaA==";
    }
    return license;
}

}  // namespace kelvox::bench
