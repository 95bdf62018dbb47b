#include "simulator/server/ready_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "simulator/scripting/configuration.h"

namespace kelvox::sim {
namespace {

std::string SystemError(std::string_view step, const std::string& path) {
    return fmt::format("ready file: {} {}: {}", step, path, std::strerror(errno));
}

}  // namespace

std::expected<void, std::string> WriteReadyFile(const std::string& path, const ReadyInfo& info) {
    const std::string text = json::Encode(info) + "\n";
    const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(SystemError("create", temp));
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    bool whole = rest.empty() && ::fsync(fd) == 0;
    whole = ::close(fd) == 0 && whole;
    if (!whole || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::string error = SystemError(whole ? "rename" : "write", whole ? path : temp);
        ::unlink(temp.c_str());
        return std::unexpected(error);
    }
    return {};
}

std::expected<ReadyInfo, std::string> ReadReadyFile(const std::string& path) {
    auto text = ReadFileText(path);
    if (!text) return std::unexpected(fmt::format("ready file: {}", text.error()));
    auto info = json::Decode<ReadyInfo>(*text);
    if (!info) return std::unexpected(fmt::format("ready file {}: {}", path, info.error()));
    if (info->Port < 1 || info->Port > 65535)
        return std::unexpected(fmt::format("ready file {}: no port", path));
    return info;
}

}  // namespace kelvox::sim
