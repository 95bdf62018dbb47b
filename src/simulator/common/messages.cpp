#include "simulator/common/messages.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "simulator/common/output_stream.h"

namespace kelvox::sim {

namespace {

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
    if (OutputStream::StandardOutput().DebugLinesShown())
        OutputStream::StandardOutput().Write(std::string(text) + "\n", OutputStream::Text::Line);
}

void dpanic(std::string_view error) {
    if (OutputStream::StandardOutput().DebugLinesShown() && !error.empty())
        WriteAll(STDERR_FILENO, std::string(error) + "\n");
}

void warn(std::string_view text) {
    WriteAll(STDERR_FILENO, std::string(text) + "\n");
}

void printOut(std::string_view text) {
    std::fflush(stdout);
    OutputStream::StandardOutput().Write(text, OutputStream::Text::Line);
}

void failIf(std::string_view error) {
    if (error.empty()) return;
    WriteAll(STDERR_FILENO, std::string(error) + "\n");
    std::exit(1);
}

}  // namespace kelvox::sim
