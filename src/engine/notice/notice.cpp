#include "engine/notice/notice.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>

namespace kelvox::engine::notice {

std::atomic<bool> VerboseLog{false};

namespace {

constexpr size_t kCritHistoryLimit = 100;

std::mutex critLock;
std::unordered_set<std::string> critHistory;

}  // namespace

void Notice(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                   local.tm_sec, text);
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    // One write per line so that notices of concurrent threads never mix.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void CritNoRepeatText(std::string text) {
    std::lock_guard lock(critLock);
    if (critHistory.insert(text).second) {
        Notice(text);
    }
    if (critHistory.size() > kCritHistoryLimit) {
        critHistory.clear();
    }
}

}  // namespace kelvox::engine::notice
