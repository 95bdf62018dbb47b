#include "simulator/scripting/predefined_responses.h"

#include <cctype>

#include "simulator/common/errors.h"
#include "simulator/scripting/server_context.h"

namespace kelvox::sim {

std::optional<RetryAfterEnd> checkRetryAfter(std::string_view retryAfter) {
    auto now = std::chrono::system_clock::now();
    if (auto time = ParseTimeString(retryAfter)) {
        if (time->instant <= now) return std::nullopt;
        return RetryAfterEnd{time->instant, time->offset_seconds};
    }
    auto seconds = ParseInt64(retryAfter);
    if (!seconds || *seconds < 1) return std::nullopt;
    // Beyond any reachable instant: clamp so the sum cannot overflow.
    std::int64_t capped = std::min<std::int64_t>(*seconds, std::int64_t{1} << 40);
    return RetryAfterEnd{now + std::chrono::seconds(capped), std::nullopt};
}

// ---- Timer ----------------------------------------------------------------

RetryAfterTimer::~RetryAfterTimer() {
    Stop();
    if (ticker_.joinable()) ticker_.join();
}

void RetryAfterTimer::Start() {
    std::unique_lock lock(mutex_);
    if (is_running_) return;
    if (ticker_.joinable()) {
        // The previous ticker has been told to end; it needs the lock to do so.
        std::thread previous = std::move(ticker_);
        lock.unlock();
        previous.join();
        lock.lock();
    }
    is_running_ = true;
    ticker_ = std::thread([this] { Tick(); });
}

void RetryAfterTimer::Stop() {
    std::lock_guard lock(mutex_);
    if (!is_running_) return;
    is_running_ = false;
    wake_.notify_all();
}

bool RetryAfterTimer::is_running() const {
    std::lock_guard lock(mutex_);
    return is_running_;
}

void RetryAfterTimer::Tick() {
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (is_running_) {
        next += std::chrono::seconds(1);
        if (wake_.wait_until(lock, next, [this] { return !is_running_; })) return;
        if (retryAfter_.instant <= std::chrono::system_clock::now()) is_running_ = false;
    }
}

// ---- Rule choice ----------------------------------------------------------

namespace {

std::string ResponseName(std::string_view text) {
    std::string name(TrimSpace(text));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool HasLicensePayload(const Response& rule) {
    return rule.LicenseAlreadyAssigned && rule.LicenseAlreadyAssigned->LicenseId != 0;
}

// A random usable Retry-After text: 1 to 300 seconds, or a time 1 to 5
// minutes ahead.
std::string RandomRetryAfter() {
    if (flipACoin() == 1) return std::to_string(RandomInt(300));
    return GenerateRandomFutureTimeString();
}

// The Retry-After text of a request inside an open window.
std::string WindowRetryAfter(const RetryAfterEnd& end) {
    if (flipACoin() == 0) {
        return end.offset_seconds ? FormatTimeAtOffset(end.instant, *end.offset_seconds)
                                  : FormatTime(end.instant);
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(
        end.instant - std::chrono::system_clock::now());
    return std::to_string(left.count());
}

PredefinedResponse respondWithLicenseOrUsers(const Response& rule) {
    Valid_response reply;
    reply.Status = defaultStatus;
    reply.ErrorMessage = zolErrorMessage(kLicenseAlreadyAssigned);
    reply.ErrorCode = kLicenseAlreadyAssigned;
    if (rule.LicenseAlreadyAssigned)
        reply.LicenseAlreadyAssigned = json::ToValue(*rule.LicenseAlreadyAssigned);
    else
        reply.RegUsersAlreadyAssigned = json::ToValue(rule.RegUsersAlreadyAssigned);
    return {200, defaultStatus, reply.toJson(), {}};
}

}  // namespace

PredefinedResponse PredefinedResponseFor(RetryAfterTimerMap& timers, const Configuration* config,
                                         const std::string& resource,
                                         const ValidResponses& valid_responses) {
    std::shared_ptr<RetryAfterTimer> replaced;  // released after the lock
    std::lock_guard lock(ScriptedResponseMutex());

    // An open window answers every request.
    auto open = timers.find(resource);
    if (open != timers.end() && open->second->is_running())
        return {503, 503, std::nullopt, WindowRetryAfter(open->second->retryAfter())};

    auto rules = config ? config->PredefinedResponseForRequest(resource) : nullptr;
    if (!rules) return {};
    for (Response& rule : *rules) {
        if (rule.Number_of_repetitions < 1) continue;
        std::string name = ResponseName(rule.Response);
        const Valid_response* entry = valid_responses.find(name);
        if (!entry) continue;

        std::optional<RetryAfterEnd> window;
        if (name == LICENSE_ALREADY_ASSIGNED && !HasLicensePayload(rule) &&
            rule.RegUsersAlreadyAssigned.empty()) {
            dlog("No license or users defined. Responding without license or user in response.");
        }
        if (name == SERVICE_UNAVAILABLE) {
            window = checkRetryAfter(rule.RetryAfter);
            if (!window) {
                dlog("A random retry_after header will appear in the response...");
                rule.RetryAfter = RandomRetryAfter();
                window = checkRetryAfter(rule.RetryAfter);
            }
        }
        --rule.Number_of_repetitions;

        if (name == EXPECTED_RESPONSE) return {};
        if (entry->ErrorCode == kLicenseAlreadyAssigned) return respondWithLicenseOrUsers(rule);
        if (entry->Status == 503) {
            auto timer = std::make_shared<RetryAfterTimer>(
                window.value_or(RetryAfterEnd{std::chrono::system_clock::now(), std::nullopt}));
            auto& slot = timers[resource];
            replaced = std::move(slot);
            slot = timer;
            timer->Start();
            return {503, 503, std::nullopt, rule.RetryAfter};
        }
        return {200, entry->Status, entry->toJson(), {}};
    }
    return {};
}

PredefinedResponse handlePredefinedResponse(ServerContext& server, const std::string& resource,
                                            const ValidResponses& valid_responses) {
    auto config = server.GetConfiguration();
    return PredefinedResponseFor(server.RetryAfterTimers(), config.get(), resource,
                                 valid_responses);
}

}  // namespace kelvox::sim
