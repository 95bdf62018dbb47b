#include "simulator/store/assets.h"

#include <string>

namespace kelvox::sim {

Result<std::vector<Asset>> AssetStore::All() {
    return docs_.Select<Asset>(Collection::kAssets, Selection());
}

Result<std::optional<Asset>> AssetStore::GetAssetWithAdamId(std::int64_t adam_id) {
    return docs_.One<Asset>(Collection::kAssets, "adamIdStr", json::Value(std::to_string(adam_id)),
                            0);
}

Result<> AssetStore::Insert(Asset& asset) {
    auto lock = docs_.AccountLock();
    auto id = docs_.Insert(Collection::kAssets, asset);
    if (!id) {
        docs_.FailedUnderLock();
        return std::unexpected(id.error());
    }
    asset.id = *id;
    return {};
}

Result<> AssetStore::Update(const Asset& asset) {
    auto lock = docs_.AccountLock();
    auto updated = docs_.Update(Collection::kAssets, asset.id, asset);
    if (!updated) docs_.FailedUnderLock();
    return updated;
}

Result<> AssetStore::UpdateAssetsForLicense(const License& license, std::int64_t count) {
    auto lock = docs_.AccountLock();
    auto existing = GetAssetWithAdamId(license.AdamId);
    if (!existing) return Panic(existing.error());
    if (*existing) {
        Asset& asset = **existing;
        asset.TotalCount += count;
        if (auto ok = Update(asset); !ok) return Panic(ok.error());
        return {};
    }
    Asset asset;
    asset.AdamId = std::to_string(license.AdamId);
    asset.PricingParam = license.PricingParam;
    asset.ProductTypeId = license.ProductTypeId;
    asset.ProductTypeName = license.ProductTypeName;
    asset.TotalCount = count;
    asset.DeviceAssignable = license.DeviceAssignable;
    if (auto ok = Insert(asset); !ok) return Panic(ok.error());
    return {};
}

}  // namespace kelvox::sim
