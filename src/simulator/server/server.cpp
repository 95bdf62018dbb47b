#include "simulator/server/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "simulator/api/endpoints.h"
#include "simulator/common/messages.h"
#include "simulator/common/output_stream.h"
#include "simulator/common/settings.h"
#include "simulator/common/time_text.h"
#include "simulator/server/event_entries.h"
#include "simulator/server/internal_handlers.h"
#include "simulator/server/ready_file.h"
#include "simulator/server/routes.h"

namespace kelvox::sim {
namespace {

void Print(std::string_view text) {
    OutputStream::StandardOutput().Write(text, OutputStream::Text::Line);
}

// The simulator's clock: the system's, moved forward by the -clock offset
// when one is given.
std::expected<std::shared_ptr<Clock>, std::string> StartClock(const std::string& offset) {
    auto clock = std::make_shared<Clock>();
    if (offset.empty()) return clock;
    auto by = ParseClockOffset(offset);
    if (!by) return std::unexpected("-clock: " + by.error());
    clock->Advance(*by);
    return clock;
}

// Tells a harness where the simulator listens (-ready-file), once it does.
std::expected<void, std::string> AnnounceReady(const Settings& settings, unsigned short port) {
    if (settings.ready_file.empty()) return {};
    std::error_code ec;
    auto db = std::filesystem::absolute(settings.gDatabasePath, ec);
    return WriteReadyFile(settings.ready_file, {.Port = port,
                                                .Pid = static_cast<std::int64_t>(::getpid()),
                                                .Db = ec ? settings.gDatabasePath : db.string()});
}

// The debug line that lets a run be replayed: the seed in force, given or
// drawn (with a drawn one, invitation codes came from the system's random
// source and differ in the replay).
void LogSeed(const Random& random) {
    auto seed = static_cast<std::int64_t>(random.Seed());
    if (random.SeedGiven())
        dlog("Random seed {} (-seed {})", seed, seed);
    else
        dlog(
            "Random seed {} (drawn; -seed {} repeats every random choice but the invitation "
            "codes)",
            seed, seed);
}

// The store keeps many files open (a few dozen per partition, one partition
// per processor): the soft limit of open files is raised to the hard one.
// Opening the store says so when even that is too low.
void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Blocks the signals that end the simulator (SIGINT, SIGTERM, SIGHUP) in
// this thread and in every thread started after it, so that only the
// interrupt task takes them; returns the signal set.
sigset_t BlockInterrupts() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupt, signal);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    return interrupt;
}

// The task that takes the first of those signals (one that arrived earlier
// is pending and taken at once), runs Exit and ends the process.
// A stop under way when the signal comes ends the process itself.
void StartInterruptTask(Server& server, sigset_t interrupt) {
    std::thread([&server, interrupt] {
        int taken = 0;
        sigwait(&interrupt, &taken);
        if (!server.BeginShutdown()) return;
        server.Shutdown();
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
}

}  // namespace

void QuitSignal::Put() {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = ++offered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= ticket; });
}

void QuitSignal::Take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return offered_ > taken_; });
    ++taken_;
    changed_.notify_all();
}

namespace {

// Replaces the schedule sections that preparing changes by prepared copies;
// a configuration installed before (the start configuration on reset) is
// already prepared and stays untouched.
void PrepareSchedules(Configuration& config) {
    if (auto prepared = PreparedLicenseInsertions(config.License_insertions);
        prepared != config.License_insertions)
        config.License_insertions = std::move(prepared);
    if (auto prepared = PreparedUserAssociations(config.User_associations);
        prepared != config.User_associations)
        config.User_associations = std::move(prepared);
}

}  // namespace

void Server::Start() {
    std::lock_guard lock(schedules_);
    if (running) return;
    for (auto& schedule : userConcurrentActions) schedule->Start();
    for (auto& schedule : licenseConcurrentActions) schedule->Start();
    running = true;
}

void Server::Stop() {
    {
        std::lock_guard lock(schedules_);
        if (running) {
            for (auto& schedule : userConcurrentActions) schedule->Stop();
            for (auto& schedule : licenseConcurrentActions) schedule->Stop();
            running = false;
        }
    }
    db->EventLog().Flush();
    if (auto synced = db->Sync(); !synced) dpanic(synced.error());
    FlushLogOutput(output_path, kLogWaitBeforeReply);
}

std::expected<void, std::string> Server::SetConfiguration(std::shared_ptr<Configuration> config) {
    std::lock_guard lock(configuring_);
    Stop();
    auto current = GetConfiguration();
    if (config->token && (!current || config->token != current->token)) {
        auto keys = config->token->getKeys();
        if (!keys) return std::unexpected(keys.error());
        if (auto stored = db->Service().SetSToken(*keys); !stored) return stored;
    } else if (current && config != current) {
        config->token = current->token;
        config->Token_Config = current->Token_Config;
    }
    PrepareSchedules(*config);
    configuration.store(config);
    {
        std::lock_guard schedules(schedules_);
        licenseConcurrentActions = PrepareLicenseActions(*this, config->License_insertions.get());
        userConcurrentActions = PrepareUserActions(*this, config->User_associations.get());
    }
    LogEntry entry;
    entry.Type = "Configuration";
    entry.Info = ConfigurationToJson(CurrentConfiguration(*config));
    LogEvent(std::move(entry));
    Start();
    return {};
}

void Server::Exit() {
    Stop();
    (void)db->RemoveFiles();
}

void Server::Shutdown() {
    if (http::HttpServer* http = listener) {
        http->StopAccepting();
        http->Drain(kShutdownGrace);
    }
    Exit();
}

void Server::LogEvent(LogEntry entry) {
    entry.Date = FormatTime(clock_->Now());
    BoundEntrySize(entry);
    // The text is made first so that the entry can move into the store; it
    // is printed once the entry is stored or queued for storing.
    std::string text = LogText(entry);
    db->EventLog().Store(std::move(entry), text.size());
    PrintLogText(output_path, text);
}

void Server::LogEventBeforeReply(LogEntry entry) {
    LogEvent(std::move(entry));
    db->EventLog().Flush();
    FlushLogOutput(output_path, kLogWaitBeforeReply);
}

std::expected<Server*, std::string> NewServer(const Settings& settings) {
    // First: the threads started from here on (the store's included) leave
    // the ending signals to the interrupt task, which starts once the
    // server is whole.
    sigset_t interrupt = BlockInterrupts();
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<std::uint64_t> seed;
    if (settings.seed) seed = static_cast<std::uint64_t>(*settings.seed);
    auto clock = StartClock(settings.clock_offset);
    if (!clock) return std::unexpected(clock.error());
    auto made = std::make_unique<Server>(std::move(*clock), seed);
    auto store = OpenDatabase(settings.gDatabasePath, settings.gDatabasePathIsDefault,
                              &made->GetClock(), nullptr, &made->GetRandom());
    if (!store) return std::unexpected(store.error());
    if (auto limited = (*store)->EventLog().SetLimit(settings.log_limit); !limited)
        return std::unexpected(limited.error());
    // Never destroyed: request threads and the interrupt task may use it
    // until the process ends.
    Server* server = made.release();
    server->db = std::move(*store);
    server->output_path = settings.gOutputPath;
    server->process_id = settings.gPID;
    server->page_size = settings.page_size;
    server->serve_ui = settings.serve_ui;
    server->gInitialConfig = NewConfiguration(server->GetClock().Now());
    server->configuration.store(server->gInitialConfig);
    server->Start();
    StartInterruptTask(*server, interrupt);
    return server;
}

int StartServer(const Settings& settings, const std::vector<std::string>& configFiles) {
    // Before any thread starts (standard output's writer is the first): the
    // ending signals are left to the interrupt task.
    BlockInterrupts();
    // A reader of standard output that stalls holds up nothing but itself.
    OutputStream::StandardOutput().WriteInBackground();
    auto lookup = MakeContentLookup(settings.lookup_service_url, settings.catalog_path,
                                    settings.lookup_timeout_seconds);
    if (!lookup) {
        std::fprintf(stderr, "%s\n", lookup.error().c_str());
        return 1;
    }
    if (settings.page_size < 1) {
        std::fprintf(stderr, "-page-size must be at least 1\n");
        return 1;
    }
    Print("Initializing server ...\n");
    RaiseOpenFileLimit();
    // The port comes first: a busy port ends start-up before the database
    // directory is touched.
    // Never destroyed, as the server.
    auto* listener = new http::HttpServer();
    if (auto bound = listener->Bind(settings.gServerPort, settings.bind_address); !bound) {
        std::fprintf(stderr, "%s\n", bound.error().c_str());
        return 2;
    }
    auto server = NewServer(settings);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 2;
    }
    (*server)->listener = listener;
    (*server)->lookup = std::move(*lookup);
    Print("Server ready\n");

    auto& start = (*server)->gInitialConfig;
    start = NewConfiguration((*server)->GetClock().Now());
    auto files = parseConfigurationFiles(configFiles, ScriptedResponseTables());
    if (!files) {
        std::fprintf(stderr, "%s\n", files.error().c_str());
        return 1;
    }
    MergeConfiguration(*start, **files);
    if (auto installed = (*server)->SetConfiguration(start); !installed) dpanic(installed.error());
    LogSeed((*server)->GetRandom());
    if (!settings.clock_offset.empty())
        (*server)->LogEvent(ClockEntry(settings.clock_offset, (*server)->GetClock().Now()));

    RegisterRoutes(**server, *listener);
    // A client that connects finds the start configuration's entry printed
    // (unless the reader of the output is stalled).
    FlushLogOutput(settings.gOutputPath, kLogWaitBeforeReply);
    if (auto serving = listener->Serve(); !serving) {
        std::fprintf(stderr, "%s\n", serving.error().c_str());
        return 2;
    }
    if (auto announced = AnnounceReady(settings, listener->port()); !announced) {
        std::fprintf(stderr, "%s\n", announced.error().c_str());
        (*server)->Exit();
        return 2;
    }

    (*server)->quit.Take();
    // The stop route has stopped accepting; its reply goes out now.
    listener->Drain(kShutdownGrace);
    return 0;
}

}  // namespace kelvox::sim
