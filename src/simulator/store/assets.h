// The assets of the account: one per adamId with licenses, carrying their
// total count.
//
// Reached through Database::Assets() by the asset listing, the license
// insertions and the repair. Thread-safe; writes hold the account lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "simulator/store/documents.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

class AssetStore {
public:
    explicit AssetStore(Documents& docs) : docs_(docs) {}

    Result<std::vector<Asset>> All();
    Result<std::optional<Asset>> GetAssetWithAdamId(std::int64_t adam_id);
    // Stores a new asset; the record gets its id.
    Result<> Insert(Asset& asset);
    Result<> Update(const Asset& asset);
    // After a batch of `count` new licenses of one adamId: raises the asset's
    // total, or makes the asset from the batch's first license.
    Result<> UpdateAssetsForLicense(const License& license, std::int64_t count);

private:
    Documents& docs_;
};

}  // namespace kelvox::sim
