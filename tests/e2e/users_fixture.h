// A running simulator for end-to-end tests (the shared launcher of
// process.h, with any configuration files), ready and with the service token
// read when constructed, plus small helpers to post requests with the
// service token and read the replies.
//
// One UserSimulator belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "e2e/process.h"
#include "http/client.h"
#include "http/raw_socket.h"
#include "json/json.h"
#include "json/value.h"
#include "simulator/common/request_values.h"

namespace kelvox::test {

class UserSimulator {
public:
    // `options` go after the command word, before the files.
    explicit UserSimulator(std::vector<std::string> files = {},
                           std::vector<std::string> options = {})
        : sim_(Join(std::move(options), std::move(files))) {
        EXPECT_TRUE(sim_.Ready()) << sim_.child().Err();
        token_ = FetchToken();
    }

    int port() const { return sim_.port(); }
    pid_t pid() const { return sim_.pid(); }
    const std::string& token() const { return token_; }
    ChildProcess& child() { return sim_.child(); }

    std::string Url(std::string_view path) const { return sim_.Url(path); }

    // Posts a raw body.
    http::Response PostText(std::string_view path, std::string body) {
        auto reply = http::Post(Url(path), "application/json", std::move(body));
        EXPECT_TRUE(reply) << (reply ? "" : reply.error());
        return reply ? *reply : http::Response{.status = -1, .headers = {}, .body = {}};
    }

    // Posts `members` (the members of a JSON object, without braces) with
    // the service token added in front.
    http::Response Post(std::string_view path, std::string_view members = "") {
        std::string body = "{\"sToken\": \"" + token_ + "\"";
        if (!members.empty()) body += ", " + std::string(members);
        return PostText(path, body + "}");
    }

    // The reply body as a JSON object (numbers kept as exact text).
    static json::Object Body(const http::Response& reply) {
        auto value = json::Parse(reply.body, {.keep_number_text = true});
        EXPECT_TRUE(value && value->is_object()) << reply.body;
        return value && value->is_object() ? value->as_object() : json::Object();
    }

    // Registers a user and returns its "user" object.
    json::Object Register(std::string_view clientUserIdStr, std::string_view extra = "") {
        std::string members = "\"clientUserIdStr\": \"" + std::string(clientUserIdStr) + "\"";
        if (!extra.empty()) members += ", " + std::string(extra);
        auto body = Body(Post("/registerZOLUserSrv", members));
        const json::Value* user = body.find("user");
        EXPECT_TRUE(user && user->is_object()) << json::Write(json::Value(body));
        return user && user->is_object() ? user->as_object() : json::Object();
    }

    // The token in force now, read from "/internal/get_stoken".
    std::string FetchToken() {
        auto reply = PostText("/internal/get_stoken", "");
        auto value = json::Parse(reply.body);
        EXPECT_TRUE(value && value->is_object()) << reply.body;
        if (!value || !value->is_object()) return {};
        const json::Value* token = value->as_object().find("sToken");
        return token && token->is_string() ? token->as_string() : std::string();
    }

private:
    static std::vector<std::string> Join(std::vector<std::string> options,
                                         std::vector<std::string> files) {
        options.insert(options.end(), files.begin(), files.end());
        return options;
    }

    SimulatorProcess sim_;
    std::string token_;
};

// Text of a member of a reply object ("" when absent or not a text).
inline std::string Text(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// Integer of a member written as a JSON number or a decimal text; 0 when absent.
inline std::int64_t Int(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v) return 0;
    if (v->is_raw_number()) return std::stoll(v->as_raw_number().text);
    auto i = sim::GetIntValue(*v);
    return i ? *i : 0;
}

// True when each key appears in the reply text after the one before it
// (parsed objects are sorted, so key order is read from the text).
inline bool InKeyOrder(std::string_view text, const std::vector<std::string>& keys) {
    std::size_t at = 0;
    for (const auto& key : keys) {
        auto found = text.find("\"" + key + "\":", at);
        if (found == std::string_view::npos) return false;
        at = found;
    }
    return true;
}

// Sends one HTTP/1.1 POST with a Host header of our choosing over a plain
// socket and returns the whole raw reply.
inline std::string RawPost(int port, std::string_view host, std::string_view path,
                           std::string_view body) {
    return kelvox::testing::RawExchange(
        static_cast<unsigned short>(port),
        "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            std::string(body));
}

}  // namespace kelvox::test
