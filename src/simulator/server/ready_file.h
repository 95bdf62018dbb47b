// The ready file: once a simulator listens it writes where it can be
// reached, {"port": N, "pid": P, "db": "..."}, to the file -ready-file
// names, so that a harness running many simulators on one host (each with
// -port 0) learns each one's port; the control commands read the port from
// it in place of -port.
//
// Written once by StartServer on the main thread; read by main before a
// control command runs. The functions share no state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>

#include "json/binding.h"

namespace kelvox::sim {

struct ReadyInfo {
    std::int64_t Port = 0;  // the port listened on
    std::int64_t Pid = 0;   // the simulator's process id
    std::string Db;         // its database directory, absolute
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("port", &ReadyInfo::Port), json::Field("pid", &ReadyInfo::Pid),
                        json::Field("db", &ReadyInfo::Db));
};

// Writes `info` to a temporary file beside `path`, flushes it and renames it
// over `path`: a reader finds no file or the whole one. The error names the
// file.
std::expected<void, std::string> WriteReadyFile(const std::string& path, const ReadyInfo& info);

// Reads a ready file; the error names the file and says what is wrong.
std::expected<ReadyInfo, std::string> ReadReadyFile(const std::string& path);

}  // namespace kelvox::sim
