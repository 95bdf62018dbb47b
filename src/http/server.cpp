#include "http/server.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "http/server_core.h"
#include "http/session.h"

namespace kelvox::http {

void Report(std::string_view what) {
    std::string line = fmt::format("http: {}\n", what);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

ServerCore::ServerCore(ServerOptions o)
    : options(o),
      fallback{
          [](const Request&, ResponseWriter& w) { w.Send(TextError(404, "404 page not found")); },
          o.body_limit},
      registry(o.max_connections,
               [this] {
                   if (!stopping) listener.Resume();
               }),
      listener(ioc, registry, stopping, [this](Socket socket) { StartSession(std::move(socket)); }),
      pool(RequestPoolOptions{.min_threads = std::max(1u, std::thread::hardware_concurrency()),
                              .max_threads = std::max<std::size_t>(1, o.max_request_threads),
                              .idle_time = std::chrono::seconds(10),
                              .stall_time = std::chrono::milliseconds(5)}) {}

const Route& ServerCore::RouteFor(std::string_view target) const {
    auto route = routes.find(wire::TargetPath(target));
    return route == routes.end() ? fallback : route->second;
}

void ServerCore::StartSession(Socket socket) {
    std::make_shared<Session>(*this, std::move(socket))->Start();
}

void ServerCore::RunIo() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            Report(fmt::format("I/O thread: {}", e.what()));
        } catch (...) {
            Report("I/O thread: unknown exception");
        }
    }
}

void ServerCore::StopAccepting() {
    listener.Close(!stopping.exchange(true));
    registry.ForEachSession([](Session& session) { session.CloseIfIdle(); });
}

struct HttpServer::Impl : ServerCore {
    using ServerCore::ServerCore;
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Handle(std::string path, Handler handler, std::optional<std::size_t> body_limit,
                        HandlerKind kind) {
    impl_->routes.insert_or_assign(
        std::move(path),
        Route{std::move(handler), body_limit.value_or(impl_->options.body_limit), kind});
}

void HttpServer::HandleOther(Handler handler, std::optional<std::size_t> body_limit,
                             HandlerKind kind) {
    impl_->fallback =
        Route{std::move(handler), body_limit.value_or(impl_->options.body_limit), kind};
}

std::expected<void, std::string> HttpServer::Bind(const std::string& port,
                                                  const std::string& address) {
    return impl_->listener.Bind(port, address);
}

std::expected<void, std::string> HttpServer::Listen(const std::string& port) {
    if (auto bound = Bind(port); !bound) return bound;
    return impl_->listener.Listen();
}

unsigned short HttpServer::port() const {
    return impl_->listener.port();
}

std::expected<void, std::string> HttpServer::Serve() {
    auto& core = *impl_;
    if (!core.listener.listening())
        if (auto listening = core.listener.Listen(); !listening) return listening;
    core.registry.SetLimit(ConnectionLimitFor(core.options.max_connections));
    core.listener.Start();
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) core.io_threads.emplace_back([&core] { core.RunIo(); });
    return {};
}

std::size_t HttpServer::connection_limit() const {
    return impl_->registry.limit();
}

void HttpServer::StopAccepting() {
    impl_->StopAccepting();
}

bool HttpServer::Drain(std::chrono::milliseconds timeout) {
    std::size_t own = tl_serving == impl_.get() ? 1 : 0;
    return impl_->registry.WaitForAtMost(own, timeout);
}

void HttpServer::Stop() {
    auto& core = *impl_;
    core.closing = true;
    core.StopAccepting();
    core.registry.ForEachSession([](Session& session) { session.CloseUnlessHandling(); });
    core.registry.WaitForNone();
    core.pool.Stop();
    core.work.reset();
    core.ioc.stop();
    for (auto& thread : core.io_threads) thread.join();
    core.io_threads.clear();
}

}  // namespace kelvox::http
