// Plain HTTP request and reply values handed between the HTTP server (and
// client) and the simulator's handlers, so that no library type leaks past
// src/http; and the reply writer a handler sends its reply through.
//
// Header names compare without regard to letter case. Values only; a request
// is owned by the thread serving it, and so is the writer it comes with.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvox::http {

// Header list in arrival (or insertion) order.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // First value of a header, or empty when absent.
    std::string get(std::string_view name) const;
    bool contains(std::string_view name) const;
    // Replaces every value of a header with one value.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value);
    void erase(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

struct Request {
    std::string method;       // "GET", "POST", …
    std::string target;       // as sent: path plus "?query"
    std::string path;         // target without the query, not decoded
    std::string query;        // raw query text after "?", empty when none
    int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string host;         // Host header as sent (empty when none)
    std::string remote_addr;  // peer "ip:port"
    Headers headers;
    std::string body;

    // Query decoded into name → values in order of appearance; time linear
    // in the length of the query.
    std::vector<std::pair<std::string, std::vector<std::string>>> QueryValues() const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
};

// Detailed one-line form of a request for diagnostics: method, target,
// protocol, host, peer, headers and body size.
std::string Describe(const Request& request);

// How a reply travels, for a handler that plays a slow or broken network:
// after `delay`, the reply goes out whole (Whole), the connection is reset
// without a reply (Reset), the reply is cut off after its header and
// `body_bytes` bytes of its body and the connection closed (Cut), the reply
// goes out at `bytes_per_second` (Dribble), or nothing is sent and the
// connection stays open until the client closes it (Withhold). The default
// is a reply at once, whole.
struct Delivery {
    enum class Mode { Whole, Reset, Cut, Dribble, Withhold };
    Mode mode = Mode::Whole;
    std::chrono::milliseconds delay{0};
    std::size_t body_bytes = 0;        // Cut
    std::size_t bytes_per_second = 0;  // Dribble (at least 1)

    bool immediate() const { return mode == Mode::Whole && delay.count() <= 0; }
};

// Where a handler sends its reply. A handler sends at most one reply; when it
// sends none, the server answers 200 with an empty body after it returns.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // Writes the reply; false when it could not be written (client gone).
    virtual bool Send(const Response& response) = 0;
    // Hands the reply over to go out as `delivery` says, on timers of the
    // server (no thread waits for it); true when it was taken. The handler
    // returns at once. This default sends it at once, whole.
    virtual bool Deliver(const Response& response, const Delivery& delivery) {
        (void)delivery;
        return Send(response);
    }
    virtual bool sent() const = 0;
};

// Plain-text error reply: the status, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", body text + "\n".
Response TextError(int status, std::string_view text);

}  // namespace kelvox::http
