#include "simulator/scripting/user.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "json/binding.h"
#include "simulator/common/base64.h"
#include "simulator/common/messages.h"
#include "simulator/common/random.h"

namespace kelvox::sim {
namespace {

void logUsers(ServerContext& s, std::string_view type, std::vector<User> users) {
    LogEntry entry;
    entry.Type = std::string(type);
    entry.Info = json::ToValue(Users{std::move(SanitizeUsers(users)), 0});
    s.LogEvent(std::move(entry));
}

bool Chosen(const std::vector<User>& users, const User& user) {
    return std::ranges::any_of(users, [&](const User& u) { return u.id == user.id; });
}

// `count` distinct users drawn uniformly from `users`, in the order drawn.
std::vector<User> ChooseUsers(Random& random, std::vector<User> users, std::int64_t count) {
    auto n = static_cast<std::int64_t>(users.size());
    count = std::clamp<std::int64_t>(count, 0, n);
    for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t pick = i + random.RandomInt(n - i) - 1;
        std::swap(users[static_cast<std::size_t>(i)], users[static_cast<std::size_t>(pick)]);
    }
    users.resize(static_cast<std::size_t>(count));
    return users;
}

// Called under the account lock of the last chunk: true to go on.
using ChunkCheck = std::function<bool()>;

// Associates the users, read before, and stores them a chunk of
// kUsersPerHold at a time, each under one hold of the account lock: each
// user is read again under it and left out unless still registered (a
// request may have changed it between the chunks). `go_on` (may be empty)
// is asked under each hold before its chunk; when it says no, what was
// stored is returned. `last` (may be empty) runs with the users stored
// under the hold of the last chunk, or of the refusal when some were.
Result<Users> storeAssociated(Database& db, Random& random, const std::vector<User>& users,
                              const ChunkCheck& go_on = {},
                              const std::function<void(std::vector<User>&)>& last = {}) {
    std::vector<User> stored;
    for (std::size_t at = 0; at == 0 || at < users.size(); at += kUsersPerHold) {
        auto lock = db.AccountLock();
        if (go_on && !go_on()) {
            if (last && !stored.empty()) last(stored);
            break;
        }
        std::vector<User> chunk;
        for (std::size_t i = at; i < std::min(at + kUsersPerHold, users.size()); ++i) {
            auto current = db.Users().GetUserWithId(users[i].UserId);
            if (!current) {
                dpanic(current.error());
                return std::unexpected(current.error());
            }
            if (!*current || (*current)->id != users[i].id || (*current)->Status != kUserRegistered)
                continue;
            AssociateUser(random, **current);
            chunk.push_back(std::move(**current));
        }
        if (auto written = db.Users().UpdateUser(chunk); !written) {
            dpanic(written.error());
            return std::unexpected(written.error());
        }
        std::ranges::move(chunk, std::back_inserter(stored));
        if (last && at + kUsersPerHold >= users.size()) last(stored);
    }
    return Users{std::move(stored), 0};
}

}  // namespace

void AssociateUser(Random& random, User& user) {
    user.Status = kUserAssociated;
    user.OrbIdHash = Base64Encode(random.RandomEmail());
}

namespace {

// The registered user of each clientUserIdStr, in order, each once.
Result<std::vector<User>> registeredOf(Database& db, const std::vector<std::string>& ids) {
    std::vector<User> found;
    for (const std::string& id : ids) {
        // Every namesake is looked at: a retired one must not hide a registered one.
        auto users =
            db.Users().Find({.status = UserFilter::Status::kRegistered, .client_user_id_str = id});
        if (!users) {
            dpanic(users.error());
            return std::unexpected(users.error());
        }
        if (users->empty()) {
            dlog("No registerered user found with clientUserIdStr {}", id);
            continue;
        }
        if (!Chosen(found, users->front())) found.push_back(std::move(users->front()));
    }
    return found;
}

}  // namespace

Result<Users> AssociateUsers(Database& db, Random& random, const std::vector<std::string>& ids) {
    auto found = registeredOf(db, ids);
    if (!found) return std::unexpected(found.error());
    return storeAssociated(db, random, *found);
}

Result<Users> AssociateAllUsers(Database& db, Random& random) {
    auto registered = db.Users().Find({.status = UserFilter::Status::kRegistered});
    if (!registered) {
        dpanic(registered.error());
        return std::unexpected(registered.error());
    }
    return storeAssociated(db, random, *registered);
}

std::vector<std::string> ListSlice(const std::vector<User>& users, std::int64_t event_index,
                                   std::int64_t per_event) {
    auto n = static_cast<std::int64_t>(users.size());
    // The last event with users has the index (n - 1) / per_event.
    if (event_index < 0 || per_event < 1 || event_index > (n - 1) / per_event) return {};
    // The guard keeps this product at n - 1 or less. For n = 5 and per_event = 2, event 2 runs
    // from 4 to 4 + min(2, 1) = 5, and event 3 is already out of range.
    std::int64_t from = event_index * per_event;
    std::int64_t to = from + std::min(per_event, n - from);
    std::vector<std::string> ids;
    for (std::int64_t i = from; i < to; ++i)
        ids.push_back(users[static_cast<std::size_t>(i)].ClientUserIdStr);
    return ids;
}

Result<> associateUsersFromList(ServerContext& s, const UserConcurrentAction& action,
                                const ScheduleRun& run) {
    if (run.Stopped()) return {};
    Database& db = s.Store();
    auto ids = ListSlice(action.User_list, run.EventCount(), action.Users_per_event);
    auto found = registeredOf(db, ids);
    if (!found) {
        dlog("Associate users from list: {}", found.error());
        return std::unexpected(found.error());
    }
    auto associated = storeAssociated(
        db, s.GetRandom(), *found, [&run] { return !run.Stopped(); },
        [&s](std::vector<User>& users) { logUsers(s, kLogAssociateFromList, users); });
    if (!associated) {
        dlog("Associate users from list: {}", associated.error());
        return std::unexpected(associated.error());
    }
    return {};
}

Result<> associateRandomUsers(ServerContext& s, const UserConcurrentAction& action,
                              const ScheduleRun& run) {
    if (run.Stopped()) return {};
    Database& db = s.Store();
    auto registered = db.Users().Find({.status = UserFilter::Status::kRegistered});
    if (!registered) {
        dlog("Random associate users: {}", registered.error());
        return std::unexpected(registered.error());
    }
    auto associated = storeAssociated(
        db, s.GetRandom(),
        ChooseUsers(s.GetRandom(), std::move(*registered), action.Users_per_event),
        [&run] { return !run.Stopped(); },
        [&s](std::vector<User>& users) { logUsers(s, kLogAssociateRandom, users); });
    if (!associated) {
        dlog("Random associate users: {}", associated.error());
        return std::unexpected(associated.error());
    }
    return {};
}

}  // namespace kelvox::sim
