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
    if (offset < 0) offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

std::string CurrentTimeString() { return FormatTime(std::chrono::system_clock::now()); }

}  // namespace kelvox::sim
