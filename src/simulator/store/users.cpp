// Users and the user change journal.
#include "simulator/store/database.h"

#include "simulator/store/store_internal.h"

namespace kelvox::sim {

using namespace store_detail;

Result<std::vector<User>> Database::getUsersForQuery(const std::string& col_name,
                                                     const json::Value& query) {
    return recordsForQuery<User>(col_name, query);
}

// Searches the "userId" member, which is not the document id kept in User::id.
Result<std::optional<User>> Database::GetUserWithId(std::int64_t id) {
    return lastRecord(recordsWith<User>("users", "userId", json::Value(id), 1));
}

// Asks for one match whatever its status, so among namesakes it may give a retired one;
// GetRegisteredUsersWithClientIdStr filters by status.
Result<std::optional<User>> Database::GetUserWithClientIdStr(const std::string& clientUserIdStr) {
    return lastRecord(recordsWith<User>("users", "clientUserIdStr", json::Value(clientUserIdStr), 1));
}

// Looks only at the ids found and converts nothing, so a user whose document cannot be converted
// still counts as existing.
Result<bool> Database::UserExists(const User& user) {
    auto ids = queryDB("users", "userId", json::Value(user.UserId), 1);
    if (!ids) return std::unexpected(ids.error());
    return !ids->empty();
}

// Fills in each user in place: UserId if the given one was taken, then Mod_id and id. An error
// ends the loop, and the users before it stay stored.
Result<> Database::AddUser(std::vector<User>& users) {
    // Held from the test for a free userId to the insert, so no other holder of the lock can take
    // the number in between.
    auto lock = AccountLock();
    for (auto& user : users) {
        // Each user is stored before the next is tested, so a userId repeated within the same
        // batch is found as well.
        for (int draw = 0; draw < kUniqueIdDraws; ++draw) {
            auto exists = UserExists(user);
            if (!exists) return std::unexpected(exists.error());
            if (!*exists) break;
            user.UserId = RandomNumber();
        }
        // Only the journal copy carries the time. It goes in first, so a stop before the second
        // insert leaves a copy without a record, which RepairAccount deletes.
        user.Mod_timestamp = Now();
        auto journal_id = insertDocument("user_changes", user);
        if (!journal_id) return Panic(journal_id.error());
        // The record's link to its journal copy, which UpdateUser needs.
        user.Mod_id = *journal_id;
        user.Mod_timestamp = 0;
        auto id = insertDocument("users", user);
        if (!id) return std::unexpected(id.error());
        user.id = *id;
    }
    return {};
}

// Needs users as read from "users" or filled in by AddUser. One from GetModifiedUsers has the
// journal document's id in its id member and would address the wrong document.
Result<> Database::UpdateUser(std::vector<User>& users) {
    // RepairAccount calls this with the lock already held, so the same thread must be able to take
    // it again.
    auto lock = AccountLock();
    for (auto& user : users) {
        user.Mod_timestamp = Now();
        if (auto ok = updateDocument("user_changes", user.Mod_id, user); !ok)
            return Panic(ok.error());
        user.Mod_timestamp = 0;
        if (auto ok = updateDocument("users", user.id, user); !ok) return ok;
    }
    return {};
}

Result<std::vector<User>> Database::GetAllUsers(int include_retired) {
    if (include_retired != 0) return getUsersForQuery("users", json::Value("all"));
    // A plain array rather than Intersect: a user has one status, so both conditions could never
    // hold together.
    return getUsersForQuery("users", json::Array{Eq("status", json::Value(std::string(kUserAssociated))),
                                                 Eq("status", json::Value(std::string(kUserRegistered)))});
}

Result<std::vector<User>> Database::GetAllRegisteredUsers() {
    return recordsWith<User>("users", "status", json::Value(std::string(kUserRegistered)), 0);
}

Result<std::optional<User>> Database::GetRegisteredUsersWithClientIdStr(
    const std::string& clientUserIdStr) {
    // Every namesake is looked at: a retired one must not hide a registered one.
    auto users = getUsersForQuery(
        "users", Intersect({Eq("clientUserIdStr", json::Value(clientUserIdStr)),
                            Eq("status", json::Value(std::string(kUserRegistered)))}));
    if (!users) return std::unexpected(users.error());
    if (users->empty()) return std::optional<User>();
    return std::optional<User>(std::move(users->front()));
}

Result<std::vector<User>> Database::GetAllUsersWithClientIdStr(const std::string& clientUserIdStr) {
    return recordsWith<User>("users", "clientUserIdStr", json::Value(clientUserIdStr), 0);
}

// Searches the journal because stored users have their timestamp set to 0. UpdateUser rewrites a
// user's copy in place, so two changes leave one entry with the later time.
Result<std::vector<User>> Database::GetModifiedUsers(std::int64_t start_timestamp,
                                                     std::int64_t end_timestamp) {
    return getUsersForQuery("user_changes",
                            IntRange("mod_timestamp", start_timestamp, end_timestamp));
}

}  // namespace kelvox::sim
