#include "http/wire.h"

#include <array>
#include <ctime>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

namespace kelvox::http::wire {
namespace {

namespace asio = boost::asio;

bool SameName(std::string_view a, std::string_view b) {
    return boost::beast::iequals(a, b);
}

// Date header value in HTTP-date form: "Tue, 15 Nov 1994 08:12:31 GMT".
// Formatted once per second and thread.
const std::string& HttpDate() {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t formatted = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now == formatted) return text;
    std::tm utc{};
    gmtime_r(&now, &utc);
    text =
        fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                    kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    formatted = now;
    return text;
}

bool BodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

bool IsFraming(std::string_view name) {
    return SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding") ||
           SameName(name, "Connection");
}

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string TargetPath(std::string_view target) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return std::string(target.substr(0, target.find('?')));
}

Request ToRequest(IncomingRequest&& message, std::string remote) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = TargetPath(request.target);
    if (auto q = request.target.find('?'); q != std::string::npos)
        request.query = request.target.substr(q + 1);
    request.version = static_cast<int>(message.version());
    request.host = std::string(message[bhttp::field::host]);
    request.remote_addr = std::move(remote);
    for (const auto& field : message)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    return request;
}

OutgoingResponse ToMessage(const Response& response, unsigned version, bool keep_alive) {
    // A status outside three digits, such as 0 or 1000, goes out as 500, because Beast's result()
    // throws above 999.
    int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    OutgoingResponse message;
    message.version(version);
    message.result(static_cast<unsigned>(status));
    if (bhttp::int_to_status(static_cast<unsigned>(status)) == bhttp::status::unknown)
        message.reason(fmt::format("status code {}", status));
    bool dated = false;
    bool typed = false;
    for (const auto& [name, value] : response.headers.fields()) {
        if (IsFraming(name)) continue;
        dated = dated || SameName(name, "Date");
        typed = typed || SameName(name, "Content-Type");
        // insert, unlike set, keeps repeated names, so two Set-Cookie headers both go out.
        message.insert(name, value);
    }
    if (!dated) message.set(bhttp::field::date, HttpDate());
    if (BodyAllowed(status)) {
        if (!response.body.empty() && !typed)
            message.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        message.body() = {response.body.data(), response.body.size()};
        message.content_length(response.body.size());
    }
    // Needs the version set above: keeping alive is the default in HTTP/1.1 but must be spelled
    // out as "keep-alive" in HTTP/1.0.
    message.keep_alive(keep_alive);
    return message;
}

std::optional<Response> ReadErrorReply(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return TextError(413, "Request Entity Too Large");
    if (ec == bhttp::error::header_limit) return TextError(431, "Request Header Fields Too Large");
    // Comparing categories catches every Beast parse error at once, while socket errors fall
    // through to no reply. The two limits share this category, so they must be tested first; the
    // two exceptions mean the client closed the connection.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return TextError(400, "Bad Request");
    return std::nullopt;
}

}  // namespace kelvox::http::wire
