#include "simulator/api/client_config.h"

#include <algorithm>
#include <cctype>

#include "json/json.h"
#include "simulator/common/settings.h"
#include "simulator/store/database.h"

namespace kelvox::sim {
namespace {

// True when the body has a "clientContext" member, its key matched without
// regard to letter case as decoding matches it (a null value counts too).
bool namesClientContext(const std::string& body) {
    auto value = json::Parse(body);
    if (!value || !value->is_object()) return false;
    constexpr std::string_view kKey = "clientcontext";
    return std::ranges::any_of(value->as_object(), [&](const auto& member) {
        return std::ranges::equal(member.first, kKey, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    });
}

// Stores `wanted` in place of `stored` (if any); the new record is written
// before the old one goes, so a failed write loses nothing.
Outcome replaceRecord(Database& db, ClientConfig& wanted,
                      const std::optional<ClientConfig>& stored) {
    if (auto ok = db.Service().SetClientConfig(wanted); !ok)
        return Unavailable(ok.error(), "Error updating data");
    if (stored) db.Service().DeleteClientConfig(*stored);
    return {};
}

// The record the answer reflects: the request's when it names its context or
// none is stored (it is then stored), otherwise the stored one.
std::expected<ClientConfig, Refusal> reflectedRecord(Database& db, ClientConfig wanted,
                                                     bool names_context) {
    auto lock = db.AccountLock();
    auto stored = db.Service().GetClientConfig(wanted.Token);
    if (!stored) return Unavailable(stored.error(), "Error reading data");
    if (*stored && !names_context) return std::move(**stored);
    if (auto ok = replaceRecord(db, wanted, *stored); !ok) return std::unexpected(ok.error());
    return wanted;
}

// The organisation's country and, when asked, Brask ID, from the
// configuration in force.
void describeOrganisation(const ServerContext& server, bool verbose, Client_Config_Response& resp) {
    auto configuration = server.GetConfiguration();
    const TokenConfiguration* token = configuration ? configuration->Token_Config.get() : nullptr;
    resp.CountryCode = token && !token->Country_code.empty() ? token->Country_code : "US";
    if (verbose)
        resp.BraskId =
            token && !token->Brask_id.empty() ? token->Brask_id : std::string(kPlaceholderEmail);
}

}  // namespace

ApiResult handleClientConfig(ServerContext& server, const http::Request& request) {
    using Req = Client_Config_Request;
    using Resp = Client_Config_Response;
    return RunOperation<Req, Resp>(server, request, [&](const Req& req, Resp& resp) -> Outcome {
        if (req.ClientContext.size() > kMaxClientContextBytes)
            return Refuse(CLIENTCONTEXT_PARAMETER_EXCEEDED_MAX_WIDTH);
        ClientConfig wanted{.ClientContext = req.ClientContext,
                            .Token = req.SToken.value_or(""),
                            .Verbose = req.Verbose,
                            .id = 0};
        auto reflected =
            reflectedRecord(server.Store(), std::move(wanted), namesClientContext(request.body));
        if (!reflected) return std::unexpected(std::move(reflected.error()));
        resp.ClientContext = reflected->ClientContext;
        describeOrganisation(server, req.Verbose, resp);
        return {};
    });
}

constinit const Endpoint kClientConfig =
    MakeEndpoint<Client_Config_Request, Client_Config_Response>(
        "/ZOLClientConfigSrv", &handleClientConfig,
        {CLIENTCONTEXT_PARAMETER_EXCEEDED_MAX_WIDTH, COUNTRY_NOT_FOUND, INVALID_KRX_TOKEN},
        {"Stores and reads back the client's context text.",
         "A request with \"clientContext\" (at most 255 bytes) replaces the stored context; one "
         "without reads it back. \"verbose\" true adds the organisation's Brask ID.",
         R"({"sToken": "@TOKEN", "clientContext": "{\"mdm\": \"harness-7\"}", "verbose": true})"});

}  // namespace kelvox::sim
