#include "simulator/api/get_zol_user.h"

#include "simulator/api/user_api.h"

namespace kelvox::sim {

ApiResult handleGetZOLUser(ServerContext& server, const http::Request& request) {
    return RunOperation<Get_ZOL_User_Request, Get_ZOL_User_Response>(
        server, request,
        [&](const Get_ZOL_User_Request& req, Get_ZOL_User_Response& resp) -> Outcome {
            Database& db = server.Store();
            auto found = identifiedUser(db, req.UserId, req.ClientUserIdStr, kResultNotFound);
            if (!found) return std::unexpected(std::move(found.error()));

            User user = std::move(*found);
            auto licenses = db.Licenses().Find({.user_id = user.UserId});
            if (!licenses) return Unavailable(licenses.error(), "Error reading user zol licenses");
            for (License& license : *licenses) license.id = 0;
            user.Licenses = std::move(*licenses);
            user.Mod_timestamp = 0;
            user.Mod_id = 0;
            user.id = 0;
            resp.user = std::move(user);
            return {};
        });
}

namespace {

// Its records' members that the schemas describe further.
void NoteMembers(json::SchemaSet& schemas) {
    schemas.Add(IntegerOrTextNote("Get_ZOL_User_Request", "userId"));
}

}  // namespace

constinit const Endpoint kGetZOLUser = MakeEndpoint<Get_ZOL_User_Request, Get_ZOL_User_Response>(
    "/getZOLUserSrv", &handleGetZOLUser,
    {INVALID_ARGUMENT, RESULT_NOT_FOUND, USERID_OR_CLIENTUSERIDSTR_REQUIRED},
    {"Looks up one user.",
     "By \"userId\" when it is at least 1, otherwise by \"clientUserIdStr\"; one of them "
     "is required.",
     R"({"sToken": "@TOKEN", "clientUserIdStr": "pupil-1"})"},
    &NoteMembers);

}  // namespace kelvox::sim
