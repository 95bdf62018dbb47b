#include "simulator/scripting/user.h"

#include <algorithm>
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

Result<Users> storeAssociated(Database& db, Random& random, std::vector<User> users) {
    for (User& user : users) AssociateUser(random, user);
    if (auto stored = db.Users().UpdateUser(users); !stored) {
        dpanic(stored.error());
        return std::unexpected(stored.error());
    }
    return Users{std::move(users), 0};
}

}  // namespace

void AssociateUser(Random& random, User& user) {
    user.Status = kUserAssociated;
    user.OrbIdHash = Base64Encode(random.RandomEmail());
}

Result<Users> AssociateUsers(Database& db, Random& random, const std::vector<std::string>& ids) {
    auto lock = db.AccountLock();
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
    return storeAssociated(db, random, std::move(found));
}

Result<Users> AssociateAllUsers(Database& db, Random& random) {
    auto lock = db.AccountLock();
    auto registered = db.Users().Find({.status = UserFilter::Status::kRegistered});
    if (!registered) {
        dpanic(registered.error());
        return std::unexpected(registered.error());
    }
    return storeAssociated(db, random, std::move(*registered));
}

std::vector<std::string> ListSlice(const std::vector<User>& users, std::int64_t event_index,
                                   std::int64_t per_event) {
    auto n = static_cast<std::int64_t>(users.size());
    // The last event with users has the index (n - 1) / per_event.
    if (event_index < 0 || per_event < 1 || event_index > (n - 1) / per_event) return {};
    std::int64_t from = event_index * per_event;
    std::int64_t to = from + std::min(per_event, n - from);
    std::vector<std::string> ids;
    for (std::int64_t i = from; i < to; ++i)
        ids.push_back(users[static_cast<std::size_t>(i)].ClientUserIdStr);
    return ids;
}

Result<> associateUsersFromList(ServerContext& s, const UserConcurrentAction& action,
                                const ScheduleRun& run) {
    Database& db = s.Store();
    auto lock = db.AccountLock();
    if (run.Stopped()) return {};
    auto ids = ListSlice(action.User_list, run.EventCount(), action.Users_per_event);
    std::vector<User> users;
    if (!ids.empty()) {
        auto associated = AssociateUsers(db, s.GetRandom(), ids);
        if (!associated) {
            dlog("Associate users from list: {}", associated.error());
            return std::unexpected(associated.error());
        }
        users = std::move(associated->Users);
    }
    logUsers(s, kLogAssociateFromList, std::move(users));
    return {};
}

Result<> associateRandomUsers(ServerContext& s, const UserConcurrentAction& action,
                              const ScheduleRun& run) {
    Database& db = s.Store();
    auto lock = db.AccountLock();
    if (run.Stopped()) return {};
    auto registered = db.Users().Find({.status = UserFilter::Status::kRegistered});
    if (!registered) {
        dlog("Random associate users: {}", registered.error());
        return std::unexpected(registered.error());
    }
    auto associated =
        storeAssociated(db, s.GetRandom(),
                        ChooseUsers(s.GetRandom(), std::move(*registered), action.Users_per_event));
    if (!associated) {
        dlog("Random associate users: {}", associated.error());
        return std::unexpected(associated.error());
    }
    logUsers(s, kLogAssociateRandom, std::move(associated->Users));
    return {};
}

}  // namespace kelvox::sim
