// The simulator's server: the one `Server` object every handler receives,
// its lifecycle (start, stop, exit) and `StartServer`, the "start" command.
// The routes it serves are those of routes.h.
//
// Thread-safety: the Server's fields are read and replaced from request
// threads, schedule tasks and the interrupt task without a server-wide lock;
// each field says how it is guarded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "simulator/common/settings.h"
#include "simulator/scripting/configuration.h"
#include "simulator/scripting/license_concurrent_actions.h"
#include "simulator/scripting/network_behaviour.h"
#include "simulator/scripting/predefined_responses.h"
#include "simulator/scripting/server_context.h"
#include "simulator/scripting/user_concurrent_actions.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

// A hand-over point without room: Put waits until its value has been taken.
class QuitSignal {
public:
    // Offers one value and returns once a Take has received it.
    void Put();
    // Waits for a value.
    void Take();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t offered_ = 0;
    std::uint64_t taken_ = 0;
};

// The configuration in force: a shared pointer that the handlers and
// schedules read while an installation replaces it, guarded by a lock of its
// own. (The library's std::atomic<std::shared_ptr> releases its internal lock
// without ordering after a read, so a read and the next replacement race.)
// The replaced configuration is released outside the lock.
class ConfigurationSlot {
public:
    std::shared_ptr<Configuration> load() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void store(std::shared_ptr<Configuration> config) {
        std::unique_lock lock(mu_);
        value_.swap(config);
        lock.unlock();
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<Configuration> value_;
};

struct Server final : ServerContext {
private:
    // First, so that it is made before and destroyed after everything that
    // follows it.
    const std::shared_ptr<Clock> clock_;
    // Every random choice: from the seed given, else from one drawn.
    Random random_;

public:
    // A server whose dates, expiries and waits follow `clock` and whose
    // random choices follow `seed` when given.
    explicit Server(std::shared_ptr<Clock> clock = std::make_shared<Clock>(),
                    std::optional<std::uint64_t> seed = std::nullopt)
        : clock_(std::move(clock)),
          random_(seed),
          scripted_(*clock_, random_),
          network_(*clock_, random_) {}

    // The record store on the database directory; opened by NewServer.
    std::unique_ptr<Database> db;
    // Where the event log is printed: the -output file ("" or "-": standard
    // output).
    std::string output_path;
    // The process id carried in paging tokens.
    std::int64_t process_id = 0;
    // Records per page of the listings (-page-size).
    std::int64_t page_size = kDefaultPageSize;
    // The start configuration (defaults merged with the configuration files
    // of the command line): installed by StartServer before serving,
    // reinstalled by the reset route; lives as long as the server.
    std::shared_ptr<Configuration> gInitialConfig;
    // The schedules of the configuration in force: user association (none
    // or one) and license insertion. Rebuilt by SetConfiguration; guarded,
    // with `running`, by the schedule lock.
    std::vector<std::shared_ptr<UserSchedule>> userConcurrentActions;
    std::vector<std::shared_ptr<LicenseSchedule>> licenseConcurrentActions;
    // A copy of the schedule lists, taken under the schedule lock (what the
    // web view shows of them).
    struct ScheduleLists {
        std::vector<std::shared_ptr<UserSchedule>> users;
        std::vector<std::shared_ptr<LicenseSchedule>> licenses;
    };
    ScheduleLists Schedules() {
        std::lock_guard lock(schedules_);
        return {userConcurrentActions, licenseConcurrentActions};
    }
    // Whether the web view (/ui) is served; set by NewServer (-ui).
    bool serve_ui = true;
    // True while the schedules are started.
    std::atomic<bool> running = true;
    // StartServer waits on it; the stop route puts one value in.
    QuitSignal quit;
    // The HTTP server of the routes; set by StartServer before it serves
    // (none where the routes are served by someone else, as in tests).
    std::atomic<http::HttpServer*> listener = nullptr;

    // Starts the schedules (users first, then licenses) unless they run.
    void Start();
    // Stops the schedules if they run, without waiting for their events
    // (only for a store change under way, which holds the account lock);
    // no schedule changes the store afterwards. Always flushes the database
    // and the event-log output.
    void Stop();
    // Stop, then removes the store's own files and directories from the
    // directory the store was opened on, and the directory once empty; any
    // other file stays (failures ignored).
    void Exit();
    // Claims the end of the process for the stop route or the interrupt
    // task: true for the first caller only.
    bool BeginShutdown() { return !shutting_down_.exchange(true); }
    // Stops accepting connections, lets the requests under way finish (for
    // kShutdownGrace at most), then Exit.
    void Shutdown();

    // ServerContext. LogEvent dates the entry, stores it (or, while another
    // thread stores one, queues it for the store's log thread) and prints it
    // (log.h); a store failure is reported and the entry printed all the same.
    Clock& GetClock() const override { return *clock_; }
    std::shared_ptr<const Clock> SharedClock() const override { return clock_; }
    Random& GetRandom() override { return random_; }
    Database& Store() override { return *db; }
    std::int64_t ProcessId() const override { return process_id; }
    std::int64_t PageSize() const override { return page_size; }
    std::shared_ptr<Configuration> GetConfiguration() const override {
        return configuration.load();
    }
    ScriptedReplies& Scripted() override { return scripted_; }
    // Uses left of the network behaviours and their open windows.
    NetworkBehaviours& Network() { return network_; }
    // `config` as it stands now: uses left of its scripted replies and
    // network behaviours, Retry-After texts received.
    Configuration CurrentConfiguration(const Configuration& config) const {
        return network_.Current(scripted_.Current(config));
    }
    void LogEvent(LogEntry entry) override;
    // LogEvent for an entry that must be in the printed stream and the
    // stored log, with every entry logged before it, before the reply that
    // follows goes out (the administrative routes' entries): waits until
    // both hold it, waiting for the printing kLogWaitBeforeReply at most.
    void LogEventBeforeReply(LogEntry entry);
    const ContentLookup& Lookup() const override { return lookup; }
    // Where content metadata is looked up: the built-in catalogue unless
    // StartServer sets it from the options before serving; read-only then.
    ContentLookup lookup{BuiltinCatalog(), {}, {}};

    // Installs a configuration: stops the schedules, settles the token (a
    // configuration without a token of its own takes over the token and
    // stoken section in force; a new token has its keys stored), makes it
    // the configuration in force, prepares its schedules (normalising their
    // rules: sections that change are replaced by prepared copies), logs
    // "Configuration" and starts the schedules. On
    // failure the schedules stay stopped and the configuration in force is
    // unchanged. Installations are serialised.
    std::expected<void, std::string> SetConfiguration(std::shared_ptr<Configuration> config);
    // The configuration in force, replaced whole by SetConfiguration.
    ConfigurationSlot configuration;

private:
    // Counts and Retry-After windows, untouched by configuration changes.
    ScriptedReplies scripted_;
    NetworkBehaviours network_;
    std::mutex configuring_;  // serialises SetConfiguration
    std::mutex schedules_;    // the schedule lists and `running`
    std::atomic<bool> shutting_down_ = false;
};

// How long the end of the process waits for requests under way.
inline constexpr std::chrono::seconds kShutdownGrace{1};
// How long a reply, or the end of the process, waits for entries to be
// printed: a reader that takes longer does not hold the simulator up.
inline constexpr std::chrono::seconds kLogWaitBeforeReply{1};

// Makes the process's one server on the settings' database directory
// (-db), event log output (-output), stored log limit (-log-limit) and
// process id, and installs the signal handling: SIGINT, SIGTERM and SIGHUP end the process
// as the stop route does (Exit, then status 0); SIGPIPE is ignored, so a
// closed reader only ends the printing. Call once; the server lives until
// the process ends.
std::expected<Server*, std::string> NewServer(const Settings& settings);

// The "start" command: binds -port on every interface, opens the store,
// installs the start configuration and only then listens, so that a client
// that finds the port open finds the "Configuration" entry logged; serves
// until the stop route or an interrupt ends the process. Returns the exit
// status: 0 after a stop (once its reply is out, or after kShutdownGrace),
// 1 when the catalogue file or a configuration file is unusable, 2 when the
// port or the database cannot be opened.
int StartServer(const Settings& settings, const std::vector<std::string>& configFiles);

}  // namespace kelvox::sim
