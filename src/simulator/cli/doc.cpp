#include "simulator/cli/doc.h"

#include <algorithm>

#include <fmt/format.h>

#include "simulator/api/endpoints.h"
#include "simulator/common/errors.h"
#include "simulator/common/version.h"

#include "simulator/scripting/catalog.h"

namespace kelvox::sim {
namespace {

// Everything between the raw string's delimiters is printed as it stands, indentation and blank
// lines included, so a code comment placed inside would appear in the help. A closing parenthesis
// directly followed by a double quote would end the literal early. Like the other section texts,
// this one neither begins nor ends with a newline; the functions that join or print them supply
// those. Its closing paragraph promises options, examples, configuration and response keys, so it
// has to agree with the sections DocumentationText joins.
constexpr std::string_view kUsage = R"(kelvox - a simulator of the ZOL volume-licensing service

Description
    kelvox emulates the server side of the ZOL service's API, as documented in
    the maker's device-management protocol reference. It answers the twelve
    ZOL endpoints with believable users, licenses and assets kept in an
    embedded database, can be scripted to misbehave (error replies a given
    number of times, service-unavailable replies with Retry-After windows)
    and can change the account on its own while a client works (licenses
    inserted and registered users associated on a schedule). The same program
    is the control client of a running simulator.

Synopsis
    kelvox <command> [[<option> [<argument> ...]] ...]

    Options may stand before the command word, after it, or both; when an
    option is given twice the later value wins. Everything after the first
    argument that is not an option (or after a lone --) is a positional
    argument.

Commands
    kelvox start [-port <port>] [-output <file>] [-db <directory>]
                 [-log-limit <n>] [-page-size <n>] [-debug=false]
                 [-catalog <file>] [-lookup <address>] [-ui=false]
                 [-seed <n>] [-ready-file <file>] [-bind <address>]
                 [-clock <offset>]
                 [<configuration file> ...]
        Starts the simulator: an HTTP server on all interfaces (or the -bind
        address) at port 8080 unless -port says otherwise; -port 0 lets the
        system pick a free port, which -ready-file tells. The configuration
        files, if any, are merged in order over the defaults. Every API
        exchange and every administrative or scheduled change is written to
        the event log, on standard output unless -output names a file
        (appended to, and opened again when another program moves or removes
        it). An administrative route's entries are printed before its reply.
        A reader that falls far behind misses entries (a line on standard
        error counts them; the stored log has them all); one that goes away
        ends the printing only.
        Runs until "kelvox stop", Ctrl+C, SIGTERM or SIGHUP; each removes the
        database directory. What kind of item an adamId is comes from the
        built-in catalog, with the items of the -catalog file added (see
        CONTENT CATALOG), unless -lookup names an outside lookup service.
        A web view of the simulator is served at /ui on the same port (see
        WEB VIEW) unless -ui=false is given.

    kelvox stop [-host <host>] [-port <port>]
        Stops the simulator running at the host and port given (default
        localhost, port 8080) and prints "Simulator stopped". Any HTTP reply
        counts as delivered.

    kelvox stoken [-host <host>] [-port <port>] [-output <file>]
        Prints the service token the running simulator accepts (the sToken
        of every ZOL request), on standard output unless -output names a
        file. Default host localhost, port 8080.

    kelvox configure [-host <host>] [-port <port>] <configuration file> ...
        (also: kelvox loadconfig ...)
        Merges the configuration files in order and sends the result to the
        running simulator, whose whole configuration it replaces. The token
        in force stays when no file has an "stoken" section. Default host
        localhost, port 8080.

    kelvox reset [-host <host>] [-port <port>]
        Empties the running simulator's database and installs its start
        configuration again; used-up scripted responses stay used up.
        Default host localhost, port 8080.

    kelvox log [-host <host>] [-port <port>] [-output <file>]
               [-type <type>] [-route <path>] [-status <n>] [-text <text>]
               [-after <cursor>]
        Fetches the whole event log of the running simulator, oldest entry
        first, as a JSON array, on standard output unless -output names a
        file. Default host localhost, port 8080.
        With any of -type, -route, -status, -text or -after, prints only the
        entries numbered after the cursor (-after; none: from the first)
        that every filter given selects, oldest first, as
        {"entries": [...], "cursor": n}: each entry carries its number
        ("id"), and the cursor is what to give -after next time to see only
        what happened since. Read from the web view's log endpoint, so the
        simulator must serve it (not -ui=false).

    kelvox addzollicense -adamId <adamId> [-count <n>] [-host <host>]
                         [-port <port>] [-lookup <address>]
                         [-lookupTimeout <seconds>]
        Adds -count licenses (default 1) for the app or book with the given
        adamId to the running simulator. The adamId is looked up first, in
        the running simulator's catalog (or with the -lookup service); nothing
        is sent when it names no app or book. Default host localhost, port
        8080.

    kelvox associateusers [-host <host>] [-port <port>]
                          (-all | -input <file> | <clientUserIdStr> ...)
        Associates registered users of the running simulator, as if they had
        accepted their invitations: all of them with -all, those listed under
        "clientUserIdStr" in the -input file, or those named on the command
        line. Default host localhost, port 8080.

    kelvox dumplicenses [-host <host>] [-port <port>] [-output <file>]
        Writes every license of the running simulator as JSON,
        {"licenses": [...], "count": n} without "mod_timestamp" and
        "mod_id", on standard output unless -output names a file. Fails with
        "No licenses found" when there is none. Default host localhost,
        port 8080.

    kelvox dumpusers [-host <host>] [-port <port>] [-output <file>]
        Writes every user of the running simulator, retired ones included,
        as JSON, {"users": [...], "count": n} without "mod_timestamp" and
        "mod_id", on standard output unless -output names a file. Fails with
        "No users found" when there is none. Default host localhost,
        port 8080.

    kelvox clock [-host <host>] [-port <port>] <offset>
        Moves the running simulator's clock forward by the offset, a whole
        number and a unit: ms, s, m, h or d (for example +15d or +90s), and
        prints "Clock now <time>". Token expiry and its warning, Retry-After
        windows, schedules and the dates of replies and the event log follow
        the clock at once. Default host localhost, port 8080.

    kelvox catalog [-catalog <file>] [-output <file>]
        Writes the built-in catalog, with the items of the -catalog file
        added, as the JSON array a -catalog file holds, on standard output
        unless -output names a file. Needs no running simulator.

    kelvox license
        Prints the end-user licence agreement.

    kelvox acknowledgements
        (also: kelvox acknowledgments)
        Prints the acknowledgements of third-party software.

    kelvox version
        Prints the version: the release number and the commit it was built
        from, as in "kelvox 0.1.0+git512.g266d84f".

    kelvox help
        (also: kelvox documentation)
        Prints this text followed by the full documentation: options,
        examples, the configuration format and keys, and the response keys
        each API accepts.)";

constexpr std::string_view kOptions = R"(OPTIONS
    -port <port>, -p <port>
        start: the port the simulator listens on (all interfaces); 0: a
        free port the system picks (see -ready-file).
        Every other command: the port of the running simulator to talk to.
        Default 8080.

    -host <host>
        stop, stoken, configure, reset, log, addzollicense, associateusers,
        dumplicenses, dumpusers: the host of the running simulator.
        Default localhost. start ignores it: the simulator listens on all
        interfaces.

    -output <file>
        start: append the event log to this file instead of printing it.
        stoken, log, dumplicenses, dumpusers, catalog: write the result to
        this file (created, or replaced when it exists) instead of standard
        output; "-" means standard output. Default: standard output.

    -input <file>
        associateusers: a JSON file of the form
        {"clientUserIdStr": ["id1", "id2"]} naming the users to associate.

    -count <n>
        addzollicense: the number of licenses to add. Default 1.

    -adamId <adamId>
        addzollicense: the adamId of the app or book to add licenses for.
        Required.

    -all
        associateusers: associate every registered user; positional
        arguments and -input are then ignored.

    -db <directory>
        start: the database directory. Default: the system's temporary
        directory followed by /zol_simulator/ (TMPDIR, or /tmp, giving for
        example /tmp/zol_simulator/). The directory is removed when the
        simulator stops normally; a directory left behind is opened again,
        with its records, by the next start.

    -log-limit <n>
        start: keep only the newest n entries in the stored event log (what
        "kelvox log" returns), deleting the oldest as new ones arrive, so a
        simulator left running for hours does not fill the disk. The printed
        log is not affected. Default 0: every entry is kept.

    -page-size <n>
        start: the number of users or licenses per page of /getZOLUsersSrv
        and /getZOLLicensesSrv (their batch tokens, "totalBatchCount" and
        "overrideIndex" count pages of this size), so that paging can be
        tried with a handful of records. At least 1. Default 600.

    -debug, -debug=false
        start: print debug lines on standard output. On unless
        -debug=false is given.

    -lookup <address>
        start, addzollicense: where to ask what kind of item an adamId is.
        "builtin" (the default): the built-in catalog (see CONTENT CATALOG),
        with no network involved; addzollicense then asks the running
        simulator. Otherwise the address (scheme, host and port, for example
        http://127.0.0.1:9100) of an outside lookup service, asked
        GET /lookup?id=<adamId>.

    -catalog <file>
        start, catalog: a JSON file of catalog items added to the built-in
        catalog, an item replacing the built-in one with the same adamId
        (see CONTENT CATALOG). Needs -lookup builtin. A file that cannot be
        read or is malformed ends the command with status 1 and a message
        naming the file and the problem.

    -lookupTimeout <seconds>
        start, addzollicense: how long a lookup of an outside service may
        take, connecting included, before it fails (at least 1). Default 10.

    -seed <n>
        start: the seed of every random choice of the simulator (user and
        license ids, invitation codes, generated e-mail addresses and
        orbIdHash, random association picks, Retry-After texts, the store's
        document ids). Two runs with the same seed, configuration and
        sequence of requests give the same replies and dumps, apart from
        times (dates, and the time and process id inside paging tokens).
        Requests sent in parallel may interleave differently from run to
        run; what holds is that the same sequence of requests, one after the
        other (on one connection, say), is reproducible. Schedules run on
        the clock and interleave with requests as time goes. Without -seed a
        seed is drawn; the debug line "Random seed <n>" after the start
        configuration names the seed in force (a drawn one repeats every
        choice but the invitation codes, which then come from the system's
        random source).

    -ready-file <file>
        start: once the simulator listens (after its "Configuration" entry),
        write {"port": N, "pid": P, "db": "<directory>"} to this file, in
        one step (a reader finds no file or the whole one). With -port 0,
        many simulators can run on one host, each with its own port, -db
        and ready file. Every other command: take the port from this file
        in place of -port.

    -bind <address>
        start: listen on this address only (an IP address or a host name,
        for example 127.0.0.1 to keep the administrative routes off the
        network). Default: every interface.

    -clock <offset>
        start: start the simulator's clock this far ahead of the system's
        (an offset as "kelvox clock" takes, for example +15d), logged as a
        "Clock" entry after the start configuration's. Default: the
        system's clock.
    -ui, -ui=false
        start: serve the web view at /ui (see WEB VIEW). On unless -ui=false
        is given; then /ui and everything under it is an unknown path.

    -type <type>, -route <path>, -status <n>, -text <text>, -after <cursor>
        log: print only the entries of this type ("registerZOLUserSrv",
        "Configuration", ...), the API exchanges on this route
        ("/getZOLUserSrv"), those answered with this HTTP status, the
        entries whose JSON form holds this text (letter case counts), and
        those numbered after the cursor.

    -h, -help
        Accepted and ignored; without a command word the usage is printed.

    Integers may be written in decimal, hexadecimal (0x...) or octal
    (leading 0). Booleans take -name, -name=true or -name=false (also 1, 0,
    t, f and capitalised spellings).)";

constexpr std::string_view kExamples = R"(EXAMPLES
    Start the simulator with the defaults (port 8080):
        kelvox start

    Start on port 9000 with its own database and two configuration files
    (the second overrides the first):
        kelvox start -port 9000 -db /tmp/kelvox-db base.json errors.json

    Start quietly, appending the event log to a file, and follow it:
        kelvox start -debug=false -output events.json
        tail -f events.json | jq .

    Save the service token a client must send:
        kelvox stoken -output token.txt

    Replace the configuration of a running simulator:
        kelvox configure errors.json

    Add ten licenses for an app of the built-in catalog, then list the
    catalog to pick other adamIds:
        kelvox addzollicense -adamId 1180462513 -count 10
        kelvox catalog

    Start with items of your own added to the catalog:
        kelvox catalog -output my-catalog.json   (then edit the file)
        kelvox start -catalog my-catalog.json

    Associate two registered users, those listed in a file of the form
    {"clientUserIdStr": ["KWYNSL-JJSNW"]}, or all of them:
        kelvox associateusers KWYNSL-JJSNW EJQMSA-PQJSN
        kelvox associateusers -input users.json
        kelvox associateusers -all

    Save the licenses, the users and the event log:
        kelvox dumplicenses -output licenses.json
        kelvox dumpusers -output users.json
        kelvox log -output log.json

    Replace the configuration with the merge of two files (same as
    configure):
        kelvox loadconfig base.json errors.json

    Replay a run: the same seed and requests give the same ids and codes:
        kelvox start -seed 42

    Run several simulators on one host, each on a free port of its own, and
    talk to one through its ready file:
        kelvox start -port 0 -db /tmp/sim1 -ready-file /tmp/sim1.json &
        kelvox start -port 0 -db /tmp/sim2 -ready-file /tmp/sim2.json &
        kelvox stoken -ready-file /tmp/sim1.json

    Keep the simulator on the loopback address:
        kelvox start -bind 127.0.0.1

    Test a token about to expire: move the clock 15 days forward, or start
    with it moved:
        kelvox clock +15d
        kelvox start -clock +350d

    Empty the database and start over, then stop the simulator on port 9000:
        kelvox reset
        kelvox -port 9000 stop)";

constexpr std::string_view kWebView = R"(WEB VIEW
    kelvox start serves a web page at http://<host>:<port>/ui: the event
    log, live and newest first, with filters (type, route, status, text),
    pause and resume, each entry's JSON, and counts per route and status of
    the entries shown; the users (retired ones apart), licenses, assets,
    the configuration in force (token, scripted replies left, open
    Retry-After windows) and the schedules; and the administrative actions
    (reset, add licenses, associate users, install a configuration,
    download the event log). The page is built into the program and loads
    nothing from elsewhere. Nothing under /ui is logged.

    Its read endpoints serve test harnesses too. Each answers any method
    with JSON; numbers are decimal; a value left out means any.
    /ui/api/events?after=<cursor>&type=&route=&status=&text=&limit=
        Entries numbered after the cursor, oldest first, at most limit
        (default 100, at most 1000) and looking at 5000 numbers at most:
        {"entries": [{"id", "type", "date", "info"}, ...], "cursor": n,
        "newest": n, "more": bool}. Ask again with after=cursor while
        "more" is true. Entries are numbered in the order logged; an entry
        is never skipped or repeated by a reader that goes on from the
        cursor it was given. Without after: the newest entries, newest
        first, going back from before=<number> (default the newest), the
        cursor being the next before.
    /ui/api/stream?after=<cursor>&type=&route=&status=&text=
        The same entries as Server-Sent Events ("id: <number>" and the
        entry's JSON as data), at most 200 numbers from the cursor (more
        are passed over, and an event "skipped" says how many); then the
        reply ends with "retry: 500", and a browser's EventSource asks
        again with Last-Event-ID, the last number it was given.
    /ui/api/users?search=&retired=1&offset=&limit=
        {"total", "registered", "retired", "users": [...]}: the users whose
        clientUserIdStr holds the search text, the retired ones with
        retired=1 and the others without; a page of at most limit (50).
    /ui/api/licenses?adamId=&holding=assigned|free&offset=&limit=
        {"total", "licenses": [...]}.
    /ui/api/assets
        {"assets": [...]}, each with its assigned and available counts.
    /ui/api/config
        {"now", "token": {"sToken", "expDate", "expired"}, "scripted":
        [{"route", "rules"}], "windows": [{"route", "end", "closes"}],
        "document"}: the rules with the uses they have left, the open
        Retry-After windows and the configuration document in force.
    /ui/api/schedules
        {"running", "schedules": [{"kind", "rule", "eventsDone",
        "maxEvents", "nextEvent", "running"}]}.
    /ui/api/catalog
        {"items": [...]}: the content catalog in force.)";

constexpr std::string_view kFormat = R"(Configuration Format
    A configuration is one JSON object. Every key is optional; keys are
    matched without regard to letter case and unknown keys are ignored.
    Integers are JSON numbers without a fraction; "mod_timestamp" and
    "mod_id" are JSON texts holding decimal numbers. A document that is not
    valid JSON or has a value of the wrong type (a text where an integer is
    expected, say) is rejected as a whole. A file that holds a key, or a
    scripted "response", that the simulator does not know is installed all
    the same, with a warning on standard error for each such name: the
    file, where the name stands and the nearest known name, as in
        errors.json: unknown configuration key get_zol_user_responses (did
        you mean "getZOLUserSrv_responses"?)

    Several files (on the start command line, or given to configure) are
    merged in order: a section given in a later file replaces the same
    section of an earlier file (or of the defaults) whole; sections are
    never combined. An empty list counts as given: "license_insertions": []
    removes all license insertions. An "stoken" section replaces all of its
    keys at once: keys missing from it become empty (without "expDate"
    every request finds the token expired).

    "kelvox configure" replaces the running configuration entirely: every
    schedule and response list the new document does not contain is gone;
    only the token in force stays when the document has no "stoken" section.
    "kelvox reset" installs the start configuration again, with the counts of
    its scripted responses as they stand.)";

constexpr std::string_view kCategories = R"(CONFIGURATION CATEGORIES
    Service token ("stoken")
        The token every ZOL request must carry, and the organisation data
        the client configuration endpoint reports.
    License insertions ("license_insertions")
        Licenses that appear in the account on a schedule while a client
        works.
    User associations ("associate_users")
        Registered users that become associated on a schedule, as if they
        had accepted their invitations.
    Scripted responses ("<api>_responses")
        Replies an API gives, in order and a given number of times, before it
        behaves normally: errors, service unavailable with Retry-After, or
        the normal reply.
    Network behaviour ("<api>_network")
        What the network does to an API's replies, a given number of times
        or for a time window: a delay, a reset connection, a reply cut off,
        a slow body, or no reply at all.)";

constexpr std::string_view kKeys = R"(CONFIGURATION KEYS
    stoken                   object, default: the default token below
        token                text, default "Zq3Xw8Lm2Rt7Pv5Nk9Hd4Bs6Jy1Fc0Tg8Mx3Qe5Ua7Wi2Oz9Kr4Ep6Ln1Ys8Dh3Vb0Gt5Cj7Ax2Sf9Mu4Nw6Oq1Hy7=="
                             the organisation's secret token text
        expDate              text, RFC 3339 with seconds, for example
                             2016-10-21T15:11:36-07:00; default: one year
                             after start. Requests are refused with error
                             9621 once it has passed; replies carry
                             "tokenExpDate" within 15 days of it.
        orgName              text, default "Example Inc."
        braskId              text, default empty (reported by
                             ZOLClientConfigSrv with "verbose")
        countryCode          text, default empty (ZOLClientConfigSrv then
                             reports "US")
        Only token, expDate and orgName go into the service token, which is
        the Base64 text of {"token", "expDate", "orgName"}
        ("kelvox stoken" prints it).

    license_insertions       list of insertion rules, default none
        initial_delay_in_seconds  integer, default 0: wait before the first
                             event
        interval_in_seconds  integer, default 0: time between events; 0 or
                             less means a single event after the delay
        max_event_count      integer, default 0 (raised to 1): number of
                             events
        licenses_per_event   integer, default 0 (raised to 1): licenses
                             inserted per event
        license              license record (ZOL ITEM RECORD KEYS): with
                             only "adamId", licenses of the kind the lookup
                             reports for it (CONTENT CATALOG); with "adamId",
                             "productTypeName" and "pricingParam", licenses
                             copied from it; anything else is skipped with
                             "Not a valid configuration to insert licenses".
        A configuration holds at most 1000 schedule rules (the insertion
        rules and the associate_users rule together); one with more is
        refused whole ("kelvox configure": 400 and the reason).

    associate_users          object, default none
        initial_delay_in_seconds  integer, default 0
        interval_in_seconds  integer, default 0: 0 or less means a single
                             event
        max_event_count      integer, default 0: with a user_list, as many
                             events as the list needs; without, unlimited
        users_per_event      integer, default 0: with a user_list, the whole
                             list; without, 1
        user_list            list of user records (only "clientUserIdStr" is
                             used); without it, registered users are chosen
                             at random

    registerZOLUserSrv_responses, getZOLUserSrv_responses,
    getZOLUsersSrv_responses, getZOLLicensesSrv_responses,
    getZOLAssetsSrv_responses, retireZOLUserSrv_responses,
    associateZOLLicenseSrv_responses, disassociateZOLLicenseSrv_responses,
    editZOLUserSrv_responses, manageZOLLicensesByAdamIdSrv_responses,
    ZOLClientConfigSrv_responses
                             list of response records (RESPONSE RECORD
                             KEYS), default none. ZOLServiceConfigSrv has
                             no list: it always answers normally.

    registerZOLUserSrv_network, getZOLUserSrv_network, ... (one for each
    API that has a "_responses" list, named the same way)
                             list of network records (NETWORK RECORD KEYS),
                             default none.)";

// This record form is shared: kKeys refers to it for the "license" of an insertion rule, kUserKeys
// for a user's "licenses" and kResponseKeys for a license already assigned. The product type of 7
// applies to copied licenses only; those whose kind is looked up get 8 or 10, as kCatalog
// explains. For the last two keys, "mod_id": "17" is accepted while "mod_id": 17 is a value of the
// wrong type, which by kFormat rejects the whole document.
constexpr std::string_view kItemKeys = R"(ZOL ITEM RECORD KEYS
    licenseId                integer
    adamId                   integer: the store item the license is for
    productTypeId            integer (copied licenses: 7 when not given)
    pricingParam             text: "STDQ" or "PLUS" (copied licenses: other
                             values become "STDQ")
    productTypeName          text, for example "Application" or
                             "Publication"
    isIrrevocable            boolean
    serialNumber             text: the device the license is assigned to
    userId                   integer: the user the license is assigned to
    clientUserIdStr          text: that user's client identifier
    orbIdHash                text: that user's account hash
    deviceAssignable         boolean
    mod_timestamp, mod_id    texts holding decimal numbers (a plain JSON
                             number is rejected))";

// Used for "user_list" in kKeys, where "clientUserIdStr" is the one key that counts, and for
// "users" in kResponseKeys. The "licenses" entries have the form given in kItemKeys.
constexpr std::string_view kUserKeys = R"(USER RECORD KEYS
    userId                   integer
    email                    text
    status                   text: "Registered", "Associated", "Retired" or
                             "Deleted"
    inviteUrl                text
    inviteCode               text
    clientUserIdStr          text: the client's identifier of the user
    orbIdHash                text
    licenses                 list of license records
    managedBraskIDStr        text
    mod_timestamp, mod_id    texts holding decimal numbers)";

// Worked example of the rule order: with an unaccepted key at count 5 followed by "login_required"
// at count 2, the first rule is passed over, the next two calls get the error, and the third call
// is handled normally. Because an omitted count means the rule is never used, each rule in
// kConfigExamples spells its count out.
constexpr std::string_view kResponseKeys = R"(RESPONSE RECORD KEYS
    response                 text: a response key the API accepts (VALID
                             RESPONSES PER API) or "expected_response".
                             Letter case and blanks at either end do not
                             matter. A key the API does not accept is never
                             used and does not block the rules after it.
    count                    integer: how many calls the rule answers. Each
                             use lowers it by one. A rule without "count", or
                             with 0 or less, is never used.
    retry_after              text: for "service_unavailable", the value of
                             the Retry-After header: an RFC 3339 time (for
                             example 2016-10-21T15:11:36-07:00) or a whole
                             number of seconds (for example "20"). Every
                             call to the API gets 503 until that time has
                             passed. A missing, past or otherwise invalid
                             value is replaced by a random one (1 to 300
                             seconds, or a time 1 to 5 minutes ahead).
    license                  license record: for "license_already_assigned",
                             returned as "licenseAlreadyAssigned"
    users                    list of user records: for
                             "license_already_assigned" without "license",
                             returned as "regUserAlreadyAssigned"

    The rules of an API are tried in list order; the first one with a count
    of at least 1 and a key the API accepts answers the call, whatever the
    request holds (no token check). "expected_response" lets the API answer
    normally and still uses up one count.)";

constexpr std::string_view kNetworkKeys = R"(NETWORK RECORD KEYS
    behaviour                text: what happens to the reply (letter case
                             and blanks at either end do not matter; a name
                             not listed here is never used):
                             "delay"      the reply goes out whole after
                                          the delay below
                             "reset"      the connection is reset, no reply
                             "cut"        the reply's header and
                                          "body_bytes" bytes of its body go
                                          out, then the connection closes
                             "slow_body"  the reply goes out at
                                          "bytes_per_second"
                             "no_reply"   nothing goes out; the connection
                                          stays open until the client closes
                                          it (or the simulator stops)
    ms                       integer, default 0: milliseconds to wait before
                             the behaviour (for "delay", the delay)
    min_ms, max_ms           integers: when max_ms is above 0, the wait is
                             drawn anew for each use, uniformly from min_ms
                             to max_ms, in place of "ms"
    body_bytes               integer, default 0 (right after the header):
                             for "cut", the body bytes sent
    bytes_per_second         integer, default 1: for "slow_body", the rate
    count                    integer: how many calls the rule applies to.
                             Each use lowers it by one. A rule without
                             "count", or with 0 or less, is never used.
    window                   text: an RFC 3339 time or a whole number of
                             seconds, as "retry_after". When the rule is
                             used, every call to the API gets its behaviour
                             until that time, on the simulator's clock
                             (POST /internal/clock moves it), without using
                             other rules. Windows stay open across
                             /configure and /reset.

    The rules of an API are tried in list order; the first one with a count
    of at least 1 and a known behaviour applies to the call, whether its
    reply is scripted or not. Counts are kept as for response records: under
    /reset the start configuration's rules come back with the uses they had
    left. The call itself is served as usual: the API's change to the
    account happens at once, before any delay, and its event-log entry is
    written when the reply is handed over; each use is an entry of its own,
    of type "Network Behaviour", before it ("delay on /getZOLUserSrv", with
    the route, the behaviour and the wait in milliseconds). Delays hold no
    thread: they are timers.)";

constexpr std::string_view kConfigExamples = R"(CONFIGURATION EXAMPLES
    1. A token of your own. Requests must carry the text "kelvox stoken"
       prints; the client configuration endpoint reports country GB.

        {
          "stoken": {
            "token": "c2VjcmV0LXRva2VuLTIwMjY=",
            "expDate": "2030-06-30T12:00:00Z",
            "orgName": "Northfield Schools",
            "countryCode": "GB"
          }
        }

    2. An account that changes while the client works. Five seconds after
       start, and then every 2 seconds, 5 licenses of adamId 1180462513 (kind
       looked up) are inserted, 10 times; after 30 seconds one batch of 3
       "Custom B2B" licenses is copied from the record given; every 5
       seconds one of the two listed users is associated.

        {
          "license_insertions": [
            {"initial_delay_in_seconds": 5, "interval_in_seconds": 2,
             "max_event_count": 10, "licenses_per_event": 5,
             "license": {"adamId": 1180462513}},
            {"initial_delay_in_seconds": 30, "licenses_per_event": 3,
             "license": {"adamId": 1526781940, "productTypeName": "Custom B2B",
                         "pricingParam": "PLUS", "isIrrevocable": false}}
          ],
          "associate_users": {
            "interval_in_seconds": 5, "users_per_event": 1,
            "user_list": [{"clientUserIdStr": "abcd"},
                          {"clientUserIdStr": "xyz"}]
          }
        }

    3. A misbehaving service. The first call to registerZOLUserSrv gets 503
       with "Retry-After: 20", and so does every call in the next 20
       seconds; then two calls get error 9601 (login required), one call is
       handled normally and three calls get error 9600; later calls are
       handled normally. The first associateZOLLicenseSrv call gets error
       9616 with the license shown as already assigned.

        {
          "registerZOLUserSrv_responses": [
            {"response": "service_unavailable", "count": 1,
             "retry_after": "20"},
            {"response": "login_required", "count": 2},
            {"response": "expected_response", "count": 1},
            {"response": "clientuseridstr_required", "count": 3}
          ],
          "associateZOLLicenseSrv_responses": [
            {"response": "license_already_assigned", "count": 1,
             "license": {"licenseId": 17, "adamId": 1180462513,
                         "userId": 4, "clientUserIdStr": "u1"}}
          ]
        }

    4. A slow and broken network. The next three getZOLUserSrv replies
       wait 2 seconds, the next five between 0.1 and 1.5 seconds; then one
       connection is reset, one reply stops after 20 bytes of its body, one
       comes at 50 bytes a second, and one never comes. The first
       associateZOLLicenseSrv call opens a 30-second window in which every
       reply waits half a second.

        {
          "getZOLUserSrv_network": [
            {"behaviour": "delay", "ms": 2000, "count": 3},
            {"behaviour": "delay", "min_ms": 100, "max_ms": 1500, "count": 5},
            {"behaviour": "reset", "count": 1},
            {"behaviour": "cut", "body_bytes": 20, "count": 1},
            {"behaviour": "slow_body", "bytes_per_second": 50, "count": 1},
            {"behaviour": "no_reply", "count": 1}
          ],
          "associateZOLLicenseSrv_network": [
            {"behaviour": "delay", "ms": 500, "count": 1, "window": "30"}
          ]
        })";

// This has to stay the last fixed section, because its final line is the heading of the item list
// that BuiltinItemLines appends directly after it. The product type follows from words contained
// in the kind: "software" gives type 8 and "ebook" type 10, while "song" contains none of the
// words and is refused.
constexpr std::string_view kCatalog = R"(CONTENT CATALOG
    Licenses are sold for store items, each known by its adamId. With
    -lookup builtin (the default) the simulator learns what kind of item an
    adamId is from its built-in catalog, with no network involved: a kind
    containing "app" or "software" makes application licenses (product
    type 8, revocable); one containing "book", "publication" or "pdf"
    publication licenses (product type 10, irrevocable); an item of any
    other kind (a song, a podcast) is refused, and so is an adamId the
    catalog does not hold. This applies to addzollicense, to
    /internal/add_licenses and to license insertions with only an "adamId".

    The simulator answers GET /lookup?id=<adamId> from the same catalog, with
    {"resultCount": 1, "results": [{"adamId": ..., "kind": ..., "name": ...}]}
    or, for an adamId it does not hold, {"resultCount": 0, "results": []};
    ZOLServiceConfigSrv reports that address as "contentMetadataLookupUrl",
    so the software under test can look items up at the simulator too.
    These lookups are not written to the event log.

    A -catalog file is a JSON array of items of the same form, for example
        [{"adamId": 900000001, "kind": "software", "name": "Our Own App"}]
    Each item needs a positive "adamId" and non-empty "kind" and "name";
    other keys are ignored. An item is added to the built-in ones, or
    replaces the built-in item with the same adamId; an adamId listed twice
    in the file is an error. "kelvox catalog" prints the catalog in force in
    this form.

    The built-in items (adamId, kind, name):)";

// The built-in items, one line each, under the CONTENT CATALOG section.
std::string BuiltinItemLines() {
    // Each line begins with its newline instead of ending with one. The first item thus drops
    // below the heading that closes kCatalog, and the result has no trailing newline. With no
    // items the string is empty and the heading stands alone.
    std::string lines;
    // The kind is padded on the right to 15 columns, so "software", with 8 characters, is followed
    // by 7 spaces before the name. The width is a minimum and cuts nothing off: a kind of 15 or
    // more characters runs straight into the name. The adamId is not padded, so the columns line
    // up only among ids with the same number of digits.
    for (const CatalogItem& item : BuiltinCatalog()->Items())
        lines += fmt::format("\n        {}  {:<15}{}", item.AdamId, item.Kind, item.Name);
    return lines;
}

// Joins the keys with commas and breaks lines greedily, never inside a key. The text starts with a
// space and no indentation, because the caller has already written seven spaces; continuation
// lines write the same seven themselves. Every key line thus starts in the ninth column. An empty
// list gives an empty string.
std::string WrapKeys(const std::vector<std::string_view>& keys) {
    std::string out;
    // Counts the characters put on the current line after the seven-space indentation, so zero
    // means that the line holds no key yet.
    std::size_t column = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The comma is attached to its key before measuring, so it counts towards the width and
        // can't be pushed onto the next line. The last key gets none.
        std::string word = std::string(keys[i]) + (i + 1 < keys.size() ? "," : "");
        if (column > 0 && column + 1 + word.size() > 70) {
            // Seven spaces, not eight, since the space written before every word supplies the last
            // one. This must match the indentation before the keys in ValidResponsesSection, or
            // the first line and the continuation lines would not align.
            out += "\n       ";
            column = 0;
        }
        out += " " + word;
        // Adds the leading space as well as the word, in step with what was just appended and with
        // the width test above.
        column += 1 + word.size();
    }
    return out;
}

// Writes the one section that depends on the routes' response tables. The heading states once that
// every list accepts "expected_response", which is why DocumentedKeys drops that key from the
// individual lists.
std::string ValidResponsesSection() {
    std::string out =
        "VALID RESPONSES PER API\n"
        "    The response keys each \"<api>_responses\" list accepts (every list also\n"
        "    accepts \"expected_response\"). Error keys answer with \"status\" -1 and\n"
        "    their \"errorMessage\" and \"errorNumber\"; \"service_unavailable\" answers\n"
        "    HTTP 503 with a Retry-After header and no body.\n";
    // Routes appear in the order DocumentedResponseKeys returns them. The list is a temporary that
    // the loop keeps alive until it ends.
    for (const auto& [api, keys] : DocumentedResponseKeys()) {
        // The leading newline follows the one that ends the heading or the previous route's last
        // key line. After the heading this gives a blank line; between routes it only starts a new
        // line. The route name is indented by four spaces and its keys by eight, the last of those
        // coming from WrapKeys.
        out += fmt::format("\n    {}\n       {}", api, WrapKeys(keys));
    }
    return out;
}

// A route's keys for the documentation: those every route accepts first,
// then the route's own; "expected_response" left out.
std::vector<std::string_view> DocumentedKeys(const ValidResponses& table) {
    // The common keys are copied without a filter; the test for EXPECTED_RESPONSE below applies to
    // the table's own entries only. The list holds views that own no characters, so the strings
    // behind the keys have to outlive it.
    std::vector<std::string_view> keys(std::begin(kCommonResponseKeys),
                                       std::end(kCommonResponseKeys));
    for (const auto& [key, entry] : table.entries) {
        // A key that is already listed, be it a common one or an earlier entry of the table, is
        // passed over, so a table that repeats a common key doesn't show it twice. The linear
        // search runs over the list as it grows, once per entry.
        if (key == EXPECTED_RESPONSE || std::ranges::find(keys, key) != keys.end()) continue;
        keys.push_back(key);
    }
    // The order is that of the common keys first, then that in which the table yields its entries;
    // nothing is sorted here.
    return keys;
}

}  // namespace

std::vector<ApiResponseKeys> DocumentedResponseKeys() {
    std::vector<ApiResponseKeys> documented;
    for (const Endpoint* endpoint : Endpoints())
        if (endpoint->scripted)
            documented.push_back({endpoint->Name(), DocumentedKeys(endpoint->Responses())});
    return documented;
}

std::string UsageText() {
    return std::string(kUsage);
}

std::string DocumentationText() {
    return fmt::format(
        "{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}\n\n{}{}", kOptions,
        kExamples, kWebView, kFormat, kCategories, kKeys, kItemKeys, kUserKeys, kResponseKeys,
        kNetworkKeys, ValidResponsesSection(), kConfigExamples, kCatalog, BuiltinItemLines());
}

void usage() {
    fmt::print("{}\n", UsageText());
}

void Documentation() {
    fmt::print("{}\n\n{}\n", UsageText(), DocumentationText());
}

void PrintVersion() {
    fmt::print("kelvox {}\n", KelvoxVersion());
}

}  // namespace kelvox::sim
