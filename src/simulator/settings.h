// Process-wide settings: filled from the command line during start-up and
// only read afterwards, plus the values the program leaves to its operator
// (service addresses, mail domain, placeholder e-mail address).
//
// Written once on the main thread before any other thread starts; read by
// every unit afterwards without locks.
#pragma once

#include <cstdint>
#include <string>

namespace kelvox::sim {

inline bool gShowHelp = false;
inline std::string gServerHost = "localhost";
inline std::string gServerPort = "8080";
inline std::string gOutputPath;
inline bool gDebug = true;
inline std::int64_t item_count = 1;
inline std::int64_t adamId = 0;
inline std::string input_path;
inline bool all_flag = false;
inline std::string gDatabasePath;  // filled at start-up: temp dir + "/zol_simulator/"
inline std::string gServerBaseURL;
inline std::int64_t gPID = 0;

}  // namespace kelvox::sim
