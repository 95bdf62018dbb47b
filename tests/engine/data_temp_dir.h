// A fresh temporary directory for the storage tests, removed afterwards, and
// small helpers to look at and damage files directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvox::engine::data::testing {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvox-data-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};

// Bytes [offset, offset + length) of a file.
inline std::vector<unsigned char> ReadBytes(const std::string& path, int64_t offset,
                                            int64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::vector<unsigned char> bytes(static_cast<size_t>(length));
    in.read(reinterpret_cast<char*>(bytes.data()), length);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Overwrites bytes of an existing file at offset.
inline void WriteBytes(const std::string& path, int64_t offset,
                       const std::vector<unsigned char>& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Resident bytes of this process's mapping that starts at `start`, from
// /proc/self/smaps; -1 when there is no such mapping.
inline int64_t ResidentBytes(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    const auto address = reinterpret_cast<uintptr_t>(start);
    std::string line;
    bool inMapping = false;
    while (std::getline(smaps, line)) {
        uintptr_t from = 0;
        uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inMapping = from == address;
            continue;
        }
        if (inMapping && line.rfind("Rss:", 0) == 0) {
            return std::stoll(line.substr(4)) * 1024;
        }
    }
    return -1;
}

}  // namespace kelvox::engine::data::testing
