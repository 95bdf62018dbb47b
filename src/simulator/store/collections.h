// The store's collections: their names in the database directory and the
// index paths each is created with.
//
// Included by the store's units and by tests that look at the files.
// Constants only; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvox::sim {

enum class Collection {
    kStoken,
    kEventLog,
    kClientConfig,
    kUsers,
    kUserChanges,
    kLicenses,
    kLicenseChanges,
    kAssets,
};

// Every collection, in the order a wipe empties them.
inline constexpr Collection kAllCollections[] = {
    Collection::kStoken,         Collection::kEventLog,    Collection::kClientConfig,
    Collection::kUsers,          Collection::kUserChanges, Collection::kLicenses,
    Collection::kLicenseChanges, Collection::kAssets,
};

// The collections an account change writes (users, licenses, their
// journals, assets).
inline constexpr Collection kAccountCollections[] = {
    Collection::kUsers,          Collection::kUserChanges, Collection::kLicenses,
    Collection::kLicenseChanges, Collection::kAssets,
};

// The collection's name in the database directory ("users", "license_changes", ...).
std::string_view CollectionName(Collection collection);

// Collection name → its index paths (one segment each).
extern const std::map<std::string, std::vector<std::string>> DB_COLLECTIONS;

}  // namespace kelvox::sim
