/*
 * Stores the simulator's records as JSON documents and turns them back into typed records. A read
 * builds a JSON query with the small helpers below, Eval turns it into a set of document numbers,
 * and readRecords loads those documents and stamps each record with its number. A write goes the
 * other way, through ConvertTypeToMap into the engine. Users and licenses are written twice, first
 * to a change journal with the time of the change, then to the main collection without it, and
 * Mod_id joins the two. OpenDatabase has to come first, since it locks the directory and creates
 * the collections that the other methods look up by name.
 */
#include "simulator/database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "engine/db/query.h"
#include "json/json.h"
#include "simulator/log.h"
#include "simulator/token.h"
#include "simulator/utilities.h"

namespace kelvox::sim {

// Each path listed here gets an index of its own. A path added later reaches new databases only,
// because initialize skips collections that already exist. A new collection also needs an entry in
// kWipeOrder, or Wipe leaves it filled.
const std::map<std::string, std::vector<std::string>> DB_COLLECTIONS = {
    {"stoken", {"token"}},
    {"event_log", {"date"}},
    {"client_config", {"sToken"}},
    {"users", {"userId", "status", "clientUserIdStr"}},
    {"user_changes", {"mod_timestamp"}},
    {"licenses", {"adamId", "licenseId", "userId", "pricingParam", "serialNumber"}},
    {"license_changes", {"mod_timestamp", "adamId", "pricingParam"}},
    {"assets", {"adamIdStr"}},
};

namespace {

// Upper limit of replacement numbers drawn for one record whose id is already taken.
constexpr int kUniqueIdDraws = 5;
// 5 * 1024 * 1024 bytes. The limit is inclusive: an entry of exactly this size is still stored.
constexpr std::int64_t kMaxLogDocumentBytes = 5242880;

// Collections emptied by Wipe, in this order.
const std::vector<std::string> kWipeOrder = {"stoken",       "event_log", "client_config",
                                             "users",        "user_changes", "licenses",
                                             "license_changes", "assets"};

// Eq("userId", 7, 1) gives {"in": ["userId"], "eq": 7, "limit": 1}. A limit below 1 leaves the key
// out, which means no limit.
json::Value Eq(const std::string& path, json::Value value, std::int64_t limit = 0) {
    json::Object q;
    q.set("in", json::Array{json::Value(path)});
    q.set("eq", std::move(value));
    if (limit >= 1) q.set("limit", json::Value(limit));
    return q;
}

// Matches documents in which the path is present. This can tell held licenses from free ones
// because userId and serialNumber are left out of the JSON form when they are 0 or empty.
json::Value Has(const std::string& path) {
    json::Object q;
    q.set("has", json::Array{json::Value(path)});
    return q;
}

// The result holds the documents that match all of the given queries. A plain JSON array of
// queries, without this wrapper, is their union.
json::Value Intersect(json::Array queries) {
    json::Object q;
    q.set("n", std::move(queries));
    return q;
}

// Used with the full set first and the set to take away second.
json::Value Complement(json::Array queries) {
    json::Object q;
    q.set("c", std::move(queries));
    return q;
}

// Both ends belong to the range, so from 100 to 200 matches 100 and 200 as well.
json::Value IntRange(const std::string& path, std::int64_t from, std::int64_t to) {
    json::Object q;
    q.set("in", json::Array{json::Value(path)});
    q.set("int-from", json::Value(from));
    q.set("int-to", json::Value(to));
    return q;
}

// Reports an error with dpanic and hands it on.
std::unexpected<std::string> Panic(std::string error) {
    dpanic(error);
    return std::unexpected(std::move(error));
}

// Records as (time, id): (100, 5), (100, 2), (90, 9) come out as 9, 2, 5. Records read from the
// main collections carry time 0, so for them the order is by id alone.
template <typename T>
bool ByModTimestampThenId(const T& a, const T& b) {
    if (a.Mod_timestamp != b.Mod_timestamp) return a.Mod_timestamp < b.Mod_timestamp;
    return a.id < b.id;
}

}  // namespace

// The sort is stable, so records not stored yet, which share time 0 and id 0, keep the order they
// were given in.
void SortLicenses(std::vector<License>& licenses) {
    std::stable_sort(licenses.begin(), licenses.end(), ByModTimestampThenId<License>);
}

void SortUsers(std::vector<User>& users) {
    std::stable_sort(users.begin(), users.end(), ByModTimestampThenId<User>);
}

// ---- Conversions ------------------------------------------------------------

namespace detail {

// Writing the value out and parsing it again drops the typed numbers, so a stored document has the
// same form as any parsed JSON. Integers written as plain numbers are exact up to 2^53 in that
// form; fields marked kNumberText travel as strings and are not affected.
Result<json::Value> RoundTrip(const json::Value& encoded) {
    auto parsed = json::Parse(json::Write(encoded));
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(*parsed);
}

// Takes its own copy because convertFloatToInt edits the object in place, while callers pass a
// document they hold as const.
Result<std::string> RepairedText(json::Value object) {
    convertFloatToInt(object);
    return json::Write(object);
}

}  // namespace detail

Result<> ConvertUserMapToType(const json::Value& object, User& user) {
    return ConvertMapToType(object, user);
}

Result<> ConvertLicenseMapToType(const json::Value& object, License& license) {
    return ConvertMapToType(object, license);
}

// ---- Opening ------------------------------------------------------------------

Database::Database(std::unique_ptr<engine::DB> db, int lock_fd)
    : db_(std::move(db)), lock_fd_(lock_fd) {}

// The engine is closed while the directory lock is still held. In the other order a second process
// could open the directory before this one had finished with it.
Database::~Database() {
    if (db_) (void)db_->Close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// Takes the exclusive advisory lock that keeps a second process off an open
// database directory; the lock lasts as long as the returned descriptor.
Result<int> LockDirectory(const std::string& path) {
    // A directory that already exists is not an error here; only a real failure sets ec.
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(fmt::format("Cannot create database directory {}: {}", path,
                                               ec.message()));
    // The lock sits on the directory itself, so no lock file is needed. O_CLOEXEC keeps the
    // descriptor out of programs started from this process, which would otherwise hold the lock on
    // after this process has closed it.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("Cannot open database directory {}: {}",
                                                   path, std::strerror(errno)));
    // LOCK_NB makes the call return at once instead of waiting for the holder to finish. The lock
    // belongs to this opening of the directory, so a second OpenDatabase on the same path fails
    // even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return std::unexpected(fmt::format(
                "Database directory {} is in use by another kelvox process", path));
        return std::unexpected(
            fmt::format("Cannot lock database directory {}: {}", path, std::strerror(err)));
    }
    return fd;
}

}  // namespace

// The lock is taken before the engine opens the path, so the files of a database in use elsewhere
// are not touched. On any failure the lock is released again and the caller gets only the error.
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path) {
    auto lock_fd = LockDirectory(path);
    if (!lock_fd) return Panic(lock_fd.error());
    auto db = engine::DB::OpenDB(path);
    // No Database owns the descriptor yet, so it has to be closed by hand here.
    if (!db) {
        ::close(*lock_fd);
        return Panic(db.error());
    }
    // From here the Database owns both the engine and the descriptor, and its destructor cleans up
    // if initialize fails. The constructor is private, which rules out make_unique.
    auto database = std::unique_ptr<Database>(new Database(std::move(*db), *lock_fd));
    if (auto ok = database->initialize(); !ok) return Panic(ok.error());
    return database;
}

// May be run on a filled database: a collection that is found is left as it is, and only absent
// ones are created.
Result<> Database::initialize() {
    for (const auto& [name, paths] : DB_COLLECTIONS) {
        if (db_->Use(name)) continue;
        if (auto ok = CreateCol(name, paths); !ok) return Panic(ok.error());
    }
    return {};
}

// Indexes are added right after creation, before any document goes in. Each name in pks becomes a
// separate index, not one combined index.
Result<> Database::CreateCol(const std::string& col_name, const std::vector<std::string>& pks) {
    if (auto ok = db_->Create(col_name); !ok) return Panic(ok.error());
    auto col = db_->Use(col_name);
    if (!col) return Panic(fmt::format("Collection {} does not exist", col_name));
    for (const auto& pk : pks)
        if (auto ok = col->Index({pk}); !ok) return Panic(ok.error());
    return {};
}

// The lock lasts as long as the returned object, so the caller must keep it in a named variable; a
// discarded result unlocks at once.
std::unique_lock<std::recursive_mutex> Database::AccountLock() {
    return std::unique_lock(account_mu_);
}

// Seconds, from the clock given to SetClock if there is one, otherwise from the system.
std::int64_t Database::Now() const {
    return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

// ---- Queries and bulk deletion -------------------------------------------------

std::int64_t Database::DeleteAllInCol(const std::string& col_name) {
    auto col = db_->Use(col_name);
    if (!col) return 0;
    // The numbers are gathered first and deleted after the walk, so the collection does not change
    // while ForEachDoc is going through it.
    std::vector<std::int64_t> ids;
    col->ForEachDoc([&](std::int64_t id, std::string_view) {
        ids.push_back(id);
        return true;
    });
    // A failed deletion is ignored and still counted in the return value.
    for (auto id : ids) (void)col->Delete(id);
    return static_cast<std::int64_t>(ids.size());
}

void Database::Wipe() {
    // Held across all collections, so a sequence such as AddUser runs either wholly before or
    // wholly after the wipe and cannot leave half of its documents behind.
    auto lock = AccountLock();
    for (const auto& name : kWipeOrder) DeleteAllInCol(name);
}

// Accepts the string "all", an array for a union, or an object from the helpers above. The result
// holds document numbers only. Errors are returned without a dpanic, which is left to the callers.
Result<engine::IdSet> Database::Eval(engine::Col& col, const json::Value& query) {
    // Numbers of a query are already 64-bit floats in an untyped value, the
    // form the evaluator compares.
    engine::IdSet result;
    if (auto ok = engine::EvalQuery(query, col, result); !ok)
        return std::unexpected(ok.error());
    return result;
}

Result<engine::IdSet> Database::queryDB(const std::string& db_col, const std::string& query_col,
                                        const json::Value& value, std::int64_t limit) {
    auto col = db_->Use(db_col);
    // An unknown collection is returned as a plain error, while a query that fails to evaluate
    // also goes through dpanic.
    if (!col) return std::unexpected(std::string("Queried column does not exist"));
    auto result = Eval(*col, Eq(query_col, value, limit));
    if (!result) return Panic(result.error());
    return result;
}

// Turns document numbers into records, in the order of the set. One document that cannot be read
// or converted fails the whole call, so a caller never gets a partial list.
template <typename T>
Result<std::vector<T>> Database::readRecords(const std::string& col_name,
                                             const engine::IdSet& ids) {
    std::vector<T> out;
    // An empty set is a normal result and gives an empty list before the collection is even looked
    // up.
    if (ids.empty()) return out;
    auto col = db_->Use(col_name);
    if (!col) return Panic(fmt::format("Collection {} does not exist", col_name));
    out.reserve(ids.size());
    for (auto id : ids) {
        auto doc = col->Read(id);
        if (!doc) return Panic(doc.error());
        T record;
        if (auto ok = ConvertMapToType(*doc, record); !ok) return Panic(ok.error());
        // The number is not part of the document, so it has to be set here. Later updates and
        // deletions find the document through it.
        record.id = id;
        out.push_back(std::move(record));
    }
    return out;
}

template <typename T>
Result<std::vector<T>> Database::recordsForQuery(const std::string& col_name,
                                                 const json::Value& query) {
    auto col = db_->Use(col_name);
    if (!col) return Panic(fmt::format("Collection {} does not exist", col_name));
    auto ids = Eval(*col, query);
    if (!ids) return Panic(ids.error());
    return readRecords<T>(col_name, *ids);
}

// Passes an error through, maps an empty list to an empty optional, and otherwise moves the last
// record out. Last means last in the order of the id set, not the latest change.
template <typename T>
Result<std::optional<T>> Database::lastRecord(Result<std::vector<T>> records) {
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::optional<T>();
    return std::optional<T>(std::move(records->back()));
}

// Returns the number of the new document. The record is const, so storing that number in its id is
// up to the caller.
template <typename T>
Result<std::int64_t> Database::insertDocument(const std::string& col_name, const T& record) {
    auto doc = ConvertTypeToMap(record);
    if (!doc) return std::unexpected(doc.error());
    auto col = db_->Use(col_name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", col_name));
    return col->Insert(*doc);
}

// Sends the whole record, not just the changed fields, so the caller needs a complete one. Fields
// marked kOmitEmpty that were reset to 0 or empty are absent from the document sent, which is how
// a license given back stops matching Has("userId").
template <typename T>
Result<> Database::updateDocument(const std::string& col_name, std::int64_t id,
                                  const T& record) {
    auto doc = ConvertTypeToMap(record);
    if (!doc) return std::unexpected(doc.error());
    auto col = db_->Use(col_name);
    if (!col) return std::unexpected(fmt::format("Collection {} does not exist", col_name));
    return col->Update(id, *doc);
}

// ---- Users ----------------------------------------------------------------------

Result<std::vector<User>> Database::getUsersForQuery(const std::string& col_name,
                                                     const json::Value& query) {
    return recordsForQuery<User>(col_name, query);
}

Result<std::vector<User>> Database::usersWith(const std::string& path, json::Value value,
                                              std::int64_t limit) {
    auto ids = queryDB("users", path, value, limit);
    if (!ids) return std::unexpected(ids.error());
    return readRecords<User>("users", *ids);
}

// An empty optional means no such user; an error means the lookup itself failed.
Result<std::optional<User>> Database::GetUserWithId(std::int64_t id) {
    return lastRecord(usersWith("userId", json::Value(id), 1));
}

// Status plays no part here, so the user found may be a retired one.
Result<std::optional<User>> Database::GetUserWithClientIdStr(const std::string& clientUserIdStr) {
    return lastRecord(usersWith("clientUserIdStr", json::Value(clientUserIdStr), 1));
}

// Compares the UserId alone; the other fields of the record are ignored.
Result<bool> Database::UserExists(const User& user) {
    auto ids = queryDB("users", "userId", json::Value(user.UserId), 1);
    if (!ids) return std::unexpected(ids.error());
    return !ids->empty();
}

// Checking, journalling and storing happen user by user under one lock. On a failure the users
// stored before it stay, as does a journal document already written for the failing one.
Result<> Database::AddUser(std::vector<User>& users) {
    auto lock = AccountLock();
    for (auto& user : users) {
        // If UserId 7 is taken and RandomNumber gives 41, the second pass finds 41 free and the
        // loop stops after one draw. A user whose number is free at the start keeps it.
        for (int draw = 0; draw < kUniqueIdDraws; ++draw) {
            auto exists = UserExists(user);
            if (!exists) return std::unexpected(exists.error());
            if (!*exists) break;
            user.UserId = RandomNumber();
        }
        // The journal copy is the one that carries the time of the change.
        user.Mod_timestamp = Now();
        auto journal_id = insertDocument("user_changes", user);
        if (!journal_id) return Panic(journal_id.error());
        // The journal document must be inserted first, because its number goes into the main
        // document and is what UpdateUser later uses to find the journal copy.
        user.Mod_id = *journal_id;
        // A time of 0 is left out of the JSON form, so the main document has no mod_timestamp. The
        // caller's record also ends up with 0.
        user.Mod_timestamp = 0;
        auto id = insertDocument("users", user);
        if (!id) return std::unexpected(id.error());
        user.id = *id;
    }
    return {};
}

// Expects records read from "users", with id and Mod_id filled in. The journal copy is
// overwritten, not added to, so the journal holds just the latest change: a user changed at 100
// and again at 200 is no longer found by GetModifiedUsers(50, 150).
Result<> Database::UpdateUser(std::vector<User>& users) {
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
    // Any value other than 0 returns users of every status, deleted ones included.
    if (include_retired != 0) return getUsersForQuery("users", json::Value("all"));
    // The array is a union, so a user with either status is returned.
    return getUsersForQuery("users", json::Array{Eq("status", json::Value("Associated")),
                                                 Eq("status", json::Value("Registered"))});
}

Result<std::vector<User>> Database::GetAllRegisteredUsers() {
    return usersWith("status", json::Value("Registered"), 0);
}

Result<std::optional<User>> Database::GetRegisteredUsersWithClientIdStr(
    const std::string& clientUserIdStr) {
    auto users = getUsersForQuery(
        "users", Intersect({Eq("status", json::Value("Registered")),
                            Eq("clientUserIdStr", json::Value(clientUserIdStr), 1)}));
    if (!users) return std::unexpected(users.error());
    if (users->empty()) return std::optional<User>();
    return std::optional<User>(std::move(users->front()));
}

Result<std::vector<User>> Database::GetAllUsersWithClientIdStr(const std::string& clientUserIdStr) {
    return usersWith("clientUserIdStr", json::Value(clientUserIdStr), 0);
}

Result<std::vector<User>> Database::GetModifiedUsers(std::int64_t start_timestamp,
                                                     std::int64_t end_timestamp) {
    // These records come from the journal, so their id is the number of the journal document. They
    // must not be handed to UpdateUser, which takes id as a number in "users".
    return getUsersForQuery("user_changes",
                            IntRange("mod_timestamp", start_timestamp, end_timestamp));
}

// ---- Licenses -------------------------------------------------------------------

Result<std::vector<License>> Database::ProcessLicensesQuery(const engine::IdSet& queryResult,
                                                            const std::string& table) {
    // Document numbers have meaning only within their own collection, so table must name the one
    // the query ran on.
    return readRecords<License>(table, queryResult);
}

Result<std::vector<License>> Database::getLicensesForQuery(const std::string& col_name,
                                                           const std::string& in_field_name,
                                                           const json::Value& equals) {
    auto ids = queryDB(col_name, in_field_name, equals, 0);
    if (!ids) return std::unexpected(ids.error());
    return ProcessLicensesQuery(*ids, col_name);
}

Result<std::vector<License>> Database::GetAllZOLLicensesWithAdamId(
    std::int64_t id, const std::string& pricing_param) {
    // An empty pricing_param means licenses of any pricing.
    if (pricing_param.empty()) return getLicensesForQuery("licenses", "adamId", json::Value(id));
    return recordsForQuery<License>(
        "licenses",
        Intersect({Eq("adamId", json::Value(id)), Eq("pricingParam", json::Value(pricing_param))}));
}

Result<std::vector<License>> Database::GetAllFreeZOLLicensesWithAdamId(
    std::int64_t id, const std::string& pricing_param) {
    // The licenses of the adamId and pricing, less those that have a user or
    // a serial number (either or both).
    json::Value of_adam_id =
        Intersect({Eq("adamId", json::Value(id)), Eq("pricingParam", json::Value(pricing_param))});
    // Repeats the adamId and pricing conditions so that held is a subset of of_adam_id. With
    // licenses 1, 2 and 3, where 2 has a user and 3 a serial number, taking {2, 3} from {1, 2, 3}
    // leaves 1.
    json::Value held = Intersect({Eq("adamId", json::Value(id)),
                                  Eq("pricingParam", json::Value(pricing_param)),
                                  json::Array{Has("serialNumber"), Has("userId")}});
    return recordsForQuery<License>("licenses", Complement({of_adam_id, held}));
}

Result<std::vector<License>> Database::GetAllZOLLicensesWithUserId(std::int64_t id) {
    return getLicensesForQuery("licenses", "userId", json::Value(id));
}

// Licenses refer to the user's UserId, not to the hidden document number in id.
Result<std::vector<License>> Database::GetAllLicensesAssignedToUser(const User& user) {
    return GetAllZOLLicensesWithUserId(user.UserId);
}

Result<std::vector<License>> Database::GetAllZOLLicensesWithSerial(const std::string& serial) {
    return getLicensesForQuery("licenses", "serialNumber", json::Value(serial));
}

Result<std::vector<License>> Database::GetLicensesWithAdamIdAssignedToUser(std::int64_t adam_id,
                                                                          const User& user) {
    return recordsForQuery<License>(
        "licenses",
        Intersect({Eq("adamId", json::Value(adam_id)), Eq("userId", json::Value(user.UserId))}));
}

Result<std::vector<License>> Database::GetLicensesWithAdamIdAssignedToDevice(
    std::int64_t adam_id, const std::string& serial) {
    return recordsForQuery<License>(
        "licenses",
        Intersect({Eq("adamId", json::Value(adam_id)), Eq("serialNumber", json::Value(serial))}));
}

Result<std::vector<License>> Database::GetAllLicenses(const std::string& pricing_param) {
    // As with the adamId lookup, an empty pricing_param lifts the filter.
    if (pricing_param.empty()) return recordsForQuery<License>("licenses", json::Value("all"));
    return getLicensesForQuery("licenses", "pricingParam", json::Value(pricing_param));
}

Result<std::optional<License>> Database::GetZOLLicenseWithId(std::int64_t id) {
    auto ids = queryDB("licenses", "licenseId", json::Value(id), 1);
    if (!ids) return std::unexpected(ids.error());
    return lastRecord(ProcessLicensesQuery(*ids, "licenses"));
}

// Looks for the LicenseId only, among current licenses and not in the journal.
Result<bool> Database::LicenseExists(const License& license) {
    auto ids = queryDB("licenses", "licenseId", json::Value(license.LicenseId), 1);
    if (!ids) return std::unexpected(ids.error());
    return !ids->empty();
}

Result<std::int64_t> Database::GetUsedLicensesCountForAdamId(std::int64_t adam_id) {
    // Each license held by a user, a device or both counts once.
    auto col = db_->Use("licenses");
    if (!col) return Panic("Collection licenses does not exist");
    // With one license held by a user, one by a device, one by both and one free, the result is 3.
    // Pricing is not considered, so licenses of all pricings of the adamId are counted.
    auto ids = Eval(*col, Intersect({Eq("adamId", json::Value(adam_id)),
                                     json::Array{Has("userId"), Has("serialNumber")}}));
    if (!ids) return Panic(ids.error());
    // The size of the id set is enough, so no document is read.
    return static_cast<std::int64_t>(ids->size());
}

Result<std::vector<License>> Database::GetModifiedLicenses(std::int64_t start_timestamp,
                                                           std::int64_t end_timestamp,
                                                           std::int64_t adam_id,
                                                           const std::string& pricing_param) {
    // An adam_id of 0 and an empty pricing_param each drop their condition. The time range is
    // always present, so the intersection has at least one member.
    json::Array members;
    if (adam_id != 0) members.push_back(Eq("adamId", json::Value(adam_id)));
    members.push_back(IntRange("mod_timestamp", start_timestamp, end_timestamp));
    if (!pricing_param.empty()) members.push_back(Eq("pricingParam", json::Value(pricing_param)));
    return recordsForQuery<License>("license_changes", Intersect(std::move(members)));
}

Result<> Database::InsertLicenses(std::vector<License>& licenses) {
    auto lock = AccountLock();
    for (auto& license : licenses) {
        for (int draw = 0; draw < kUniqueIdDraws; ++draw) {
            // Each license is stored before the next one is checked, so two licenses in the same
            // batch with equal LicenseIds are noticed too: the second finds the first and draws a
            // new number.
            auto exists = LicenseExists(license);
            if (!exists) return Panic(exists.error());
            if (!*exists) break;
            license.LicenseId = RandomNumber();
        }
        license.Mod_timestamp = Now();
        // Same order as in AddUser: the journal document comes first and gives its number to
        // Mod_id, then the time is cleared for the main document.
        auto journal_id = insertDocument("license_changes", license);
        if (!journal_id) return Panic(journal_id.error());
        license.Mod_id = *journal_id;
        license.Mod_timestamp = 0;
        auto id = insertDocument("licenses", license);
        if (!id) return std::unexpected(id.error());
        license.id = *id;
    }
    return {};
}

// Works as UpdateUser does, through Mod_id for the journal copy and id for the license, and stops
// at the first failure with earlier licenses already written.
Result<> Database::UpdateZOLLicenses(std::vector<License>& licenses) {
    auto lock = AccountLock();
    for (auto& license : licenses) {
        license.Mod_timestamp = Now();
        if (auto ok = updateDocument("license_changes", license.Mod_id, license); !ok)
            return Panic(ok.error());
        license.Mod_timestamp = 0;
        if (auto ok = updateDocument("licenses", license.id, license); !ok) return ok;
    }
    return {};
}

// ---- Assets ---------------------------------------------------------------------

Result<std::vector<Asset>> Database::GetAllAssets() {
    return recordsForQuery<Asset>("assets", json::Value("all"));
}

Result<std::optional<Asset>> Database::GetAssetWithAdamId(std::int64_t adam_id) {
    // Assets are indexed by the text form of the adamId, so the number 123 has to be looked up as
    // "123".
    auto ids = queryDB("assets", "adamIdStr", json::Value(std::to_string(adam_id)), 0);
    if (!ids) return std::unexpected(ids.error());
    return lastRecord(readRecords<Asset>("assets", *ids));
}

Result<> Database::InsertAsset(Asset& asset) {
    auto lock = AccountLock();
    auto id = insertDocument("assets", asset);
    if (!id) return std::unexpected(id.error());
    // Sets the id that Asset declares itself, which hides the one inherited from License.
    asset.id = *id;
    return {};
}

// Assets have no change journal, so one write per asset is enough. Assets written before a failure
// stay changed.
Result<> Database::UpdateAsset(std::vector<Asset>& assets) {
    auto lock = AccountLock();
    for (const auto& asset : assets)
        if (auto ok = updateDocument("assets", asset.id, asset); !ok) return ok;
    return {};
}

Result<> Database::UpdateAssetsForLicense(const License& license, std::int64_t count) {
    // Covers the read, the addition and the write. With a total of 10 and two batches of 5 and 3
    // arriving together, the result is 18; without the lock one of the additions could be lost.
    // UpdateAsset and InsertAsset lock again, which works because the mutex is recursive.
    auto lock = AccountLock();
    auto existing = GetAssetWithAdamId(license.AdamId);
    if (!existing) return Panic(existing.error());
    if (*existing) {
        std::vector<Asset> assets{std::move(**existing)};
        // Only the total changes; the assigned and available counts are written back as they were
        // read.
        assets.front().TotalCount += count;
        if (auto ok = UpdateAsset(assets); !ok) return Panic(ok.error());
        return {};
    }
    Asset asset;
    // This is the text field of Asset. The inherited numeric AdamId stays 0 and is therefore left
    // out of the stored document.
    asset.AdamId = std::to_string(license.AdamId);
    asset.PricingParam = license.PricingParam;
    asset.ProductTypeId = license.ProductTypeId;
    asset.ProductTypeName = license.ProductTypeName;
    asset.TotalCount = count;
    // Sets the asset's own flag, the one that is written to JSON, and not the hidden one in
    // License.
    asset.DeviceAssignable = license.DeviceAssignable;
    if (auto ok = InsertAsset(asset); !ok) return Panic(ok.error());
    return {};
}

// ---- Service token keys ------------------------------------------------------------

Result<> Database::SetSToken(const TokenKeys& token) {
    // Converted before anything is deleted, so a token that cannot be converted leaves the stored
    // one in place.
    auto doc = ConvertTypeToMap(token);
    if (!doc) return Panic(doc.error());
    auto col = db_->Use("stoken");
    if (!col) return std::unexpected(fmt::format("Error while selecting {} column", "stoken"));
    // Held across the delete and the insert, so the collection keeps one
    // document whatever runs at the same time.
    auto lock = AccountLock();
    std::optional<std::int64_t> previous;
    col->ForEachDoc([&](std::int64_t id, std::string_view) {
        // Returning false ends the walk after the first document, which is enough because the
        // collection holds at most one. The deletion waits until the walk is over.
        previous = id;
        return false;
    });
    if (previous) (void)col->Delete(*previous);
    if (auto id = col->Insert(*doc); !id) return Panic(id.error());
    return {};
}

// ---- Event log ------------------------------------------------------------------------

Result<> ConvertLogMapToType(const json::Value& document, LogEntry& entry) {
    auto text = detail::RepairedText(document);
    if (!text) return std::unexpected(text.error());
    // Keeps the digits of each number as text instead of turning them into floats, which the info
    // needs in order to stay exact.
    auto value = json::Parse(*text, {.keep_number_text = true});
    if (!value) return std::unexpected(value.error());
    // Has to run before the info is assigned below, so that the version with exact number text is
    // the one that remains. A document without an info member keeps what this call put there.
    if (auto ok = json::FromValue(*value, entry); !ok) return ok;
    // The info keeps every number as the exact decimal text it was stored as.
    if (const auto* object = value->if_object())
        if (const auto* info = object->find("info")) entry.Info = *info;
    return {};
}

Result<> Database::InsertLogEntry(const LogEntry& entry) {
    // Measured before conversion, so an oversized entry is dropped without being written out and
    // parsed again.
    auto size = GetDocSize(json::ToValue(entry));
    if (!size) return Panic(size.error());
    if (*size > kMaxLogDocumentBytes) {
        dlog("The size of the document you're trying to insert in the logs table is too large. "
             "Skipping.");
        // Reports success, so an entry that is too large does not fail the operation that logged
        // it.
        return {};
    }
    auto doc = ConvertTypeToMap(entry);
    if (!doc) return Panic(doc.error());
    auto col = db_->Use("event_log");
    if (!col) return Panic("Collection event_log does not exist");
    if (auto id = col->Insert(*doc); !id) return Panic(id.error());
    return {};
}

// Reads the documents itself instead of using recordsForQuery, because log entries need
// ConvertLogMapToType to keep their info exact. One entry that cannot be converted fails the whole
// call.
Result<std::vector<LogEntry>> Database::FetchAllLogs() {
    auto col = db_->Use("event_log");
    if (!col) return Panic("Collection event_log does not exist");
    auto ids = Eval(*col, json::Value("all"));
    if (!ids) return Panic(ids.error());
    std::vector<LogEntry> entries;
    entries.reserve(ids->size());
    for (auto id : *ids) {
        auto doc = col->Read(id);
        if (!doc) return Panic(doc.error());
        LogEntry entry;
        if (auto ok = ConvertLogMapToType(*doc, entry); !ok) return Panic(ok.error());
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- Client configurations --------------------------------------------------------

Result<> Database::SetClientConfig(ClientConfig& context) {
    // Always adds a document and does not look for one with the same token.
    auto id = insertDocument("client_config", context);
    if (!id) return Panic(id.error());
    context.id = *id;
    return {};
}

// Finds the document by context.id, so the context must come from SetClientConfig or
// GetClientConfig. A failed deletion is ignored.
void Database::DeleteClientConfig(const ClientConfig& context) {
    if (auto col = db_->Use("client_config")) (void)col->Delete(context.id);
}

Result<std::optional<ClientConfig>> Database::GetClientConfig(const std::string& stoken) {
    // The limit of 1 means at most one configuration is read; an unknown token gives an empty
    // optional, not an error.
    auto ids = queryDB("client_config", "sToken", json::Value(stoken), 1);
    if (!ids) return Panic(ids.error());
    return lastRecord(readRecords<ClientConfig>("client_config", *ids));
}

}  // namespace kelvox::sim
