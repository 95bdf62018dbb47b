#include "simulator/scripting/predefined_responses.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "simulator/common/errors.h"
#include "simulator/common/integers.h"
#include "simulator/common/messages.h"
#include "simulator/common/random.h"
#include "simulator/common/request_values.h"
#include "simulator/common/time_text.h"
#include "simulator/scripting/server_context.h"

namespace kelvox::sim {

// Tries the text as a time first and as a number second. At 10:00:00, "120" gives 10:02:00 without
// an offset, while "0" or a time equal to now gives nothing.
std::optional<RetryAfterEnd> checkRetryAfter(std::string_view retryAfter, SysTime now) {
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
std::string RandomRetryAfter(Random& random, SysTime now) {
    if (random.flipACoin() == 1) return std::to_string(random.RandomInt(300));
    return random.GenerateRandomFutureTimeString(now);
}

// The Retry-After text of a request inside an open window.
std::string WindowRetryAfter(Random& random, const RetryAfterEnd& end, SysTime now) {
    if (random.flipACoin() == 0) {
        return end.offset_seconds ? FormatTimeAtOffset(end.instant, *end.offset_seconds)
                                  : FormatTime(end.instant);
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(end.instant - now);
    return std::to_string(left.count());
}

// The first whole second from `opened` (one at least) at or past `end`.
SysTime WindowCloses(SysTime opened, SysTime end) {
    using std::chrono::seconds;
    // Opened at 10:00:00.4 with an end at 10:00:02.0, the span of 1.6 seconds rounds up to 2 and
    // the window closes at 10:00:02.4. An end equal to the opening still gives one second.
    seconds span = std::chrono::ceil<seconds>(end - opened);
    return opened + std::max(span, seconds(1));
}

std::vector<RuleState> InitialState(const ResponseList& list) {
    std::vector<RuleState> rules;
    rules.reserve(list.size());
    for (const Response& rule : list)
        rules.push_back({rule.Number_of_repetitions, rule.RetryAfter});
    return rules;
}

PredefinedResponse respondWithLicenseOrUsers(const Response& rule) {
    Valid_response reply;
    reply.Status = defaultStatus;
    reply.ErrorMessage = zolErrorMessage(kLicenseAlreadyAssigned);
    reply.ErrorCode = kLicenseAlreadyAssigned;
    // The presence of a license object decides here, not a non-zero LicenseId as in
    // HasLicensePayload. With neither license nor users, the empty user list is what gets
    // converted.
    if (rule.LicenseAlreadyAssigned)
        reply.LicenseAlreadyAssigned = json::ToValue(*rule.LicenseAlreadyAssigned);
    else
        reply.RegUsersAlreadyAssigned = json::ToValue(rule.RegUsersAlreadyAssigned);
    return {200, defaultStatus, reply.toJson(), {}};
}

}  // namespace

std::vector<RuleState>& ScriptedReplies::StateOf(const std::shared_ptr<ResponseList>& list) {
    auto found = lists_.find(list.get());
    // An address match alone is not enough: if the weak pointer has expired, the entry belonged to
    // an earlier list and its counts must not be applied to this one.
    if (found != lists_.end() && !found->second.list.expired()) return found->second.rules;
    // Lists no configuration holds any longer are forgotten; one of them may
    // have had this list's address.
    std::erase_if(lists_, [](const auto& entry) { return entry.second.list.expired(); });
    auto& state = lists_[list.get()];
    state = {list, InitialState(*list)};
    return state.rules;
}

// Unlike StateOf this creates nothing, so it returns null for a list that no request has reached
// yet.
const std::vector<RuleState>* ScriptedReplies::FindState(
    const std::shared_ptr<ResponseList>& list) const {
    auto found = lists_.find(list.get());
    if (found == lists_.end() || found->second.list.expired()) return nullptr;
    return &found->second.rules;
}

std::optional<RetryAfterWindow> ScriptedReplies::OpenWindow(std::string_view route) const {
    std::lock_guard lock(mutex_);
    auto open = windows_.find(std::string(route));
    // The closing instant itself counts as closed. A closed window stays in the map until the
    // route's next one overwrites it.
    if (open == windows_.end() || clock_.Now() >= open->second.closes) return std::nullopt;
    return open->second;
}

PredefinedResponse ScriptedReplies::OpenWindowReply(const std::string& route, const RuleState& rule,
                                                    std::optional<RetryAfterEnd> end) {
    SysTime now = clock_.Now();
    // No end is passed when a catalogue entry has status 503 under a name other than
    // SERVICE_UNAVAILABLE. The window then ends now and closes one second later.
    RetryAfterEnd until = end.value_or(RetryAfterEnd{now, std::nullopt});
    windows_[route] = {until, WindowCloses(now, until.instant)};
    return {503, 503, std::nullopt, rule.retry_after};
}

PredefinedResponse ScriptedReplies::Decide(const Configuration* config, const std::string& route,
                                           const ValidResponses& valid_responses) {
    std::lock_guard lock(mutex_);
    const SysTime now = clock_.Now();

    // An open window answers every request.
    if (auto open = windows_.find(route); open != windows_.end() && now < open->second.closes)
        return {503, 503, std::nullopt, WindowRetryAfter(random_, open->second.end, now)};

    auto rules = config ? config->PredefinedResponseForRequest(route) : nullptr;
    if (!rules) return {};
    std::vector<RuleState>& states = StateOf(rules);
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const Response& rule = (*rules)[i];
        RuleState& state = states[i];
        if (state.count < 1) continue;
        std::string name = ResponseName(rule.Response);
        const Valid_response* entry = valid_responses.find(name);
        if (!entry) continue;

        std::optional<RetryAfterEnd> window;
        if (name == LICENSE_ALREADY_ASSIGNED && !HasLicensePayload(rule) &&
            rule.RegUsersAlreadyAssigned.empty()) {
            dlog("No license or users defined. Responding without license or user in response.");
        }
        if (name == SERVICE_UNAVAILABLE) {
            window = checkRetryAfter(state.retry_after, now);
            if (!window) {
                dlog("A random retry_after header will appear in the response...");
                state.retry_after = RandomRetryAfter(random_, now);
                window = checkRetryAfter(state.retry_after, now);
            }
        }
        --state.count;

        if (name == EXPECTED_RESPONSE) return {};
        if (entry->ErrorCode == kLicenseAlreadyAssigned) return respondWithLicenseOrUsers(rule);
        if (entry->Status == 503) return OpenWindowReply(route, state, window);
        return {200, entry->Status, entry->toJson(), {}};
    }
    return {};
}

Configuration ScriptedReplies::Current(const Configuration& config) const {
    Configuration current = config;
    std::lock_guard lock(mutex_);
    for (const auto& f : ResponseListFields()) {
        const auto& list = config.*f.field;
        const std::vector<RuleState>* states = list ? FindState(list) : nullptr;
        if (!states) continue;
        // The copied configuration still shares its lists with the original, so the live values go
        // into a fresh list. Writing to the shared one would alter an installed configuration.
        auto shown = std::make_shared<ResponseList>(*list);
        for (std::size_t i = 0; i < shown->size(); ++i) {
            (*shown)[i].Number_of_repetitions = (*states)[i].count;
            (*shown)[i].RetryAfter = (*states)[i].retry_after;
        }
        current.*f.field = std::move(shown);
    }
    return current;
}

PredefinedResponse handlePredefinedResponse(ServerContext& server, const std::string& resource,
                                            const ValidResponses& valid_responses) {
    // Holding the shared pointer keeps the configuration and its lists alive throughout Decide,
    // even if another is installed meanwhile.
    auto config = server.GetConfiguration();
    return server.Scripted().Decide(config.get(), resource, valid_responses);
}

}  // namespace kelvox::sim
