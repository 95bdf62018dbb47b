// Associating registered users, as when a person accepts the invitation:
// the user's status becomes "Associated" and its "orbIdHash" the Base64 of
// a fresh random e-mail address. Serves the association route (named users
// or all registered ones) and the events of the user association schedule.
//
// Called from request threads and the association schedule's task.
// Thread-safe; the users are written kUsersPerHold at a time, each chunk
// under one hold of the store's account lock in which its users are read
// again, so that other requests are served between the chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/scripting/configuration.h"
#include "simulator/scripting/schedule.h"
#include "simulator/scripting/server_context.h"
#include "simulator/store/database.h"

namespace kelvox::sim {

// Event-log entry types of scheduled associations.
inline constexpr std::string_view kLogAssociateFromList = "Associate users from list";
inline constexpr std::string_view kLogAssociateRandom = "Associate random users";

// Users associated per hold of the account lock.
inline constexpr std::size_t kUsersPerHold = 500;

// Marks a user associated, with a new orbIdHash.
void AssociateUser(Random& random, User& user);

// Associates the registered user of each clientUserIdStr, in order, and
// stores them; a clientUserIdStr without a registered user is skipped with
// the debug line "No registerered user found with clientUserIdStr %s", and
// one named twice is associated once, and one that is no longer registered
// when its chunk is stored is left out. A store error ends it; the chunks
// stored before stay.
Result<Users> AssociateUsers(Database& db, Random& random, const std::vector<std::string>& ids);

// Associates and stores every user with status "Registered".
Result<Users> AssociateAllUsers(Database& db, Random& random);

// The part of a list rule's users for event `event_index` (from 0):
// positions event_index × per_event up to per_event more, within the list.
std::vector<std::string> ListSlice(const std::vector<User>& users, std::int64_t event_index,
                                   std::int64_t per_event);

// Events of a "list" and of a "random" rule: associate the users of this
// event and log kLogAssociateFromList or kLogAssociateRandom with the
// sanitized `Users` (under the hold of the last chunk). A run stopped
// before the users are stored changes nothing; one stopped between chunks
// logs the chunks stored.
Result<> associateUsersFromList(ServerContext& s, const UserConcurrentAction& action,
                                const ScheduleRun& run);
Result<> associateRandomUsers(ServerContext& s, const UserConcurrentAction& action,
                              const ScheduleRun& run);

}  // namespace kelvox::sim
