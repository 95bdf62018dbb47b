// Putting the account back in step when the store is opened, after a
// process that ended in the middle of a change (killed, or ended by a
// fault). One change writes several documents, one at a time, in this
// order: a journal copy before its record, a user's license list before the
// license, new licenses before their asset. The license documents are
// therefore what is in force, and everything written before them follows:
//   - a user's license list holds exactly the licenses whose "userId" is the
//     user's (entries of other licenses are dropped; a missing one is added
//     as the license stands, without its holder);
//   - a journal copy equals its record (it is rewritten from the record, with
//     the time of the repair), and a journal copy without a record (an
//     insertion cut short) is deleted, unless some record cannot be read: the
//     copy may be the one readable form of that record, and stays;
//   - an asset's total is the number of licenses of its adamId, and an
//     adamId with licenses has an asset.
// OpenDatabase runs the repair only when the store's marks say the last
// process stopped with a change of the account under way (AccountLock marks
// every change); when all is in step it writes nothing.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "simulator/common/messages.h"
#include "simulator/store/database.h"
#include "simulator/store/documents.h"

namespace kelvox::sim {

namespace {

// A license as a user's list keeps it: as it stands, without its holder.
License listEntry(License license) {
    license.UserId = 0;
    license.ClientUserIdStr.clear();
    license.OrbIdHash.clear();
    license.Mod_timestamp = 0;
    return license;
}

// The journal copy as its record would be: the journal's own members cleared.
template <typename T>
bool sameAsRecord(T copy, const T& record) {
    copy.Mod_timestamp = 0;
    copy.Mod_id = record.Mod_id;
    copy.id = record.id;
    return copy == record;
}

// True when the user's list was changed to follow the licenses.
bool listFollowsLicenses(User& user, const std::vector<License>& held) {
    std::set<std::int64_t> wanted;
    for (const License& license : held) wanted.insert(license.LicenseId);
    std::set<std::int64_t> listed;
    for (const License& entry : user.Licenses) listed.insert(entry.LicenseId);
    if (listed == wanted && listed.size() == user.Licenses.size()) return false;
    std::vector<License> list;
    std::set<std::int64_t> kept;
    for (License& entry : user.Licenses)
        if (wanted.contains(entry.LicenseId) && kept.insert(entry.LicenseId).second)
            list.push_back(std::move(entry));
    for (const License& license : held)
        if (!kept.contains(license.LicenseId)) list.push_back(listEntry(license));
    user.Licenses = std::move(list);
    return true;
}

// The number of documents of a collection, readable or not.
std::int64_t storedDocuments(engine::Col& col) {
    std::int64_t n = 0;
    col.ForEachDoc([&](std::int64_t, std::string_view) { return ++n, true; });
    return n;
}

}  // namespace

template <typename T>
Result<> Database::followRecords(Collection journal, Collection of, std::vector<T>& records,
                                 const std::function<Result<>(std::vector<T>&)>& rewrite) {
    const auto journal_col = CollectionName(journal);
    auto copies = docs_->Select<T>(journal, Selection());
    if (!copies) return std::unexpected(copies.error());
    std::map<std::int64_t, const T*> by_id;
    for (const T& copy : *copies) by_id[copy.id] = &copy;
    std::vector<T> stale;
    for (T& record : records) {
        auto copy = by_id.find(record.Mod_id);
        if (copy == by_id.end()) continue;  // no journal document to rewrite
        if (!sameAsRecord(*copy->second, record)) stale.push_back(record);
        by_id.erase(copy);
    }
    if (!stale.empty()) {
        if (auto ok = rewrite(stale); !ok) return ok;
        dlog("Repaired {} journal copies of {}", stale.size(), journal_col);
    }
    auto col = docs_->Use(journal);
    auto records_col = docs_->Use(of);
    if (!col || !records_col)
        return Panic(fmt::format("Collection {} or its records do not exist", journal_col));
    if (by_id.empty()) return {};
    if (std::int64_t unreadable = storedDocuments(*records_col) - std::ssize(records);
        unreadable > 0) {
        dlog("Kept {} journal copies of {} without a readable record: {} records cannot be read",
             by_id.size(), journal_col, unreadable);
        return {};
    }
    for (const auto& [id, copy] : by_id)
        if (auto ok = col->Delete(id); !ok) return Panic(ok.error());
    dlog("Deleted {} journal copies of {} without a record", by_id.size(), journal_col);
    return {};
}

Result<> Database::RepairAccount() {
    auto lock = AccountLock();
    auto licenses = licenses_.Find({});
    if (!licenses) return std::unexpected(licenses.error());
    auto users = users_.Find({});
    if (!users) return std::unexpected(users.error());

    std::map<std::int64_t, std::vector<License>> held;  // by userId
    std::map<std::int64_t, std::vector<const License*>> of_adam_id;
    for (const License& license : *licenses) {
        if (license.UserId != 0) held[license.UserId].push_back(license);
        of_adam_id[license.AdamId].push_back(&license);
    }
    std::vector<User> changed;
    for (User& user : *users)
        if (listFollowsLicenses(user, held[user.UserId])) changed.push_back(user);
    if (!changed.empty()) {
        if (auto ok = users_.UpdateUser(changed); !ok) return ok;
        dlog("Repaired the license lists of {} users", changed.size());
        for (User& user : *users)
            for (const User& done : changed)
                if (done.id == user.id) user = done;
    }

    if (auto ok =
            followRecords<User>(Collection::kUserChanges, Collection::kUsers, *users,
                                [this](std::vector<User>& u) { return users_.UpdateUser(u); });
        !ok)
        return ok;
    if (auto ok = followRecords<License>(
            Collection::kLicenseChanges, Collection::kLicenses, *licenses,
            [this](std::vector<License>& l) { return licenses_.UpdateZOLLicenses(l); });
        !ok)
        return ok;
    return assetsFollowLicenses(of_adam_id);
}

Result<> Database::assetsFollowLicenses(
    const std::map<std::int64_t, std::vector<const License*>>& of_adam_id) {
    auto assets = assets_.All();
    if (!assets) return std::unexpected(assets.error());
    std::set<std::int64_t> seen;
    for (Asset& asset : *assets) {
        std::int64_t adam_id = std::atoll(asset.AdamId.c_str());
        seen.insert(adam_id);
        auto found = of_adam_id.find(adam_id);
        std::int64_t count =
            found == of_adam_id.end() ? 0 : static_cast<std::int64_t>(found->second.size());
        if (count == 0 || asset.TotalCount == count) continue;
        dlog("Repaired the total of asset {}: {} -> {}", asset.AdamId, asset.TotalCount, count);
        asset.TotalCount = count;
        if (auto ok = assets_.Update(asset); !ok) return ok;
    }
    for (const auto& [adam_id, licenses] : of_adam_id) {
        if (seen.contains(adam_id)) continue;
        dlog("Made the missing asset of adamId {}", adam_id);
        if (auto ok = assets_.UpdateAssetsForLicense(*licenses.front(),
                                                     static_cast<std::int64_t>(licenses.size()));
            !ok)
            return ok;
    }
    return {};
}

}  // namespace kelvox::sim
