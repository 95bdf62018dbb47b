// Process-wide settings: filled from the command line during start-up and
// only read afterwards, plus the values the program leaves to its operator
// (service addresses, mail domain, placeholder e-mail address).
//
// Written once on the main thread before any other thread starts; read by
// every unit afterwards without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvox::sim {

// Filled from the command line (cli/options.h defines the options).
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
// True when gDatabasePath is the default (DefaultDatabasePath), given or not:
// a directory in a shared place, which must be this user's own to be used.
inline bool gDatabasePathIsDefault = false;
// The stored event log keeps the newest gLogLimit entries (0: every entry).
// Option -log-limit.
inline std::int64_t gLogLimit = 0;
// The content-metadata lookup asked what kind of item an adamId is:
// kBuiltinLookup for the built-in catalogue, or the address (scheme, host
// and port, no path) of a lookup service, to which the lookup appends its
// own path and query. Option -lookup.
inline constexpr std::string_view kBuiltinLookup = "builtin";
inline std::string gLookupServiceURL{kBuiltinLookup};
// A catalogue file whose items add to or replace those of the built-in
// catalogue; empty for none. Option -catalog.
inline std::string gCatalogPath;
// Seconds a lookup may take, connecting included, before it fails; values
// below 1 count as 1. Option -lookupTimeout.
inline std::int64_t gLookupTimeoutSeconds = 10;

// Derived and captured at start-up.
inline std::string gServerBaseURL;  // "http://" + gServerHost + ":" + gServerPort
inline std::int64_t gPID = 0;

// Fixed addresses and names of outside services, reported to clients.
// Host of the store's purchase pages, used in the user-invitation address.
inline constexpr std::string_view kStorePurchaseHost = "buy.kelvox-store.example";
// The account portal where an organisation makes a new service token:
// its host, and its address as reported to clients (https, path "/").
inline constexpr std::string_view kAccountPortalHost = "accounts.kelvox-store.example";
inline constexpr std::string_view kAccountPortalURL = "https://accounts.kelvox-store.example/";
// The content-metadata lookup address the service configuration reports
// when an outside lookup service is in use.
inline constexpr std::string_view kContentMetadataLookupURL =
    "https://catalog.kelvox-store.example/lookup";
// Domain of generated e-mail addresses.
inline constexpr std::string_view kMailDomain = "mail.kelvox-store.example";
// Stands in for the organisation's Brask ID when the configuration has none.
inline constexpr std::string_view kPlaceholderEmail = "placeholder@kelvox-store.example";

// The system's temporary directory (TMPDIR, or /tmp when unset or empty)
// followed by "/zol_simulator/", e.g. /tmp/zol_simulator/.
std::string DefaultDatabasePath();

// "http://" + host + ":" + port.
std::string ServerBaseURL(std::string_view host, std::string_view port);

}  // namespace kelvox::sim
