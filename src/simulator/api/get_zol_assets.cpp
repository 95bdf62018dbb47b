#include "simulator/api/get_zol_assets.h"

#include "simulator/common/integers.h"
#include "simulator/store/database.h"

namespace kelvox::sim {
namespace {

constexpr std::string_view kReadFailure = "Error reading assets";

// The asset with its counts computed now; nothing is written back.
std::expected<json::Value, Refusal> countedAsset(Database& db, Asset asset) {
    auto adam_id = ParseInt64(asset.AdamId);
    if (!adam_id) return Unavailable(adam_id.error(), kReadFailure);
    auto used =
        db.Licenses().Count({.adam_id = *adam_id, .holding = LicenseFilter::Holding::kHeld});
    if (!used) return Unavailable(used.error(), kReadFailure);
    asset.AssignedCount = *used;
    asset.AvailableCount = asset.TotalCount - *used;
    return json::ToValue(asset);
}

// The asset without count keys; its adamIdStr must still read.
std::expected<json::Value, Refusal> countlessAsset(const Asset& asset) {
    if (auto adam_id = ParseInt64(asset.AdamId); !adam_id)
        return Unavailable(adam_id.error(), kReadFailure);
    Countless_Asset countless;
    // Assigning through the base part copies the asset's fields, while the derived type given to
    // ToValue determines which keys are written.
    static_cast<Asset&>(countless) = asset;
    return json::ToValue(countless);
}

}  // namespace

ApiResult handleGetZOLAssets(ServerContext& server, const http::Request& request) {
    using Req = Get_ZOL_Assets_Request;
    using Resp = Get_ZOL_Assets_Response;
    return RunOperation<Req, Resp>(server, request, [&](const Req& req, Resp& resp) -> Outcome {
        Database& db = server.Store();
        auto assets = db.Assets().All();
        if (!assets) return Unavailable(assets.error(), kReadFailure);
        if (assets->empty()) return {};
        json::Array listed;
        listed.reserve(assets->size());
        for (Asset& asset : *assets) {
            auto value = req.IncludeLicenseCounts ? countedAsset(db, std::move(asset))
                                                  : countlessAsset(asset);
            if (!value) return std::unexpected(std::move(value.error()));
            listed.push_back(std::move(*value));
        }
        resp.Assets = json::Value(std::move(listed));
        return {};
    });
}

namespace {

// "assets": a list of assets or null.
void NoteMembers(json::SchemaSet& schemas) {
    json::Object assets;
    assets.push_back("type", json::Array{"array", "null"});
    assets.push_back("items", schemas.Of<Countless_Asset>(json::SchemaSet::Use::kReply));
    schemas.Add({"Get_ZOL_Assets_Response", "assets", json::Value(std::move(assets)),
                 "The assets, with their counts when asked for; null when there are none."});
}

}  // namespace

constinit const Endpoint kGetZOLAssets =
    MakeEndpoint<Get_ZOL_Assets_Request, Get_ZOL_Assets_Response>(
        "/getZOLAssetsSrv", &handleGetZOLAssets, {INVALID_ARGUMENT, RESULT_NOT_FOUND},
        {"Lists the organisation's assets, one per adamId.",
         "With \"IncludeLicenseCounts\" true each asset carries \"totalCount\", "
         "\"assignedCount\" and \"availableCount\"; \"assets\" is null when there are none.",
         R"({"sToken": "@TOKEN", "IncludeLicenseCounts": true})"},
        &NoteMembers);

}  // namespace kelvox::sim
