#include "http/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
    if (url.size() < kScheme.size() || !beast::iequals(url.substr(0, kScheme.size()), kScheme))
        return std::unexpected("unsupported address (only http:// is served)");
    std::string_view rest = url.substr(kScheme.size());
    auto slash = rest.find_first_of("/?");
    Address address;
    address.authority = std::string(rest.substr(0, slash));
    std::string_view target = slash == std::string_view::npos ? "" : rest.substr(slash);
    address.target =
        target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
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
    // The authority is reused as written, so a port or brackets carry over to the next address.
    if (location.starts_with("/")) return fmt::format("http://{}{}", from.authority, location);
    return std::string(location);
}

// Keeps the first letter and lowers the rest, so "POST" becomes "Post" at the head of an error
// text.
std::string MethodWord(std::string_view method) {
    std::string word(method);
    for (std::size_t i = 1; i < word.size(); ++i)
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    return word;
}

using Clock = std::chrono::steady_clock;

// One exchange on a fresh connection, driven by completion handlers on a
// private I/O context: resolve, connect, write the request, then read the
// reply's head and its body piece by piece, each read within the idle limit.
class Exchange {
public:
    // `deadline`: the end of the whole exchange (time_point::max(): none).
    Exchange(const ClientRequest& request, const Address& address, Clock::time_point deadline)
        : request_(request),
          address_(address),
          stream_(ioc_),
          resolver_(ioc_),
          deadline_(deadline) {
        parser_.body_limit(request.body_limit.value_or(std::numeric_limits<std::uint64_t>::max()));
    }

    std::expected<Response, std::string> Run() {
        BuildMessage();
        resolver_.async_resolve(address_.host, address_.port,
                                [this](beast::error_code ec, tcp::resolver::results_type results) {
                                    if (!Failed(ec)) Connect(results);
                                });
        // Returns once no operation is pending, which is when a step has failed or the parser has
        // its whole message. The handlers capture this, so the object has to stay alive until
        // then.
        ioc_.run();
        if (failure_) return std::unexpected(Describe());
        return Result();
    }

private:
    void BuildMessage() {
        message_.version(11);
        message_.method_string(request_.method);
        message_.target(address_.target);
        // insert keeps repeated fields of the same name, while the set calls below replace what
        // the caller gave; that is why Host comes after this loop.
        for (const auto& [name, value] : request_.headers.fields()) message_.insert(name, value);
        message_.set(bhttp::field::host, address_.authority);
        if (!message_.count(bhttp::field::user_agent))
            message_.set(bhttp::field::user_agent, "kelvox");
        message_.body() = request_.body;
        // An empty POST or PUT still announces a length of 0, so the server need not guess whether
        // a body follows.
        if (!request_.body.empty() || request_.method == "POST" || request_.method == "PUT")
            message_.content_length(request_.body.size());
        // In HTTP/1.1 this adds "Connection: close"; the connection serves a single exchange.
        message_.keep_alive(false);
    }

    // The stream's expiry for the next operation: the whole-exchange limit,
    // and once connected also the idle limit from now.
    void Arm(bool connected) {
        Clock::time_point deadline = deadline_;
        // The earlier limit wins: with 30 seconds left overall and an idle limit of 10 minutes,
        // the operation expires after 30 seconds.
        if (connected) deadline = std::min(deadline, Clock::now() + request_.idle_timeout);
        if (deadline == Clock::time_point::max())
            stream_.expires_never();
        else
            stream_.expires_at(deadline);
    }

    bool Failed(beast::error_code ec) {
        // Stored on success too, so after the run this holds the outcome of the last step that
        // completed.
        failure_ = ec;
        return static_cast<bool>(ec);
    }

    void Connect(const tcp::resolver::results_type& results) {
        // The step is named before its operation starts, because Describe uses the name if that
        // operation fails.
        step_ = "dial tcp";
        Arm(false);
        stream_.async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
            if (!Failed(ec)) Write();
        });
    }

    void Write() {
        step_ = "write";
        Arm(true);
        bhttp::async_write(stream_, message_, [this](beast::error_code ec, std::size_t) {
            if (!Failed(ec)) ReadSome();
        });
    }

    void ReadSome() {
        step_ = "read";
        Arm(true);
        bhttp::async_read_some(stream_, buffer_, parser_,
                               [this](beast::error_code ec, std::size_t) {
                                   if (!Failed(ec) && !parser_.is_done()) ReadSome();
                               });
    }

    std::string Describe() const {
        if (failure_ == beast::error::timeout) return fmt::format("{}: time-out", step_);
        if (failure_ == bhttp::error::body_limit)
            return fmt::format("{}: reply body larger than {} bytes", step_, *request_.body_limit);
        return fmt::format("{} {}:{}: {}", step_, address_.host, address_.port, failure_.message());
    }

    Response Result() {
        // Moves the message out of the parser, so this may be called only once, after a run
        // without failure.
        auto reply = parser_.release();
        Response response;
        response.status = static_cast<int>(reply.result_int());
        for (const auto& field : reply)
            response.headers.add(std::string(field.name_string()), std::string(field.value()));
        response.body = std::move(reply.body());
        return response;
    }

    const ClientRequest& request_;
    const Address& address_;
    asio::io_context ioc_;
    beast::tcp_stream stream_;
    tcp::resolver resolver_;
    bhttp::request<bhttp::string_body> message_;
    bhttp::response_parser<bhttp::string_body> parser_;
    beast::flat_buffer buffer_;
    Clock::time_point deadline_;
    beast::error_code failure_;
    std::string step_ = "lookup";
};

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::expected<Response, std::string> Fetch(const ClientRequest& original) {
    ClientRequest request = original;
    // One deadline for the request and the redirects it leads to.
    const Clock::time_point deadline =
        request.timeout ? Clock::now() + *request.timeout : Clock::time_point::max();
    for (int redirects = 0;; ++redirects) {
        auto address = ParseUrl(request.url);
        std::expected<Response, std::string> response =
            address ? Exchange(request, *address, deadline).Run()
                    : std::unexpected(address.error());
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
