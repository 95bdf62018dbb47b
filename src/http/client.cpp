#include "http/client.h"

#include <cctype>
#include <limits>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace kelvox::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr int kMaxRedirects = 10;

struct Address {
    std::string host;       // without brackets
    std::string port;       // "80" when not given
    std::string authority;  // as written, for the Host header
    std::string target;     // path and query, "/" at least
};

std::expected<Address, std::string> ParseUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() ||
        !beast::iequals(url.substr(0, kScheme.size()), kScheme))
        return std::unexpected("unsupported address (only http:// is served)");
    std::string_view rest = url.substr(kScheme.size());
    auto slash = rest.find_first_of("/?");
    Address address;
    address.authority = std::string(rest.substr(0, slash));
    std::string_view target = slash == std::string_view::npos ? "" : rest.substr(slash);
    address.target = target.empty() || target[0] != '/' ? "/" + std::string(target)
                                                        : std::string(target);
    std::string_view authority = address.authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("malformed address");
        address.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        address.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    address.port = port.empty() ? "80" : std::string(port);
    if (address.host.empty()) return std::unexpected("no host in address");
    return address;
}

// The next address after a redirect: absolute, or a path on the same host.
std::string ResolveLocation(const Address& from, std::string_view location) {
    if (location.starts_with("/")) return fmt::format("http://{}{}", from.authority, location);
    return std::string(location);
}

std::string MethodWord(std::string_view method) {
    std::string word(method);
    for (std::size_t i = 1; i < word.size(); ++i)
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    return word;
}

// One exchange on a fresh connection.
std::expected<Response, std::string> Exchange(const ClientRequest& request, const Address& address) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    tcp::resolver resolver(ioc);

    bhttp::request<bhttp::string_body> message;
    message.version(11);
    message.method_string(request.method);
    message.target(address.target);
    for (const auto& [name, value] : request.headers.fields()) message.insert(name, value);
    message.set(bhttp::field::host, address.authority);
    if (!message.count(bhttp::field::user_agent)) message.set(bhttp::field::user_agent, "kelvox");
    message.body() = request.body;
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT")
        message.content_length(request.body.size());
    message.keep_alive(false);

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::flat_buffer buffer;
    beast::error_code failure;
    std::string step = "dial tcp";

    auto on_read = [&](beast::error_code ec, std::size_t) { failure = ec; };
    auto on_write = [&](beast::error_code ec, std::size_t) {
        if (ec) { failure = ec; return; }
        step = "read";
        bhttp::async_read(stream, buffer, parser, on_read);
    };
    auto on_connect = [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) { failure = ec; return; }
        step = "write";
        bhttp::async_write(stream, message, on_write);
    };
    auto on_resolve = [&](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) { failure = ec; return; }
        if (request.timeout) stream.expires_after(*request.timeout);
        stream.async_connect(results, on_connect);
    };
    resolver.async_resolve(address.host, address.port, on_resolve);
    ioc.run();
    if (failure) {
        if (failure == beast::error::timeout)
            return std::unexpected(fmt::format("{}: time-out", step));
        return std::unexpected(fmt::format("{} {}:{}: {}", step, address.host, address.port,
                                           failure.message()));
    }

    auto reply = parser.release();
    Response response;
    response.status = static_cast<int>(reply.result_int());
    for (const auto& field : reply)
        response.headers.add(std::string(field.name_string()), std::string(field.value()));
    response.body = std::move(reply.body());
    return response;
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::expected<Response, std::string> Fetch(const ClientRequest& original) {
    ClientRequest request = original;
    for (int redirects = 0;; ++redirects) {
        auto address = ParseUrl(request.url);
        std::expected<Response, std::string> response =
            address ? Exchange(request, *address) : std::unexpected(address.error());
        if (!response)
            return std::unexpected(fmt::format("{} \"{}\": {}", MethodWord(request.method),
                                               request.url, response.error()));
        std::string location = response->headers.get("Location");
        if (!IsRedirect(response->status) || location.empty() || redirects == kMaxRedirects)
            return response;
        request.url = ResolveLocation(*address, location);
        if (response->status != 307 && response->status != 308) {
            // 301, 302, 303: fetch the new address without the body.
            if (request.method != "HEAD") request.method = "GET";
            request.body.clear();
            request.headers.erase("Content-Type");
        }
    }
}

std::expected<Response, std::string> Get(std::string_view url) {
    ClientRequest request;
    request.url = std::string(url);
    return Fetch(request);
}

std::expected<Response, std::string> Post(std::string_view url, std::string_view content_type,
                                          std::string body) {
    ClientRequest request;
    request.method = "POST";
    request.url = std::string(url);
    request.body = std::move(body);
    request.headers.set("Content-Type", std::string(content_type));
    return Fetch(request);
}

}  // namespace kelvox::http
