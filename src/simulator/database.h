// The record store: users, licenses, assets, their change journals, the
// service token keys, client configurations and the event log, kept in the
// embedded document database.
//
// One Database exists per running simulator (owned by the Server); the API
// operations, the administrative handlers and the schedules call it from any
// thread. Each single document operation is atomic in the engine. Sequences
// that read, check and write back (unique ids, asset totals, and the API
// operations that give licenses to users) are serialised by the account
// lock: the store takes it inside its own sequences, and callers that read a
// record and write it back hold AccountLock() across the whole sequence.
// The lock is recursive, so a caller holding it may call any store operation.
//
// Records convert to and from their JSON form, which is at the same time the
// stored document, the wire form of API replies and the form in
// configuration files. The hidden document number `id` is never part of it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/db/db.h"
#include "json/binding.h"
#include "json/value.h"

namespace kelvox::sim {

struct LogEntry;
struct TokenKeys;

template <typename T = void>
using Result = std::expected<T, std::string>;

// A license of an app or book. Free when UserId is 0 and SerialNumber is
// empty; assigned to a user when UserId is set, to a device when
// SerialNumber is set.
struct License {
    std::int64_t LicenseId = 0;
    std::int64_t AdamId = 0;
    std::int64_t ProductTypeId = 0;
    std::string PricingParam;
    std::string ProductTypeName;
    bool IsIrrevocable = false;
    std::string SerialNumber;
    std::int64_t UserId = 0;
    std::string ClientUserIdStr;
    std::string OrbIdHash;
    bool DeviceAssignable = false;
    std::int64_t Mod_timestamp = 0;  // seconds since 1970, written as text
    std::int64_t Mod_id = 0;         // journal document number, written as text
    std::int64_t id = 0;             // hidden document number

    bool operator==(const License&) const = default;

    // The keys before "deviceAssignable", and those after it.
    static constexpr auto kLeadingFields = std::make_tuple(
        json::Field("licenseId", &License::LicenseId, json::kOmitEmpty),
        json::Field("adamId", &License::AdamId, json::kOmitEmpty),
        json::Field("productTypeId", &License::ProductTypeId, json::kOmitEmpty),
        json::Field("pricingParam", &License::PricingParam, json::kOmitEmpty),
        json::Field("productTypeName", &License::ProductTypeName, json::kOmitEmpty),
        json::Field("isIrrevocable", &License::IsIrrevocable),
        json::Field("serialNumber", &License::SerialNumber, json::kOmitEmpty),
        json::Field("userId", &License::UserId, json::kOmitEmpty),
        json::Field("clientUserIdStr", &License::ClientUserIdStr, json::kOmitEmpty),
        json::Field("orbIdHash", &License::OrbIdHash, json::kOmitEmpty));
    static constexpr auto kTrailingFields = std::make_tuple(
        json::Field("mod_timestamp", &License::Mod_timestamp, json::kOmitEmpty | json::kNumberText),
        json::Field("mod_id", &License::Mod_id, json::kOmitEmpty | json::kNumberText));
    static constexpr auto kJsonFields = std::tuple_cat(
        kLeadingFields,
        std::make_tuple(json::Field("deviceAssignable", &License::DeviceAssignable)),
        kTrailingFields);
};

// A user registered by a client. Status is "Registered", "Associated",
// "Retired" or "Deleted".
struct User {
    std::int64_t UserId = 0;
    std::string Email;
    std::string Status;
    std::string InviteURL;
    std::string InviteCode;
    std::string ClientUserIdStr;
    std::string OrbIdHash;
    std::vector<License> Licenses;
    std::string ManagedBraskIdStr;
    std::int64_t Mod_timestamp = 0;
    std::int64_t Mod_id = 0;
    std::int64_t id = 0;

    bool operator==(const User&) const = default;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("userId", &User::UserId, json::kOmitEmpty),
        json::Field("email", &User::Email, json::kOmitEmpty),
        json::Field("status", &User::Status, json::kOmitEmpty),
        json::Field("inviteUrl", &User::InviteURL, json::kOmitEmpty),
        json::Field("inviteCode", &User::InviteCode, json::kOmitEmpty),
        json::Field("clientUserIdStr", &User::ClientUserIdStr, json::kOmitEmpty),
        json::Field("orbIdHash", &User::OrbIdHash, json::kOmitEmpty),
        json::Field("licenses", &User::Licenses, json::kOmitEmpty),
        json::Field("managedBraskIDStr", &User::ManagedBraskIdStr, json::kOmitEmpty),
        json::Field("mod_timestamp", &User::Mod_timestamp, json::kOmitEmpty | json::kNumberText),
        json::Field("mod_id", &User::Mod_id, json::kOmitEmpty | json::kNumberText));
};

// One asset per adamId: the fields of a license (whose own
// "deviceAssignable" is neither written nor read), the counts, the asset's
// "deviceAssignable" and the adamId as decimal text. The license's numeric
// AdamId ("adamId") and the asset's text AdamId ("adamIdStr") are distinct.
struct Asset : License {
    std::int64_t AssignedCount = 0;
    std::int64_t AvailableCount = 0;
    std::int64_t TotalCount = 0;
    bool DeviceAssignable = false;
    std::int64_t id = 0;
    std::string AdamId;  // "adamIdStr"

    bool operator==(const Asset&) const = default;

    static constexpr auto kLicenseFields =
        std::tuple_cat(License::kLeadingFields, License::kTrailingFields);
    static constexpr auto kJsonFields = std::tuple_cat(
        kLicenseFields,
        std::make_tuple(json::Field("assignedCount", &Asset::AssignedCount),
                        json::Field("availableCount", &Asset::AvailableCount),
                        json::Field("totalCount", &Asset::TotalCount),
                        json::Field("deviceAssignable", &Asset::DeviceAssignable),
                        json::Field("adamIdStr", &Asset::AdamId, json::kOmitEmpty)));
};

// An asset in a listing without counts: the asset's counts are neither
// written nor read; these three are written only when not 0.
struct Countless_Asset : Asset {
    std::int64_t AssignedCount = 0;
    std::int64_t AvailableCount = 0;
    std::int64_t TotalCount = 0;

    bool operator==(const Countless_Asset&) const = default;
    static constexpr auto kJsonFields = std::tuple_cat(
        Asset::kLicenseFields,
        std::make_tuple(
            json::Field("deviceAssignable", &Asset::DeviceAssignable),
            json::Field("adamIdStr", &Asset::AdamId, json::kOmitEmpty),
            json::Field("assignedCount", &Countless_Asset::AssignedCount, json::kOmitEmpty),
            json::Field("availableCount", &Countless_Asset::AvailableCount, json::kOmitEmpty),
            json::Field("totalCount", &Countless_Asset::TotalCount, json::kOmitEmpty)));
};

// List records of event-log entries, dumps and listings.
struct Licenses {
    std::vector<License> Licenses;
    std::int64_t Count = 0;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("licenses", &Licenses::Licenses, json::kOmitEmpty),
                        json::Field("count", &Licenses::Count, json::kOmitEmpty));
};

struct Users {
    std::vector<User> Users;
    std::int64_t Count = 0;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("users", &Users::Users, json::kOmitEmpty),
                        json::Field("count", &Users::Count, json::kOmitEmpty));
};

// A client configuration record; one per service token.
struct ClientConfig {
    std::string ClientContext;
    std::string Token;  // "sToken"
    bool Verbose = false;
    std::int64_t id = 0;

    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("clientContext", &ClientConfig::ClientContext),
                        json::Field("sToken", &ClientConfig::Token),
                        json::Field("verbose", &ClientConfig::Verbose, json::kOmitEmpty));
};

// Orders by ascending Mod_timestamp, ties by ascending id.
void SortLicenses(std::vector<License>& licenses);
void SortUsers(std::vector<User>& users);

// Collection name → its index paths (one segment each).
extern const std::map<std::string, std::vector<std::string>> DB_COLLECTIONS;

namespace detail {
Result<json::Value> RoundTrip(const json::Value& encoded);
// The compact JSON text of an object after its numbers were repaired.
Result<std::string> RepairedText(json::Value object);
}  // namespace detail

// The document form of a record: its JSON form decoded again as an untyped
// object (every number a 64-bit float, members in key order).
template <typename T>
Result<json::Value> ConvertTypeToMap(const T& record) {
    return detail::RoundTrip(json::ToValue(record));
}

// Fills a record from a document read back from the store; the hidden id is
// left alone.
template <typename T>
Result<> ConvertMapToType(const json::Value& object, T& target) {
    auto text = detail::RepairedText(object);
    if (!text) return std::unexpected(text.error());
    auto value = json::Parse(*text, {.keep_number_text = true});
    if (!value) return std::unexpected(value.error());
    return json::FromValue(*value, target);
}
Result<> ConvertUserMapToType(const json::Value& object, User& user);
Result<> ConvertLicenseMapToType(const json::Value& object, License& license);
// Fills an event-log entry from its stored document: numbers that are object
// members lose their fractions, and the info keeps every number as its exact
// decimal text.
Result<> ConvertLogMapToType(const json::Value& document, LogEntry& entry);

class Database;
// Opens (or creates) the database directory, takes its exclusive lock and
// creates every missing collection of DB_COLLECTIONS with its indexes.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);

class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The engine database: Sync, Close, Create, Use, AllCols and the
    // maintenance operations are called on it directly.
    engine::DB& Engine() { return *db_; }
    Result<> Sync() { return db_->Sync(); }

    // Serialises account mutations (see the top of this file).
    std::unique_lock<std::recursive_mutex> AccountLock();
    // Replaces the clock of change times (seconds since 1970); for tests.
    void SetClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

    Result<> initialize();
    Result<> CreateCol(const std::string& col_name, const std::vector<std::string>& pks);
    // Deletes every document of every collection; collections and indexes stay.
    void Wipe();
    // Deletes every document of one collection; the number of deletions tried.
    std::int64_t DeleteAllInCol(const std::string& col_name);
    Result<engine::IdSet> Eval(engine::Col& col, const json::Value& query);
    // Equality lookup on one index path; limit 0 or less means none.
    Result<engine::IdSet> queryDB(const std::string& db_col, const std::string& query_col,
                                  const json::Value& value, std::int64_t limit);

    // Users and the user change journal.
    Result<std::optional<User>> GetUserWithId(std::int64_t id);
    Result<std::optional<User>> GetUserWithClientIdStr(const std::string& clientUserIdStr);
    Result<bool> UserExists(const User& user);
    // Stores each user with a unique userId; the records get their ids.
    Result<> AddUser(std::vector<User>& users);
    Result<> UpdateUser(std::vector<User>& users);
    Result<std::vector<User>> GetAllUsers(int include_retired);
    Result<std::vector<User>> GetAllRegisteredUsers();
    Result<std::optional<User>> GetRegisteredUsersWithClientIdStr(
        const std::string& clientUserIdStr);
    Result<std::vector<User>> GetAllUsersWithClientIdStr(const std::string& clientUserIdStr);
    // Journal copies changed within [start, end] seconds, both included.
    Result<std::vector<User>> GetModifiedUsers(std::int64_t start_timestamp,
                                               std::int64_t end_timestamp);
    Result<std::vector<User>> getUsersForQuery(const std::string& col_name,
                                               const json::Value& query);

    // Licenses and the license change journal.
    Result<std::vector<License>> ProcessLicensesQuery(const engine::IdSet& queryResult,
                                                      const std::string& table);
    Result<std::vector<License>> getLicensesForQuery(const std::string& col_name,
                                                     const std::string& in_field_name,
                                                     const json::Value& equals);
    Result<std::vector<License>> GetAllZOLLicensesWithAdamId(std::int64_t id,
                                                             const std::string& pricing_param);
    // Licenses of the adamId and pricing held by neither a user nor a device.
    Result<std::vector<License>> GetAllFreeZOLLicensesWithAdamId(
        std::int64_t id, const std::string& pricing_param);
    Result<std::vector<License>> GetAllZOLLicensesWithUserId(std::int64_t id);
    Result<std::vector<License>> GetAllLicensesAssignedToUser(const User& user);
    Result<std::vector<License>> GetAllZOLLicensesWithSerial(const std::string& serial);
    Result<std::vector<License>> GetLicensesWithAdamIdAssignedToUser(std::int64_t adam_id,
                                                                    const User& user);
    Result<std::vector<License>> GetLicensesWithAdamIdAssignedToDevice(std::int64_t adam_id,
                                                                      const std::string& serial);
    Result<std::vector<License>> GetAllLicenses(const std::string& pricing_param);
    Result<std::optional<License>> GetZOLLicenseWithId(std::int64_t id);
    Result<bool> LicenseExists(const License& license);
    // Licenses of the adamId held by a user, a device or both, each once.
    Result<std::int64_t> GetUsedLicensesCountForAdamId(std::int64_t adam_id);
    Result<std::vector<License>> GetModifiedLicenses(std::int64_t start_timestamp,
                                                     std::int64_t end_timestamp,
                                                     std::int64_t adam_id,
                                                     const std::string& pricing_param);
    // Stores new licenses with unique licenseIds; the records get their
    // final LicenseId, Mod_id and id. Licenses stored before a failure stay.
    Result<> InsertLicenses(std::vector<License>& licenses);
    // Writes licenses read from the store back, with their journal documents.
    Result<> UpdateZOLLicenses(std::vector<License>& licenses);

    // Assets.
    Result<std::vector<Asset>> GetAllAssets();
    Result<std::optional<Asset>> GetAssetWithAdamId(std::int64_t adam_id);
    Result<> InsertAsset(Asset& asset);
    Result<> UpdateAsset(std::vector<Asset>& assets);
    // After a batch of `count` new licenses of one adamId: raises the asset's
    // total, or makes the asset from the batch's first license.
    Result<> UpdateAssetsForLicense(const License& license, std::int64_t count);

    // Service token keys, client configurations, event log.
    Result<> SetSToken(const TokenKeys& token);
    Result<> SetClientConfig(ClientConfig& context);
    void DeleteClientConfig(const ClientConfig& context);
    Result<std::optional<ClientConfig>> GetClientConfig(const std::string& stoken);
    // Stores an entry; one whose compact form exceeds 5,242,880 bytes is
    // skipped with a debug line and counts as stored.
    Result<> InsertLogEntry(const LogEntry& entry);
    // Every stored entry, in no particular order.
    Result<std::vector<LogEntry>> FetchAllLogs();

private:
    friend Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path);
    Database(std::unique_ptr<engine::DB> db, int lock_fd);

    std::int64_t Now() const;
    template <typename T>
    Result<std::vector<T>> readRecords(const std::string& col_name, const engine::IdSet& ids);
    template <typename T>
    Result<std::vector<T>> recordsForQuery(const std::string& col_name, const json::Value& query);
    template <typename T>
    static Result<std::optional<T>> lastRecord(Result<std::vector<T>> records);
    template <typename T>
    Result<std::int64_t> insertDocument(const std::string& col_name, const T& record);
    template <typename T>
    Result<> updateDocument(const std::string& col_name, std::int64_t id, const T& record);
    Result<std::vector<User>> usersWith(const std::string& path, json::Value value,
                                        std::int64_t limit);

    std::unique_ptr<engine::DB> db_;
    int lock_fd_ = -1;  // holds the directory's exclusive lock
    std::recursive_mutex account_mu_;
    std::function<std::int64_t()> clock_;
};

}  // namespace kelvox::sim
