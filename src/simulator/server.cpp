#include "simulator/server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "simulator/edit_zol_user.h"
#include "simulator/errors.h"
#include "simulator/get_zol_user.h"
#include "simulator/get_zol_users.h"
#include "simulator/internal_handlers.h"
#include "simulator/pipeline.h"
#include "simulator/register_zol_user.h"
#include "simulator/retire_zol_user.h"
#include "simulator/service_config.h"
#include "simulator/settings.h"
#include "simulator/utilities.h"

namespace kelvox::sim {
namespace {

// The process's server and listener. Never destroyed: request threads and
// the interrupt task may use them until the process ends.
Server* gProcessServer = nullptr;
http::HttpServer* gListener = nullptr;

void Print(std::string_view text) {
    std::fflush(stdout);
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

ApiResult handleNotImplemented(Server&, const http::Request&) {
    return {.status = 501, .request = {}, .response = json::Value("Not implemented"), .error = {}};
}

void handleAdminNotImplemented(Server&, http::ResponseWriter& writer, const http::Request&) {
    writer.Send(http::TextError(501, "Not implemented"));
}

void handleUnknownRequest(const http::Request& request, http::ResponseWriter& writer) {
    Print("UNKNOWN REQUEST: " + http::Describe(request));
    writer.Send(http::TextError(404, "UNKNOWN REQUEST"));
}

// One row of the route table. API rows name their entry type, operation and
// response-key table (none for the service configuration); administrative
// rows only their handler.
struct Route {
    std::string_view path;
    std::string_view type;
    ApiOperation api = nullptr;
    const ValidResponses& (*valid_responses)() = nullptr;
    AdminOperation admin = nullptr;
};

constexpr Route Api(std::string_view path, ApiOperation operation,
                    const ValidResponses& (*valid_responses)()) {
    return Route{path, path.substr(1), operation, valid_responses, nullptr};
}

constexpr Route Admin(std::string_view path, AdminOperation operation) {
    return Route{path, {}, nullptr, nullptr, operation};
}

// The entry type of an API route is its path without the leading slash.
const Route kRoutes[] = {
    Api("/ZOLServiceConfigSrv", handleServiceConfig, nullptr),
    Api("/ZOLClientConfigSrv", handleNotImplemented, client_config_valid_responses),
    Api("/registerZOLUserSrv", handleRegisterZOLUser, register_zol_user_valid_responses),
    Api("/retireZOLUserSrv", handleRetireZOLUser, retire_zol_user_valid_responses),
    Api("/getZOLUserSrv", handleGetZOLUser, get_zol_user_valid_responses),
    Api("/getZOLUsersSrv", handleGetZOLUsers, get_zol_users_valid_responses),
    Api("/editZOLUserSrv", handleEditZOLUser, edit_zol_user_valid_responses),
    Api("/getZOLLicensesSrv", handleNotImplemented, get_zol_licenses_valid_responses),
    Api("/associateZOLLicenseSrv", handleNotImplemented, associate_zol_license_valid_responses),
    Api("/disassociateZOLLicenseSrv", handleNotImplemented,
        disassociate_zol_license_valid_responses),
    Api("/manageZOLLicensesByAdamIdSrv", handleNotImplemented,
        manage_zol_licenses_by_adamid_valid_responses),
    Api("/getZOLAssetsSrv", handleNotImplemented, get_zol_assets_valid_responses),
    Admin("/internal/get_stoken", handleToken),
    Admin("/internal/get_logs", handleLog),
    Admin("/internal/add_licenses", handleAdminNotImplemented),
    Admin("/internal/associate_users", handleAdminNotImplemented),
    Admin("/internal/dump_licenses", handleAdminNotImplemented),
    Admin("/internal/dump_users", handleDumpUsers),
    Admin("/configure", handleConfiguration),
    Admin("/reset", handleReset),
    Admin("/stop", handleStop),
};

void HandleAPIFunc(http::HttpServer& listener, Server& server, std::string path,
                   RequestHandler handler) {
    listener.Handle(path, [&server, path, handler = std::move(handler)](
                              const http::Request& request, http::ResponseWriter& writer) {
        ServeApiRequest(server, handler, path, request, writer);
    });
}

void HandleFunc(http::HttpServer& listener, Server& server, std::string path,
                AdminOperation operation) {
    listener.Handle(std::move(path), [&server, operation](const http::Request& request,
                                                          http::ResponseWriter& writer) {
        operation(server, writer, request);
    });
}

// Blocks SIGINT in this thread and in every thread started after it, so
// that only the interrupt task takes it; returns the signal set.
sigset_t BlockInterrupts() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    return interrupt;
}

// The task that takes the first interrupt (one that arrived earlier is
// pending and taken at once), runs Exit and ends the process.
void StartInterruptTask(Server& server, sigset_t interrupt) {
    std::thread([&server, interrupt] {
        int taken = 0;
        sigwait(&interrupt, &taken);
        server.Exit();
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

void Server::Start() {
    if (running) return;
    running = true;
}

void Server::Stop() {
    running = false;
    if (auto synced = db->Sync(); !synced) dpanic(synced.error());
}

std::expected<void, std::string> Server::SetConfiguration(std::shared_ptr<Configuration> config) {
    std::lock_guard lock(configuring_);
    Stop();
    auto current = GetConfiguration();
    if (config->token && (!current || config->token != current->token)) {
        auto keys = config->token->getKeys();
        if (!keys) return std::unexpected(keys.error());
        if (auto stored = db->SetSToken(*keys); !stored) return stored;
    } else if (current && config != current) {
        config->token = current->token;
        config->Token_Config = current->Token_Config;
    }
    configuration.store(config);
    // The license insertion and user association schedules of `config` are
    // prepared here and started by Start below.
    LogEntry entry;
    entry.Type = "Configuration";
    entry.Info = ConfigurationToJson(*config);
    LogEvent(std::move(entry));
    Start();
    return {};
}

namespace {

// Removes the database directory. The store's own entries are removed by
// name and the directory itself only once it is empty, so a -db naming a
// directory that also holds other files (a home directory, say) loses
// nothing but the store. Failures are ignored.
void RemoveDatabaseDirectory(const std::filesystem::path& dir) {
    std::error_code ignored;
    for (const auto& [name, indexes] : DB_COLLECTIONS) std::filesystem::remove_all(dir / name, ignored);
    std::filesystem::remove(dir / "number_of_partitions", ignored);  // the engine's layout file
    std::filesystem::remove(dir, ignored);
}

}  // namespace

void Server::Exit() {
    Stop();
    RemoveDatabaseDirectory(gDatabasePath);
}

std::expected<Server*, std::string> NewServer(const std::string& path) {
    // First: the threads started from here on (the store's included) leave
    // SIGINT to the interrupt task, which starts once the server is whole.
    sigset_t interrupt = BlockInterrupts();
    auto store = OpenDatabase(path);
    if (!store) return std::unexpected(store.error());
    auto server = new Server();
    server->db = std::move(*store);
    gProcessServer = server;
    gInitialConfig = NewConfiguration();
    server->configuration.store(gInitialConfig);
    server->Start();
    StartInterruptTask(*server, interrupt);
    return server;
}

void RegisterRoutes(Server& server, http::HttpServer& listener) {
    for (const Route& route : kRoutes) {
        if (route.api) {
            RequestHandler handler{std::string(route.type), route.api,
                                   route.valid_responses ? &route.valid_responses() : nullptr};
            HandleAPIFunc(listener, server, std::string(route.path), std::move(handler));
        } else {
            HandleFunc(listener, server, std::string(route.path), route.admin);
        }
    }
    listener.HandleOther(handleUnknownRequest);
}

int StartServer(const std::vector<std::string>& configFiles) {
    Print("Initializing server ...\n");
    // The listener comes first: a busy port ends start-up before the
    // database directory is touched.
    gListener = new http::HttpServer();
    if (auto listening = gListener->Listen(gServerPort); !listening) {
        std::fprintf(stderr, "%s\n", listening.error().c_str());
        return 2;
    }
    auto server = NewServer(gDatabasePath);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 2;
    }
    Print("Server ready\n");

    gInitialConfig = NewConfiguration();
    auto files = parseConfigurationFiles(configFiles);
    if (!files) {
        std::fprintf(stderr, "%s\n", files.error().c_str());
        return 1;
    }
    MergeConfiguration(*gInitialConfig, **files);
    if (auto installed = (*server)->SetConfiguration(gInitialConfig); !installed)
        dpanic(installed.error());

    RegisterRoutes(**server, *gListener);
    gListener->Serve();

    (*server)->quit.Take();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    gListener->StopAccepting();
    return 0;
}

}  // namespace kelvox::sim
