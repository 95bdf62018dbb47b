#include "simulator/server/lookup_route.h"

#include <optional>

#include "json/binding.h"
#include "simulator/common/integers.h"
#include "simulator/scripting/catalog.h"
#include "simulator/server/server.h"

namespace kelvox::sim {
namespace {

// The adamId of the first "id" value of the query; nothing when there is
// none or it is not a decimal integer.
std::optional<std::int64_t> QueriedAdamId(const http::Request& request) {
    for (const auto& [name, values] : request.QueryValues()) {
        if (name != "id" || values.empty()) continue;
        auto id = ParseInt64(values.front());
        return id ? std::optional(*id) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void handleLookup(Server& server, http::ResponseWriter& writer, const http::Request& request) {
    const Catalog* catalog = server.lookup.catalog.get();
    if (!catalog) {
        writer.Send(
            http::TextError(404, "No built-in catalog: this simulator asks the lookup service at " +
                                     server.lookup.serviceURL));
        return;
    }
    auto adamId = QueriedAdamId(request);
    http::Response reply;
    reply.headers.set("Content-Type", "application/json");
    reply.body = json::Encode(adamId ? LookupAnswer(*catalog, *adamId) : LookupReply{});
    writer.Send(reply);
}

}  // namespace kelvox::sim
