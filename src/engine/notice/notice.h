// The engine's notices on standard error, each line prefixed with the local
// date and time as "year/month/day hour:minute:second ".
//
// Used by every engine unit. `Noticef` always prints; `Infof` and
// `CritNoRepeat` print only while `VerboseLog` is on (it is off unless a
// program switches it on), and format nothing when it is off.
//
// Thread-safe: each notice is written with a single call; the history of
// `CritNoRepeat` is guarded by its own mutex.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvox::engine::notice {

// Switch of the verbose messages; false at start.
extern std::atomic<bool> VerboseLog;

// Writes one notice line (a newline is added when the text has none).
void Notice(std::string_view text);

// Prints the text unless it was printed before; the history of printed texts
// is forgotten once it holds more than 100 of them.
void CritNoRepeatText(std::string text);

template <typename... Args>
void Noticef(fmt::format_string<Args...> format, Args&&... args) {
    Notice(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
    if (VerboseLog.load(std::memory_order_relaxed)) {
        Notice(fmt::format(format, std::forward<Args>(args)...));
    }
}

template <typename... Args>
void CritNoRepeat(fmt::format_string<Args...> format, Args&&... args) {
    if (VerboseLog.load(std::memory_order_relaxed)) {
        CritNoRepeatText(fmt::format(format, std::forward<Args>(args)...));
    }
}

}  // namespace kelvox::engine::notice
