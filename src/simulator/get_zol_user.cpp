/*
 * Answers with one user and the licenses stored under that user's UserId. The user is looked up
 * first and the licenses in a second read; the handler takes no account lock and writes nothing
 * back.
 */
#include "simulator/get_zol_user.h"

#include "simulator/user_api.h"

namespace kelvox::sim {

ApiResult handleGetZOLUser(Server& server, const http::Request& request) {
    Get_ZOL_User_Request req;
    if (!decodeRequest(request, req)) return malformedRequestBody();

    Get_ZOL_User_Response resp;
    if (auto refused = authenticate(server, req.SToken, resp.TokenExpDate))
        return answerError(req, resp, *refused);
    auto userId = readUserIdArguments(req.UserId, req.ClientUserIdStr);
    if (!userId) return answerError(req, resp, userId.error());

    Database& db = storeOf(server);
    auto found = findUserByIdOrClientId(db, *userId, req.ClientUserIdStr);
    if (!found) return serviceUnavailable(req, found.error(), "Error reading data");
    if (!*found) return answerError(req, resp, ErrorResponse(9604, zolErrorMessage(9604)));

    User user = std::move(**found);
    // The key is the UserId of the found record, since the request may have named the user by
    // client identifier alone.
    auto licenses = db.GetAllZOLLicensesWithUserId(user.UserId);
    if (!licenses)
        return serviceUnavailable(req, licenses.error(), "Error reading user zol licenses");
    // Only the local copies are zeroed from here on, so the reply carries no record ids or
    // modification marks.
    for (License& license : *licenses) license.id = 0;
    user.Licenses = std::move(*licenses);
    user.Mod_timestamp = 0;
    user.Mod_id = 0;
    user.id = 0;
    resp.user = std::move(user);
    return answer(req, resp);
}

}  // namespace kelvox::sim
