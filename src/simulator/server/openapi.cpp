#include "simulator/server/openapi.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/json.h"
#include "simulator/common/errors.h"
#include "simulator/common/version.h"
#include "simulator/server/api_description.h"

namespace kelvox::sim {
namespace {

constexpr std::string_view kConventions =
    "Requests are POSTs of a JSON object (the method is not looked at: any is served alike). "
    "Keys match without regard to letter case, unknown keys are ignored and null leaves a "
    "member unset. Every API request carries the service token in \"sToken\" (`kelvox stoken` "
    "prints it). Every API reply is HTTP 200 and opens with \"status\": 0 when the request "
    "succeeded, -1 with \"errorNumber\" and \"errorMessage\" when it was refused. A body that "
    "does not decode (a member of the wrong type, say) gets HTTP 400 with the JSON text "
    "\"MALFORMED_REQUEST_BODY\"; a body over 8 MiB gets 413. A scripted \"service_unavailable\" "
    "reply is HTTP 503 with a Retry-After header and no body. In the examples, @TOKEN stands "
    "for the service token.";

std::string_view GroupName(RouteGroup group) {
    switch (group) {
        case RouteGroup::kApi:
            return "API routes";
        case RouteGroup::kAdministrative:
            return "Administrative routes";
        case RouteGroup::kAdded:
            return "Routes the simulator adds";
    }
    return {};
}

std::string_view GroupDescription(RouteGroup group) {
    switch (group) {
        case RouteGroup::kApi:
            return "The service's API, answered with the simulator's data.";
        case RouteGroup::kAdministrative:
            return "What the control commands use to read and change a running simulator.";
        case RouteGroup::kAdded:
            return "Routes of the simulator's own.";
    }
    return {};
}

json::Object Member(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object object;
    for (const auto& [key, value] : members) object.push_back(std::string(key), value);
    return object;
}

json::Value Content(std::string_view media, json::Value schema) {
    return Member({{media, Member({{"schema", std::move(schema)}})}});
}

json::Value TextSchema() {
    return Member({{"type", "string"}});
}

std::string Described(const RouteDescription& route) {
    std::string text = route.details;
    if (route.errors.empty()) return text;
    text += (text.empty() ? "" : "\n\n") + std::string("Error numbers it answers:");
    for (int number : route.errors) text += fmt::format(" {},", number);
    text.back() = '.';
    return text;
}

json::Value RequestBody(const RouteDescription& route) {
    if (!route.request.is_null()) {
        json::Object media = Member({{"schema", route.request}});
        auto example = json::Parse(route.example, {.keep_number_text = true});
        if (example && !route.example.empty()) media.push_back("example", std::move(*example));
        return Member({{"content", Member({{"application/json", std::move(media)}})}});
    }
    json::Object media = Member({{"schema", TextSchema()}});
    if (!route.example.empty()) media.push_back("example", route.example);
    return Member({{"description", route.request_text},
                   {"content", Member({{"text/plain", std::move(media)}})}});
}

json::Value Responses(const RouteDescription& route) {
    json::Object ok =
        Member({{"description", route.reply.is_null() ? route.reply_text : "The reply."}});
    if (!route.reply.is_null())
        ok.push_back("content", Content("application/json", route.reply));
    else if (route.reply_text != "Empty.")
        ok.push_back("content", Content("text/plain", TextSchema()));
    json::Object responses = Member({{"200", std::move(ok)}});
    if (route.group != RouteGroup::kApi) return responses;
    responses.push_back(
        "400", Member({{"description", "The body does not decode."},
                       {"content", Content("application/json",
                                           Member({{"const", "MALFORMED_REQUEST_BODY"}}))}}));
    responses.push_back("413", Member({{"description", "The body is over 8 MiB."}}));
    responses.push_back(
        "503",
        Member({{"description",
                 "Service unavailable: scripted (no body), or a store "
                 "failure (a JSON text)."},
                {"headers",
                 Member({{"Retry-After", Member({{"description", "Seconds, or an HTTP date."},
                                                 {"schema", TextSchema()}})}})}}));
    return responses;
}

json::Value Operation(const RouteDescription& route) {
    std::string id = route.path.substr(1);
    for (char& c : id)
        if (c == '/' || c == '.') c = '_';
    json::Object operation = Member({{"operationId", id},
                                     {"summary", route.summary},
                                     {"tags", json::Array{GroupName(route.group)}}});
    if (std::string text = Described(route); !text.empty())
        operation.push_back("description", text);
    if (!route.query.empty()) {
        const std::string name = route.query.substr(0, route.query.find('='));
        operation.push_back(
            "parameters",
            json::Array{Member({{"name", name}, {"in", "query"}, {"schema", TextSchema()}})});
    }
    if (!route.request.is_null() || !route.request_text.empty())
        operation.push_back("requestBody", RequestBody(route));
    operation.push_back("responses", Responses(route));
    std::string method(route.method);
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Member({{method, std::move(operation)}});
}

json::Value BuildDocument() {
    const ApiDescription& api = DescribeApi();
    json::Object paths;
    for (const RouteDescription& route : api.routes) paths.push_back(route.path, Operation(route));
    json::Array tags;
    for (RouteGroup group : {RouteGroup::kApi, RouteGroup::kAdministrative, RouteGroup::kAdded})
        tags.push_back(
            Member({{"name", GroupName(group)}, {"description", GroupDescription(group)}}));
    return Member({
        {"openapi", "3.1.0"},
        {"info", Member({{"title", "kelvox"},
                         {"version", KelvoxVersion()},
                         {"description", kConventions},
                         {"license", Member({{"name",
                                              "kelvox end-user licence agreement "
                                              "(kelvox license)"},
                                             {"identifier", "LicenseRef-kelvox"}})}})},
        {"servers", json::Array{Member({{"url", "http://localhost:8080"}})}},
        // The token travels in the request body ("sToken"), not as an
        // HTTP credential: no route has a security scheme.
        {"security", json::Array{}},
        {"tags", std::move(tags)},
        {"paths", std::move(paths)},
        {"components", Member({{"schemas", api.schemas}})},
    });
}

// ---- The reference for people ---------------------------------------------

std::string TypeText(const json::Value& schema);

std::string RefName(const json::Value& schema) {
    const json::Value* ref = schema.is_object() ? schema.as_object().find("$ref") : nullptr;
    if (!ref || !ref->is_string()) return {};
    return ref->as_string().substr(ref->as_string().rfind('/') + 1);
}

std::string Anchor(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string SingleType(std::string_view type, const json::Object& schema) {
    if (type == "string") return schema.contains("pattern") ? "text of a decimal integer" : "text";
    if (type == "array") {
        const json::Value* items = schema.find("items");
        return items ? "list of " + TypeText(*items) : "list";
    }
    if (type == "null") return "null";
    return std::string(type);
}

std::string TypeText(const json::Value& schema) {
    if (std::string name = RefName(schema); !name.empty())
        return fmt::format("[{}](#{}) record", name, Anchor(name));
    const json::Object* object = schema.if_object();
    const json::Value* type = object ? object->find("type") : nullptr;
    if (!type) return object && object->contains("const") ? "JSON text" : "any JSON value";
    if (type->is_string()) return SingleType(type->as_string(), *object);
    std::string text;
    for (const json::Value& one : type->as_array()) {
        const std::string part = one.as_string() == "string" && object->contains("pattern")
                                     ? "text holding an integer"
                                     : SingleType(one.as_string(), *object);
        text += (text.empty() ? "" : " or ") + part;
    }
    return text;
}

std::string Cell(const json::Object& schema, std::string_view key) {
    const json::Value* value = schema.find(key);
    return value && value->is_string() ? value->as_string() : "";
}

// The member table of a record schema (by reference or inline).
std::string MembersTable(const json::Value& schema, const json::Object& schemas) {
    const json::Value* record = &schema;
    if (std::string name = RefName(schema); !name.empty()) record = schemas.find(name);
    const json::Value* properties =
        record && record->is_object() ? record->as_object().find("properties") : nullptr;
    if (!properties || !properties->is_object()) return "A " + TypeText(schema) + ".\n";
    const json::Value* required = record->as_object().find("required");
    std::string table = "| Member | Type | Notes |\n|---|---|---|\n";
    for (const auto& [key, member] : properties->as_object()) {
        const bool always = required && std::ranges::find(required->as_array(), json::Value(key)) !=
                                            required->as_array().end();
        std::string notes = member.is_object() ? Cell(member.as_object(), "description") : "";
        if (always) notes = "Always present. " + notes;
        table += fmt::format("| `{}` | {} | {} |\n", key, TypeText(member), notes);
    }
    return table;
}

std::string CurlExample(const RouteDescription& route) {
    std::string body = route.example;
    if (auto at = body.find(kExampleToken); at != std::string::npos)
        body.replace(at, kExampleToken.size(), R"('"$TOKEN"')");
    const std::string url =
        "localhost:8080" + route.path + (route.query.empty() ? "" : "?" + route.query);
    if (route.method == "GET") return fmt::format("    curl -s '{}'\n", url);
    if (body.empty()) return fmt::format("    curl -s -X POST {}\n", url);
    return fmt::format("    curl -s {} -d '{}'\n", url, body);
}

std::string RouteSection(const RouteDescription& route, const json::Object& schemas) {
    std::string text = fmt::format("### {} {}\n\n{}\n\n", route.method, route.path, route.summary);
    if (!route.details.empty()) text += route.details + "\n\n";
    if (!route.request.is_null())
        text += "Request members:\n\n" + MembersTable(route.request, schemas) + "\n";
    else if (!route.request_text.empty())
        text += "Request body: " + route.request_text + "\n\n";
    if (!route.query.empty()) text += fmt::format("Query: `{}`.\n\n", route.query);
    if (!route.reply.is_null())
        text += "Reply members:\n\n" + MembersTable(route.reply, schemas) + "\n";
    else
        text += "Reply: " + route.reply_text + "\n\n";
    if (!route.errors.empty()) {
        text += "Error numbers it answers:\n\n";
        for (int number : route.errors)
            text += fmt::format("- {} {}\n", number, zolErrorMessage(number));
        text += "\n";
    }
    return text + "Example:\n\n" + CurlExample(route) + "\n";
}

std::string BuildReference() {
    const ApiDescription& api = DescribeApi();
    std::string text = fmt::format(
        "# kelvox API reference\n\n"
        "Every route of kelvox {}, made from its route table and the records its requests and "
        "replies are read from and written as; the same description is served by a running "
        "simulator at `GET /openapi.json` (OpenAPI 3.1) and installed beside this file.\n\n"
        "## Conventions\n\n{}\n\nThe examples assume a simulator on port 8080 and the token "
        "in `TOKEN`:\n\n    TOKEN=$(kelvox stoken)\n\n",
        KelvoxVersion(), kConventions);
    for (RouteGroup group : {RouteGroup::kApi, RouteGroup::kAdministrative, RouteGroup::kAdded}) {
        text += fmt::format("## {}\n\n{}\n\n", GroupName(group), GroupDescription(group));
        for (const RouteDescription& route : api.routes)
            if (route.group == group) text += RouteSection(route, api.schemas);
    }
    text += "## Records\n\n";
    for (const auto& [name, schema] : api.schemas)
        text += fmt::format("### {}\n\n{}\n", name, MembersTable(schema, api.schemas));
    text += "## Error numbers\n\n| Number | Message |\n|---|---|\n";
    for (const auto& [number, message] : zol_errors())
        text += fmt::format("| {} | {} |\n", number, message);
    return text;
}

}  // namespace

json::Value OpenApiDocument() {
    return BuildDocument();
}

const std::string& OpenApiText() {
    static const std::string text = json::Write(BuildDocument(), json::Layout::TwoSpaces) + "\n";
    return text;
}

const std::string& ApiReferenceText() {
    static const std::string text = BuildReference();
    return text;
}

void handleOpenApi(Server&, http::ResponseWriter& writer, const http::Request&) {
    http::Response reply;
    reply.headers.set("Content-Type", "application/json");
    reply.body = OpenApiText();
    writer.Send(reply);
}

}  // namespace kelvox::sim
