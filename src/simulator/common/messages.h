// Messages of the program itself, apart from the event log: debug lines,
// reports of internal errors, plain text on standard output and the fatal
// error of a command.
//
// Called from every thread; every function is thread-safe (standard output
// goes through OutputStream::StandardOutput, standard error is written in
// one call per message).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelvox::sim {

// Debug line on standard output when debug output is on (a newline is
// added); through OutputStream::StandardOutput, so a stalled reader never
// holds the caller up.
void dlogLine(std::string_view text);
template <typename... Args>
void dlog(fmt::format_string<Args...> format, Args&&... args) {
    dlogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Report of an internal error: the text and a newline on standard error in
// debug mode; never ends anything. Empty text means "no error".
void dpanic(std::string_view error);

// Text on standard output as it stands (no newline added), in one write,
// whatever -debug says; in order with the debug lines and the event log
// printed there (OutputStream::StandardOutput).
void printOut(std::string_view text);

// Warning: the text and a newline on standard error, whatever -debug says.
void warn(std::string_view text);

// Fatal command-line error: when the text is not empty, writes it and a
// newline on standard error and ends the process with status 1.
void failIf(std::string_view error);

}  // namespace kelvox::sim
