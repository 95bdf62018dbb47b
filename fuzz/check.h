// What every fuzz target shares: a property check that ends the process (so
// that libFuzzer, or the corpus replay, reports the input) whatever the build
// type, and a reader that takes the fuzz input apart.
//
// Used by the fuzz targets only; single-threaded use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelvox::fuzz {

// Ends the process with a message when a property does not hold.
inline void Require(bool holds, std::string_view what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

// Consumes a fuzz input from the front: small integers and byte runs; past
// the end it yields zeros and empty runs.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return rest_.empty(); }
    std::uint8_t Byte() {
        if (rest_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::uint32_t U16() { return Byte() | (std::uint32_t{Byte()} << 8); }
    std::uint32_t U32() { return U16() | (U16() << 16); }
    std::string_view Bytes(std::size_t n) {
        auto run = rest_.substr(0, n);
        rest_.remove_prefix(run.size());
        return run;
    }
    // Up to the next `separator` (dropped), or everything that is left.
    std::string_view Until(char separator) {
        auto at = rest_.find(separator);
        auto run = rest_.substr(0, at);
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return run;
    }
    std::string_view Rest() { return Bytes(rest_.size()); }

private:
    std::string_view rest_;
};

}  // namespace kelvox::fuzz
