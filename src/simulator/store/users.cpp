#include "simulator/store/users.h"

#include <algorithm>

namespace kelvox::sim {

UserStore::UserStore(Documents& docs)
    : docs_(docs),
      journaled_(docs, Collection::kUsers, Collection::kUserChanges, {"userId", &User::UserId}) {}

Result<std::optional<User>> UserStore::GetUserWithId(std::int64_t id) {
    return docs_.One<User>(Collection::kUsers, "userId", json::Value(id));
}

Result<std::optional<User>> UserStore::GetUserWithClientIdStr(const std::string& clientUserIdStr) {
    // Every namesake is read (not the index's first candidate), so that a
    // retired one never hides the user in force.
    auto users = Find({.client_user_id_str = clientUserIdStr});
    if (!users) return std::unexpected(users.error());
    if (users->empty()) return std::optional<User>();
    std::ranges::sort(*users, {}, &User::id);
    auto in_force =
        std::ranges::find_if(*users, [](const User& user) { return user.Status != kUserRetired; });
    return std::optional<User>(std::move(in_force != users->end() ? *in_force : users->front()));
}

Result<std::vector<User>> UserStore::Find(const UserFilter& filter) {
    using Status = UserFilter::Status;
    auto status = [](std::string_view s) { return json::Value(std::string(s)); };
    Selection selection;
    if (filter.client_user_id_str)
        selection.Equal("clientUserIdStr", json::Value(*filter.client_user_id_str));
    if (filter.status == Status::kRegistered) selection.Equal("status", status(kUserRegistered));
    if (filter.status == Status::kNotRetired)
        selection.Where(json::Array{query::Eq("status", status(kUserAssociated)),
                                    query::Eq("status", status(kUserRegistered))});
    return docs_.Select<User>(Collection::kUsers, selection);
}

Result<> UserStore::AddUser(std::vector<User>& users) {
    return journaled_.Insert(users);
}

Result<> UserStore::UpdateUser(std::vector<User>& users) {
    return journaled_.Update(users);
}

Result<> UserStore::RemoveLicensesFromUser(User& user,
                                           const std::vector<std::int64_t>& license_ids) {
    std::erase_if(user.Licenses, [&](const License& entry) {
        return std::ranges::find(license_ids, entry.LicenseId) != license_ids.end();
    });
    std::vector<User> users{std::move(user)};
    auto stored = UpdateUser(users);
    user = std::move(users.front());
    return stored;
}

Result<std::vector<User>> UserStore::ChangedBetween(std::int64_t start, std::int64_t end) {
    return journaled_.Changes(query::IntRange("mod_timestamp", start, end));
}

Result<ListingOrder> UserStore::FullListing(const UserFilter& filter) {
    const auto& name = filter.client_user_id_str;
    const std::string key =
        fmt::format("status={}/clientUserIdStr={}", static_cast<int>(filter.status),
                    name ? fmt::format("{}:{}", name->size(), *name) : "none");
    return docs_.Remembered(Collection::kUsers, key,
                            [&] { return InListingOrder(Find(filter), &SortUsers); });
}

Result<ListingOrder> UserStore::ChangedListing(std::int64_t start, std::int64_t end) {
    return docs_.Remembered(Collection::kUserChanges, fmt::format("{}-{}", start, end),
                            [&] { return InListingOrder(ChangedBetween(start, end), &SortUsers); });
}

Result<std::vector<User>> UserStore::WithDocumentIds(std::span<const std::int64_t> ids) {
    return docs_.Read<User>(Collection::kUsers, ids);
}

Result<std::vector<User>> UserStore::JournalCopies(std::span<const std::int64_t> ids) {
    return docs_.Read<User>(Collection::kUserChanges, ids);
}

}  // namespace kelvox::sim
