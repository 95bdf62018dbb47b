#include "simulator/api/endpoints.h"

#include <vector>

#include "simulator/api/associate_zol_license.h"
#include "simulator/api/client_config.h"
#include "simulator/api/disassociate_zol_license.h"
#include "simulator/api/edit_zol_user.h"
#include "simulator/api/get_zol_assets.h"
#include "simulator/api/get_zol_licenses.h"
#include "simulator/api/get_zol_user.h"
#include "simulator/api/get_zol_users.h"
#include "simulator/api/manage_zol_licenses_by_adamid.h"
#include "simulator/api/register_zol_user.h"
#include "simulator/api/retire_zol_user.h"
#include "simulator/api/service_config.h"

namespace kelvox::sim {
namespace {

constinit const Endpoint* const kEndpoints[] = {
    &kServiceConfig,
    &kRegisterZOLUser,
    &kGetZOLUser,
    &kGetZOLUsers,
    &kGetZOLLicenses,
    &kGetZOLAssets,
    &kRetireZOLUser,
    &kAssociateZOLLicense,
    &kDisassociateZOLLicense,
    &kEditZOLUser,
    &kManageZOLLicensesByAdamId,
    &kClientConfig,
};

}  // namespace

std::span<const Endpoint* const> Endpoints() {
    return kEndpoints;
}

std::span<const ValidResponses* const> ScriptedResponseTables() {
    static const std::vector<const ValidResponses*> tables = [] {
        std::vector<const ValidResponses*> made;
        for (const Endpoint* endpoint : Endpoints())
            if (endpoint->scripted) made.push_back(&endpoint->Responses());
        return made;
    }();
    return tables;
}

void BuildResponseTables() {
    BuildErrorTables();
    for (const Endpoint* endpoint : Endpoints()) endpoint->Responses();
}

}  // namespace kelvox::sim
