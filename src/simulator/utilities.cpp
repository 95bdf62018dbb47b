/*
 * Formats instants as local time and writes diagnostics straight to file descriptors. The debug
 * and panic writers depend on gDebug, while failIf writes regardless of it and then exits.
 */
#include "simulator/utilities.h"

#include <ctime>

#include <fmt/format.h>

namespace kelvox::sim {

std::string FormatTime(SysTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                  local.tm_sec);
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -25200 gives
    // "-07:00" and 19800 gives "+05:30".
    if (offset < 0) offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

std::string CurrentTimeString() { return FormatTime(std::chrono::system_clock::now()); }

}  // namespace kelvox::sim

#include <unistd.h>

#include <cstdlib>

#include "simulator/settings.h"

namespace kelvox::sim {
namespace {

// A single write may accept part of the text, so the loop resumes at the first unwritten byte. A
// failure drops the rest silently.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void dlogLine(std::string_view text) {
    if (gDebug) WriteAll(STDOUT_FILENO, std::string(text) + "\n");
}

void dpanic(std::string_view error) {
    if (gDebug && !error.empty()) WriteAll(STDERR_FILENO, std::string(error) + "\n");
}

void failIf(std::string_view error) {
    if (error.empty()) return;
    WriteAll(STDERR_FILENO, std::string(error) + "\n");
    std::exit(1);
}

}  // namespace kelvox::sim
