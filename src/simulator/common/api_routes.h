// The list of ZOL API routes whose replies a configuration can script: the
// one place such a route is added. Each line reads
//   X(Name, name, table, operation)
// and gives, for the route "/name":
//   Name_responses      the `Configuration` member holding its scripted
//                       replies (scripting/configuration.h)
//   "name_responses"    the key of that list in a configuration document
//   table()             its response-key table (common/errors.h)
//   operation           its API operation (api/), registered by the server's
//                       route table (server/routes.cpp)
// Users of the list expand it with a macro of their own that takes the
// columns it needs: the configuration its members and keys, the error
// tables their builders, the documentation its per-route lists, the route
// table its routes. Listed in the order of the configuration document's
// keys, which is the order a configuration is written in.
//
// "/ZOLServiceConfigSrv" cannot be scripted and the administrative routes
// are not API routes: each is a row of server/routes.cpp alone.
#pragma once

#define KELVOX_SCRIPTED_API_ROUTES(X)                                                            \
    X(RegisterZOLUserSrv, registerZOLUserSrv, register_zol_user_valid_responses,                \
      handleRegisterZOLUser)                                                                     \
    X(GetZOLUserSrv, getZOLUserSrv, get_zol_user_valid_responses, handleGetZOLUser)              \
    X(GetZOLUsersSrv, getZOLUsersSrv, get_zol_users_valid_responses, handleGetZOLUsers)          \
    X(GetZOLLicensesSrv, getZOLLicensesSrv, get_zol_licenses_valid_responses,                   \
      handleGetZOLLicenses)                                                                      \
    X(GetZOLAssetsSrv, getZOLAssetsSrv, get_zol_assets_valid_responses, handleGetZOLAssets)      \
    X(RetireZOLUserSrv, retireZOLUserSrv, retire_zol_user_valid_responses, handleRetireZOLUser)  \
    X(AssociateZOLLicenseSrv, associateZOLLicenseSrv, associate_zol_license_valid_responses,    \
      handleAssociateZOLLicense)                                                                 \
    X(DisassociateZOLLicenseSrv, disassociateZOLLicenseSrv,                                     \
      disassociate_zol_license_valid_responses, handleDisassociateZOLLicense)                   \
    X(EditZOLUserSrv, editZOLUserSrv, edit_zol_user_valid_responses, handleEditZOLUser)          \
    X(ManageZOLLicensesByAdamIdSrv, manageZOLLicensesByAdamIdSrv,                               \
      manage_zol_licenses_by_adamid_valid_responses, handleManageZOLLicensesByAdamId)           \
    X(ZOLClientConfigSrv, ZOLClientConfigSrv, client_config_valid_responses, handleClientConfig)
