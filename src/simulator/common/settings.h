// What the command line sets (one Settings object, filled by the option
// parser in main and handed to the command it runs, read-only afterwards),
// plus the values the program leaves to its operator (service addresses,
// mail domain, placeholder e-mail address).
//
// Thread-safety: a Settings object is written on the main thread before any
// other thread starts, and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvox::sim {

// The system's temporary directory (TMPDIR, or /tmp when unset or empty)
// followed by "/zol_simulator/", e.g. /tmp/zol_simulator/.
std::string DefaultDatabasePath();

// The content-metadata lookup's value for the built-in catalogue.
inline constexpr std::string_view kBuiltinLookup = "builtin";

// Records per page of the user and license listings unless -page-size
// says otherwise.
inline constexpr std::int64_t kDefaultPageSize = 600;

// The settings of one run of the program. The members named g... and the
// client command values keep the names the service's documentation gives
// the process's settings.
struct Settings {
    bool gShowHelp = false;                 // -h, -help
    std::string gServerHost = "localhost";  // -host
    std::string gServerPort = "8080";       // -p, -port
    std::string gOutputPath;                // -output: the event log's file ("" or "-": none)
    bool gDebug = true;                     // -debug: debug lines on standard output
    std::int64_t item_count = 1;            // -count
    std::int64_t adamId = 0;                // -adamId
    std::string input_path;                 // -input
    bool all_flag = false;                  // -all
    // -db; DefaultDatabasePath() unless given.
    std::string gDatabasePath = DefaultDatabasePath();
    // True when gDatabasePath is the default (given or not): a directory in a
    // shared place, which must be this user's own to be used.
    bool gDatabasePathIsDefault = false;
    // The stored event log keeps the newest log_limit entries (0: every
    // entry). -log-limit.
    std::int64_t log_limit = 0;
    // The content-metadata lookup asked what kind of item an adamId is:
    // kBuiltinLookup for the built-in catalogue, or the address (scheme,
    // host and port, no path) of a lookup service, to which the lookup
    // appends its own path and query. -lookup.
    std::string lookup_service_url{kBuiltinLookup};
    // A catalogue file whose items add to or replace those of the built-in
    // catalogue; empty for none. -catalog.
    std::string catalog_path;
    // Seconds a lookup may take, connecting included, before it fails;
    // values below 1 count as 1. -lookupTimeout.
    std::int64_t lookup_timeout_seconds = 10;
    // The seed of every random choice of the simulator; none: a seed drawn
    // from the operating system's random source. -seed.
    std::optional<std::int64_t> seed;
    // Once the simulator listens, a JSON file {"port", "pid", "db"} written
    // here (start); the control commands take the port from it. -ready-file.
    std::string ready_file;
    // The address the simulator listens on; empty: every interface. -bind.
    std::string bind_address;
    // How far ahead of the system's clock the simulator's clock starts, as
    // "+15d" ("" for none). -clock.
    std::string clock_offset;
    // Records per page of the user and license listings (at least 1).
    // -page-size.
    std::int64_t page_size = kDefaultPageSize;
    // Whether "start" serves the web view at /ui. -ui.
    bool serve_ui = true;
    // The "log" command's selection (any filter or cursor given: the
    // entries after the cursor that match, read page by page from the web
    // view's log endpoint; none: the whole log). -type, -route, -status,
    // -text, -after (-1: no cursor).
    std::string log_type;
    std::string log_route;
    std::int64_t log_status = 0;
    std::string log_text;
    std::int64_t log_after = -1;
    // Derived once the options are read: "http://" + host + ":" + port.
    std::string gServerBaseURL;
    // The process id, carried in paging tokens.
    std::int64_t gPID = 0;
};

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

// "http://" + host + ":" + port.
std::string ServerBaseURL(std::string_view host, std::string_view port);

}  // namespace kelvox::sim
