// The users of the account and their change journal.
//
// Reached through Database::Users() by the user endpoints, the association
// schedules and the administrative handlers. Thread-safe; writes hold the
// account lock (see database.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/store/journaled.h"
#include "simulator/store/records.h"

namespace kelvox::sim {

// Which users a listing or a search selects.
struct UserFilter {
    enum class Status { kAny, kNotRetired, kRegistered };
    Status status = Status::kAny;
    // Only users with this clientUserIdStr (every namesake).
    std::optional<std::string> client_user_id_str;
};

class UserStore {
public:
    explicit UserStore(Documents& docs);

    Result<std::optional<User>> GetUserWithId(std::int64_t id);
    // The user with this clientUserIdStr: of namesakes, the one not retired
    // of lowest document number, else the retired one of lowest number.
    Result<std::optional<User>> GetUserWithClientIdStr(const std::string& clientUserIdStr);
    Result<std::vector<User>> Find(const UserFilter& filter);
    // Stores each user with a unique userId; the records get their ids.
    Result<> AddUser(std::vector<User>& users);
    Result<> UpdateUser(std::vector<User>& users);
    // Every operation that takes licenses away from a user calls this: the
    // user's Licenses list loses each entry whose licenseId is one of
    // `license_ids` (the others keep their order) and the user is stored.
    Result<> RemoveLicensesFromUser(User& user, const std::vector<std::int64_t>& license_ids);
    // Journal copies changed within [start, end] seconds, both included.
    Result<std::vector<User>> ChangedBetween(std::int64_t start, std::int64_t end);

    // What the listings page through, in listing order (ascending change
    // time, then document number), remembered while the collection read is
    // not written (listing_memo.h): the document numbers of Find, and the
    // journal document numbers of ChangedBetween.
    Result<ListingOrder> FullListing(const UserFilter& filter);
    Result<ListingOrder> ChangedListing(std::int64_t start, std::int64_t end);
    // The users, or the journal copies, of these document numbers in the
    // same order; one that cannot be read or converted is reported and left
    // out.
    Result<std::vector<User>> WithDocumentIds(std::span<const std::int64_t> ids);
    Result<std::vector<User>> JournalCopies(std::span<const std::int64_t> ids);

private:
    Documents& docs_;
    Journaled<User> journaled_;
};

}  // namespace kelvox::sim
