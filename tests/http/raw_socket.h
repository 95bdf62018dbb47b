// Test helper: talks to a local port over a plain TCP socket, so that tests
// can send exactly the bytes they want and see exactly the bytes that come
// back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace kelvox::testing {

class RawConnection {
public:
    explicit RawConnection(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything the peer sends until it closes the connection.
    std::string ReadAll() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    // Everything the peer sends until it closes the connection, and whether
    // it closed it with a reset.
    struct Ending {
        std::string bytes;
        bool reset = false;
    };
    Ending ReadToEnd() {
        Ending ending;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            ending.bytes.append(buffer, static_cast<std::size_t>(n));
        ending.reset = n < 0 && errno == ECONNRESET;
        return ending;
    }

    // Sends nothing more (the peer reads the end of the stream).
    void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

    // True when something arrives (or the peer closes) within `timeout`.
    bool WaitReadable(int timeout_ms) {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, timeout_ms) > 0;
    }

    // Reads until `marker` has been seen `count` times (or the peer closes).
    std::string ReadUntil(std::string_view marker, int count = 1) {
        std::string out;
        char c;
        while (Occurrences(out, marker) < count && ::recv(fd_, &c, 1, 0) == 1) out += c;
        return out;
    }

    static int Occurrences(std::string_view text, std::string_view marker) {
        int found = 0;
        for (auto at = text.find(marker); at != std::string_view::npos;
             at = text.find(marker, at + marker.size()))
            ++found;
        return found;
    }

private:
    int fd_ = -1;
};

// One exchange: sends the bytes and returns everything until the peer closes.
inline std::string RawExchange(unsigned short port, std::string_view bytes) {
    RawConnection connection(port);
    if (!connection.connected() || !connection.Send(bytes)) return {};
    return connection.ReadAll();
}

// The header block of a raw reply (status line included), without the body.
inline std::string HeaderBlock(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n\r\n") + 2);
}

}  // namespace kelvox::testing
